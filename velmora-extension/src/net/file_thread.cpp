#include "net/file_thread.hpp"

#include <system_error>

#include "filesync/file_sync.hpp"
#include "net/file_memory.hpp"
#include "platform/thread_name.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// How long the thread waits for a command before it looks at the rescan.
constexpr auto command_wait = 500ms;

// One file thread's state.
struct Driver {
  FileThreadInputs& in;
  FileSync sync;
  Clock::time_point last_scan = Clock::now();
  bool send_failed = false;
  /// The memory last written to disk by this thread.
  std::optional<FileSyncMemory> saved{};
  /// The count of the host's changes heard of, when the memory was last looked at.
  std::optional<std::uint64_t> saved_landings{};
};

// Hands one message to the session task, waiting while its channel is full.
bool hand_over(Driver& d, ClientMessage message) {
  NetCommand command = net_command::FileSend{d.in.channel.channel(), std::move(message)};
  if (d.in.commands.send_blocking(command)) return true;
  d.send_failed = true;
  return false;
}

void hand_over_all(Driver& d, std::vector<ClientMessage> messages) {
  for (auto& message : messages) {
    if (!hand_over(d, std::move(message))) return;
  }
}

// Hands out up to one pass's share of queued uploads and deletions; true when more may wait.
bool hand_over_outgoing(Driver& d) {
  for (std::size_t sent = 0; sent < max_file_sends_per_pass; ++sent) {
    if (d.send_failed) return false;
    ClientMessage next;
    if (!filesync_next_send(d.sync, next)) return false;
    if (!hand_over(d, std::move(next))) return false;
  }
  return true;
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
    const auto seen = d.in.scope.shared->room_epoch();
    const bool run = with_session(d.in.scope, [&](SharedState& state) {
      while (next < events.size()) {
        NetEvent event = net_event::Files{std::move(events[next])};
        if (queue_event(state, std::move(event)) == Queued::Full) {
          events[next] = std::move(std::get<net_event::Files>(event).event);
          return;
        }
        ++next;
      }
    });
    if (!run) return;
    if (next < events.size()) d.in.scope.shared->wait_for_room(seen);
  }
}

}  // namespace

