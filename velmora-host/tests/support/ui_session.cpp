/*
 * Builds a loopback session for host-window tests, in this order: a temporary HOME, a project
 * folder, a host state whose runtime is the session's io_context, the start-up rules, the relay
 * listener on a port the system picks, and then two threads running io. Joiner connects to that
 * port with its own io_context and thread. A coroutine moves its stage from Connecting to Waiting,
 * In, Refused or Removed. admit chains a Joiner, the host's answer and the wait for In.
 */
#include "ui_session.hpp"

#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "client/connection.hpp"
#include "host/startup.hpp"
#include "relay/join_requests.hpp"
#include "relay/policy.hpp"

namespace velmora::testing {

namespace net = boost::asio;

UiSession::UiSession(const std::string& session_name) {
  // The program installs its logger before any thread starts; here the default one is made now,
  // on this thread, rather than by whichever of the session's threads logs first. (spdlog's
  // library isn't built with ThreadSanitizer, which can't see how a later first use on another
  // thread is ordered after that making.)
  (void)spdlog::default_logger();
  auto project = root.path() / "projects" / session_name;
  std::filesystem::create_directories(project);
  state = make_host_state(session_name, project.string(), io);
  state->runtime = io.get_executor();
  // Applies the rules that a default SessionFile yields, as at start-up.
  apply_session_policy(*state->relay, policy_settings(SessionFile{}), false, false);
  set_local_owner(false);  // joiners from this computer are others unless a test says so
  // Every token is accepted and mapped to the account made of the token plus a fixed domain, so
  // tests choose the verified identity by choosing the token.
  set_token_verifier(*state->relay,
                     [](const std::string& token) -> Result<GoogleIdentity, std::string> {
                       return GoogleIdentity{token + "@example.com", std::nullopt};
                     });
  // Port 0 lets the system choose a free port. The result is dereferenced without a check, so a
  // listener that fails to start ends the test here.
  port = *start_relay_listener(state->relay, "127.0.0.1", 0);
  state->change_status([this](HostStatus& status) {
    status.port = port;
    status.lan_addresses = {"127.0.0.1:" + std::to_string(port)};
  });
  // The worker threads start last, so no connection is served before the port and LAN address are
  // in the status.
  for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
}

UiSession::~UiSession() {
  // Dropping the work guard before stop lets run return once stopped, so every join below
  // finishes.
  work.reset();
  io.stop();
  for (auto& thread : threads) thread.join();
}

void UiSession::set_local_owner(bool on) {
  edit_room_policy(*state->relay, [on](Policy& policy) { policy.local_owner = on; });
}

Joiner::Joiner(UiSession& session, std::string name, bool with_link,
               std::optional<std::string> token) {
  JoinRequest request;
  request.url = "ws://127.0.0.1:" + std::to_string(session.port);
  request.host_key = session.state->host_public_key;
  if (with_link) request.secret = session.state->secret();
  request.name = std::move(name);
  request.id_token = std::move(token);
  // Called while the host still has to answer the request.
  request.on_pending = [this](const std::string&) { stage = Waiting; };
  // The coroutine owns its own copy of the request because the local goes out of scope when the
  // constructor returns.
  net::co_spawn(
      io,
      [this, request]() -> net::awaitable<void> {
        auto joined = co_await connect_session(request);
        if (!joined) {
          std::lock_guard lock(mutex);
          reason_ = joined.error().detail;
          stage = Refused;
          co_return;
        }
        stage = In;
        for (;;) {
          auto message = co_await receive_message(joined->receiver);
          // When the connection ends without a Denied message, stage stays In.
          if (!message) co_return;
          if (auto* denied = std::get_if<server::Denied>(&*message)) {
            std::lock_guard lock(mutex);
            reason_ = denied->reason;
            stage = Removed;
            co_return;
          }
        }
      },
      net::detached);
  // The io_context has no work guard, so run returns once the coroutine ends. The spawn comes
  // first so that run has work from the start.
  thread = std::thread([this] { io.run(); });
}

Joiner::~Joiner() {
  io.stop();
  if (thread.joinable()) thread.join();
}

std::string Joiner::reason() const {
  std::lock_guard lock(mutex);
  return reason_;
}

bool wait_requests(UiSession& session, std::size_t count) {
  // Needs an exact count: a session that already holds more requests than count keeps this waiting
  // until the limit.
  return wait_until([&] { return pending_requests(*session.state->relay).size() == count; });
}

bool wait_stage(const Joiner& joiner, Joiner::Stage stage) {
  return wait_until([&] { return joiner.stage == stage; });
}

std::unique_ptr<Joiner> admit(UiSession& session, const std::string& name, Role role,
                              std::optional<std::string> token) {
  // Counts the requests already waiting, so the new one is recognised as one more.
  auto before = pending_requests(*session.state->relay).size();
  auto joiner = std::make_unique<Joiner>(session, name, true, std::move(token));
  // If the request never shows up, the joiner is returned unanswered. Its stage tells the test
  // what happened.
  if (!wait_requests(session, before + 1)) return joiner;
  for (const auto& request : pending_requests(*session.state->relay)) {
    // Answers every waiting request with this name, including earlier ones with the same name.
    if (request.name == name) answer_join_request(*session.state->relay, request.id, role, false);
  }
  // The result is not checked; callers can check stage themselves.
  wait_stage(*joiner, Joiner::In);
  return joiner;
}

}  // namespace velmora::testing
