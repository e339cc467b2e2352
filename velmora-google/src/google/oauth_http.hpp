#pragma once
// HTTP requests to Google and the random values of a sign-in.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "google/google_error.hpp"
#include "google/oauth_text.hpp"
#include "http/http_client.hpp"

namespace velmora::google {

/// Limit for each whole request to Google (connect, send, read the reply).
inline constexpr std::chrono::seconds google_request_time_limit{20};

/// Settings for the token and revocation requests: HTTP/1.1 over TLS, 20 s per request.
HttpClientOptions oauth_http_client();

/// Settings for Drive requests: the same limits.
HttpClientOptions drive_http_client();

/// POSTs `form` (form_encode, content-type application/x-www-form-urlencoded) to `url` through
/// oauth_http_client. A request that fails is a network error naming the URL, never the form.
boost::asio::awaitable<Result<HttpResponse, GoogleError>> post_form(std::string url,
                                                                    FormPairs form);

/// 32 bytes from the operating system's secure random source; a failure is fatal.
std::array<std::uint8_t, 32> oauth_random_bytes();

}  // namespace velmora::google
