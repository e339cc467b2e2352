#pragma once
// A small HTTP/1.1 client over libcurl for requests to outside services.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace velmora {

/// Makes requests for `host` on `port` connect to `address` (IPv4 or IPv6 text) instead of asking
/// the system's name service; TLS still checks the certificate against `host`.
struct HttpPinnedAddress {
  std::string host;
  std::uint16_t port = 443;
  std::string address;
};

/// Settings of one client; every request made with them shares them.
struct HttpClientOptions {
  std::string user_agent;
  /// Limit for a whole request: connecting, sending, and reading the reply with its body.
  std::optional<std::chrono::milliseconds> time_limit;
  /// A transfer that moves no byte for this long fails (whole seconds; none: no check).
  std::optional<std::chrono::seconds> stall_limit;
  /// Redirects followed before the request fails.
  long max_redirects = 10;
  std::vector<HttpPinnedAddress> pinned;
  /// Certificates to trust instead of the system's (a private or test authority).
  std::optional<std::filesystem::path> ca_file;
  /// Longest body accepted; a longer reply fails rather than filling memory.
  std::size_t max_body_bytes = std::size_t{16} << 20;
};

/// One request header.
struct HttpHeader {
  std::string name;
  std::string value;
};

/// One request: GET without a body, or POST and the like with one.
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;  ///< sent as is when the method isn't GET; give its content-type header
};

/// A reply: its status and whole body, after redirects.
struct HttpResponse {
  long status = 0;
  std::string body;
};

/// A failed request; the text names the URL and the cause.
struct HttpError {
  std::string message;
};

/// The error's text, e.g. "request to https://x/ failed: Couldn't connect to server".
inline const std::string& describe(const HttpError& error) {
  return error.message;
}

/// GETs `url`, blocking the calling thread. When `abort` turns true the transfer stops within
/// about a second with an error.
Result<HttpResponse, HttpError> http_get(const HttpClientOptions& options, const std::string& url,
                                         const std::vector<HttpHeader>& headers = {},
                                         const std::atomic<bool>* abort = nullptr);

/// Sends `request`, blocking the calling thread; `abort` as for http_get. The URL in error texts
/// is the request's; the body never appears in them.
Result<HttpResponse, HttpError> http_request(const HttpClientOptions& options,
                                             const HttpRequest& request,
                                             const std::atomic<bool>* abort = nullptr);

/// GETs `url` on a thread of the coroutine's runtime (`run_thread_job`) and resumes the coroutine
/// with the result. Cancelling the coroutine's operation ends the wait at once with an error and
/// aborts the transfer. The thread never touches the runtime after the coroutine has gone, nor
/// once the runtime has begun to shut down or `let_go_http_requests` was called for it, and the
/// runtime's end joins it (an aborted transfer ends within about a second). A thread that can't
/// be started is the error "request to {url} failed: couldn't start a thread: {}".
boost::asio::awaitable<Result<HttpResponse, HttpError>> async_http_get(
    HttpClientOptions options, std::string url, std::vector<HttpHeader> headers = {});

/// Sends `request` on a thread of its own, as async_http_get does.
boost::asio::awaitable<Result<HttpResponse, HttpError>> async_http_request(
    HttpClientOptions options, HttpRequest request);

/// Aborts every request started from `runtime` and cuts their threads off from it: a coroutine
/// still waiting for one is resumed by nothing but the runtime's end. Call it once the runtime
/// has stopped, before destroying it; destroying the runtime does the same and then joins the
/// request threads (`join_thread_jobs`).
void let_go_http_requests(boost::asio::execution_context& runtime);

/// The reply unchanged when its status is 2xx, else the error "{url} answered with status {}".
Result<HttpResponse, HttpError> require_success(HttpResponse response, const std::string& url);

}  // namespace velmora
