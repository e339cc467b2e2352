/*
 * Client side of the intake benchmarks: each connection is bound to a chosen source address,
 * upgraded to a WebSocket, taken through the Noise handshake and hello exchange, and optionally
 * signed in with the session secret. time_join and time_joins make one attempt at a time, spawned
 * on a strand of `io` and waited for through a future, so other threads must be running `io`.
 * rejoin_room gives each editor a coroutine that shares one Room, while the calling thread starts
 * the waves through the Room's Signal and later reads the results under its mutex.
 * grind_handshakes runs parallel loops on one shared counter, which is read at the half and at the
 * end.
 */
#include "intake/clients.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <future>
#include <memory>
#include <thread>

#include "async/coro.hpp"
#include "async/signal.hpp"
#include "crypto/handshake_state.hpp"
#include "crypto/join_proof.hpp"
#include "proto/hello.hpp"

namespace velmora::bench::intake {

using net::ip::tcp;
using namespace net::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Binding to `from` before connecting makes the relay see that source address. The one expiry set
// here covers the connect, the upgrade and the hello exchange. Any failure, including a server
// hello whose `ok` is false, gives nullopt.
net::awaitable<std::optional<SecureChannel>> open_channel(WebSocket& ws, const std::string& from,
                                                          const Target& to, Clock::duration limit) {
  auto& stream = beast::get_lowest_layer(ws);
  boost::system::error_code ec;
  stream.socket().open(tcp::v4(), ec);
  if (!ec) stream.socket().bind({net::ip::make_address(from), 0}, ec);
  if (ec) co_return std::nullopt;
  stream.expires_after(limit);
  std::tie(ec) = co_await stream.async_connect(
      tcp::endpoint(net::ip::make_address(to.address), to.port), use_tuple);
  if (!ec) std::tie(ec) = co_await ws.async_handshake(to.address, "/", use_tuple);
  if (ec) co_return std::nullopt;
  ws.binary(true);
  auto handshake = noise_initiator(to.host_key);
  // The client hello goes out as the first Noise handshake message, and the relay's reply has to
  // complete that handshake before into_transport can succeed.
  auto hello = write_message(handshake, encode_client_hello({PROTOCOL_VERSION, "bench"}));
  auto [write_ec, written] = co_await ws.async_write(net::buffer(*hello), use_tuple);
  beast::flat_buffer buffer;
  auto [read_ec, n] = co_await ws.async_read(buffer, use_tuple);
  if (write_ec || read_ec) co_return std::nullopt;  // turned away before the handshake
  const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
  auto reply = read_message(handshake, {data, buffer.size()});
  if (!reply) co_return std::nullopt;
  auto server_hello = decode_server_hello(*reply);
  if (!server_hello || !server_hello->ok) co_return std::nullopt;
  auto transport = into_transport(std::move(handshake));
  if (!transport) co_return std::nullopt;
  co_return make_secure_channel(std::move(*transport));
}

net::awaitable<std::optional<server::Welcome>> sign_in(WebSocket& ws, SecureChannel& channel,
                                                       const Bytes32& secret,
                                                       std::optional<Token16> resume) {
  client::Join join;
  // The join proof is computed from the secret and this channel's handshake hash.
  join.auth = auth_tag(secret, channel_handshake_hash(channel));
  join.name = "Bench";
  join.resume = resume;
  // A message can be sealed into several frames, and each is sent as its own WebSocket message, in
  // order.
  auto frames = seal_message(channel, encode_client_message(join));
  if (!frames) co_return std::nullopt;
  for (ByteSpan frame : *frames) {
    auto [ec, n] = co_await ws.async_write(net::buffer(frame.data(), frame.size()), use_tuple);
    if (ec) co_return std::nullopt;
  }
  while (true) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
    if (ec) co_return std::nullopt;
    const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
    auto opened = open_frame(channel, {data, buffer.size()});
    if (!opened) co_return std::nullopt;
    // A frame that opens but gives no whole message yet is skipped, and reading goes on.
    if (!opened->has_value()) continue;
    auto message = decode_server_message(**opened);
    if (!message) co_return std::nullopt;
    if (auto* welcome = std::get_if<server::Welcome>(&*message)) co_return std::move(*welcome);
    // Pending keeps the loop reading. Any message other than Welcome or Pending ends the sign-in
    // with nullopt.
    if (!std::holds_alternative<server::Pending>(*message)) co_return std::nullopt;
  }
}

