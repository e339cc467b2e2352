#include "client/turns.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace velmora {

namespace net = boost::asio;

namespace {

void pass_turn(Turns& turns) {
  if (turns.waiting.empty()) {
    turns.taken = false;
    return;
  }
  std::shared_ptr<TurnWaiter> next = std::move(turns.waiting.front());
  turns.waiting.pop_front();
  next->granted = true;
  next->timer.cancel();
}

}  // namespace

Turn::~Turn() {
  if (turns_) pass_turn(*turns_);
}

net::awaitable<Turn> take_turn(Turns& turns) {
  if (!turns.taken) {
    turns.taken = true;
    co_return Turn(turns);
  }
  // (Each co_await stands alone: GCC 12 mishandles temporaries around one inside a larger
  // expression.)
  const net::any_io_executor executor = co_await net::this_coro::executor;
  auto waiter = std::make_shared<TurnWaiter>(
      TurnWaiter{net::steady_timer(executor, net::steady_timer::time_point::max()), false});
  turns.waiting.push_back(waiter);
  co_await waiter->timer.async_wait(net::as_tuple(net::use_awaitable));
  // The turn may have been handed over just as the wait was cancelled: it is ours then.
  if (waiter->granted) co_return Turn(turns);
  std::erase(turns.waiting, waiter);
  co_return Turn();
}

}  // namespace velmora
