#include "async/coro.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace velmora {

boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  (void)co_await timer.async_wait(use_tuple);
}

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  // A duration that would run past the clock's end sleeps until the end instead. The deadline is
  // worked out before the co_await: GCC 12 evaluates both arms of a conditional in an await
  // expression's operand, and `now + duration` overflows for the longest durations.
  const auto now = std::chrono::steady_clock::now();
  auto deadline = std::chrono::steady_clock::time_point::max();
  if (duration < deadline - now) deadline = now + duration;
  co_await sleep_until(deadline);
}

boost::asio::awaitable<bool> within(std::chrono::steady_clock::duration limit,
                                    boost::asio::awaitable<void> work) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto raced = co_await (std::move(work) || sleep_for(limit));
  co_return raced.index() == 0;
}

}  // namespace velmora
