#include "net/file_thread.hpp"

#include <system_error>

#include "client/file_sync.hpp"
#include "platform/thread_name.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// How long the thread waits for a command before it looks at the rescan.
constexpr auto command_wait = 500ms;
/// How long the thread waits between tries while poll() leaves no room for its events.
constexpr auto room_retry_pause = 5ms;

std::size_t command_bytes(const FileCommand& command) {
  constexpr std::size_t fixed = 64;
  const auto* server = std::get_if<file_command::Server>(&command);
  if (!server) return fixed;
  if (const auto* data = std::get_if<server::FileData>(&server->message)) {
    return fixed + data->data.size() + data->path.size();
  }
  if (const auto* list = std::get_if<server::FilesList>(&server->message)) {
    std::size_t bytes = fixed;
    for (const auto& entry : list->files) bytes += fixed + entry.path.size();
    return bytes;
  }
  return fixed * 4;
}

// What one wait on the channel gave.
enum class Took { Item, Woken, Timeout, Closed };

Took take_command(FileChannel& channel, Clock::duration limit, std::optional<FileCommand>& out) {
  std::unique_lock lock(channel.mutex);
  channel.changed.wait_for(lock, limit, [&] {
    return !channel.items.empty() || channel.senders == 0 || channel.woken || channel.stopped;
  });
  if (channel.stopped) return Took::Closed;
  if (!channel.items.empty()) {
    out.emplace(std::move(channel.items.front()));
    channel.items.pop_front();
    channel.bytes -= std::min(channel.bytes, command_bytes(*out));
    return Took::Item;
  }
  if (channel.senders == 0) return Took::Closed;
  if (std::exchange(channel.woken, false)) return Took::Woken;
  return Took::Timeout;
}

// One file thread's state.
struct Driver {
  FileThreadInputs& in;
  FileSync sync;
  Clock::time_point last_scan = Clock::now();
  bool send_failed = false;
};

bool hand_over(Driver& d, ClientMessage message) {
  {
    std::lock_guard lock(d.in.channel->mutex);
    ++d.in.channel->in_flight;
  }
  if (d.in.commands.send(net_command::FileSend{d.in.channel, std::move(message)})) return true;
  file_send_done(*d.in.channel);
  d.send_failed = true;
  return false;
}

void hand_over_all(Driver& d, std::vector<ClientMessage> messages) {
  for (auto& message : messages) {
    if (!hand_over(d, std::move(message))) return;
  }
}

bool has_room(Driver& d) {
  std::lock_guard lock(d.in.channel->mutex);
  return d.in.channel->in_flight < max_file_sends_in_flight;
}

// Hands out queued uploads and deletions as far as the connection keeps up.
void hand_over_outgoing(Driver& d) {
  while (!d.send_failed && has_room(d)) {
    ClientMessage next;
    if (!filesync_next_send(d.sync, next)) return;
    if (!hand_over(d, std::move(next))) return;
  }
}

void take(Driver& d, FileCommand& command) {
  if (auto* server = std::get_if<file_command::Server>(&command)) {
    hand_over_all(d, filesync_handle_message(d.sync, server->message));
  } else if (std::holds_alternative<file_command::Confirm>(command)) {
    hand_over_all(d, filesync_confirm(d.sync));
  } else {
    filesync_set_viewer(d.sync, std::get<file_command::Viewer>(command).viewer);
  }
}

// Queues one pass's events for poll() together and in order; waits while there is no room.
// File events are never dropped while the session is current.
void queue_events(Driver& d, std::vector<FileSyncEvent> events) {
  std::size_t next = 0;
  while (next < events.size()) {
    bool gone = false;
    const bool run = with_session(d.in.scope, [&](SharedState& state) {
      if (state.closing) {
        gone = true;
        return;
      }
      while (next < events.size() &&
             queue_event(state, net_event::Files{events[next]}) == Queued::Yes) {
        ++next;
      }
    });
    if (!run || gone) return;
    if (next < events.size()) std::this_thread::sleep_for(room_retry_pause);
  }
}

}  // namespace

FileSender::FileSender(std::shared_ptr<FileChannel> channel) : channel_(std::move(channel)) {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  ++channel_->senders;
}

void FileSender::reset() {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex);
    if (--channel_->senders == 0) channel_->changed.notify_all();
  }
  channel_.reset();
}

bool FileSender::send(FileCommand&& command, bool& full) const {
  full = false;
  if (!channel_) return false;
  const std::size_t bytes = command_bytes(command);
  std::lock_guard lock(channel_->mutex);
  if (channel_->stopped) return false;
  const bool limited = std::holds_alternative<file_command::Server>(command);
  if (limited && !channel_->items.empty() && channel_->bytes + bytes > max_file_channel_bytes) {
    full = true;
    return false;
  }
  channel_->bytes += bytes;
  channel_->items.push_back(std::move(command));
  channel_->changed.notify_all();
  return true;
}

void file_send_done(FileChannel& channel) {
  std::lock_guard lock(channel.mutex);
  if (channel.in_flight > 0) --channel.in_flight;
  channel.woken = true;
  channel.changed.notify_all();
}

