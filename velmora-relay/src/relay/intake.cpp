#include "relay/intake.hpp"
#include "async/coro.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <utility>

#include "async/signal.hpp"
#include "base/rfc4648.hpp"
#include "platform/shared_listener.hpp"
#include "relay/admission.hpp"
#include "relay/departure.hpp"
#include "relay/join_requests.hpp"
#include "relay/session.hpp"
#include "relay/signin.hpp"

namespace velmora {

namespace net = boost::asio;
using net::ip::tcp;
using namespace net::experimental::awaitable_operators;
using Text = std::string;

namespace {

/// Bytes looked at before deciding between a probe and a WebSocket.
constexpr std::size_t first_bytes_size = 16;

/// Connections the system may hold for us before they are accepted: as many as it allows
/// (Linux caps this at net.core.somaxconn, 4,096 by default), so a burst waits rather than
/// being refused while every connection thread accepts.
constexpr int listen_queue = 65535;

/// What a joiner turned away for its address's handshakes reads in the close frame.
constexpr std::string_view turned_away_reason =
    "too many sign-ins from your address; try again in a few seconds";

bool starts_with(std::string_view peeked, std::string_view prefix) {
  return peeked.size() >= prefix.size() && peeked.substr(0, prefix.size()) == prefix;
}

// Looks at the first bytes without consuming them; "idle" when none come in time.
net::awaitable<Result<std::string, Text>> peek_first_bytes(tcp::socket& socket,
                                                           SteadyClock::duration limit) {
  std::array<char, first_bytes_size> buffer{};
  net::steady_timer timer(socket.get_executor(), limit);
  auto outcome =
      co_await (socket.async_receive(net::buffer(buffer), tcp::socket::message_peek, use_tuple) ||
                timer.async_wait(use_tuple));
  if (outcome.index() == 1) co_return unexpected(Text("idle"));
  auto [ec, n] = std::get<0>(outcome);
  if (ec == net::error::eof) co_return std::string();  // closed before saying anything
  if (ec) co_return unexpected(ec.message());
  co_return std::string(buffer.data(), n);
}

bool is_loopback(const net::ip::address& address) {
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  return address.to_v6() == net::ip::address_v6::loopback();
}

// The address a connection counts under in the per-address limits: its own, or for a connection
// that cloudflared forwarded from this computer, the joiner's address that cloudflared names
// (every joiner through the tunnel would otherwise share one). The header of a connection from
// elsewhere is anybody's to write, so it counts under its own address.
std::string client_address(const tcp::endpoint& peer,
                           const std::optional<std::string>& tunnel_client) {
  if (tunnel_client && is_loopback(peer.address())) {
    boost::system::error_code ec;
    const auto named = net::ip::make_address(*tunnel_client, ec);
    if (!ec) return named.to_string();
  }
  return peer.address().to_string();
}

// A connection's place before admission; the place is freed when the task lets go of it, if
// not before.
struct IntakePlace {
  IntakePlace(Relay& relay, std::uint64_t ticket) : relay(relay), ticket(ticket) {}
  IntakePlace(const IntakePlace&) = delete;
  IntakePlace& operator=(const IntakePlace&) = delete;
  ~IntakePlace() { free(); }

  // Gives whether the place was still held (it wasn't when the gate dropped the connection).
  bool free() { return ticket != 0 && relay.free_intake_place(std::exchange(ticket, 0)); }

