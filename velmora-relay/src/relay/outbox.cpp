#include "relay/outbox.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace velmora {

PeerOutbox::PeerOutbox(boost::asio::any_io_executor executor)
    : notify_(executor, 1), closed_signal_(executor, 1), room_signal_(executor, 1) {}

void PeerOutbox::push(EncodedMessage message, Lane lane) {
  bool overflowed = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || finishing_) return;
    if (lane.kind == Lane::Latest) {
      latest_[lane.key] = std::move(message);
    } else if (queue_.size() >= max_queued) {
      closed_ = true;
      overflowed = true;
    } else {
      queue_.push_back(std::move(message));
    }
  }
  wake();
  if (overflowed) mark_closed();
}

Popped PeerOutbox::pop() {
  std::lock_guard lock(mutex_);
  if (closed_) return {Popped::End, nullptr};
  if (!queue_.empty()) {
    Popped popped{Popped::Message, std::move(queue_.front())};
    queue_.pop_front();
    if (room_mark_ && queue_.size() <= *room_mark_) {
      room_mark_.reset();
      room_signal_.try_send(boost::system::error_code{});
    }
    return popped;
  }
  if (finishing_) return {Popped::End, nullptr};
  if (!latest_.empty()) {
    auto first = latest_.begin();
    Popped popped{Popped::Message, std::move(first->second)};
    latest_.erase(first);
    return popped;
  }
  return {Popped::Nothing, nullptr};
}

void PeerOutbox::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake();
  mark_closed();
}

std::optional<std::size_t> PeerOutbox::pending_or_watch(std::size_t limit) {
  std::lock_guard lock(mutex_);
  if (closed_ || finishing_) return std::nullopt;
  if (queue_.size() > limit) room_mark_ = limit;
  return queue_.size();
}

boost::asio::awaitable<void> PeerOutbox::wait_for_room() {
  co_await room_signal_.async_receive(boost::asio::use_awaitable);
}

std::optional<std::size_t> PeerOutbox::pending() {
  std::lock_guard lock(mutex_);
  if (closed_ || finishing_) return std::nullopt;
  return queue_.size();
}

void PeerOutbox::finish_with(EncodedMessage message) {
  {
    std::lock_guard lock(mutex_);
    latest_.clear();
    queue_.push_back(std::move(message));
    finishing_ = true;
  }
  wake();
  room_signal_.try_send(boost::system::error_code{});
}

boost::asio::awaitable<void> PeerOutbox::wait() {
  co_await notify_.async_receive(boost::asio::use_awaitable);
}

boost::asio::awaitable<void> PeerOutbox::wait_closed() {
  co_await closed_signal_.async_receive(boost::asio::use_awaitable);
}

void PeerOutbox::mark_closed() {
  closed_signal_.try_send(boost::system::error_code{});
  room_signal_.try_send(boost::system::error_code{});
}

void PeerOutbox::wake() {
  // A full channel already holds a wake-up; the extra one collapses into it.
  notify_.try_send(boost::system::error_code{});
}

}  // namespace velmora
