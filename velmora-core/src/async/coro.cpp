#include "async/coro.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace velmora {

boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  (void)co_await timer.async_wait(use_tuple);
}

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  // A duration that would run past the clock's end sleeps until the end instead.
  const auto now = std::chrono::steady_clock::now();
  const auto left = std::chrono::steady_clock::time_point::max() - now;
  co_await sleep_until(duration >= left ? std::chrono::steady_clock::time_point::max()
                                        : now + duration);
}

boost::asio::awaitable<bool> within(std::chrono::steady_clock::duration limit,
                                    boost::asio::awaitable<void> work) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto raced = co_await (std::move(work) || sleep_for(limit));
  co_return raced.index() == 0;
}

}  // namespace velmora