namespace {

void wait_for_end(FileThreadEnd& end) {
  std::unique_lock lock(end.mutex);
  end.changed.wait(lock, [&] { return end.ended; });
}

void mark_ended(FileThreadEnd& end) {
  std::lock_guard lock(end.mutex);
  end.ended = true;
  end.changed.notify_all();
}

bool has_ended(FileThreadEnd& end) {
  std::lock_guard lock(end.mutex);
  return end.ended;
}

// A synchronisation that goes on from the memory of the last connection to this host and
// folder, or a fresh one.
FileSync begin_sync(const FileThreadInputs& in) {
  std::optional<FileSyncMemory> memory;
  if (in.memory) {
    std::lock_guard lock(in.memory->mutex);
    auto& entry = in.memory->entry;
    if (entry && entry->host_key == in.host_key && entry->root == in.root) {
      memory = std::move(entry->memory);
    }
    entry.reset();
  }
  if (!memory) return filesync_new(in.root, in.open_paths);
  return filesync_resume(in.root, in.open_paths, std::move(*memory));
}

void leave_memory(const FileThreadInputs& in, FileSync& sync) {
  if (!in.memory) return;
  auto memory = filesync_memory(sync);
  if (!memory) return;
  std::lock_guard lock(in.memory->mutex);
  in.memory->entry = FileMemoryStore::Entry{in.host_key, in.root, std::move(*memory)};
}

void drive(Driver& d) {
  FileThreadInputs& inputs = d.in;
  if (!hand_over(d, client::ListFiles{})) return;
  while (true) {
    std::optional<FileCommand> command;
    const Took took = take_command(*inputs.channel, command_wait, command);
    if (took == Took::Closed) return;
    if (command) take(d, *command);
    if (!d.send_failed && Clock::now() - d.last_scan >= inputs.rescan_period) {
      d.last_scan = Clock::now();
      filesync_scan_and_send(d.sync);
    }
    hand_over_outgoing(d);
    queue_events(d, take_file_events(d.sync));
    if (d.send_failed) return;
  }
}

}  // namespace

void run_file_sync(FileThreadInputs inputs) {
  platform::set_current_thread_name("velmora-files");
  // The previous connection's thread may still be finishing one step in the same folder.
  if (inputs.previous) wait_for_end(*inputs.previous);
  Driver d{inputs, begin_sync(inputs)};
  drive(d);
  leave_memory(inputs, d.sync);
}

FileSender start_file_thread(FileHub& hub, MailSender<NetCommand> commands,
                             const SessionScope& scope, const Key32& host_key, bool viewer) {
  std::optional<std::filesystem::path> root;
  {
    std::lock_guard lock(hub.root_mutex);
    root = hub.project_root;
  }
  if (!root) return {};
  auto channel = std::make_shared<FileChannel>();
  FileSender sender(channel);
  bool full = false;
  (void)sender.send(file_command::Viewer{viewer}, full);
  {
    std::lock_guard lock(hub.tx_mutex);
    hub.files_tx = sender;
  }
  auto ended = std::make_shared<FileThreadEnd>();
  FileThreadInputs inputs{*root, hub.open_paths, channel,    std::move(commands),
                          scope, host_key,       hub.memory, {}};
  std::lock_guard lock(hub.threads_mutex);
  if (hub.closing) return {};
  // Threads that have ended are joined here, so the list stays short.
  std::erase_if(hub.threads, [](FileHub::Running& running) {
    if (!has_ended(*running.ended)) return false;
    running.thread.join();
    return true;
  });
  inputs.previous = hub.last_end;
  try {
    hub.threads.push_back({std::thread([inputs = std::move(inputs), ended]() mutable {
                             run_file_sync(std::move(inputs));
                             mark_ended(*ended);
                           }),
                           ended});
  } catch (const std::system_error&) {
    return {};  // no thread: file messages are dropped as without a folder
  }
  hub.last_end = ended;
  return sender;
}

void end_file_channel(FileHub& hub, const std::shared_ptr<FileChannel>& channel) {
  if (channel) {
    std::lock_guard lock(channel->mutex);
    channel->stopped = true;
    channel->items.clear();
    channel->bytes = 0;
    channel->changed.notify_all();
  }
  FileSender dropped;
  std::lock_guard lock(hub.tx_mutex);
  if (hub.files_tx.channel() == channel) dropped = std::exchange(hub.files_tx, FileSender{});
}

void confirm_files(FileHub& hub) {
  std::lock_guard lock(hub.tx_mutex);
  bool full = false;
  (void)hub.files_tx.send(file_command::Confirm{}, full);
}

void join_file_threads(FileHub& hub) {
  {
    std::lock_guard lock(hub.tx_mutex);
    hub.files_tx.reset();
  }
  std::vector<FileHub::Running> threads;
  {
    std::lock_guard lock(hub.threads_mutex);
    hub.closing = true;
    threads.swap(hub.threads);
  }
  for (auto& running : threads) running.thread.join();
}

}  // namespace velmora