std::size_t file_command_bytes(const FileCommand& command) {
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

FileReceiver make_file_channel(std::shared_ptr<RuntimeGate> gate) {
  return FileReceiver(max_file_channel_bytes, std::move(gate), file_command_bytes);
}

namespace {

// A thread's end is its signal's one notification: ended once the epoch has left 0.
void wait_for_end(Signal& end) {
  (void)end.wait_blocking(0, Clock::time_point::max());
}

bool has_ended(Signal& end) {
  return end.epoch() != 0;
}

// A synchronisation that goes on from the memory of the last connection to this host and
// folder, or a fresh one.
FileSync begin_sync(const FileThreadInputs& in) {
  std::optional<FileSyncMemory> memory;
  if (in.memory) {
    {
      std::lock_guard lock(in.memory->mutex);
      auto& entry = in.memory->entry;
      if (entry && entry->host_key == in.host_key && entry->root == in.root) {
        memory = std::move(entry->memory);
        entry.reset();
      }
    }
    // Another host's or folder's entry stays; this folder's memory was also kept on disk.
    if (!memory && in.memory->folder) {
      memory = load_file_memory(*in.memory->folder, in.host_key, in.root);
    }
  }
  if (!memory) return filesync_new(in.root, in.open_paths);
  FileSync sync = filesync_resume(in.root, in.open_paths, std::move(*memory));
  sync.resumed_place = in.resumed;
  return sync;
}

void leave_memory(const FileThreadInputs& in, FileSync& sync) {
  if (!in.memory) return;
  auto memory = filesync_memory(sync);
  if (!memory) return;
  if (in.memory->folder) save_file_memory(*in.memory->folder, in.host_key, in.root, *memory);
  std::lock_guard lock(in.memory->mutex);
  in.memory->entry = FileMemoryStore::Entry{in.host_key, in.root, std::move(*memory)};
}

// While in step, the agreement goes to disk whenever it changed, so that an editor that ends
// without closing its connections (a crash, a kill) goes on from about where it was.
void save_agreement(Driver& d) {
  const FileSync& sync = d.sync;
  if (!d.in.memory || !d.in.memory->folder || sync.state != FileSyncState::InStep) return;
  auto same = [&](const auto& known, const auto& held, const auto& unsettled) {
    return known == d.saved->known && held == d.saved->held && unsettled == d.saved->unsettled;
  };
  // Deletions waiting to go are agreed again in the memory (filesync_agreement).
  const bool waiting = !sync.queued.empty() || sync.uploading;
  if (d.saved && !waiting && same(sync.known, sync.held, sync.unsettled) &&
      d.saved_landings == sync.marks.landings) {
    return;
  }
  auto agreement = filesync_agreement(sync);
  d.saved_landings = sync.marks.landings;
  if (d.saved && same(agreement.known, agreement.held, agreement.unsettled) &&
      d.saved->heard == agreement.heard) {
    return;
  }
  d.saved = std::move(agreement);
  save_file_memory(*d.in.memory->folder, d.in.host_key, d.in.root, *d.saved);
}

void drive(Driver& d) {
  FileThreadInputs& inputs = d.in;
  if (!hand_over(d, client::ListFiles{})) return;
  bool more_to_send = false;
  while (true) {
    // While uploads wait to go out the thread only looks for a command: handing them over is
    // what waits, for room in the session's channel.
    const auto deadline = more_to_send ? Clock::now() : Clock::now() + command_wait;
    std::optional<FileCommand> command;
    if (inputs.channel.receive_blocking(deadline, command) == Received::Closed) return;
    if (command) take(d, *command);
    if (!d.send_failed) hand_over_all(d, filesync_ask_again_stalled(d.sync, Clock::now()));
    if (!d.send_failed) hand_over_all(d, filesync_retry_missed(d.sync, Clock::now()));
    if (!d.send_failed && Clock::now() - d.last_scan >= inputs.rescan_period) {
      d.last_scan = Clock::now();
      hand_over_all(d, filesync_scan_and_send(d.sync));
      save_agreement(d);
    }
    more_to_send = hand_over_outgoing(d);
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
  d.sync.stall_limit = inputs.download_stall_limit;
  d.sync.retry_delays = inputs.download_retry_delays;
  d.sync.host_on_this_computer = inputs.host_on_this_computer;
  drive(d);
  filesync_settle_set_aside(d.sync, Clock::now(), true);
  queue_events(d, take_file_events(d.sync));
  leave_memory(inputs, d.sync);
}

FileSender start_file_thread(FileHub& hub, CommandSender commands, const SessionScope& scope,
                             const Key32& host_key, bool viewer, std::shared_ptr<RuntimeGate> gate,
                             bool host_on_this_computer, bool resumed) {
  std::optional<std::filesystem::path> root;
  {
    std::lock_guard lock(hub.root_mutex);
    root = hub.project_root;
  }
  if (!root) return {};
  FileReceiver channel = make_file_channel(std::move(gate));
  FileSender sender = channel.sender();
  (void)sender.push(file_command::Viewer{viewer});
  {
    std::lock_guard lock(hub.tx_mutex);
    hub.files_tx = sender;
  }
  // Only file threads wait on it, so notifying it never posts to a runtime.
  auto ended = std::make_shared<Signal>();
  FileThreadInputs inputs{*root, hub.open_paths, std::move(channel), std::move(commands),
                          scope, host_key,       hub.memory,         {}};
  inputs.download_stall_limit = hub.download_stall_limit;
  inputs.download_retry_delays = hub.download_retry_delays;
  inputs.host_on_this_computer = host_on_this_computer;
  inputs.resumed = resumed;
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
                             ended->notify();
                           }),
                           ended});
  } catch (const std::system_error&) {
    return {};  // no thread: file messages are dropped as without a folder
  }
  hub.last_end = ended;
  return sender;
}

void end_file_channel(FileHub& hub, const FileSender& files) {
  // Queued messages are dropped and the thread ends at its next wait, before the next
  // connection's thread touches the folder.
  if (files.channel()) files.channel()->close();
  FileSender dropped;
  std::lock_guard lock(hub.tx_mutex);
  if (hub.files_tx.channel() == files.channel())
    dropped = std::exchange(hub.files_tx, FileSender{});
}

void set_hub_root(FileHub& hub, std::optional<std::filesystem::path> root) {
  std::lock_guard lock(hub.root_mutex);
  hub.project_root = std::move(root);
}

void confirm_files(FileHub& hub) {
  std::lock_guard lock(hub.tx_mutex);
  (void)hub.files_tx.push(file_command::Confirm{});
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
