#pragma once
// The session task's own state and steps, shared by its files (session_task.cpp for attempts
// and outcomes, connected_loop.cpp for a joined connection, session_waits.cpp for its waits).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "client/connection.hpp"
#include "net/session_task.hpp"

namespace velmora::session {

using Clock = std::chrono::steady_clock;

/// What the task keeps for its whole life.
struct Session {
  SessionInputs in;
  std::string session_text;
  std::optional<Token16> resume;
  std::optional<std::string> lost_reason;
  Clock::time_point lost_at{};
  std::uint32_t retries = 0;
  /// The current connection's file thread, for the reader; empty without one.
  FileSender files;
};

/// `n` seconds of the task's clock.
Clock::duration seconds(const Session& s, std::uint64_t n);

/// The result of one attempt.
namespace outcome {
struct Success {
  Joined joined;
  std::string url;
};
struct Rejected {
  std::string reason;
};
struct Unreachable {
  std::string error;
};
struct Left {};
struct Cancelled {};
}  // namespace outcome
using AttemptOutcome = std::variant<outcome::Success, outcome::Rejected, outcome::Unreachable,
                                    outcome::Left, outcome::Cancelled>;

/// How a joined connection ended.
namespace ending {
struct Leave {};
struct Dropped {
  std::uint64_t secs = 0;
};
struct SendFailed {
  std::string text;
  std::optional<std::string> denied;  ///< the reader had ended with this denial
};
struct ReaderEnded {
  std::optional<std::string> lost;    ///< the reader's text; none when it ended abnormally
  std::optional<std::string> denied;  ///< the relay's reason
};
struct Cancelled {};
}  // namespace ending
using ConnectionEnd = std::variant<ending::Leave, ending::Dropped, ending::SendFailed,
                                   ending::ReaderEnded, ending::Cancelled>;

/// What the connected loop starts with.
struct Connection {
  Joined joined;
  std::string url;
};

/// One attempt through the target's addresses.
boost::asio::awaitable<AttemptOutcome> attempt(Session& s);

/// The connected loop of one joined connection, run on the connection's strand.
boost::asio::awaitable<ConnectionEnd> run_connection(Session& s, Joined& joined);

/// Sleeps `n` seconds of the task's clock while watching the commands: true when the time ran
/// out, false on a leave, a closed channel or cancellation. Other commands are dropped.
boost::asio::awaitable<bool> wait_before_retry(Session& s, std::uint64_t n);

/// Whether a TCP connection to "host:port" opens within `limit`; it is closed at once.
boost::asio::awaitable<bool> probe_tcp(std::string address, Clock::duration limit);

/// The link's addresses for this attempt: when it names an address file and a Google
/// configuration can be loaded now, the file's addresses come first (read within 5 s of the
/// task's clock); on any failure the link's own, silently.
boost::asio::awaitable<std::vector<std::string>> attempt_targets(Session& s);

/// Races one sign-in against a leave and the answer limit.
boost::asio::awaitable<AttemptOutcome> connect_or_leave(Session& s, JoinRequest request,
                                                        const std::string& url);

}  // namespace velmora::session
