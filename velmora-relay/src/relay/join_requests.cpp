#include "relay/join_requests.hpp"
#include "async/coro.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string_view>

#include "relay/policy.hpp"

namespace velmora {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using Text = std::string;

namespace {

PendingJoin make_request(std::uint32_t id, const JoinIdentity& identity, const JoinerOrigin& origin,
                         const std::shared_ptr<ApprovalSlot>& slot) {
  PendingJoin request;
  request.id = id;
  request.name =
      identity.identity && identity.identity->name ? *identity.identity->name : identity.name;
  if (identity.identity) request.email = identity.identity->email;
  request.via = identity.via;
  request.has_link = identity.has_link;
  request.code = identity.code;
  request.answer = slot;
  request.arrived = std::chrono::steady_clock::now();
  request.address = origin.address;
  return request;
}

// Queues the request within the queue's limits, the connection giving up its intake place;
// a link-less request that made room for it is told so through its slot.
QueueOutcome::Kind enqueue(Relay& relay, PendingJoin request, std::uint64_t intake_ticket) {
  const std::uint32_t id = request.id;
  const std::string name = request.name;
  const std::optional<std::string> email = request.email;
  const Via via = request.via;
  const QueueLimits limits{max_pending_requests,
                           relay.settings().max_linkless_requests_per_address};
  auto outcome = relay.queue_request(std::move(request), limits, intake_ticket);
  if (outcome.kind != QueueOutcome::Queued) return outcome.kind;
  spdlog::info("join request {}: {} {} via {}", id, name,
               email ? fmt::format("\"{}\"", *email) : "(no e-mail)", via_text(via));
  if (outcome.gave_way) {
    if (auto slot = outcome.gave_way->answer.lock()) {
      slot->try_send(boost::system::error_code{}, ApprovalAnswer{std::nullopt, true});
    }
  }
  return outcome.kind;
}

enum class Outcome { Answered, GaveWay, TimedOut, Left };

/// What a joiner is told when there is no place for its request, or its place was given up.
constexpr std::string_view queue_full_text =
    "too many people are waiting to join; try again shortly";
/// The end of a connection that the intake dropped to make room while it signed in.
constexpr std::string_view dropped_text = "dropped to make room before admission";

}  // namespace

net::awaitable<Result<Role, Text>> wait_for_approval(Relay& relay, RelaySocket& ws,
                                                     SecureChannel& channel,
                                                     const JoinIdentity& identity,
                                                     const JoinerOrigin& origin,
                                                     std::shared_ptr<ReadAhead>& read) {
  auto slot = std::make_shared<ApprovalSlot>(socket_executor(ws), 1);
  const std::uint32_t id = relay.take_request_id();
  const auto queued =
      enqueue(relay, make_request(id, identity, origin, slot), origin.intake_ticket);
  if (queued == QueueOutcome::Dropped) co_return unexpected(Text(dropped_text));
  if (queued != QueueOutcome::Queued) {
    co_await send_denied(ws, channel, std::string(queue_full_text));
    if (queued == QueueOutcome::Full) co_return unexpected(Text("pending queue full"));
    co_return unexpected(fmt::format("too many requests without a link from {}", origin.address));
  }
  send_request_list(relay);

  const auto pending_text = fmt::format(
      "Waiting for the host or an admin to let you in. Your code is {} - they see it too.",
      identity.code);
  const ServerMessage pending = server::Pending{pending_text};
  const Bytes pending_bytes = encode_server_message(pending);
  auto sent = co_await send_sealed(ws, channel, pending_bytes);
  if (!sent) co_return unexpected(sent.error());

  // Wait for the answer; anything at all from the joiner means it left. The read also sees
  // what Beast already took in with the Join; a joiner let in keeps it going into its session.
  read = start_read_ahead(ws, true);
  const auto deadline = SteadyClock::now() + relay.settings().approval_timeout;
  Outcome outcome;
  std::optional<Role> answer;
  for (;;) {
    const auto seen = read->changed.epoch();
    if (read->finished || read->control) {
      outcome = Outcome::Left;
      break;
    }
    auto raced = co_await (slot->async_receive(use_tuple) || read->changed.wait(seen, deadline));
    if (raced.index() == 0) {
      auto [ec, given] = std::get<0>(raced);
      answer = ec ? std::nullopt : given.role;
      outcome = !ec && given.gave_way ? Outcome::GaveWay : Outcome::Answered;
      break;
    }
    if (std::get<1>(raced) == Woken::Timeout) {
      outcome = Outcome::TimedOut;
      break;
    }
  }
  stop_watching_control_frames(ws);
  // The request leaves the waiting list before the joiner hears anything, so nobody can still
  // answer a request whose joiner was already told it ended.
  const bool ended_here = relay.take_request(id).has_value();
  if (ended_here) send_request_list(relay);
  // Whoever saw the request waiting can tell it ended without an answer.
  if (ended_here && outcome == Outcome::Left) {
    spdlog::info("join request {} ended: the joiner left while waiting", id);
  }

  if (outcome == Outcome::TimedOut) {
    std::string reason = "the host didn't answer in time";
    co_await send_denied(ws, channel, std::move(reason));
    co_return unexpected(Text("approval timeout"));
  }
  if (outcome == Outcome::Left) co_return unexpected(Text("joiner left while waiting"));
  if (outcome == Outcome::GaveWay) {
    co_await send_denied(ws, channel, std::string(queue_full_text));
    co_return unexpected(Text("gave way to a joiner with a link"));
  }
  if (!answer) {
    std::string reason = "your request was declined";
    reason = co_await send_denied(ws, channel, std::move(reason));
    co_return unexpected(reason);
  }
  co_return *answer;
}

bool answer_join_request(Relay& relay, std::uint32_t id, std::optional<Role> answer, bool always) {
  auto request = relay.take_request(id);
  if (!request) return false;
  if (answer && *answer == Role::Owner) answer = Role::Admin;
  if (answer && always && request->email) {
    edit_room_policy(relay, [&](Policy& policy) {
      policy.allow.insert(*request->email);
      policy.roles[*request->email] = *answer;
    });
  }
  bool delivered = false;
  if (auto slot = request->answer.lock()) {
    delivered = slot->try_send(boost::system::error_code{}, ApprovalAnswer{answer});
  }
  send_request_list(relay);
  return delivered;
}

std::vector<RequestInfo> pending_requests(Relay& relay) {
  return relay.waiting_requests();
}

void send_request_list(Relay& relay) {
  // The list is taken before the room: the two locks are never held together.
  auto list = pending_requests(relay);
  relay.apply([&](Room& room) {
    Envelopes envelopes;
    for (std::uint16_t admin : admin_ids(room)) {
      envelopes.push_back(ordered(server::Requests{list}, Route::to(admin)));
    }
    return envelopes;
  });
}

void send_admin_lists(Relay& relay, std::uint16_t peer) {
  auto requests = pending_requests(relay);
  relay.apply([&](Room& room) {
    std::vector<std::string> blocked;
    const bool is_admin = room.peers.contains(peer) && is_admin_role(peer_role(room, peer));
    if (is_admin) {
      blocked.assign(room.policy.banned.begin(), room.policy.banned.end());
    } else {
      requests.clear();  // a peer demoted from admin sees both lists emptied
    }
    Envelopes envelopes;
    envelopes.push_back(ordered(server::Requests{std::move(requests)}, Route::to(peer)));
    envelopes.push_back(ordered(server::Blocked{std::move(blocked)}, Route::to(peer)));
    return envelopes;
  });
}

}  // namespace velmora
