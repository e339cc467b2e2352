/*
 * Runs a step at once and then on an absolute schedule inside a detached coroutine. The coroutine
 * holds the step and one timer on its own executor. It ends when the step returns false or the
 * wait reports an error.
 */
#include "host/periodic.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora {

namespace net = boost::asio;

namespace {

net::awaitable<void> run_periodic(std::chrono::milliseconds period, std::function<bool()> step) {
  net::steady_timer timer(co_await net::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    if (!step()) co_return;
    // Ticks keep their schedule; a late one is followed at once by the next.
    next += period;
    // Waiting for an absolute time keeps the schedule: with a 1000 ms period, a first step that
    // takes 1500 ms finds 1000 already past, so the next step runs at once and the one after is
    // due at 2000.
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
    // Any wait error, such as the timer being cancelled, ends the task without another step.
    if (ec) co_return;
  }
}

}  // namespace

void spawn_periodic(const net::any_io_executor& executor, std::chrono::milliseconds period,
                    std::function<bool()> step) {
  net::co_spawn(executor, run_periodic(period, std::move(step)), net::detached);
}

}  // namespace velmora
