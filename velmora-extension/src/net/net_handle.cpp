/*
 * Carries out the editor-facing network operations over one NetHandle. Joins turn their input into
 * a JoinTarget and go through start_session_task, which, under change_mutex, opens a new
 * generation, stops the old session and installs a SessionSlot whose command channel the later
 * calls push into. Reads such as me, my_role, net_stats and remote_presence copy from the shared
 * state inside with_handle, and the editor's own status and presence are written there too. Google
 * sign-in and sign-out run as coroutines on the runtime and report back through the shared state.
 * release_networking tears everything down in a fixed order.
 */
#include "net/net_handle.hpp"

#include <boost/asio/co_spawn.hpp>

#include <fmt/format.h>

#include "base/fatal.hpp"
#include "base/utf8.hpp"
#include "google/config.hpp"
#include "net/inbox.hpp"

namespace velmora {
namespace {

// Moves the slot out under session_mutex and leaves none, so the caller destroys the old sender
// and task after the lock is released.
std::optional<SessionSlot> take_session(NetHandle& handle) {
  std::lock_guard lock(handle.session_mutex);
  return std::exchange(handle.session, std::nullopt);
}

// Queues a command for the current session; false without one or when its task has ended.
bool queue_command(NetHandle& handle, NetCommand command) {
  std::lock_guard lock(handle.session_mutex);
  // The lock keeps the slot from being replaced or reset while the push runs.
  return handle.session && handle.session->commands.push(std::move(command));
}

}  // namespace

Result<std::unique_ptr<NetHandle>, std::string> start_networking(NetSettings settings) {
  // Nothing else is built unless the runtime starts; its error text is returned as it came.
  auto runtime = start_runtime(net_worker_count, "velmora");
  if (!runtime) return unexpected(std::move(runtime.error()));
  auto handle = std::make_unique<NetHandle>();
  // Settings move into the handle first; the file hub's download limits and the config folder are
  // then read from the handle's copy.
  handle->settings = std::move(settings);
  handle->files->download_stall_limit = handle->settings.download_stall_limit;
  handle->files->download_retry_delays = handle->settings.download_retry_delays;
  handle->runtime = std::move(*runtime);
  // The shared state waits on the runtime's gate, the same gate later sessions' command channels
  // use.
  handle->shared = std::make_shared<Shared>(handle->runtime->gate);
  // Without a config folder the hub's memory folder is left as it was.
  if (auto config = settings_config_dir(handle->settings)) {
    handle->files->memory->folder = *config / "file_sync";
  }
  if (auto config = google::load_google_config()) {
    // The stored sign-in is read on the runtime: a credential store that doesn't answer must
    // not hold up the editor.
    handle->google = google::google_account_unread(std::move(*config));
    // The completion handler ignores any exception the task ends with.
    boost::asio::co_spawn(*handle->runtime->io, google_start_task(handle->google, handle->shared),
                          [](std::exception_ptr) {});
  }
  return handle;
}

void release_networking(std::unique_ptr<NetHandle> handle) {
  if (!handle) return;
  if (on_runtime_worker(*handle->runtime)) fatal("network handle released on its own worker");
  remove_inbox_port_file(*handle);
  handle->shared->close();  // writers waiting for room give up
  // The slot's task refers to the runtime; it goes first.
  (void)take_session(*handle);
  (void)shut_down_runtime(std::move(handle->runtime), no_shutdown_limit);
  // The runtime's tasks are gone with their file senders: every file thread ends.
  join_file_threads(*handle->files);
}

// A link with no LAN addresses and no tunnel host yields an empty list.
std::vector<std::string> link_targets(const InviteLink& link) {
  std::vector<std::string> urls;
  for (const auto& lan : link.l) urls.push_back(fmt::format("ws://{}/", lan));
  if (link.t) urls.push_back(fmt::format("wss://{}/", *link.t));
  return urls;
}

std::optional<std::string> join_link(NetHandle& handle, std::string_view link, std::string name,
                                     bool use_google) {
  auto parsed = parse_invite_link(link);
  if (!parsed) return describe(parsed.error());
  JoinTarget target;
  target.urls = link_targets(*parsed);
  target.name = parsed->n;
  // Only link joins store the trimmed link text and the pointer id; join_local and join_addr leave
  // both at their defaults.
  target.link = std::string(trim_unicode_space(link));
  target.pointer_id = parsed->s;
  target.host_key = parsed->pk;
  target.secret = parsed->k;
  start_session_task(handle, std::move(target), std::move(name), use_google);
  return std::nullopt;
}

std::optional<std::string> join_local(NetHandle& handle, std::uint16_t port, std::string_view link,
                                      std::string name, bool use_google) {
  auto parsed = parse_invite_link(link);
  if (!parsed) return describe(parsed.error());
  JoinTarget target;
  // The link's own addresses are not used: only the relay on the loopback `port` is tried, with
  // the link giving name, host key and secret.
  target.urls = {fmt::format("ws://127.0.0.1:{}/", port)};
  target.name = parsed->n;
  target.host_key = parsed->pk;
  target.secret = parsed->k;
  start_session_task(handle, std::move(target), std::move(name), use_google);
  return std::nullopt;
}

std::optional<std::string> join_addr(NetHandle& handle, std::string_view addr, std::string_view key,
                                     std::string name, bool use_google) {
  // The key is trimmed before decoding, and a bad key returns before any session is touched.
  auto host_key = decode_key32(trim_unicode_space(key));
  if (!host_key) return "damaged host key";
  JoinTarget target;
  target.urls = {fmt::format("ws://{}/", trim_unicode_space(addr))};
  // The target's name is the address text as passed, and it carries no secret.
  target.name = std::string(addr);
  target.host_key = *host_key;
  start_session_task(handle, std::move(target), std::move(name), use_google);
  return std::nullopt;
}

namespace {

// Ends the running session; the caller holds the change lock.
void stop_current_session(NetHandle& handle) {
  {
    std::lock_guard lock(handle.session_mutex);
    if (handle.session) {
      (void)handle.session->commands.push(net_command::Leave{});
      close_session_task(handle.session->task);
      // With the slot reset under the lock, queue_command finds no session from here on.
      handle.session.reset();
    }
  }
  // The shared state is changed only after session_mutex is released, so the two locks are never
  // held together.
  handle.shared->with_handle([](HandleState&, SharedState& state) {
    // With nothing to clear no roster event is queued, so repeated stops emit at most one.
    if (!state.me && state.roster.empty()) return;
    state.me.reset();
    state.roster.clear();
    state.remote_presence.clear();
    push_roster_event(state);
  });
}

}  // namespace

void start_session_task(NetHandle& handle, JoinTarget target, std::string name, bool use_google) {
  // change_mutex spans the whole swap, so a concurrent join or leave can't stop the new session
  // before it is installed or install a second one beside it.
  std::lock_guard change(handle.change_mutex);
  // From here on only the new session may write session state: whatever the old task still
  // reports, its last status and cleared roster included, is dropped.
  SessionScope scope{handle.shared, handle.shared->begin_session()};
  stop_current_session(handle);
  // The new channel holds up to max_queued_commands and waits on the runtime's gate.
  CommandReceiver commands(max_queued_commands, handle.runtime->gate);
  CommandSender sender = commands.sender();
  // The task is spawned before session_mutex is taken, so that lock is never held across task
  // creation.
  auto task = spawn_session(
      *handle.runtime->io,
      SessionInputs{std::move(target), std::move(name), scope, std::move(commands), handle.settings,
                    handle.files, use_google ? handle.google : nullptr, handle.runtime->gate});
  std::lock_guard lock(handle.session_mutex);
  handle.session = SessionSlot{std::move(sender), std::move(task), scope.generation};
}

void stop_session(NetHandle& handle) {
  std::lock_guard change(handle.change_mutex);
  stop_current_session(handle);
}

bool send_command(NetHandle& handle, ClientMessage message) {
  // The own id is checked first: before the welcome a Send returns false without touching the
  // channel.
  const bool joined = handle.shared->with_handle(
      [](const HandleState&, const SharedState& state) { return state.me.has_value(); });
  if (!joined) return false;
  return queue_command(handle, net_command::Send{std::move(message)});
}

void debug_drop(NetHandle& handle, std::uint64_t secs) {
  (void)queue_command(handle, net_command::DebugDrop{secs});
}

void set_status(NetHandle& handle, PresenceState status) {
  // Clamping comes before the comparison, so two inputs that clamp alike count as no change.
  status = clamp_presence_state(std::move(status));
  const bool changed = handle.shared->with_handle([&](HandleState& state, const SharedState&) {
    if (state.local_status == status) return false;
    state.local_status = std::move(status);
    return true;
  });
  // StateChanged carries no data, so the session sends the stored status, not this call's copy.
  if (changed) (void)queue_command(handle, net_command::StateChanged{});
}

void set_presence(NetHandle& handle, const PresenceLive& presence) {
  // Only stored; unlike set_status, no command is queued.
  handle.shared->with_handle(
      [&](HandleState& state, const SharedState&) { state.local_presence = presence; });
}

std::vector<std::pair<std::uint16_t, PresenceLive>> remote_presence(NetHandle& handle) {
  std::vector<std::pair<std::uint16_t, PresenceLive>> people;
  handle.shared->with_handle([&](const HandleState&, const SharedState& state) {
    for (const auto& [id, presence] : state.remote_presence) {
      // Comparing an id with the optional own id includes every entry when no own id is set.
      if (id != state.me) people.emplace_back(id, presence);
    }
  });
  return people;
}

std::optional<std::uint16_t> me(NetHandle& handle) {
  return handle.shared->with_handle(
      [](const HandleState&, const SharedState& state) { return state.me; });
}

std::optional<Role> my_role(NetHandle& handle) {
  return handle.shared->with_handle(
      [](const HandleState&, const SharedState& state) -> std::optional<Role> {
        if (!state.me) return std::nullopt;
        auto entry = state.roster.find(*state.me);
        // An own id that the roster doesn't list yet also gives no role.
        if (entry == state.roster.end()) return std::nullopt;
        return entry->second.role;
      });
}

NetStats net_stats(NetHandle& handle) {
  // One copy under the lock, so the counters agree with one another.
  return handle.shared->with_handle([](const HandleState&, const SharedState& state) {
    return NetStats{state.url,      state.connected_since, state.ping_ms,   state.msgs_in,
                    state.msgs_out, state.bytes_in,        state.bytes_out, state.reconnects};
  });
}

std::deque<NetEvent> take_events(NetHandle& handle) {
  return handle.shared->take_events();
}

std::deque<DocDelivery> take_doc_deliveries(NetHandle& handle) {
  return handle.shared->take_doc_deliveries();
}

std::vector<Recent> recent(NetHandle& handle) {
  // load_recent runs on every call; the handle keeps no copy.
  return load_recent(handle.settings);
}

void forget_recent(NetHandle& handle, const std::string& link) {
  forget_recent_link(handle.settings, link);
}

void set_project_root(NetHandle& handle, std::string_view root) {
  // An empty text becomes no root; any other text is taken as a path unchanged.
  set_hub_root(*handle.files,
               root.empty() ? std::nullopt : std::optional(std::filesystem::path(root)));
}

void files_confirm(NetHandle& handle) {
  confirm_files(*handle.files);
}

void set_path_open(NetHandle& handle, std::string_view path, bool open) {
  // Only paths strip_res_prefix accepts reach the hub, keyed by the part after the prefix.
  if (auto relative = strip_res_prefix(path)) {
    velmora::set_path_open(*handle.files->open_paths, *relative, open);
  }
}

bool google_available(NetHandle& handle) {
  return handle.google != nullptr;
}

GoogleInfo google_state(NetHandle& handle) {
  GoogleInfo info;
  // The account's own locks are taken before the shared state's, never inside it.
  if (handle.google) {
    info.signed_in = google::is_signed_in(*handle.google);
    if (auto identity = google::signed_in_identity(*handle.google)) info.email = identity->email;
  }
  handle.shared->with_handle([&](const HandleState& state, const SharedState&) {
    // Without an account busy stays false, whatever the shared flag holds.
    if (handle.google) info.busy = state.google_busy;
    info.note = state.google_note;
  });
  return info;
}

void google_sign_in(NetHandle& handle) {
  if (!handle.google) return;
  // Check and set happen in one locked step, so two calls at once start one sign-in task; a call
  // while busy returns without effect.
  const bool started = handle.shared->with_handle([](HandleState& handle, SharedState& state) {
    if (handle.google_busy) return false;
    handle.google_busy = true;
    handle.google_actions++;
    // The note, the action count and a Google event for poll() are all in place before the task is
    // spawned.
    handle.google_note = google_waiting_note;
    queue_event_always(state, net_event::Google{});
    return true;
  });
  if (!started) return;
  boost::asio::co_spawn(*handle.runtime->io, google_sign_in_task(handle.google, handle.shared),
                        [](std::exception_ptr) {});
}

void google_sign_out(NetHandle& handle) {
  if (!handle.google) return;
  // Sign-out has no busy check: it counts an action and always spawns its task.
  handle.shared->with_handle(
      [](HandleState& state, const SharedState&) { state.google_actions++; });
  boost::asio::co_spawn(*handle.runtime->io, google_sign_out_task(handle.google, handle.shared),
                        [](std::exception_ptr) {});
}

}  // namespace velmora
