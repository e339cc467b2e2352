#pragma once
// A bounded channel from any number of senders to one receiver, each end a thread or a
// coroutine. A sender that finds no room waits until the receiver takes something (or has
// gone); `push` is for senders that must never wait, such as the editor's thread, whose own
// calls bound what they queue. The receiver waits for an item with a deadline.

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/signal.hpp"

namespace velmora {

/// What a wait for an item gave.
enum class Received {
  Item,       ///< an item was taken
  Closed,     ///< every sender is gone and nothing is left
  Poked,      ///< `poke` was called
  Timeout,    ///< the deadline passed
  Cancelled,  ///< the waiting coroutine was cancelled
};

/// What the channel holds; reached through `ChannelSender` and `ChannelReceiver`.
template <class T>
class Channel {
 public:
  /// `capacity` in units of `weight` (one per item without it); an empty channel takes any item.
  Channel(std::size_t capacity, std::shared_ptr<RuntimeGate> gate,
          std::function<std::size_t(const T&)> weight)
      : capacity_(capacity), weight_(std::move(weight)), changed_(std::move(gate)) {}

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    {
      std::lock_guard lock(mutex_);
      --senders_;
    }
    changed_.notify();
  }

  /// Queues `item` whatever the bound; false (and the item dropped) once the receiver has gone.
  bool push(T item) {
    {
      std::lock_guard lock(mutex_);
      if (!open_) return false;
      load_ += weight_of(item);
      items_.push_back(std::move(item));
    }
    changed_.notify();
    return true;
  }

  /// Queues `item` once there is room, blocking the calling thread meanwhile; false, with the
  /// item left as it was, when the receiver has gone.
  bool send_blocking(T& item) {
    while (true) {
      const auto seen = changed_.epoch();
      if (auto done = try_send(item)) return *done;
      (void)changed_.wait_blocking(seen, std::chrono::steady_clock::time_point::max());
    }
  }

  /// The same for a coroutine on a strand; also false when the coroutine is cancelled.
  boost::asio::awaitable<bool> send(T& item) {
    while (true) {
      const auto seen = changed_.epoch();
      if (auto done = try_send(item)) co_return *done;
      if (co_await changed_.wait(seen, std::chrono::steady_clock::time_point::max()) ==
          Woken::Cancelled) {
        co_return false;
      }
    }
  }

  /// Closes the receiving end: later sends fail, queued items are dropped.
  void close() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      open_ = false;
      dropped.swap(items_);
      load_ = 0;
    }
    changed_.notify();
  }

  /// Takes the next item at once; none when nothing waits.
  std::optional<T> try_receive() {
    std::optional<T> out;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) return std::nullopt;
      out.emplace(take_front());
    }
    changed_.notify();  // room for a waiting sender
    return out;
  }

  /// Waits on the calling thread for an item, a poke, the last sender's end or the deadline,
  /// in that order of precedence; the item goes into `out`.
  Received receive_blocking(std::chrono::steady_clock::time_point deadline, std::optional<T>& out) {
    while (true) {
      const auto seen = changed_.epoch();
      if (auto got = try_take(out, deadline)) return *got;
      (void)changed_.wait_blocking(seen, deadline);
    }
  }

  /// The same for a coroutine on a strand.
  boost::asio::awaitable<Received> receive(std::chrono::steady_clock::time_point deadline,
                                           std::optional<T>& out) {
    while (true) {
      const auto seen = changed_.epoch();
      if (auto got = try_take(out, deadline)) co_return *got;
      if (co_await changed_.wait(seen, deadline) == Woken::Cancelled) co_return Received::Cancelled;
    }
  }

  /// Makes the receiver's current or next wait give `Received::Poked` (once).
  void poke() {
    {
      std::lock_guard lock(mutex_);
      poked_ = true;
    }
    changed_.notify();
  }

 private:
  std::size_t weight_of(const T& item) const { return weight_ ? weight_(item) : 1; }

  T take_front() {
    T item = std::move(items_.front());
    items_.pop_front();
    load_ -= std::min(load_, weight_of(item));
    return item;
  }

  // Queues the item when there is room: true; false when the receiver has gone; none when full.
  std::optional<bool> try_send(T& item) {
    {
      std::lock_guard lock(mutex_);
      if (!open_) return false;
      const std::size_t weight = weight_of(item);
      if (!items_.empty() && load_ + weight > capacity_) return std::nullopt;
      load_ += weight;
      items_.push_back(std::move(item));
    }
    changed_.notify();
    return true;
  }

  // What a wait gives now, or none when it has to wait.
  std::optional<Received> try_take(std::optional<T>& out,
                                   std::chrono::steady_clock::time_point deadline) {
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) {
        if (std::exchange(poked_, false)) return Received::Poked;
        if (senders_ == 0) return Received::Closed;
        if (std::chrono::steady_clock::now() >= deadline) return Received::Timeout;
        return std::nullopt;
      }
      out.emplace(take_front());
    }
    changed_.notify();  // room for a waiting sender
    return Received::Item;
  }

  std::mutex mutex_;
  std::deque<T> items_;
  std::size_t load_ = 0;
  std::size_t capacity_;
  std::size_t senders_ = 0;
  bool open_ = true;
  bool poked_ = false;
  std::function<std::size_t(const T&)> weight_;
  Signal changed_;
};

