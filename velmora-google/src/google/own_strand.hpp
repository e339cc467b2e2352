#pragma once
// Running a coroutine on a strand of its own. Awaitable operators (a || b) resume their branches
// wherever each completes; on a runtime with several threads they must share one strand.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

namespace velmora::google {

namespace detail {
// co_spawn hands back a default-made value when the work throws, which Result can't be.
template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> work) {
  co_return co_await std::move(work);
}
}  // namespace detail

/// Runs `work` on a new strand of the caller's executor and gives its value; cancelling the
/// caller cancels the work.
template <class T>
boost::asio::awaitable<T> on_own_strand(boost::asio::awaitable<T> work) {
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  std::optional<T> value = co_await boost::asio::co_spawn(
      strand, detail::as_optional(std::move(work)), boost::asio::use_awaitable);
  co_return std::move(*value);
}

}  // namespace velmora::google
