#pragma once
// The "velmora-files" thread of one joined connection: it drives the connection's FileSync
// (the host's file messages in, the user's confirmation, the own role, a rescan every 1.5 s),
// hands the client messages to the session task and the events to poll(). All file work runs
// here, never on the network runtime or the editor's thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "async/channel.hpp"
#include "async/signal.hpp"
#include "filesync/file_sync.hpp"
#include "client/open_paths.hpp"
#include "net/net_events.hpp"
#include "net/shared_state.hpp"

namespace velmora {

namespace file_command {
/// One of the relay's file messages.
struct Server {
  ServerMessage message;
};
/// The user confirmed the waiting plan.
struct Confirm {};
/// Whether the own role is Viewer.
struct Viewer {
  bool viewer = false;
};
}  // namespace file_command

/// One item of a file thread's channel.
using FileCommand = std::variant<file_command::Server, file_command::Confirm, file_command::Viewer>;

/// The relay's file messages waiting in one channel may hold this many bytes: beyond it the
/// reader waits for the thread.
inline constexpr std::size_t max_file_channel_bytes = std::size_t{16} << 20;
/// The file thread hands out at most this many messages of an upload or deletion queue in one
/// pass, so the relay's file messages and the user's confirmation are taken between them.
inline constexpr std::size_t max_file_sends_per_pass = 4;

/// The sending and receiving ends of a file thread's channel.
using FileSender = ChannelSender<FileCommand>;
using FileReceiver = ChannelReceiver<FileCommand>;

/// What a command counts against the channel's bound.
std::size_t file_command_bytes(const FileCommand& command);
/// A new file channel, bounded by `max_file_channel_bytes` (the user's confirmation and the own
/// role are pushed past the bound).
FileReceiver make_file_channel(std::shared_ptr<RuntimeGate> gate);

/// What the last connection's file thread left for the next connection to the same host and
/// folder (FileSyncMemory): the last one in the handle, with its hash cache, and on disk one per
/// host and folder, for the connections of a later editor session (net/file_memory.hpp).
struct FileMemoryStore {
  struct Entry {
    Key32 host_key{};
    std::filesystem::path root;
    FileSyncMemory memory;
  };
  std::mutex mutex;
  std::optional<Entry> entry;
  /// Where the memories are kept on disk (none: only in the handle); set before the first
  /// connection and not changed afterwards.
  std::optional<std::filesystem::path> folder;
};

/// What the handle keeps for file synchronisation: the project folder, the paths open in the
/// editor, the sender to the current connection's thread and every thread started. Its locks
/// are taken only by the functions below, one at a time.
struct FileHub {
  std::mutex root_mutex;
  std::optional<std::filesystem::path> project_root;
  std::shared_ptr<OpenPaths> open_paths = std::make_shared<OpenPaths>();
  std::mutex tx_mutex;
  FileSender files_tx;
  std::mutex threads_mutex;
  bool closing = false;
  struct Running {
    std::thread thread;
    std::shared_ptr<Signal> ended;
  };
  std::vector<Running> threads;
  std::shared_ptr<Signal> last_end;  ///< of the thread started last
  std::shared_ptr<FileMemoryStore> memory = std::make_shared<FileMemoryStore>();
  /// Each thread's FileSync::stall_limit (NetSettings::download_stall_limit).
  std::chrono::nanoseconds download_stall_limit = default_download_stall_limit;
  /// Each thread's FileSync::retry_delays (NetSettings::download_retry_delays).
  RetryDelays download_retry_delays{};
};

/// What a file thread starts with.
struct FileThreadInputs {
  std::filesystem::path root;
  std::shared_ptr<OpenPaths> open_paths;
  FileReceiver channel;
  CommandSender commands;
  SessionScope scope;
  /// The host of the session: a memory left by another host's connection isn't used.
  Key32 host_key{};
  std::shared_ptr<FileMemoryStore> memory;
  /// The end of the previous connection's thread, waited for before any file work: notified
  /// once that thread has done its last file work, so that two threads never work in one folder.
  std::shared_ptr<Signal> previous;
  /// How often the folder is rescanned.
  std::chrono::nanoseconds rescan_period = std::chrono::milliseconds(1500);
  /// How long downloads may make no progress before they are asked for again.
  std::chrono::nanoseconds download_stall_limit = default_download_stall_limit;
  /// How long a host change that failed to land waits before it is tried again.
  RetryDelays download_retry_delays{};
  /// The connection reached the host at an address of this computer.
  bool host_on_this_computer = false;
  /// The relay's welcome took the editor back into its place (FileSync::resumed_place).
  bool resumed = false;
};

/// The thread's body: runs until every sender of its channel is gone or the session task stops
/// taking its messages.
void run_file_sync(FileThreadInputs inputs);

/// After a welcome: when a project folder is set, starts a thread for the connection, makes it
/// the hub's current one and tells it the own role; gives the sender for the reader (empty
/// without a folder). `host_on_this_computer`: the connection's address is one of this
/// computer's (url_reaches_this_computer). `resumed`: the welcome took the editor back into its
/// place.
FileSender start_file_thread(FileHub& hub, CommandSender commands, const SessionScope& scope,
                             const Key32& host_key, bool viewer, std::shared_ptr<RuntimeGate> gate,
                             bool host_on_this_computer = false, bool resumed = false);

/// The connection ended: its thread drops what is queued and ends without touching the folder
/// again, and the hub forgets its sender (if still current).
void end_file_channel(FileHub& hub, const FileSender& files);

/// Sets the project folder that the next connection's thread uses (none: no thread starts).
void set_hub_root(FileHub& hub, std::optional<std::filesystem::path> root);

/// Hands the user's confirmation to the current thread; nothing without one.
void confirm_files(FileHub& hub);

/// Joins every file thread (call after the session tasks are gone); no more start afterwards.
void join_file_threads(FileHub& hub);

}  // namespace velmora