  Relay& relay;
  std::uint64_t ticket;
};

// How the intake gate drops this connection: its socket is closed on its strand, if the task
// still holds it; at once when the drop comes from that strand's own thread (a flood's
// connections are dropped as fast as they come, so their handles go as fast too). The gate
// keeps no strong reference, not even to the strand, so that nothing it holds outlives the
// connection or the runtime.
std::function<void()> dropper(const std::shared_ptr<RelaySocket>& socket) {
  return [weak = std::weak_ptr<RelaySocket>(socket)] {
    auto alive = weak.lock();
    if (!alive) return;  // the connection has ended
    net::dispatch(socket_executor(*alive), [weak] {
      if (auto socket = weak.lock()) drop_relay_socket(*socket);
    });
  };
}

// Sign-in under its one time limit; on failure the WebSocket is closed unless time ran out.
net::awaitable<Result<SignedIn, Text>> sign_in(Relay& relay, RelaySocket& ws, Via via) {
  const auto limit = relay.settings().signin_timeout;
  const auto deadline = SteadyClock::now() + limit;
  set_socket_limit(ws, limit);
  auto signed_in = co_await run_secure_connection(relay, ws, via);
  const bool timed_out = !signed_in && SteadyClock::now() >= deadline;
  set_socket_limit(ws, std::nullopt);
  if (timed_out) co_return unexpected(Text("sign-in timeout"));
  if (!signed_in) co_await close_websocket(ws);
  co_return signed_in;
}

// Admission, both for a joiner let in at once and for an approved one: the final check and the
// admission in one room change, with the joiner's fresh outbox registered before anyone else can
// route to it, so `Welcome` is always its first message.
net::awaitable<Result<std::uint16_t, Text>> admit(Relay& relay, RelaySocket& ws,
                                                  SecureChannel& channel,
                                                  const JoinIdentity& identity,
                                                  std::optional<Role> approved_role,
                                                  const std::shared_ptr<PeerOutbox>& outbox,
                                                  const tcp::endpoint& peer_address) {
  const auto now = SteadyClock::now();
  auto decide = [&](Room& room) -> Result<Admitted, Text> {
    JoinIdentity with_link = identity;
    with_link.has_link = true;
    auto decision = check_admission(room, with_link, now);
    if (decision.kind == AdmissionDecision::Refuse) return unexpected(decision.reason);
    const Role role = approved_role ? *approved_role : choose_join_role(room, identity, now);
    return admit_peer(room, identity, role, now, relay.settings().resume_window);
  };
  auto admitted = relay.admit(decide, outbox);
  if (!admitted) {
    std::string reason = co_await send_denied(ws, channel, std::move(admitted.error()));
    co_return unexpected(reason);
  }
  const std::uint16_t peer = admitted->peer;
  const Role role = relay.read([&](const Room& room) { return peer_role(room, peer); });
  if (is_admin_role(role)) send_admin_lists(relay, peer);
  spdlog::info("peer {} joined via {} from {}", peer, via_text(identity.via),
               endpoint_text(peer_address));
  co_return peer;
}

// Turns away a connection whose address has spent its handshakes: the joiner is told to try
// again shortly, and the host hears of it once a minute per address. Gives the end reason.
net::awaitable<Text> turn_away(Relay& relay, RelaySocket& ws, const std::string& address) {
  if (relay.tell_handshake_refusal(address)) {
    const auto& settings = relay.settings();
    spdlog::info(
        "too many sign-ins from {}; turning them away for now (an address may start {} at once, "
        "then one every {} s)",
        address, settings.max_burst_handshakes_per_address,
        std::chrono::duration<double>(settings.handshake_interval_per_address).count());
  }
  co_await close_websocket(ws, turned_away_reason);
  co_return fmt::format("too many handshakes from {}", address);
}

// Probes are answered from the first bytes; gives none when the connection is a WebSocket.
net::awaitable<std::optional<std::optional<Text>>> answer_probe(Relay& relay, tcp::socket& socket,
                                                                std::string_view first) {
  std::string body;
  if (starts_with(first, "GET /health")) {
    body = "ok";
  } else if (starts_with(first, "GET /hostkey")) {
    body = base64url_encode(relay.keypair().public_key);
  } else {
    co_return std::nullopt;
  }
  auto written = co_await write_health_reply(socket, body, relay.settings().probe_read_timeout);
  co_return written ? std::optional<Text>() : std::optional<Text>(written.error());
}

}  // namespace

std::string health_reply_text(std::string_view body) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n"
      "Cache-Control: no-store\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
}

net::awaitable<Result<void, Text>> write_health_reply(tcp::socket& socket, std::string_view body,
                                                      SteadyClock::duration read_limit) {
  // Read the request once and drop it; a probe that says nothing more still gets its reply.
  std::array<char, 2048> request{};
  net::steady_timer timer(socket.get_executor(), read_limit);
  co_await (socket.async_read_some(net::buffer(request), use_tuple) || timer.async_wait(use_tuple));
  const std::string reply = health_reply_text(body);
  auto [ec, n] = co_await net::async_write(socket, net::buffer(reply), use_tuple);
  if (ec) co_return unexpected(ec.message());
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  co_return Result<void, Text>();
}

