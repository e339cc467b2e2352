#pragma once
// What every coroutine of ours uses: errors as values from each asynchronous operation
// (`use_tuple`), sleeps on the steady clock, and work raced against a time limit.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <utility>

namespace velmora {

/// The completion token of our coroutines: `auto [ec, n] = co_await op(..., use_tuple);` gives
/// the error as a value instead of throwing it.
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

/// Sleeps until `deadline` (at once when it has passed); a cancelled sleep ends early.
boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline);
/// Sleeps for `duration`; a cancelled sleep ends early.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

/// Runs `work` until it ends or `limit` passes, whichever comes first; the loser is cancelled.
/// Gives the work's result, or none when the time ran out.
template <class T>
boost::asio::awaitable<std::optional<T>> within(std::chrono::steady_clock::duration limit,
                                                boost::asio::awaitable<T> work) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto raced = co_await (std::move(work) || sleep_for(limit));
  if (raced.index() != 0) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<0>(raced)));
}

/// As `within` for work without a result: true when the work ended before the limit.
boost::asio::awaitable<bool> within(std::chrono::steady_clock::duration limit,
                                    boost::asio::awaitable<void> work);

}  // namespace velmora
