// Bodies of the methods that call the network side's own operations: joining, leaving, own id
// and role, counters, poll(), files, presence, discovery, inbox, host key, recent sessions and
// Google. Without a network side each gives its "not ready" answer.

#include <chrono>

#include "gdext/print.hpp"
#include "lib/client_methods.hpp"
#include "lib/event_output.hpp"
#include "lib/script_input.hpp"
#include "lib/script_output.hpp"
#include "net/host_key_fetch.hpp"
#include "net/inbox.hpp"
#include "net/lan_discovery.hpp"
#include "net/net_handle.hpp"

namespace velmora::methods {
namespace {

// A join's answer: the empty String once the session task started, else the refusal.
Value join_answer(const std::optional<std::string>& refusal) {
  return Value(refusal.value_or(""));
}

// Runs `use` with the instance's network side; a method without a result does nothing without
// one.
template <class F>
Value with_net(VelmoraClient& client, F use) {
  if (client.net) use(*client.net);
  return Value();
}

// What an event does to the open documents before the script sees it: a session that ended and
// a welcome that starts afresh close them all; a resumed welcome opens them again.
void follow_session(Documents& docs, SessionLink& link, const NetEvent& event) {
  if (const auto* status = std::get_if<net_event::Status>(&event)) {
    if (status->state == SessionState::Idle || status->state == SessionState::Disconnected) {
      close_all_docs(docs, &link);
    }
  } else if (const auto* welcome = std::get_if<net_event::Welcome>(&event)) {
    if (welcome->resumed)
      reopen_all_docs(docs, &link);
    else
      close_all_docs(docs, &link);
  }
}

// A refusal of this editor's action, by the relay or by the documents here, reaches the person
// as well as the script.
void show_refusal(const net_event::NotAllowed& refused) {
  gdext::print_error("Velmora: " + refused.reason);
}

void apply_delivery(Documents& docs, SessionLink& link, const DocDelivery& delivery,
                    gdext::Array& out) {
  DeliveryOutcome outcome = delivery.kind == DocDeliveryKind::State
                                ? deliver_doc_state(docs, &link, delivery.path, delivery.data)
                                : deliver_doc_update(docs, delivery.path, delivery.data);
  if (outcome.error) gdext::print_error(*outcome.error);
  if (outcome.notice) out.push_back(Value(notice_to_dictionary(*outcome.notice)));
}

}  // namespace

Value join_link(VelmoraClient& client, Args args) {
  if (!client.net) return Value(not_ready);
  return join_answer(velmora::join_link(*client.net, args.text(0), args.text(1), args.flag(2)));
}

Value join_local(VelmoraClient& client, Args args) {
  if (!client.net) return Value(not_ready);
  std::optional<std::uint16_t> port = join_port(args.integer(0));
  if (!port) return Value("bad port");
  return join_answer(
      velmora::join_local(*client.net, *port, args.text(1), args.text(2), args.flag(3)));
}

Value join_addr(VelmoraClient& client, Args args) {
  if (!client.net) return Value(not_ready);
  return join_answer(
      velmora::join_addr(*client.net, args.text(0), args.text(1), args.text(2), args.flag(3)));
}

Value debug_drop(VelmoraClient& client, Args args) {
  return with_net(client,
                  [&](NetHandle& net) { velmora::debug_drop(net, drop_seconds(args.integer(0))); });
}

Value leave(VelmoraClient& client, Args) {
  return with_net(client, [](NetHandle& net) { stop_session(net); });
}

Value me(VelmoraClient& client, Args) {
  if (!client.net) return Value(0);
  return Value(velmora::me(*client.net).value_or(0));
}

Value my_role(VelmoraClient& client, Args) {
  if (!client.net) return Value("");
  return Value(role_word(velmora::my_role(*client.net)));
}

Value net_stats(VelmoraClient& client, Args) {
  if (!client.net) return Value(gdext::Dictionary{});
  return Value(stats_to_dictionary(velmora::net_stats(*client.net), client.documents.docs.size(),
                                   std::chrono::steady_clock::now()));
}

Value poll(VelmoraClient& client, Args) {
  gdext::Array out;
  if (!client.net) return Value(std::move(out));
  NetHandle& net = *client.net;
  std::deque<NetEvent> events = take_events(net);
  std::deque<DocDelivery> deliveries = take_doc_deliveries(net);
  SessionLink link = session_link(net);
  out.reserve(events.size());
  for (const NetEvent& event : events) {
    follow_session(client.documents, link, event);
    if (const auto* refused = std::get_if<net_event::NotAllowed>(&event)) show_refusal(*refused);
    out.push_back(Value(event_to_dictionary(event)));
  }
  // A role that now only watches: changes sent before this editor knew may have been refused,
  // and the copies they went into are taken back to the shared text.
  reopen_docs_for_viewer(client.documents, &link);
  for (const DocDelivery& delivery : deliveries) {
    apply_delivery(client.documents, link, delivery, out);
  }
  // Changes the documents didn't send, since the last call or while applying the deliveries.
  for (std::string& reason : std::exchange(client.documents.refused, {})) {
    const net_event::NotAllowed refused{std::move(reason)};
    show_refusal(refused);
    out.push_back(Value(event_to_dictionary(refused)));
  }
  return Value(std::move(out));
}

Value set_project_root(VelmoraClient& client, Args args) {
  return with_net(client, [&](NetHandle& net) { velmora::set_project_root(net, args.text(0)); });
}
Value files_confirm(VelmoraClient& client, Args) {
  return with_net(client, [](NetHandle& net) { velmora::files_confirm(net); });
}

Value set_presence(VelmoraClient& client, Args args) {
  return with_net(client, [&](NetHandle& net) {
    std::optional<PresenceLive> presence = presence_live_from_floats(args.floats(0));
    if (presence) velmora::set_presence(net, *presence);
  });
}

Value set_status(VelmoraClient& client, Args args) {
  return with_net(client, [&](NetHandle& net) {
    velmora::set_status(
        net, PresenceState{args.text(0), args.text(1), args.texts(2), args.text(3), args.text(4)});
  });
}

Value remote_presence(VelmoraClient& client, Args) {
  if (!client.net) return Value(gdext::Floats{});
  return Value(flatten_remote_presence(velmora::remote_presence(*client.net)));
}

Value fetch_host_key(VelmoraClient& client, Args args) {
  return with_net(client, [&](NetHandle& net) { velmora::fetch_host_key(net, args.text(0)); });
}

Value start_discovery(VelmoraClient& client, Args) {
  return with_net(client, [](NetHandle& net) { velmora::start_discovery(net); });
}

Value start_inbox(VelmoraClient& client, Args) {
  return with_net(client, [](NetHandle& net) { velmora::start_inbox(net); });
}

Value recent(VelmoraClient& client, Args) {
  if (!client.net) return Value(gdext::Array{});
  return Value(recent_to_array(velmora::recent(*client.net)));
}

Value forget_recent(VelmoraClient& client, Args args) {
  return with_net(client, [&](NetHandle& net) { velmora::forget_recent(net, args.text(0)); });
}

Value google_available(VelmoraClient& client, Args) {
  return Value(client.net && velmora::google_available(*client.net));
}

Value google_state(VelmoraClient& client, Args) {
  if (!client.net) return Value(gdext::Dictionary{});
  const GoogleInfo info = velmora::google_state(*client.net);
  return Value(gdext::Dictionary{{"available", Value(velmora::google_available(*client.net))},
                                 {"signed_in", Value(info.signed_in)},
                                 {"email", script_text(info.email)},
                                 {"busy", Value(info.busy)},
                                 {"note", script_text(info.note)}});
}

Value google_sign_in(VelmoraClient& client, Args) {
  return with_net(client, [](NetHandle& net) { velmora::google_sign_in(net); });
}

Value google_sign_out(VelmoraClient& client, Args) {
  return with_net(client, [](NetHandle& net) { velmora::google_sign_out(net); });
}

}  // namespace velmora::methods
