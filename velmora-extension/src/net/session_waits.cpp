// The session task's waits: the back-off sleep that watches for a leave, the TCP probe, and a
// sign-in raced against a leave and the answer limit.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/coro.hpp"
#include "google/config.hpp"
#include "net/pointer_lookup.hpp"
#include "net/session_internal.hpp"

namespace velmora::session {
namespace {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using net::ip::tcp;

// Host and port of "host:port" or "[v6]:port"; none without a port.
std::optional<std::pair<std::string, std::string>> split_address(const std::string& address) {
  // Splits at the last colon, so the inner colons of an IPv6 literal stay in the host. For
  // example, "[::1]:47777" gives host "::1" and port "47777". Both "noport" and "host:" give
  // nothing.
  const auto colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size()) return std::nullopt;
  std::string host = address.substr(0, colon);
  // Brackets are stripped only when both are present. A bare "::1:80" therefore keeps host "::1"
  // and port "80" as split.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // An empty host is refused, as in ":80", and also "[]:80" once its brackets are stripped.
  if (host.empty()) return std::nullopt;
  return std::pair{host, address.substr(colon + 1)};
}

// Resolves the host, then async_connect tries each resolved endpoint in turn. The socket is
// destroyed when the coroutine returns, so true means only that some TCP connection could be made.
net::awaitable<bool> connect_once(std::string host, std::string port) {
  auto executor = co_await net::this_coro::executor;
  tcp::resolver resolver(executor);
  // The error comes back as the tuple's first part, so a failed lookup gives false here.
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(host, port, use_tuple);
  if (resolve_ec) co_return false;
  tcp::socket socket(executor);
  auto [connect_ec, endpoint] = co_await net::async_connect(socket, endpoints, use_tuple);
  co_return !connect_ec;
}

// Ends on a leave or a closed channel (true) or on cancellation (false); other commands that
// arrive meanwhile are dropped.
net::awaitable<bool> watch_for_leave(Session& s) {
  // The receive has no deadline, so only a leave, a closed channel or cancellation ends this loop.
  // Poked and Timeout simply wait again.
  while (true) {
    std::optional<NetCommand> command;
    switch (co_await s.in.commands.receive(Clock::time_point::max(), command)) {
      case Received::Item:
        // Any other command is taken off the channel and lost, since this only runs while a
        // sign-in is being raced.
        if (std::holds_alternative<net_command::Leave>(*command)) co_return true;
        break;
      case Received::Closed:
        co_return true;
      case Received::Cancelled:
        co_return false;
      case Received::Poked:
      case Received::Timeout:
        break;
    }
  }
}

// Returns once the answer limit has passed without any answer from the relay; after the
// relay's first note that the join waits for approval it waits no more (the sign-in's own
// decision deadline then applies).
net::awaitable<void> answer_limit(Clock::duration limit,
                                  std::shared_ptr<std::atomic<bool>> answered) {
  // If no pending note came within the limit, the function returns, and in the race that counts as
  // no answer.
  co_await sleep_until(Clock::now() + limit);
  // Once on_pending has set the flag, this sleep never ends by itself, so this branch cannot win
  // the race. The sign-in or a leave decides instead. A note that arrives after the limit has
  // passed comes too late to stop the return.
  if (answered->load()) co_await sleep_until(Clock::time_point::max());
}

}  // namespace

// Scales settings.second by n rather than using real seconds. With second = 1 s, n = 5 gives 5 s;
// with second = 10 ms, the same n gives 50 ms.
Clock::duration seconds(const Session& s, std::uint64_t n) {
  return std::chrono::duration_cast<Clock::duration>(s.in.settings.second *
                                                     static_cast<std::int64_t>(n));
}

// Gives true only when the whole back-off ran out, and false on a leave, a closed channel or
// cancellation. The deadline is fixed before the loop, so Poked wake-ups and dropped non-leave
// commands never lengthen the wait.
net::awaitable<bool> wait_before_retry(Session& s, std::uint64_t n) {
  const auto deadline = Clock::now() + seconds(s, n);
  while (true) {
    std::optional<NetCommand> command;
    switch (co_await s.in.commands.receive(deadline, command)) {
      case Received::Timeout:
        co_return true;
      case Received::Item:
        if (std::holds_alternative<net_command::Leave>(*command)) co_return false;
        break;
      case Received::Closed:
      case Received::Cancelled:
        co_return false;
      case Received::Poked:
        break;
    }
  }
}

// A missing host or port gives false at once. A connect that outlasts `limit` leaves `within`
// empty, which also counts as false.
net::awaitable<bool> probe_tcp(std::string address, Clock::duration limit) {
  auto parts = split_address(address);
  if (!parts) co_return false;
  auto connected = co_await within(limit, connect_once(parts->first, parts->second));
  co_return connected.value_or(false);
}

net::awaitable<AttemptOutcome> connect_or_leave(Session& s, JoinRequest request,
                                                const std::string& url) {
  // Held by both the pending callback and answer_limit, so a note from the relay reaches the limit
  // branch of the race.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // Each "waiting for approval" note marks the attempt as answered and reports a Pending status.
  // It uses the session text captured here.
  request.on_pending = [scope = s.in.scope, text = s.session_text,
                        answered](const std::string& message) {
    answered->store(true);
    push_status(scope, SessionState::Pending, message, text);
  };
  const auto limit =
      std::chrono::duration_cast<Clock::duration>(s.in.settings.attempt_answer_limit);
  // The || operator runs the three waits together and cancels the others when the first one
  // finishes. Its variant's index names the winner: 0 is the sign-in, 1 the leave watch, 2 the
  // answer limit.
  auto raced = co_await (connect_session(std::move(request)) || watch_for_leave(s) ||
                         answer_limit(limit, answered));
  // A leave watch that ended with true (a leave or a closed channel) means the person left. False
  // means the task was cancelled.
  if (raced.index() == 1) {
    if (std::get<1>(raced)) co_return outcome::Left{};
    co_return outcome::Cancelled{};
  }
  if (raced.index() == 2) {
    // The limit is truncated to whole seconds, so a 7.5 s limit reads "no answer within 7 s".
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    co_return outcome::Unreachable{describe(
        ClientError::connection_failed("no answer within " + std::to_string(whole) + " s"))};
  }
  auto& joined = std::get<0>(raced);
  if (joined) co_return outcome::Success{std::move(*joined), url};
  // Only a refusal becomes Rejected; every other error is reported as Unreachable with its
  // description.
  if (joined.error().kind == ClientError::Refused) {
    co_return outcome::Rejected{joined.error().detail};
  }
  co_return outcome::Unreachable{describe(joined.error())};
}

// Falls back to the given URLs when there is no pointer id or no Google config. It also falls back
// when the Drive read takes longer than 5 session seconds or yields no pointer. Otherwise
// pointer_targets builds the list from the pointer and the given URLs.
net::awaitable<std::vector<std::string>> attempt_targets(Session& s) {
  const auto& urls = s.in.target.urls;
  if (!s.in.target.pointer_id) co_return urls;
  auto config = google::load_google_config();
  if (!config) co_return urls;
  auto pointer = co_await within(
      seconds(s, 5),
      google::read_drive_pointer(config->endpoints, *s.in.target.pointer_id, config->api_key));
  // `!pointer` is the timeout of `within`; `!*pointer` is a read that finished without a pointer.
  if (!pointer || !*pointer) co_return urls;
  co_return pointer_targets(**pointer, urls);
}

}  // namespace velmora::session
