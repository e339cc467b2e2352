#pragma once
// Google's signing keys as the host keeps them, and the task that keeps them fresh.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "google/google_error.hpp"
#include "google/id_token.hpp"
#include "google/signing_keys.hpp"

namespace velmora::google {

/// The audience every ID token must name and Google's current signing keys, shared by the
/// host's Google state and the relay's verifier. Many checks run at once under the read lock;
/// a replacement takes the write lock only for the swap.
class GoogleKeyCache {
 public:
  /// An empty key list: every check fails with the unknown-key text until keys arrive.
  explicit GoogleKeyCache(std::string client_id);

  const std::string& client_id() const { return client_id_; }

  /// verify_id_token with this cache's audience and keys at the current time.
  Result<Claims, std::string> verify(std::string_view token) const;

  /// Replaces the whole key list; true the first time keys arrive.
  bool replace_keys(std::vector<SigningKey> keys);

  /// True once keys have arrived.
  bool keys_loaded() const;

 private:
  const std::string client_id_;
  mutable std::shared_mutex mutex_;
  std::vector<SigningKey> keys_;
  bool loaded_ = false;
};

/// Periods of the key task.
struct KeyLoaderSettings {
  std::chrono::seconds retry_after{30};       ///< after a failed round
  std::chrono::seconds refresh_after{21600};  ///< after a good one: Google rotates keys daily
  /// Limit for one fetch, so that a hung request can't stop the refreshes.
  std::chrono::seconds fetch_time_limit{20};
};

/// GETs the key set at `certs_url`. A failed request, a status from 400 on, a body that isn't
/// a key set, or a set without any usable key is a network error ("error decoding response
/// body: {}" for the last two).
boost::asio::awaitable<Result<std::vector<SigningKey>, GoogleError>> fetch_google_keys(
    std::string certs_url, std::chrono::seconds time_limit);

/// Keeps `cache` filled from `certs_url` for as long as the runtime runs: after a failure it
/// logs "Couldn't load Google's keys ({}); retrying in 30s" through `log` and tries again after
/// the retry period, keeping the old keys; after a success it replaces the keys, logs "Google
/// sign-in checks ready" the first time, and fetches again after the refresh period.
boost::asio::awaitable<void> run_google_keys(std::shared_ptr<GoogleKeyCache> cache,
                                             std::string certs_url,
                                             std::function<void(const std::string&)> log,
                                             KeyLoaderSettings settings = {});

}  // namespace velmora::google
