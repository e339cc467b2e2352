#pragma once
// The network side of one VelmoraClient instance. The editor's thread calls the operations
// below; none waits on the network. Work runs on the handle's runtime; commands reach the
// current session through its own channel, and everything else comes back through the shared
// state, which poll() empties.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/runtime.hpp"
#include "base/result.hpp"
#include "links/invite_link.hpp"
#include "net/file_thread.hpp"
#include "net/google_tasks.hpp"
#include "net/net_settings.hpp"
#include "net/recent_sessions.hpp"
#include "net/session_task.hpp"
#include "net/shared_state.hpp"

namespace velmora {

/// Worker threads of a handle's runtime: one. Nothing on it blocks (HTTP requests and the
/// credential store run on threads of their own), and with one worker each step of a connection
/// runs on the thread that finished the step before it; with two, every read, write and hand-off
/// woke the other worker, which made a download of many small files take about 1.5 times as long.
inline constexpr unsigned net_worker_count = 1;

/// The current session: its command sender and its task.
struct SessionSlot {
  CommandSender commands;
  std::shared_ptr<SessionTask> task;
  /// The generation the session writes under.
  std::uint64_t generation = 0;
};

/// A started inbox: the port it listens on.
struct InboxSlot {
  std::uint16_t port = 0;
};

/// The handle. Its slot locks are taken only by the handle's functions (here, in inbox.cpp and
/// lan_discovery.cpp), each for one step and never together with the shared state's.
struct NetHandle {
  NetSettings settings;
  std::unique_ptr<Runtime> runtime;
  SharedRef shared;

  /// Held by a join across the generation change, the stop of the old session and the install
  /// of the new one, and by a leave: joins and leaves from several threads never interleave.
  std::mutex change_mutex;
  std::mutex session_mutex;
  std::optional<SessionSlot> session;
  std::mutex discovery_mutex;
  bool discovery_started = false;
  std::mutex inbox_mutex;
  std::optional<InboxSlot> inbox;
  /// The project folder, the paths open in the editor and the file threads.
  std::shared_ptr<FileHub> files = std::make_shared<FileHub>();
  /// The Google account, when a Google configuration was found at start.
  GoogleRef google;
};

/// What `google_state` reports.
struct GoogleInfo {
  std::string email;  ///< of the account's current ID token; empty when there is none
  bool signed_in = false;
  bool busy = false;
  std::string note;
};

/// Starts the runtime and the shared state; the runtime's error text when it can't start. With
/// a Google configuration it makes the account and, when a sign-in is stored, refreshes it.
Result<std::unique_ptr<NetHandle>, std::string> start_networking(NetSettings settings = {});

/// Releases the handle: removes the inbox's port file when it is still this handle's, stops
/// every task without further events, and joins every thread of the handle before it returns.
/// Called from one of the handle's own workers it would wait for itself: a fatal error.
void release_networking(std::unique_ptr<NetHandle> handle);

/// The URLs of an invite link: "ws://{}/" for each LAN address, then "wss://{}/" for the
/// tunnel host.
std::vector<std::string> link_targets(const InviteLink& link);

/// Joins with an invite link; the link's error text when it doesn't parse (the running session
/// is then left alone).
std::optional<std::string> join_link(NetHandle& handle, std::string_view link, std::string name,
                                     bool use_google);
/// Joins the relay on this computer's `port` with the link's name and keys.
std::optional<std::string> join_local(NetHandle& handle, std::uint16_t port, std::string_view link,
                                      std::string name, bool use_google);
/// Joins "host:port" with a host key in base64url; "damaged host key" unless it is 32 bytes.
std::optional<std::string> join_addr(NetHandle& handle, std::string_view addr, std::string_view key,
                                     std::string name, bool use_google);

/// Ends the running session (if any) and starts one for `target`.
void start_session_task(NetHandle& handle, JoinTarget target, std::string name, bool use_google);
/// Ends the running session: it is told to leave and cut off after 2 s; the own id, roster and
/// presence are cleared at once (one empty roster event when there was anything to clear).
void stop_session(NetHandle& handle);

/// Hands a message to the session task; false (message dropped) before the welcome, after a
/// loss, without a session or once its task has ended.
bool send_command(NetHandle& handle, ClientMessage message);
/// Drops the connection as if lost and keeps away `secs` seconds; nothing without a session.
void debug_drop(NetHandle& handle, std::uint64_t secs);
/// Stores the editor status (clamped); when it changed, the session sends it.
void set_status(NetHandle& handle, PresenceState status);
/// Stores the live presence; the session sends it when it changed, at most every 50 ms.
void set_presence(NetHandle& handle, const PresenceLive& presence);
/// The others' live presence in id order, never the own id's.
std::vector<std::pair<std::uint16_t, PresenceLive>> remote_presence(NetHandle& handle);
/// The own peer id while connected.
std::optional<std::uint16_t> me(NetHandle& handle);
/// The own role while connected and listed.
std::optional<Role> my_role(NetHandle& handle);
/// The counters of the current or last session.
NetStats net_stats(NetHandle& handle);
/// Takes every event waiting for poll(), oldest first.
std::deque<NetEvent> take_events(NetHandle& handle);
/// Takes every document delivery waiting for poll(), oldest first.
std::deque<DocDelivery> take_doc_deliveries(NetHandle& handle);

/// The recent sessions, newest first.
std::vector<Recent> recent(NetHandle& handle);
/// Forgets a recent session's link.
void forget_recent(NetHandle& handle, const std::string& link);

/// Sets the project folder (an empty text: none). Read when a connection's file thread starts,
/// so a change takes effect at the next welcome.
void set_project_root(NetHandle& handle, std::string_view root);
/// Hands the user's confirmation of the first plan to the running file thread; nothing without
/// one.
void files_confirm(NetHandle& handle);
/// Marks a "res://" path open (true) or closed; file synchronisation never overwrites or
/// deletes an open path. Other paths are ignored.
void set_path_open(NetHandle& handle, std::string_view path, bool open);

/// Whether a Google configuration was found when the handle started (the account exists).
bool google_available(NetHandle& handle);
/// The Google sign-in as the editor shows it.
GoogleInfo google_state(NetHandle& handle);
/// Starts an interactive Google sign-in in the browser unless one runs; a "google" event tells
/// of each change.
void google_sign_in(NetHandle& handle);
/// Starts a Google sign-out.
void google_sign_out(NetHandle& handle);

}  // namespace velmora
