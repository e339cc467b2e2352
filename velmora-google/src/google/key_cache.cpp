/*
 * Holds Google's signing keys behind a shared mutex and keeps them current. run_google_keys loops:
 * it fetches the key set over HTTP, hands each good set to replace_keys, and waits for the refresh
 * or retry period. Meanwhile verify runs token checks concurrently under the read lock. A failed
 * fetch leaves the previous keys in place.
 */
#include "google/key_cache.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "google/token_reply.hpp"
#include "http/http_client.hpp"

namespace velmora::google {

namespace asio = boost::asio;

GoogleKeyCache::GoogleKeyCache(std::string client_id) : client_id_(std::move(client_id)) {}

Result<Claims, std::string> GoogleKeyCache::verify(std::string_view token) const {
  // The read lock is held for the whole check because verify_id_token reads keys_ in place, so a
  // swap waits until it ends.
  std::shared_lock lock(mutex_);
  return verify_id_token(token, client_id_, keys_, unix_now());
}

bool GoogleKeyCache::replace_keys(std::vector<SigningKey> keys) {
  std::unique_lock lock(mutex_);
  keys_.swap(keys);
  // exchange returns the previous flag, so only the first call returns true.
  return !std::exchange(loaded_, true);
}  // the old keys are freed here, after the lock is let go

bool GoogleKeyCache::keys_loaded() const {
  std::shared_lock lock(mutex_);
  return loaded_;
}

asio::awaitable<Result<std::vector<SigningKey>, GoogleError>> fetch_google_keys(
    std::string certs_url, std::chrono::seconds time_limit) {
  HttpClientOptions options;
  options.user_agent = "Velmora";
  options.time_limit = time_limit;
  // 1 << 20 bytes is 1 MiB.
  options.max_body_bytes = std::size_t{1} << 20;  // a key set is a few kilobytes
  auto reply = co_await async_http_get(options, certs_url);
  if (!reply) co_return unexpected(network_error(describe(reply.error())));
  if (reply->status >= 400) {
    co_return unexpected(
        network_error(certs_url + " answered with status " + std::to_string(reply->status)));
  }
  auto keys = parse_jwk_set(reply->body);
  if (!keys) {
    co_return unexpected(network_error("error decoding response body: " + describe(keys.error())));
  }
  if (!has_usable_key(*keys)) {
    co_return unexpected(
        network_error("error decoding response body: the key set holds no usable RS256 key"));
  }
  co_return std::move(*keys);
}

asio::awaitable<void> run_google_keys(std::shared_ptr<GoogleKeyCache> cache, std::string certs_url,
                                      std::function<void(const std::string&)> log,
                                      KeyLoaderSettings settings) {
  // The timer is bound to the coroutine's own executor.
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto keys = co_await fetch_google_keys(certs_url, settings.fetch_time_limit);
    if (keys) {
      if (cache->replace_keys(std::move(*keys))) log("Google sign-in checks ready");
      pause.expires_after(settings.refresh_after);
    } else {
      log("Couldn't load Google's keys (" + describe(keys.error()) + "); retrying in " +
          std::to_string(settings.retry_after.count()) + "s");
      pause.expires_after(settings.retry_after);
    }
    // as_tuple turns a cancelled or failed wait into an error code instead of an exception.
    auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // the runtime is stopping
  }
}

}  // namespace velmora::google
