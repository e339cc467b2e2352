/*
 * Gives the HTTP client settings shared by the OAuth and Drive requests, which are the same values
 * from one builder. It posts URL-encoded forms through the HTTP client, turning a transport
 * failure into a network error, and draws the 32 random bytes behind PKCE verifiers and state
 * values.
 */
#include "google/oauth_http.hpp"

#include <openssl/rand.h>

#include "base/fatal.hpp"
#include "google/oauth_text.hpp"

namespace velmora::google {
namespace {

HttpClientOptions google_client() {
  HttpClientOptions options;
  options.user_agent = "Velmora";
  options.time_limit = google_request_time_limit;
  // Token replies and Drive metadata are a few kilobytes.
  options.max_body_bytes = std::size_t{4} << 20;
  return options;
}

}  // namespace

HttpClientOptions oauth_http_client() {
  return google_client();
}

HttpClientOptions drive_http_client() {
  return google_client();
}

boost::asio::awaitable<Result<HttpResponse, GoogleError>> post_form(std::string url,
                                                                    FormPairs form) {
  HttpRequest request{"POST",
                      std::move(url),
                      {{"content-type", "application/x-www-form-urlencoded"}},
                      form_encode(form)};
  auto reply = co_await async_http_request(oauth_http_client(), std::move(request));
  // Only the failure's description goes into the error; the form, which carries the client secret
  // and tokens, is not passed on.
  if (!reply) co_return unexpected(network_error(describe(reply.error())));
  co_return std::move(*reply);
}

std::array<std::uint8_t, 32> oauth_random_bytes() {
  std::array<std::uint8_t, 32> bytes{};
  // OpenSSL's generator is seeded from the operating system's source and reseeds from it.
  if (RAND_priv_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    fatal("OS random number generator");
  }
  return bytes;
}

}  // namespace velmora::google
