#pragma once
// The one-shot page on 127.0.0.1 that receives the browser's redirect at the end of a sign-in.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "google/google_error.hpp"

namespace velmora::google {

/// Limits of the loopback page.
struct RedirectLimits {
  /// Longest request head read; a redirect is a few hundred bytes, 8 KiB bounds memory.
  std::size_t max_request_bytes = 8192;
  /// Time a connection gets to send its request; a silent one (a browser's pre-connection) is
  /// then closed without ending the sign-in.
  std::chrono::milliseconds read_time_limit{10000};
  /// Connections served at once; more are closed at once.
  std::size_t max_connections = 16;
};

/// What one request to the page means.
enum class RedirectAction {
  NotFound,       ///< none of state, code and error: a page icon, a bare "/"; 404, keep waiting
  StateMismatch,  ///< state absent or not ours: 400, the sign-in fails
  Cancelled,      ///< an error parameter (the person declined): 200, the sign-in fails with it
  Code,           ///< the authorization code: 200, the sign-in goes on
  NoCode,         ///< our state but neither code nor error: no page, the sign-in fails
};

struct RedirectDecision {
  RedirectAction action = RedirectAction::NotFound;
  std::string value;  ///< the decoded code or error
};

/// Reads a request head: the target is the second space-separated word of its first line ("/"
/// without one), the query what follows the target's first '?'; then state, code and error
/// decide. The state is compared byte for byte.
RedirectDecision decide_redirect(std::string_view request, std::string_view expected_state);

/// One HTTP/1.1 response carrying a minimal HTML page with `message` ('<' escaped), "OK" for
/// 200 and "Error" for any other status, with Content-Length and Connection: close.
std::string oauth_reply_text(int status, std::string_view message);

/// Serves `listener` until a request decides the sign-in: gives the authorization code, or the
/// SignIn error "state mismatch", the person's error code, or "no code". Connections are served
/// at once side by side; each must send its whole request head within the read limit (a silent
/// or cut-off connection is closed and waiting goes on), and one larger than the size limit gets
/// a 400 page and is closed. An accept error is an Other error. The caller bounds the wait.
boost::asio::awaitable<Result<std::string, GoogleError>> receive_oauth_redirect(
    boost::asio::ip::tcp::acceptor& listener, std::string expected_state,
    RedirectLimits limits = {});

}  // namespace velmora::google
