#include "net/session_task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <array>

#include "async/coro.hpp"
#include "client/ws_url.hpp"
#include "google/account.hpp"
#include "google/stored_token.hpp"
#include "jobs/thread_job.hpp"
#include "net/recent_sessions.hpp"
#include "net/session_internal.hpp"

namespace velmora {
namespace session {
namespace {

namespace net = boost::asio;

/// Waits after a failed reconnection attempt, indexed by the retries so far (the last repeats).
constexpr std::array<std::uint64_t, 5> backoff_seconds = {1, 2, 4, 8, 15};
/// How long after a loss the task keeps trying.
constexpr std::uint64_t reconnect_window_seconds = 600;
/// How long a TCP probe of a LAN address may take.
constexpr auto probe_limit = std::chrono::milliseconds(1500);
/// The client text of the sign-in.
constexpr const char* client_text = "godot-plugin 0.1.0";

void status(Session& s, SessionState state, std::string message) {
  push_status(s.in.scope, state, std::move(message), s.session_text);
}

// The address a ws:// URL names, without its trailing slashes.
std::string probe_address(const std::string& url) {
  std::string address = url.substr(5);
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address;
}

JoinRequest join_request(const Session& s, const std::string& url,
                         const std::optional<std::string>& id_token) {
  JoinRequest request;
  request.id_token = id_token;
  request.url = url;
  request.host_key = s.in.target.host_key;
  request.secret = s.in.target.secret;
  request.name = s.in.display_name;
  request.resume = s.resume;
  request.client = client_text;
  return request;
}

void clear_session_state(Session& s) {
  (void)with_session(s.in.scope, [](SharedState& state) {
    state.me.reset();
    state.roster.clear();
    state.remote_presence.clear();
    clear_deliveries(state);
    push_roster_event(state);
  });
}

void reset_counters(Session& s) {
  (void)with_session(s.in.scope, [](SharedState& state) {
    state.url.clear();
    state.connected_since.reset();
    state.ping_ms = 0;
    state.msgs_in = state.msgs_out = state.bytes_in = state.bytes_out = 0;
    state.reconnects = 0;
  });
}

void take_welcome(Session& s, const Joined& joined, const std::string& url) {
  s.resume = joined.resume;
  s.retries = 0;
  const bool rejoined = s.lost_reason.has_value();
  s.lost_reason.reset();
  s.session_text = joined.session;
  (void)with_session(s.in.scope, [&](SharedState& state) {
    if (rejoined) ++state.reconnects;
    state.me = joined.you;
    state.roster.clear();
    for (const auto& peer : joined.roster) state.roster.insert_or_assign(peer.id, peer);
    state.remote_presence.clear();
    clear_deliveries(state);
    state.url = url;
    state.connected_since = Clock::now();
    queue_event_always(state, net_event::Welcome{joined.you, s.session_text, joined.resumed});
    queue_event_always(state, net_event::Status{{}, s.session_text, SessionState::Connected});
    push_roster_event(state);
  });
}

// After a loss: forget the connection's own id and the others' presence; the roster and the
// deliveries stay.
void mark_lost(Session& s, std::string reason) {
  (void)with_session(s.in.scope, [](SharedState& state) {
    state.me.reset();
    state.remote_presence.clear();
  });
  status(s, SessionState::Reconnecting,
         fmt::format("Connection lost ({}). Reconnecting...", reason));
  s.lost_at = Clock::now();
  s.lost_reason = std::move(reason);
}

enum class Next { Attempt, End, Cancelled };

// An attempt that reached no address: give up, or wait and try again.
net::awaitable<Next> after_unreachable(Session& s, const std::string& error) {
  if (!s.lost_reason) {
    status(s, SessionState::Disconnected, "Couldn't reach the session: " + error);
    co_return Next::End;
  }
  if (Clock::now() - s.lost_at > seconds(s, reconnect_window_seconds)) {
    status(s, SessionState::Disconnected,
           fmt::format("Connection lost ({}) and the session couldn't be reached again: {}",
                       *s.lost_reason, error));
    co_return Next::End;
  }
  const std::uint64_t delay = backoff_seconds[std::min<std::size_t>(s.retries, 4)];
  ++s.retries;
  status(s, SessionState::Reconnecting,
         fmt::format("Connection lost ({}). Trying again in {} s...", *s.lost_reason, delay));
  if (!co_await wait_before_retry(s, delay)) {
    status(s, SessionState::Idle, {});
    co_return Next::End;
  }
  status(s, SessionState::Reconnecting,
         fmt::format("Connection lost ({}). Reconnecting...", *s.lost_reason));
  co_return Next::Attempt;
}

bool own_role_is_viewer(const Joined& joined) {
  for (const auto& peer : joined.roster) {
    if (peer.id == joined.you) return peer.role == Role::Viewer;
  }
  return false;
}

// A session joined from an invite link goes first in the recent sessions. The file is written
// on a thread job, not on the network worker; the welcome's event waits for it, so a script that
// sees the welcome finds the session in `recent`. False when the task was cut off meanwhile.
net::awaitable<bool> remember_session(const Session& s, const std::string& name) {
  if (!s.in.target.link) co_return true;
  std::function<void(ThreadJob&)> remember = [settings = s.in.settings, name,
                                              link = *s.in.target.link](ThreadJob&) {
    remember_recent(settings, name, link);
  };
  std::function<void()> no_abort;
  auto done = co_await run_thread_job(std::move(remember), std::move(no_abort));
  co_return done || done.error().kind != ThreadJobFailure::Cancelled;
}

// A joined connection: run it, then decide how the task goes on.
net::awaitable<Next> after_welcome(Session& s, outcome::Success success) {
  if (!co_await remember_session(s, success.joined.session)) co_return Next::Cancelled;
  take_welcome(s, success.joined, success.url);
  if (s.in.files) {
    s.files = start_file_thread(*s.in.files, s.in.commands.sender(), s.in.scope,
                                s.in.target.host_key, own_role_is_viewer(success.joined), s.in.gate,
                                url_reaches_this_computer(success.url), success.joined.resumed);
  }
  auto executor = success.joined.sender.executor();
  ConnectionEnd end =
      co_await net::co_spawn(executor, run_connection(s, success.joined), net::use_awaitable);
  // The connection's file thread ends once the reader's copy of its sender is gone too.
  if (s.files) {
    end_file_channel(*s.in.files, s.files);
    s.files.reset();
  }
  std::string reason;
  std::uint64_t wait = 1;
  if (std::holds_alternative<ending::Cancelled>(end)) co_return Next::Cancelled;
  if (std::holds_alternative<ending::Leave>(end)) {
    status(s, SessionState::Idle, {});
    co_return Next::End;
  }
  if (auto* dropped = std::get_if<ending::Dropped>(&end)) {
    reason = "the host stopped answering";
    wait = dropped->secs;
  } else if (auto* failed = std::get_if<ending::SendFailed>(&end)) {
    if (failed->denied) {
      status(s, SessionState::Disconnected, *failed->denied);
      co_return Next::End;
    }
    reason = failed->text;
  } else {
    auto& ended = std::get<ending::ReaderEnded>(end);
    if (ended.denied) {
      status(s, SessionState::Disconnected, *ended.denied);
      co_return Next::End;
    }
    reason = ended.lost.value_or("connection lost");
  }
  mark_lost(s, std::move(reason));
  if (!co_await wait_before_retry(s, wait)) {
    status(s, SessionState::Idle, {});
    co_return Next::End;
  }
  co_return Next::Attempt;
}

net::awaitable<void> run_session(Session s) {
  s.session_text = s.in.target.name;
  status(s, SessionState::Connecting, "Connecting...");
  reset_counters(s);
  Next next = Next::Attempt;
  while (next == Next::Attempt) {
    AttemptOutcome result = co_await attempt(s);
    if (auto* success = std::get_if<outcome::Success>(&result)) {
      next = co_await after_welcome(s, std::move(*success));
    } else if (auto* rejected = std::get_if<outcome::Rejected>(&result)) {
      status(s, SessionState::Disconnected, rejected->reason);
      next = Next::End;
    } else if (std::holds_alternative<outcome::Left>(result)) {
      status(s, SessionState::Idle, {});
      next = Next::End;
    } else if (auto* unreachable = std::get_if<outcome::Unreachable>(&result)) {
      next = co_await after_unreachable(s, unreachable->error);
    } else {
      next = Next::Cancelled;
    }
  }
  if (next == Next::End) clear_session_state(s);
}

// A fresh ID token when the join asked for Google and a sign-in is stored; a failure is told
// (before the first connection only) and the attempt goes on without one.
net::awaitable<std::optional<std::string>> attempt_id_token(Session& s) {
  if (!s.in.google) co_return std::nullopt;
  // The stored sign-in is read once per handle, off this strand; at most the store's limit.
  co_await google::load_stored_refresh_token(s.in.google);
  if (!google::is_signed_in(*s.in.google)) co_return std::nullopt;
  auto token = co_await fresh_id_token(s.in.google, seconds(s, 5));
  if (token) co_return std::move(*token);
  if (!s.lost_reason) {
    status(s, SessionState::Connecting,
           fmt::format("Joining without Google ({})...", token.error()));
  }
  co_return std::nullopt;
}

}  // namespace

net::awaitable<AttemptOutcome> attempt(Session& s) {
  const std::optional<std::string> id_token = co_await attempt_id_token(s);
  std::string last_error = "the invite has no addresses";
  std::vector<std::string> urls = co_await attempt_targets(s);
  for (const auto& url : urls) {
    if (url.starts_with("ws://")) {
      std::string address = probe_address(url);
      if (!co_await probe_tcp(std::move(address), probe_limit)) {
        last_error = url + " didn't answer";
        continue;
      }
    }
    JoinRequest request = join_request(s, url, id_token);
    AttemptOutcome result = co_await connect_or_leave(s, std::move(request), url);
    if (auto* unreachable = std::get_if<outcome::Unreachable>(&result)) {
      last_error = std::move(unreachable->error);
      continue;
    }
    co_return result;
  }
  co_return outcome::Unreachable{last_error};
}

}  // namespace session

std::shared_ptr<SessionTask> spawn_session(boost::asio::io_context& io, SessionInputs inputs) {
  auto task = std::make_shared<SessionTask>(io);
  task->cancelled = inputs.scope.cancelled;
  session::Session s{std::move(inputs), {}, {}, {}, {}, 0, {}};
  boost::asio::co_spawn(
      task->strand, session::run_session(std::move(s)),
      boost::asio::bind_cancellation_slot(task->cancel.slot(), [task](std::exception_ptr) {
        task->done = true;
        task->ended.cancel();
      }));
  return task;
}

namespace {

boost::asio::awaitable<void> close_after_limit(std::shared_ptr<SessionTask> task) {
  if (!task->done) {
    task->ended.expires_after(session_close_limit);
    (void)co_await task->ended.async_wait(use_tuple);
  }
  if (task->done) co_return;
  task->cancelled->store(true, std::memory_order_release);
  task->cancel.emit(boost::asio::cancellation_type::terminal);
}

}  // namespace

void close_session_task(std::shared_ptr<SessionTask> task) {
  auto strand = task->strand;
  boost::asio::co_spawn(strand, close_after_limit(std::move(task)), [](std::exception_ptr) {});
}

}  // namespace velmora
