#pragma once
// How long a test waits before it calls a wait a hang. Sanitizer builds run the same work several
// times slower (ThreadSanitizer most: every memory access of the crypto and the copies is
// checked), so they get proportionally more room; a real hang still ends the test.

#include <chrono>

namespace velmora::testing {

#if defined(__SANITIZE_THREAD__)
inline constexpr int hang_limit_scale = 10;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int hang_limit_scale = 2;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr int hang_limit_scale = 10;
#elif __has_feature(address_sanitizer)
inline constexpr int hang_limit_scale = 2;
#else
inline constexpr int hang_limit_scale = 1;
#endif
#else
inline constexpr int hang_limit_scale = 1;
#endif

/// `limit` as this build needs it.
constexpr std::chrono::milliseconds hang_limit(std::chrono::milliseconds limit) {
  return limit * hang_limit_scale;
}

}  // namespace velmora::testing
