#pragma once
// The intake benchmark's clients of the relay: the WebSocket and Noise handshake from a chosen
// source address, the sign-in, timed joins, a room of editors behind one address that drops and
// comes back, and a grinder of handshakes.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crypto/secure_channel.hpp"
#include "proto/messages.hpp"

namespace velmora::bench::intake {

namespace net = boost::asio;
namespace beast = boost::beast;
using WebSocket = beast::websocket::stream<beast::tcp_stream>;
using Clock = std::chrono::steady_clock;

/// Where the relay listens and what joins it.
struct Target {
  std::string address;  ///< the relay's address as the joiner dials it
  std::uint16_t port = 0;
  Key32 host_key{};
  Bytes32 secret{};
};

/// Connects from `from`, upgrades and runs the Noise handshake with our hello, each step within
/// `limit` of the start; gives the channel, or none when the relay refused or went quiet.
net::awaitable<std::optional<SecureChannel>> open_channel(WebSocket& ws, const std::string& from,
                                                          const Target& to, Clock::duration limit);

/// Signs in with the link (and `resume`, when given) and waits for `Welcome`; none when refused.
net::awaitable<std::optional<server::Welcome>> sign_in(WebSocket& ws, SecureChannel& channel,
                                                       const Bytes32& secret,
                                                       std::optional<Token16> resume);

/// Join times in milliseconds and the joins that failed.
struct JoinTimes {
  std::vector<double> ms;
  std::size_t failed = 0;

  double percentile(double share) const;
  double max() const;
};

/// One join from `from` on `io`, timed up to its `Welcome` (15 s at most), then left; none when
/// it failed.
std::optional<double> time_join(net::io_context& io, const Target& to, const std::string& from);

/// Joins one after another, at most one each `period`, from `from(n)` for the n-th, until
/// `done()` says so.
JoinTimes time_joins(net::io_context& io, const Target& to, Clock::duration period,
                     const std::function<std::string(std::size_t)>& from,
                     const std::function<bool()>& done);

/// One wave of a room coming back: how many were back, how long until the last was, and the
/// attempts the relay turned away meanwhile.
struct Wave {
  std::size_t back = 0;
  double all_back_ms = 0;
  std::size_t refused = 0;
};

/// `editors` join from `from`, then `waves` - 1 times all drop at once and come back with their
/// resume tokens, each retrying every `retry` until let in; a wave starts `spacing` after the
/// one before and waits for its last editor at most `spacing`.
std::vector<Wave> rejoin_room(net::io_context& io, const Target& to, const std::string& from,
                              std::size_t editors, std::size_t waves, Clock::duration spacing,
                              Clock::duration retry);

/// What a grinder of handshakes got: handshakes answered, in all and after `half`.
struct Grind {
  std::uint64_t answered = 0;
  std::uint64_t answered_after_half = 0;
  double seconds = 0;
  double seconds_after_half = 0;
};

/// `parallel` loops of handshakes from `from` for `seconds`, each abandoned after the hellos or,
/// with `admitted`, signed in with the link (a peer let in, which then leaves).
Grind grind_handshakes(net::io_context& io, const Target& to, const std::string& from,
                       std::size_t parallel, double seconds, bool admitted);

}  // namespace velmora::bench::intake
