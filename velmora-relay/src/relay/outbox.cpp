/*
 * Holds one peer's outgoing messages: routing pushes each into an ordered deque capped by count
 * and bytes, or into a map that keeps only the newest message per key, and the peer's writer
 * drains both through pop or pop_batch after wait wakes it. One mutex guards all state, and the
 * backlog is told only after it is released. Overflowing the ordered lane closes the outbox, while
 * finish_with lets queued messages drain before End. room_or_watch and wait_for_room let a
 * producer park until the lane shrinks to a mark.
 */
#include "relay/outbox.hpp"

namespace velmora {

PeerOutbox::PeerOutbox(std::shared_ptr<Backlog> backlog) : backlog_(std::move(backlog)) {}

void PeerOutbox::push(EncodedMessage message, Lane lane) {
  bool overflowed = false;
  bool was_behind = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || finishing_) return;
    if (lane.kind == Lane::Latest) {
      latest_[lane.key] = std::move(message);
    } else if (queue_.size() >= max_queued || queued_bytes_ + message->size() > max_queued_bytes) {
      was_behind = is_behind();
      closed_ = true;
      overflowed = true;
    } else {
      if (queue_.empty()) last_taken_ = Clock::now();  // the writer's clock starts now
      queued_bytes_ += message->size();
      queue_.push_back(std::move(message));
    }
  }
  wake();
  if (overflowed) mark_closed();
  if (was_behind) tell_eased();
}

bool PeerOutbox::is_behind() const {
  return queue_.size() > behind_messages || queued_bytes_ > behind_bytes;
}

bool PeerOutbox::take_front(EncodedMessage& message) {
  const bool was_behind = is_behind();
  message = std::move(queue_.front());
  queue_.pop_front();
  queued_bytes_ -= message->size();
  last_taken_ = Clock::now();
  // With a watch set, the first pop bringing both count and bytes down to the mark clears it and
  // wakes the watcher: with mark 10, the pop that leaves 10 messages.
  if (room_mark_ && queue_.size() <= *room_mark_ && queued_bytes_ <= room_mark_bytes_) {
    room_mark_.reset();
    room_signal_.notify();
  }
  return was_behind && !is_behind();
}

Popped PeerOutbox::pop() {
  Popped popped;
  bool caught_up = false;
  {
    std::lock_guard lock(mutex_);
    // Closed wins over finishing: a closed outbox gives End even with messages still queued.
    if (closed_) return {Popped::End, nullptr};
    if (!queue_.empty()) {
      popped.kind = Popped::Message;
      caught_up = take_front(popped.message);
    } else if (finishing_) {
      return {Popped::End, nullptr};
    } else if (!latest_.empty()) {
      auto first = latest_.begin();
      popped = {Popped::Message, std::move(first->second)};
      latest_.erase(first);
    }
  }
  if (caught_up) tell_eased();
  return popped;
}

Popped::Kind PeerOutbox::pop_batch(std::size_t max_bytes, std::vector<EncodedMessage>& batch) {
  bool caught_up = false;
  std::size_t bytes = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Popped::End;
    // An empty batch takes the front message whatever its size, so one message larger than
    // max_bytes still goes.
    while (!queue_.empty() && (batch.empty() || bytes + queue_.front()->size() <= max_bytes)) {
      EncodedMessage message;
      caught_up = take_front(message) || caught_up;
      bytes += message->size();
      batch.push_back(std::move(message));
    }
    // Finishing with a non-empty batch gives Message now and End on the next call.
    if (queue_.empty() && finishing_) {
      if (batch.empty()) return Popped::End;
    } else if (queue_.empty()) {
      // Newest-per-key messages go only when every ordered one has.
      while (!latest_.empty() &&
             (batch.empty() || bytes + latest_.begin()->second->size() <= max_bytes)) {
        auto first = latest_.begin();
        bytes += first->second->size();
        batch.push_back(std::move(first->second));
        latest_.erase(first);
      }
    }
  }
  if (caught_up) tell_eased();
  return batch.empty() ? Popped::Nothing : Popped::Message;
}

void PeerOutbox::close() {
  bool was_behind = false;
  {
    std::lock_guard lock(mutex_);
    // Checking !closed_ keeps a second close, or one after an overflow, from telling the backlog
    // again.
    was_behind = !closed_ && is_behind();
    closed_ = true;
  }
  wake();
  mark_closed();
  if (was_behind) tell_eased();
}

std::optional<bool> PeerOutbox::room_or_watch(std::size_t limit, std::size_t byte_limit) {
  std::lock_guard lock(mutex_);
  if (closed_ || finishing_) return std::nullopt;
  if (queue_.size() <= limit && queued_bytes_ <= byte_limit) return true;
  room_mark_ = limit;
  room_mark_bytes_ = byte_limit;
  // The epoch is taken under the lock, so a pop reaching the mark right after this call still
  // wakes wait_for_room.
  room_watch_seen_ = room_signal_.epoch();
  return false;
}

boost::asio::awaitable<void> PeerOutbox::wait_for_room() {
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(mutex_);
    seen = room_watch_seen_;
  }
  (void)co_await room_signal_.wait(seen, Clock::time_point::max());
}

std::optional<std::size_t> PeerOutbox::pending() {
  std::lock_guard lock(mutex_);
  if (closed_ || finishing_) return std::nullopt;
  return queue_.size();
}

void PeerOutbox::finish_with(EncodedMessage message) {
  {
    std::lock_guard lock(mutex_);
    // The last message skips the caps, so it is queued even into a full lane; room_signal_ then
    // wakes any producer waiting for room.
    latest_.clear();
    queued_bytes_ += message->size();
    queue_.push_back(std::move(message));
    finishing_ = true;
  }
  wake();
  room_signal_.notify();
}

boost::asio::awaitable<void> PeerOutbox::wait() {
  const Woken woken = co_await pushed_.wait(writer_seen_, Clock::time_point::max());
  // A cancelled wait leaves writer_seen_ as it was, so the next wait still sees any push it
  // missed.
  if (woken != Woken::Cancelled) writer_seen_ = pushed_.epoch();
}

boost::asio::awaitable<void> PeerOutbox::wait_closed() {
  while (true) {
    // The epoch is read before closed() is checked, so a close between the check and the wait
    // still wakes it.
    const auto seen = closed_signal_.epoch();
    if (closed()) co_return;
    if (co_await closed_signal_.wait(seen, Clock::time_point::max()) == Woken::Cancelled) {
      co_return;
    }
  }
}

bool PeerOutbox::closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool PeerOutbox::behind(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // With 3 s since the last take, past stall_limit, a long lane no longer counts as behind.
  return !closed_ && is_behind() && now - last_taken_ < stall_limit;
}

void PeerOutbox::tell_eased() {
  if (backlog_) backlog_->eased().notify();
}

void PeerOutbox::mark_closed() {
  closed_signal_.notify();
  room_signal_.notify();
}

void PeerOutbox::wake() {
  // Wake-ups given while the writer is busy collapse into one move of the epoch it waits past.
  pushed_.notify();
}

}  // namespace velmora
