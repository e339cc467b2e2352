/*
 * Tests the tunnel code in four areas: reading the address cloudflared prints, exit and pause
 * texts, the check that resolves a tunnel host over DNS-over-HTTPS and asks for /health through
 * it, and the supervisor that starts cloudflared, waits for an address, checks health and retries.
 * TunnelServices runs two fake TLS HTTP servers, a resolver and a health endpoint, with a
 * certificate made for the test domain. It installs a fake cloudflared script that follows a plan
 * file, and it reads back each start from a runs file. RunningSupervisor runs run_tunnel on its
 * own thread, while a ReportRecorder collects statuses, their times and log lines for comparison.
 */
#include "host/tunnel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/rfc4648.hpp"
#include "crypto/crypto.hpp"
#include "support/fake_http_server.hpp"
#include "support/tunnel_harness.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::FakeReply;
using testing::FakeRequest;
using testing::TempDir;
using testing::write_text;

// Every test uses this as the quick tunnel domain; hosts are built as name plus "." plus domain,
// which the certificate's "*." name covers.
constexpr const char* domain = "trycloudflare.test";

TEST(ParseTunnelUrl, TakesTheFirstAddressUnderTheDomain) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"boxed address", "INF |  https://ab-cd-12.trycloudflare.test  |",
       "ab-cd-12.trycloudflare.test"},
      {"address with a path", "https://x-y.trycloudflare.test/path", "x-y.trycloudflare.test"},
      {"the service's own address", "Requesting on https://api.trycloudflare.test...",
       std::nullopt},
      {"first address elsewhere", "https://example.com then https://a.trycloudflare.test",
       std::nullopt},
      {"no address", "INF Registered tunnel connection", std::nullopt},
      {"empty name", "https:// a.trycloudflare.test", std::nullopt},
      {"domain alone", "https://trycloudflare.test", std::nullopt},
      {"lookalike domain", "https://a.eviltrycloudflare.test", std::nullopt},
      {"domain is a prefix", "https://a.trycloudflare.test.evil.com", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_tunnel_url(c.line, domain), c.host);
  }
}

TEST(TunnelTexts, ExitStatusAndRetryPauses) {
  EXPECT_EQ(exit_status_text({1, std::nullopt}), "exit code: 1");
  // A code that is negative as an int, such as 0xC000013A, prints in lowercase hex, while small
  // codes such as 1 print in decimal; no code and no signal give an empty text.
  EXPECT_EQ(exit_status_text({static_cast<int>(0xC000013Au), std::nullopt}),
            "exit code: 0xc000013a");
  EXPECT_EQ(exit_status_text({std::nullopt, 9}), "signal 9");
  EXPECT_EQ(exit_status_text({}), "");

  TunnelSettings settings;
  std::vector<std::uint64_t> pauses;
  // With default settings, attempts 0 and 1 both pause 10 s. The pause then doubles to 20 and 40,
  // goes to 60 and 90, and stays at 120 from attempt 6 on.
  for (std::uint32_t attempt = 0; attempt <= 8; ++attempt) {
    pauses.push_back(retry_delay(settings, attempt));
  }
  EXPECT_EQ(pauses, (std::vector<std::uint64_t>{10, 10, 20, 40, 60, 90, 120, 120, 120}));
}

std::string answer_json(const std::string& name, bool known) {
  if (!known) return R"({"Status":3,"Answer":[]})";
  nlohmann::json reply = {{"Status", 0}};
  reply["Answer"] = {{{"name", name}, {"type", 5}, {"data", "edge.example."}},
                     {{"name", "edge.example."}, {"type", 1}, {"data", "127.0.0.1"}}};
  return reply.dump();
}

// Local stand-ins for the resolver and for the relay's "/health" seen through the tunnel, both
// over TLS with a certificate for the tunnel domain made for this run.
struct TunnelServices {
  TempDir dir;
  testing::TestCertificate cert = testing::make_test_certificate({std::string("*.") + domain});
  fs::path ca_file = dir.path() / "ca.pem";
  std::mutex mutex;
  std::set<std::string> unknown_names;                  // the resolver has no answer
  // Each health check takes the front entry of the host's plan. Once the plan is empty,
  // healthy_after decides, and a host in neither map is healthy.
  std::map<std::string, std::deque<bool>> health_plan;  // per host, then `healthy_after`
  std::map<std::string, bool> healthy_after;
  // When set, an override answers every request in place of resolve or check.
  std::function<FakeReply(const FakeRequest&)> doh_override;
  std::function<FakeReply(const FakeRequest&)> health_override;