net::awaitable<std::optional<Text>> handle_connection(std::shared_ptr<Relay> relay,
                                                      std::shared_ptr<RelaySocket> socket_owner,
                                                      std::uint64_t ticket,
                                                      tcp::endpoint peer_address) {
  RelaySocket& ws = *socket_owner;
  IntakePlace place(*relay, ticket);  // until admission the intake's limits may drop us

  // Look at the first bytes: a probe ends here.
  auto first = co_await peek_first_bytes(tcp_socket(ws), relay->settings().first_bytes_timeout);
  if (!first) co_return first.error();
  relay->note_intake_progress(place.ticket);
  if (auto probe = co_await answer_probe(*relay, tcp_socket(ws), *first)) co_return *probe;

  // Upgrade to a WebSocket and decide how the joiner reached us.
  auto tunnel = co_await accept_websocket(ws, relay->settings().upgrade_timeout);
  if (!tunnel) co_return tunnel.error();
  const Via via = tunnel->has_value()                   ? Via::Tunnel
                  : is_loopback(peer_address.address()) ? Via::Local
                                                        : Via::Lan;
  const std::string address = client_address(peer_address, *tunnel);
  relay->move_intake_place(place.ticket, address);

  // Each handshake costs two key agreements and shows a fresh request code: an address that
  // starts them too often is let go before it costs anything, told why.
  if (!relay->take_handshake(address)) co_return co_await turn_away(*relay, ws, address);

  // Sign in, then ask the room.
  auto signed_in = co_await sign_in(*relay, ws, via);
  if (!signed_in) co_return signed_in.error();
  auto& [channel, identity] = *signed_in;
  auto decision = relay->read([&](const Room& room) { return check_admission(room, identity); });
  if (decision.kind == AdmissionDecision::Refuse) {
    std::string reason = co_await send_denied(ws, channel, std::move(decision.reason));
    co_return reason;
  }
  // From here the approval queue (once it holds the request) or the room limit the connection,
  // not the intake.
  std::optional<Role> approved_role;
  std::shared_ptr<ReadAhead> first_read;  // the joiner's next message, read while it waited
  if (decision.kind == AdmissionDecision::Ask) {
    const JoinerOrigin origin{address, place.ticket};
    auto role = co_await wait_for_approval(*relay, ws, channel, identity, origin, first_read);
    if (!role) co_return role.error();
    approved_role = *role;
  } else if (!place.free()) {
    co_return Text("dropped to make room before admission");
  }

  // Admit, run the session, depart.
  auto outbox = std::make_shared<PeerOutbox>(relay->backlog());
  auto peer = co_await admit(*relay, ws, channel, identity, approved_role, outbox, peer_address);
  if (!peer) co_return peer.error();
  relay->give_back_handshake(address);  // someone let in, or back after a blip, costs nothing
  auto session = run_peer_session(relay, *peer, outbox, ws, channel, std::move(first_read));
  co_await run_then_depart(*relay, *peer, *outbox, std::move(session));
  co_return std::nullopt;
}

// Where connections run: the relay's connection executor with the fewest connections now, each
// context run by one thread, so a connection's reads and writes never change threads; without
// connection executors, a strand of the relay's executor, so they never run at once. Shared by
// every accept loop.
struct ConnectionPlaces {
  explicit ConnectionPlaces(const Relay& relay)
      : relay(relay), counts(relay.connection_executors().size()) {}

  // The index of the executor a new connection goes to; none for a strand.
  std::optional<std::size_t> choose() const {
    if (counts.empty()) return std::nullopt;
    std::size_t fewest = 0;
    for (std::size_t i = 1; i < counts.size(); ++i) {
      if (counts[i].load() < counts[fewest].load()) fewest = i;
    }
    return fewest;
  }

  net::any_io_executor executor(std::optional<std::size_t> place) const {
    if (!place) return net::make_strand(relay.executor());
    return relay.connection_executors()[*place];
  }

  const Relay& relay;
  std::vector<std::atomic<int>> counts;  ///< connections running on each
  std::atomic<std::size_t> running{0};   ///< connections running on all
  Signal ended;                          ///< a connection ended
};