double JoinTimes::percentile(double share) const {
  if (ms.empty()) return 0;
  auto sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  // Nearest rank by rounding. With 10 samples, 0.5 gives 0.5·9+0.5 = 5.0, so index 5, and 0.99
  // gives 9.41, so index 9, the largest.
  const auto at = static_cast<std::size_t>(share * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

double JoinTimes::max() const {
  return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
}

// The time runs from before the coroutine is spawned until the welcome arrives, so it covers the
// connect, both handshakes and the sign-in.
std::optional<double> time_join(net::io_context& io, const Target& to, const std::string& from) {
  const auto start = Clock::now();
  auto attempt = [](Target to, std::string from) -> net::awaitable<bool> {
    WebSocket ws(co_await net::this_coro::executor);
    auto channel = co_await open_channel(ws, from, to, 15s);
    if (!channel) co_return false;
    co_return (co_await sign_in(ws, *channel, to.secret, std::nullopt)).has_value();
  };
  // get() blocks this thread until the attempt finishes. If no other thread runs `io`, it never
  // returns.
  const bool ok = net::co_spawn(net::make_strand(io), attempt(to, from), net::use_future).get();
  if (!ok) return std::nullopt;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

JoinTimes time_joins(net::io_context& io, const Target& to, Clock::duration period,
                     const std::function<std::string(std::size_t)>& from,
                     const std::function<bool()>& done) {
  JoinTimes times;
  for (std::size_t n = 0; !done(); ++n) {
    // The deadline is taken before the join, so the period runs from one start to the next. A join
    // that takes longer than the period is followed at once by the next one, and `done` is checked
    // before each attempt.
    const auto next = Clock::now() + period;
    if (auto ms = time_join(io, to, from(n))) {
      times.ms.push_back(*ms);
    } else {
      ++times.failed;
    }
    std::this_thread::sleep_until(next);
  }
  return times;
}

namespace {

// The room's shared record: when each wave started, and each editor's return in it.
struct Room {
  // back_at starts as waves × editors empty slots, and refused holds one counter for each wave.
  Room(std::size_t editors, std::size_t waves)
      : back_at(waves, std::vector<std::optional<Clock::time_point>>(editors)), refused(waves) {}

  Signal dropped;  // its epoch is the wave the editors are to come back in
  std::mutex mutex;
  // Written by the thread that starts the waves, under `mutex`.
  std::vector<Clock::time_point> started;  // per wave
  std::vector<std::vector<std::optional<Clock::time_point>>> back_at;
  std::vector<std::atomic<std::size_t>> refused;
};

// Reads what the relay sends until the connection ends.
net::awaitable<void> drain(WebSocket& ws) {
  beast::flat_buffer buffer;
  while (true) {
    // Cleared before each read so the buffer holds only the latest message.
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
    if (ec) co_return;
  }
}

// One editor: joins, stays until the room drops, comes back with its token, for every wave.
net::awaitable<void> room_editor(Room& room, std::size_t me, Target to, std::string from,
                                 Clock::duration retry) {
  auto executor = co_await net::this_coro::executor;
  std::optional<Token16> resume;
  for (std::size_t wave = 0; wave < room.back_at.size(); ++wave) {
    std::unique_ptr<WebSocket> ws;
    while (true) {
      const auto tried = Clock::now();
      // Each attempt starts on a new WebSocket. The assignment destroys the previous one.
      ws = std::make_unique<WebSocket>(executor);
      auto channel = co_await open_channel(*ws, from, to, 10s);
      std::optional<server::Welcome> welcome;
      if (channel) welcome = co_await sign_in(*ws, *channel, to.secret, resume);
      if (welcome) {
        // The token from each welcome is the one offered when coming back in the next wave.
        resume = welcome->resume;
        break;
      }
      // Every failed attempt counts against this wave, whether the connect, the handshake or the
      // sign-in failed.
      ++room.refused[wave];
      // Retries go out `retry` apart from the start of each attempt, or at once if an attempt took
      // longer than that.
      co_await sleep_until(tried + retry);
    }
    {
      std::lock_guard lock(room.mutex);
      room.back_at[wave][me] = Clock::now();
    }
    // Without this, the 10 s expiry from open_channel would also apply to the idle reads while the
    // editor stays.
    beast::get_lowest_layer(*ws).expires_never();
    // Stay until the next wave's drop; then the connection goes at once, as in a blip.
    auto drop = [&]() -> net::awaitable<void> {
      // Waits on the Signal with this wave's number and no deadline. Closing the socket then makes
      // drain's read fail, so both sides of the && below finish.
      co_await room.dropped.wait(wave, Clock::time_point::max());
      beast::get_lowest_layer(*ws).close();
    };
    co_await (drain(*ws) && drop());
  }
}

}  // namespace

std::vector<Wave> rejoin_room(net::io_context& io, const Target& to, const std::string& from,
                              std::size_t editors, std::size_t waves, Clock::duration spacing,
                              Clock::duration retry) {
  Room room(editors, waves);
  const auto first = Clock::now();
  // Every wave's start is preset to the first moment, which is the real start for wave 0.
  room.started.assign(waves, first);
  std::vector<std::future<void>> running;
  for (std::size_t i = 0; i < editors; ++i) {
    running.push_back(net::co_spawn(net::make_strand(io), room_editor(room, i, to, from, retry),
                                    net::use_future));
  }
  for (std::size_t wave = 1; wave < waves; ++wave) {
    // Wave w drops at first + spacing·w. With 12 s spacing and 5 waves, the drops come at 12, 24,
    // 36 and 48 s, with the final notify at 60 s.
    std::this_thread::sleep_until(first + spacing * wave);
    {
      std::lock_guard lock(room.mutex);
      room.started[wave] = Clock::now();
    }
    room.dropped.notify();
  }
  std::this_thread::sleep_until(first + spacing * waves);
  room.dropped.notify();  // the last wave's editors leave too
  for (auto& editor : running) {
    // Stops waiting at the first editor that isn't done within 30 s.
    if (editor.wait_for(30s) != std::future_status::ready) break;
  }
  std::vector<Wave> result;
  std::lock_guard lock(room.mutex);
  for (std::size_t wave = 0; wave < waves; ++wave) {
    Wave w;
    w.refused = room.refused[wave];
    for (const auto& at : room.back_at[wave]) {
      // A return later than `spacing` after its wave started isn't counted. all_back_ms is the
      // latest counted return, so a wave started at 12.0 s with its last editor back at 12.8 s
      // gives 800.
      if (!at || *at > room.started[wave] + spacing) continue;
      ++w.back;
      w.all_back_ms =
          std::max(w.all_back_ms,
                   std::chrono::duration<double, std::milli>(*at - room.started[wave]).count());
    }
    result.push_back(w);
  }
  return result;
}

namespace {

struct GrindState {
  std::atomic<bool> running{true};
  std::atomic<std::uint64_t> answered{0};
};

net::awaitable<void> grind_loop(GrindState& state, Target to, std::string from, bool admitted) {
  auto executor = co_await net::this_coro::executor;
  // `answered` counts each handshake that open_channel completed. When `admitted` is set, a
  // sign-in follows each one and its outcome is ignored. The WebSocket goes out of scope on every
  // pass.
  while (state.running) {
    WebSocket ws(executor);
    auto channel = co_await open_channel(ws, from, to, 10s);
    if (!channel) {
      co_await sleep_for(1ms);  // turned away: again at once, as a grinder would
      continue;
    }
    ++state.answered;
    if (admitted) co_await sign_in(ws, *channel, to.secret, std::nullopt);
  }
}

}  // namespace

Grind grind_handshakes(net::io_context& io, const Target& to, const std::string& from,
                       std::size_t parallel, double seconds, bool admitted) {
  GrindState state;
  std::vector<std::future<void>> loops;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < parallel; ++i) {
    loops.push_back(net::co_spawn(net::make_strand(io), grind_loop(state, to, from, admitted),
                                  net::use_future));
  }
  const auto half = start + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(seconds / 2));
  std::this_thread::sleep_until(half);
  // The rate is taken over the second half, from the count at the moment the half was actually
  // reached. With 20 s, 3,000 answered at 10.02 s and 7,000 at 20.0 s, that is 4,000 in 9.98 s,
  // about 401 a second.
  const std::uint64_t at_half = state.answered;
  const auto half_reached = Clock::now();
  std::this_thread::sleep_until(start + (half - start) * 2);
  Grind grind;
  // Read before `running` is cleared, so handshakes that finish while the loops wind down aren't
  // counted.
  grind.answered = state.answered;
  const auto end = Clock::now();
  state.running = false;
  for (auto& loop : loops) loop.wait();
  grind.answered_after_half = grind.answered - at_half;
  grind.seconds = std::chrono::duration<double>(end - start).count();
  grind.seconds_after_half = std::chrono::duration<double>(end - half_reached).count();
  return grind;
}

}  // namespace velmora::bench::intake