  // The servers are declared after every field their handlers read, so those fields exist before
  // any callback and outlive the servers, which are destroyed first.
  FakeHttpServer doh{[this](const FakeRequest& r) { return resolve(r); }, cert};
  FakeHttpServer health{[this](const FakeRequest& r) { return check(r); }, cert};

  // The certificate is written out as the CA file that settings() hands to the tunnel code.
  TunnelServices() { write_text(ca_file, cert.cert_pem); }

  FakeReply resolve(const FakeRequest& request) {
    if (doh_override) return doh_override(request);
    auto at = request.target.find("name=");
    // Takes the text between "name=" and the first "&". For example,
    // "/dns-query?name=a-b.trycloudflare.test&type=A" gives "a-b.trycloudflare.test".
    std::string name = request.target.substr(at + 5, request.target.find('&') - at - 5);
    std::lock_guard lock(mutex);
    FakeReply reply;
    reply.body = answer_json(name, !unknown_names.contains(name));
    return reply;
  }

  FakeReply check(const FakeRequest& request) {
    if (health_override) return health_override(request);
    std::string host = request.headers.at("host");
    // All checks reach this one server, so the Host header, with any port removed, tells which
    // tunnel host is being checked.
    host = host.substr(0, host.find(':'));
    std::lock_guard lock(mutex);
    bool healthy = healthy_after.contains(host) ? healthy_after[host] : true;
    // operator[] adds an empty plan for an unplanned host; an empty plan falls through to the
    // default.
    if (auto& plan = health_plan[host]; !plan.empty()) {
      healthy = plan.front();
      plan.pop_front();
    }
    FakeReply reply;
    reply.status = healthy ? 200 : 502;
    reply.body = healthy ? "ok" : "bad gateway";
    return reply;
  }

  TunnelSettings settings() {
    TunnelSettings s;
    s.quick_tunnel_domain = domain;
    s.doh_endpoint = doh.url("/dns-query");
    s.health_port = health.port();
    s.ca_file = ca_file;
    s.places = CloudflaredPlaces{dir.path() / "bin", "", {}};
    s.download.release_api_url = "http://127.0.0.1:9/unused";
    s.download.bin_dir = dir.path() / "bin";
    // Every pause and wait counts in these 10 ms units. A 40 s pause lasts at least 400 ms here,
    // and the timing checks below rely on this.
    s.second = 10ms;
    // A loaded machine may take a while to start the fake; only the test of the limit uses 60.
    s.address_wait = 1000;
    return s;
  }

  /// Installs the fake program with its plan, one step a line.
  void install_fake(const std::vector<std::string>& plan) {
    fs::create_directories(dir.path() / "bin");
    // copy_file fails when the target already exists, so this may run once per TunnelServices;
    // write_plan alone can replace the plan.
    fs::copy_file(fs::path(VELMORA_SOURCE_ROOT) / "velmora-host/tests/fakes/cloudflared.sh",
                  dir.path() / "bin" / "cloudflared");
    write_plan(plan);
  }
  void write_plan(const std::vector<std::string>& plan) {
    fs::create_directories(dir.path() / "bin");
    std::string text;
    for (const auto& step : plan) text += step + "\n";
    write_text(dir.path() / "bin" / "plan", text);
  }

  /// Each start of the fake: its pid and its arguments.
  std::vector<std::pair<pid_t, std::string>> runs() {
    std::vector<std::pair<pid_t, std::string>> result;
    std::istringstream in(testing::file_text(dir.path() / "bin" / "runs"));
    std::string line;
    while (std::getline(in, line)) {
      auto space = line.find(' ');
      // Each runs line is a pid, one space, then the arguments.
      result.emplace_back(std::stoi(line.substr(0, space)), line.substr(space + 1));
    }
    return result;
  }
};

