#pragma once
// Starting a coroutine from a test and waiting for its value on the test's thread.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <memory>

namespace velmora::testing {

/// Runs `work` on `io` and gives its value through a future (asio's use_future wants values
/// that can be made empty, which Result can't).
template <class T>
std::future<T> spawn_future(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  boost::asio::co_spawn(
      io,
      [promise, work = std::move(work)]() mutable -> boost::asio::awaitable<void> {
        promise->set_value(co_await std::move(work));
      },
      boost::asio::detached);
  return future;
}

}  // namespace velmora::testing