/// One sender of a channel; copies are more senders. The channel closes for the receiver when
/// the last sender goes.
template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;
  explicit ChannelSender(std::shared_ptr<Channel<T>> channel) : channel_(std::move(channel)) {
    if (channel_) channel_->add_sender();
  }
  ChannelSender(const ChannelSender& other) : ChannelSender(other.channel_) {}
  ChannelSender(ChannelSender&& other) noexcept : channel_(std::move(other.channel_)) {}
  ChannelSender& operator=(ChannelSender other) noexcept {
    std::swap(channel_, other.channel_);
    return *this;
  }
  ~ChannelSender() { reset(); }

  /// Drops this sender.
  void reset() {
    if (channel_) channel_->drop_sender();
    channel_.reset();
  }
  /// See `Channel::push`; false too for an empty sender.
  bool push(T item) const { return channel_ && channel_->push(std::move(item)); }
  /// See `Channel::send_blocking`.
  bool send_blocking(T& item) const { return channel_ && channel_->send_blocking(item); }
  /// See `Channel::send`.
  boost::asio::awaitable<bool> send(T& item) const {
    if (!channel_) co_return false;
    co_return co_await channel_->send(item);
  }
  /// Which channel this sends to (to tell channels apart).
  const std::shared_ptr<Channel<T>>& channel() const { return channel_; }
  explicit operator bool() const { return channel_ != nullptr; }

 private:
  std::shared_ptr<Channel<T>> channel_;
};

/// The receiving end of a channel; dropping it closes the channel.
template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver(std::size_t capacity, std::shared_ptr<RuntimeGate> gate,
                  std::function<std::size_t(const T&)> weight = {})
      : channel_(std::make_shared<Channel<T>>(capacity, std::move(gate), std::move(weight))) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&&) noexcept = default;
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() {
    if (channel_) channel_->close();
  }

  /// A new sender of this channel.
  ChannelSender<T> sender() const { return ChannelSender<T>(channel_); }
  /// The channel, for `poke` from elsewhere.
  const std::shared_ptr<Channel<T>>& channel() const { return channel_; }

  std::optional<T> try_receive() { return channel_->try_receive(); }
  Received receive_blocking(std::chrono::steady_clock::time_point deadline, std::optional<T>& out) {
    return channel_->receive_blocking(deadline, out);
  }
  boost::asio::awaitable<Received> receive(std::chrono::steady_clock::time_point deadline,
                                           std::optional<T>& out) {
    return channel_->receive(deadline, out);
  }

 private:
  std::shared_ptr<Channel<T>> channel_;
};

}  // namespace velmora
