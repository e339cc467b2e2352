/*
 * Builds the Google test fixture: the constructor makes a project folder and a host state whose
 * relay and runtime use the fixture's io, applies default policy settings, and starts two threads
 * running io. make_google then attaches a Google state pointed at the fake, and the helpers read
 * the activity log and the fake's requests.
 */
#include "google_host.hpp"

#include <filesystem>

namespace velmora::testing {

GoogleHost::GoogleHost() {
  auto project = root.path() / "projects" / "Game";
  std::filesystem::create_directories(project);
  host = make_host_state("Game", project.string(), io);
  // The host's runtime executor is the fixture's own io, so host tasks run on the two threads
  // started below.
  host->runtime = io.get_executor();
  apply_session_policy(*host->relay, policy_settings(SessionFile{}), false, true);
  for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
}

GoogleHost::~GoogleHost() {
  // Dropping the work guard and stopping io lets run() return on both threads so they can be
  // joined.
  work.reset();
  io.stop();
  for (auto& thread : threads) thread.join();
}

void GoogleHost::make_google(bool signed_in, const std::string& scope,
                             std::optional<std::string> join_page) {
  auto config = fake.config();
  config.join_page = std::move(join_page);
  google = std::make_shared<GoogleState>();
  google->keys = std::make_shared<google::GoogleKeyCache>(config.client_id);
  std::optional<std::string> refresh;
  // Only a signed-in state gets a refresh token, and the fake is told to accept it with the given
  // scope; otherwise the account starts with none.
  if (signed_in) {
    refresh = "refresh-host";
    fake.accept_refresh_token(*refresh, scope);
  }
  google->account = std::make_shared<google::GoogleAccount>(std::move(config), refresh);
  host->google = google;
}

std::vector<std::string> GoogleHost::log_lines() {
  auto log = activity_log(*host);
  return {log.begin(), log.end()};
}

std::vector<FakeRequest> GoogleHost::requests_to(const std::string& prefix) {
  std::vector<FakeRequest> out;
  for (auto& request : fake.requests()) {
    if (request.target.starts_with(prefix)) out.push_back(request);
  }
  return out;
}

}  // namespace velmora::testing