// Runs the supervisor on its own thread until stopped or until it ends by itself.
class RunningSupervisor {
 public:
  RunningSupervisor(TunnelSettings settings, TunnelReport report, std::uint16_t port) {
    asio::co_spawn(
        ioc_, run_tunnel(std::move(settings), std::move(report), port),
        asio::bind_cancellation_slot(stop_.slot(), [this](std::exception_ptr) { ended_ = true; }));
    // The thread starts after co_spawn, so the io_context already has work and run() does not
    // return at once.
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~RunningSupervisor() { stop(); }

  /// Cancels the task and waits until everything it started has finished.
  void stop() {
    // After a join the thread is no longer joinable, so a second call, such as the destructor's,
    // does nothing.
    if (!thread_.joinable()) return;
    // The emit is posted so the signal is only touched on the io_context's own thread. join() then
    // waits until run() has no work left, that is, until the task and everything it started have
    // finished.
    asio::post(ioc_, [this] { stop_.emit(asio::cancellation_type::terminal); });
    thread_.join();
  }
  /// Waits for the task to end by itself; false when it is still running after `limit`.
  bool wait_for_end(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return ended_;
  }

 private:
  asio::io_context ioc_;
  asio::cancellation_signal stop_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// A missing /proc entry means the process is gone. A state of 'Z' means it has exited but has not
// been reaped.
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The state field is the character two past the last ')', because the command name in
  // parentheses may itself hold spaces or parentheses.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

using Statuses = std::vector<TunnelStatus>;

bool has(const Statuses& seen, const TunnelStatus& wanted) {
  return std::find(seen.begin(), seen.end(), wanted) != seen.end();
}

TunnelStatus asking() {
  return TunnelStatus::Starting{"asking Cloudflare for a tunnel..."};
}
TunnelStatus waiting(const std::string& host) {
  return TunnelStatus::Starting{"waiting for " + host + " to come online..."};
}

TEST(ResolveOverHttps, AnswersOnlyWhenTheRelaySaysOkThroughTheTunnel) {
  TunnelServices services;
  const std::string host = std::string("a-b.") + domain;
  struct Case {
    const char* name;
    std::string doh_body;
    int doh_status;
    std::string health_body;
    int health_status;
    bool expected;
  };
  const std::string good = answer_json(host, true);
  const Case cases[] = {
      {"CNAME first, then the address", good, 200, "ok", 200, true},
      {"resolver status is not looked at", good, 500, "ok", 200, true},
      {"ok with a line feed", good, 200, "ok\n", 200, false},
      {"health status 503", good, 200, "ok", 503, false},
      {"resolver body not JSON", "<html>", 200, "ok", 200, false},
      {"no answers", R"({"Answer":[]})", 200, "ok", 200, false},
      {"type as text", R"({"Answer":[{"type":"1","data":"127.0.0.1"}]})", 200, "ok", 200, false},
      {"type with a fraction", R"({"Answer":[{"type":1.0,"data":"127.0.0.1"}]})", 200, "ok", 200,
       false},
      {"data not an address", R"({"Answer":[{"type":1,"data":"127.0.0.1 "}]})", 200, "ok", 200,
       false},
      {"only CNAME answers", R"({"Answer":[{"type":5,"data":"127.0.0.1"}]})", 200, "ok", 200,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    services.doh_override = [&c](const FakeRequest&) {
      FakeReply r;
      r.status = c.doh_status;
      r.body = c.doh_body;
      return r;
    };
    services.health_override = [&c](const FakeRequest&) {
      FakeReply r;
      r.status = c.health_status;
      r.body = c.health_body;
      return r;
    };
    EXPECT_EQ(testing::run_to_end(resolve_over_https(services.settings(), host)), c.expected);
  }
  // Requests pile up across all the cases; the first lookup shows the query form and the dns-json
  // Accept header.
  auto lookup = services.doh.requests().at(0);
  EXPECT_EQ(lookup.target, "/dns-query?name=" + host + "&type=A");
  EXPECT_EQ(lookup.headers["accept"], "application/dns-json");
  EXPECT_EQ(services.health.requests().at(0).target, "/health");
}

TEST(TunnelSupervisor, ComesOnlineAndRestartsAfterThreeFailedChecksInARow) {
  TunnelServices services;
  const std::string first = std::string("first-one.") + domain;
  const std::string second = std::string("second-two.") + domain;
  // The first run prints one host; the second prints another host on stdout.
  services.install_fake({"online " + first, "online-stdout " + second});
  // Coming online, then fail, fail, succeed, fail, fail, fail while online.
  services.health_plan[first] = {true, false, false, true, false, false, false};
  services.healthy_after[first] = false;

  testing::ReportRecorder recorder;
  RunningSupervisor supervisor(services.settings(), recorder.report(), 4321);
  ASSERT_TRUE(
      recorder.wait_until([&](const Statuses& s) { return has(s, TunnelStatus::Online{second}); }));
  supervisor.stop();

  // A drop after being online reports attempt 0, so the pause is retry_delay for 0, which is 10 s.
  Statuses expected{asking(),
                    waiting(first),
                    TunnelStatus::Online{first},
                    TunnelStatus::Retrying{0, "tunnel stopped answering", 10},
                    asking(),
                    waiting(second),
                    TunnelStatus::Online{second}};
  EXPECT_EQ(recorder.statuses(), expected);
  std::vector<std::string> logs{"Using " + (services.dir.path() / "bin/cloudflared").string(),
                                "Tunnel health check failed (1/3)",
                                "Tunnel health check failed (2/3)",
                                "Tunnel health check failed (1/3)",
                                "Tunnel health check failed (2/3)",
                                "Tunnel health check failed (3/3)"};
  EXPECT_EQ(recorder.logs(), logs);

  auto runs = services.runs();
  ASSERT_EQ(runs.size(), 2u);
  // The port given to RunningSupervisor becomes the local origin URL that cloudflared is started
  // with.
  EXPECT_EQ(runs[0].second, "tunnel --url http://127.0.0.1:4321 --no-autoupdate");
  EXPECT_TRUE(process_ended(runs[0].first)) << "the failed tunnel's child is killed";
  EXPECT_TRUE(process_ended(runs[1].first)) << "stopping the supervisor kills its child";
}

TEST(TunnelSupervisor, FailedAttemptsReportTheirCauseAndPauseLongerEachTime) {
  TunnelServices services;
  const std::string gone = std::string("gone.") + domain;
  const std::string last = std::string("last.") + domain;
  services.unknown_names.insert(gone);
  // The steps are: a rate-limit answer, an exit with code 3 and no address, an address the
  // resolver doesn't know followed by exit code 1, then success. The attempt number rises 1, 2, 3
  // and the pause doubles 10, 20, 40.
  services.install_fake(
      {"ratelimit", "exit 3", "online-then-exit " + gone + " 1", "online " + last});

  testing::ReportRecorder recorder;
  RunningSupervisor supervisor(services.settings(), recorder.report(), 4321);
  ASSERT_TRUE(
      recorder.wait_until([&](const Statuses& s) { return has(s, TunnelStatus::Online{last}); }));
  supervisor.stop();

  Statuses expected{asking(),
                    TunnelStatus::Retrying{1, "Cloudflare is busy (rate limited)", 10},
                    asking(),
                    TunnelStatus::Retrying{2, "cloudflared exited before giving an address", 20},
                    asking(),
                    waiting(gone),
                    TunnelStatus::Retrying{3, "cloudflared exited (exit code: 1)", 40},
                    asking(),
                    waiting(last),
                    TunnelStatus::Online{last}};
  auto seen = recorder.statuses();
  EXPECT_EQ(seen, expected);
  // Each pause lasts its seconds (10 ms each here) before the next attempt starts.
  auto times = recorder.times();
  // times[i] is when status i was reported. The gap after a Retrying must last at least its
  // seconds at 10 ms each; for example, 40 s gives 400 ms.
  for (std::size_t i = 0; i + 1 < seen.size() && i + 1 < times.size(); ++i) {
    if (auto* retrying = std::get_if<TunnelStatus::Retrying>(&seen[i].state)) {
      EXPECT_GE(times[i + 1] - times[i], std::chrono::milliseconds(10 * retrying->seconds));
    }
  }
  for (const auto& [pid, args] : services.runs()) EXPECT_TRUE(process_ended(pid));
}

TEST(TunnelSupervisor, NoAddressWithinTheLimitEndsTheAttempt) {
  TunnelServices services;
  services.install_fake({"silent"});
  auto settings = services.settings();
  // With 10 ms units, a wait of 60 ends the attempt after at least 600 ms, and the message still
  // says 60 s.
  settings.address_wait = 60;

  testing::ReportRecorder recorder;
  RunningSupervisor supervisor(settings, recorder.report(), 4321);
  ASSERT_TRUE(recorder.wait_until([](const Statuses& s) { return s.size() >= 2; }));
  supervisor.stop();
  EXPECT_EQ(recorder.statuses().at(1),
            (TunnelStatus::Retrying{1, "no tunnel address within 60 s", 10}));
  auto times = recorder.times();
  EXPECT_GE(times.at(1) - times.at(0), 600ms);
  // On a loaded machine the fake may be killed before it records itself.
  for (const auto& [pid, args] : services.runs()) EXPECT_TRUE(process_ended(pid));
}

TEST(TunnelSupervisor, AProgramThatCannotStartIsRetriedForEver) {
  TunnelServices services;
  fs::create_directories(services.dir.path() / "bin");
  // The script names an interpreter that doesn't exist, so starting it fails with "No such file or
  // directory"; owner_all makes it executable.
  write_text(services.dir.path() / "bin" / "cloudflared", "#!/nonexistent/interpreter\n");
  fs::permissions(services.dir.path() / "bin" / "cloudflared", fs::perms::owner_all);

  testing::ReportRecorder recorder;
  RunningSupervisor supervisor(services.settings(), recorder.report(), 4321);
  ASSERT_TRUE(recorder.wait_until([](const Statuses& s) { return s.size() >= 6; }));
  supervisor.stop();
  auto seen = recorder.statuses();
  const std::string error = "could not start cloudflared: No such file or directory";
  // A start failure is retried with the same growing pauses and never becomes Failed. Retrying
  // states alternate with asking(), so they sit at the odd indices.
  EXPECT_EQ(seen[1], (TunnelStatus::Retrying{1, error, 10}));
  EXPECT_EQ(seen[3], (TunnelStatus::Retrying{2, error, 20}));
  EXPECT_EQ(seen[5], (TunnelStatus::Retrying{3, error, 40}));
  for (const auto& s : seen) EXPECT_FALSE(std::holds_alternative<TunnelStatus::Failed>(s.state));
}

// Serves a release whose file is the fake program, with its checksum in the notes.
struct FakeRelease {
  std::string program =
      testing::file_text(fs::path(VELMORA_SOURCE_ROOT) / "velmora-host/tests/fakes/cloudflared.sh");
  int status = 200;
  // Requests for "/file" get the program itself. Any other target gets release JSON that names one
  // asset pointing back at "/file" and carries the program's SHA-256 in hex after the asset name.
  FakeHttpServer server{[this](const FakeRequest& r) {
    FakeReply reply;
    if (r.target == "/file") {
      reply.body = program;
      return reply;
    }
    auto digest = hex_encode(
        sha256({ByteSpan(reinterpret_cast<const std::uint8_t*>(program.data()), program.size())}));
    nlohmann::json release = {
        {"body", "asset: " + digest},
        {"assets", {{{"name", "asset"}, {"browser_download_url", server.url("/file")}}}}};
    // status only changes the release reply; "/file" always answers with the default reply.
    reply.status = status;
    reply.body = release.dump();
    return reply;
  }};
};

TEST(TunnelSupervisor, DownloadsAMissingProgramAndRunsIt) {
  TunnelServices services;
  const std::string host = std::string("fresh.") + domain;
  // Only the plan is written, not the program, so no cloudflared is found in bin until the
  // download puts one there, as the first log line shows.
  services.write_plan({"online " + host});
  FakeRelease release;
  auto settings = services.settings();
  settings.download.release_api_url = release.server.url("/latest");
  settings.download.asset_name = "asset";

  testing::ReportRecorder recorder;
  RunningSupervisor supervisor(settings, recorder.report(), 4321);
  ASSERT_TRUE(
      recorder.wait_until([&](const Statuses& s) { return has(s, TunnelStatus::Online{host}); }));
  supervisor.stop();
  Statuses expected{TunnelStatus::Starting{"downloading cloudflared (first run)..."}, asking(),
                    waiting(host), TunnelStatus::Online{host}};
  EXPECT_EQ(recorder.statuses(), expected);
  EXPECT_EQ(recorder.logs().at(0), "Using " + (services.dir.path() / "bin/cloudflared").string());
}

TEST(TunnelSupervisor, AFailedDownloadEndsTheTask) {
  TunnelServices services;
  FakeRelease release;
  release.status = 403;
  auto settings = services.settings();
  settings.download.release_api_url = release.server.url("/latest");
  settings.download.asset_name = "asset";

  testing::ReportRecorder recorder;
  RunningSupervisor supervisor(settings, recorder.report(), 4321);
  // A failed download is not retried. The task ends by itself with Failed, naming the URL and the
  // status, and logs nothing.
  ASSERT_TRUE(supervisor.wait_for_end(20s));
  Statuses expected{
      TunnelStatus::Starting{"downloading cloudflared (first run)..."},
      TunnelStatus::Failed{release.server.url("/latest") + " answered with status 403"}};
  EXPECT_EQ(recorder.statuses(), expected);
  EXPECT_TRUE(recorder.logs().empty());
}

}  // namespace
}  // namespace velmora