namespace {

// Starts the connection's task on its executor; its end reason is logged at debug level.
void spawn_connection(const std::shared_ptr<Relay>& relay,
                      const std::shared_ptr<ConnectionPlaces>& places,
                      std::optional<std::size_t> place, tcp::socket socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  const auto peer_address = socket.remote_endpoint(ignored);
  auto executor = socket.get_executor();
  // A place before admission, taken here in the order of arrival; making room for it may
  // drop a connection of the address holding the most places.
  auto ws = make_relay_socket(std::move(socket));
  const std::uint64_t ticket =
      relay->take_intake_place(peer_address.address().to_string(), dropper(ws));
  if (place) ++places->counts[*place];
  ++places->running;
  net::co_spawn(
      executor, handle_connection(relay, std::move(ws), ticket, peer_address),
      [peer_address, place, places](std::exception_ptr failure, std::optional<Text> reason) {
        if (place) --places->counts[*place];
        --places->running;
        places->ended.notify();
        if (failure) reason = "connection task failed";
        if (reason) {
          spdlog::debug("connection from {} ended: {}", endpoint_text(peer_address), *reason);
        }
      });
}

// Waits while `most` connections run: those a flood had dropped close on their own threads,
// and accepting more meanwhile would run out of file handles. The system's queue holds the
// newcomers until then.
net::awaitable<void> wait_for_room(ConnectionPlaces& places, std::size_t most) {
  while (true) {
    const auto seen = places.ended.epoch();
    if (places.running.load() < most) co_return;
    co_await places.ended.wait(seen, SteadyClock::time_point::max());
  }
}

// The listening socket taken from on each of `executors` as well (for none, only on its own).
std::vector<std::shared_ptr<tcp::acceptor>> accepting_places(
    const std::shared_ptr<tcp::acceptor>& listener,
    const std::vector<net::any_io_executor>& executors) {
  std::vector<std::shared_ptr<tcp::acceptor>> listeners{listener};
  for (const auto& executor : executors) {
    auto shared = platform::share_listener(*listener, executor);
    if (!shared) {
      spdlog::warn("accepting on one thread only: {}", shared.error());
      return {listener};
    }
    listeners.push_back(std::make_shared<tcp::acceptor>(std::move(*shared)));
  }
  // The connection threads take every connection; the listener's own executor doesn't.
  if (listeners.size() > 1) listeners.erase(listeners.begin());
  return listeners;
}

}  // namespace

net::awaitable<Text> relay_accept_loop(std::shared_ptr<Relay> relay,
                                       std::shared_ptr<tcp::acceptor> listener,
                                       std::shared_ptr<ConnectionPlaces> places) {
  while (true) {
    co_await wait_for_room(*places, relay->settings().max_connections);
    const auto place = places->choose();
    auto [ec, socket] = co_await listener->async_accept(places->executor(place), use_tuple);
    if (ec) {
      if (!listener->is_open() || ec == net::error::operation_aborted) co_return ec.message();
      // Out of file handles and the like pass; stopping intake for good would end the session.
      spdlog::error("accepting a connection failed: {}; trying again shortly", ec.message());
      net::steady_timer pause(listener->get_executor(), relay->settings().accept_retry_pause);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    spawn_connection(relay, places, place, std::move(socket));
  }
}

void RelayServer::stop() {
  // Let go of the listeners here: each belongs to a runtime that may be gone before this is.
  for (auto& acceptor : std::exchange(listeners, {})) {
    net::post(acceptor->get_executor(), [acceptor] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
  }
}

Result<RelayServer, Text> start_relay(std::shared_ptr<Relay> relay, const std::string& address,
                                      std::uint16_t port) {
  boost::system::error_code ec;
  const auto ip = net::ip::make_address(address, ec);
  if (ec) return unexpected(fmt::format("bad listen address {}: {}", address, ec.message()));
  auto acceptor = std::make_shared<tcp::acceptor>(net::make_strand(relay->executor()));
  const tcp::endpoint wanted(ip, port);
  acceptor->open(wanted.protocol(), ec);
  if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(wanted, ec);
  if (!ec) acceptor->listen(listen_queue, ec);
  if (ec)
    return unexpected(
        fmt::format("couldn't listen on {}: {}", endpoint_text(wanted), ec.message()));
  const tcp::endpoint bound = acceptor->local_endpoint(ec);
  if (ec) return unexpected(fmt::format("couldn't read the listening port: {}", ec.message()));
  // Every connection thread accepts from the one listening socket, so connections are taken as
  // fast as they come on every processor, and a thread that is busy leaves them to the others.
  RelayServer server{accepting_places(acceptor, relay->connection_executors()), bound};
  auto places = std::make_shared<ConnectionPlaces>(*relay);
  for (std::size_t i = 0; i < server.listeners.size(); ++i) {
    const auto& listener = server.listeners[i];
    net::co_spawn(listener->get_executor(), relay_accept_loop(relay, listener, places),
                  [first = i == 0](std::exception_ptr, Text reason) {
                    // They all end together, when the listener is closed.
                    if (first) spdlog::error("relay stopped: {}", reason);
                  });
  }
  return server;
}

}  // namespace velmora
