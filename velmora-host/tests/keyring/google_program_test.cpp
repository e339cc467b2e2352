// The real velmora-host program with a Google configuration whose endpoints are a local fake of
// Google: the signing keys load, joiners' ID tokens are checked, the Drive address file is kept;
// and without a configuration, or with --offline, the fake hears nothing at all.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "client/connection.hpp"
#include "google/account.hpp"
#include "google/drive.hpp"
#include "google/token_reply.hpp"
#include "links/invite_link.hpp"
#include "support/fake_google.hpp"
#include "support/google_host.hpp"
#include "support/host_harness.hpp"
#include "support/token_minter.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using namespace std::chrono_literals;

const std::string client_id = "program" + std::string(google::installed_client_id_suffix);

// google.json for `config`, endpoints included.
std::string config_json(const google::GoogleConfig& config) {
  nlohmann::json endpoints = {
      {"auth", config.endpoints.auth},     {"token", config.endpoints.token},
      {"revoke", config.endpoints.revoke}, {"certs", config.endpoints.certs},
      {"drive", config.endpoints.drive},   {"drive_upload", config.endpoints.drive_upload}};
  return nlohmann::json{{"client_id", config.client_id},
                        {"client_secret", config.client_secret},
                        {"api_key", config.api_key},
                        {"endpoints", endpoints}}
      .dump();
}

// An ID token signed with the test key the fake publishes.
std::string id_token(const std::string& audience, std::int64_t expires_in) {
  auto exp = static_cast<std::int64_t>(google::unix_now()) + expires_in;
  return testing::mint_rs256(testing::first_test_key(), R"({"alg":"RS256","kid":"k1"})",
                             R"({"iss":"https://accounts.google.com","aud":")" + audience +
                                 R"(","email":"Ann@Example.com","email_verified":true,"exp":)" +
                                 std::to_string(exp) + "}");
}

// One joiner on a thread of its own: without a link, so the host is always asked.
struct TokenJoiner {
  net::io_context io;
  std::thread thread;
  std::atomic<int> stage{0};  // 1 waiting, 2 in, 3 refused

  TokenJoiner(const std::string& port, const Key32& host_key, std::string token) {
    JoinRequest request;
    request.url = "ws://127.0.0.1:" + port + "/";
    request.host_key = host_key;
    request.name = "Ann";
    request.id_token = std::move(token);
    request.on_pending = [this](const std::string&) { stage = 1; };
    net::co_spawn(
        io,
        [this, request]() -> net::awaitable<void> {
          auto joined = co_await connect_session(request);
          stage = joined ? 2 : 3;
          if (joined) {
            net::steady_timer hold(io, 30s);
            co_await hold.async_wait(net::use_awaitable);
          }
        },
        net::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~TokenJoiner() {
    io.stop();
    thread.join();
  }
};

struct GoogleProgramTest : testing::HostRunFixture {
  GoogleProgramTest() : HostRunFixture("Game") {
    fake.change(
        [](auto& b) { b.certs_body = testing::jwk_set({testing::first_test_key().jwk("k1")}); });
  }
  // The program's environment: the configuration file and the private keyring's bus.
  std::vector<std::string> env(const fs::path& config_file) {
    return {"VELMORA_GOOGLE_CONFIG=" + config_file.string(),
            "DBUS_SESSION_BUS_ADDRESS=" + std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS"))};
  }
  fs::path write_config(const google::GoogleConfig& config) {
    auto file = root.path() / "google-test.json";
    testing::write_text(file, config_json(config));
    return file;
  }

  testing::FakeGoogle fake{client_id, "secret"};
};

TEST_F(GoogleProgramTest, KeysLoadAndJoinersTokensAreChecked) {
  testing::HostProcess host(args({"--headless"}), root.path(), nullptr,
                            env(write_config(fake.config())));
  ASSERT_TRUE(host.wait_output([](const std::string& o) {
    return o.find("Google sign-in checks ready") != std::string::npos;
  })) << host.out
      << host.err;
  EXPECT_EQ(host.out.find("Google sign-in isn't set up"), std::string::npos);
  auto port = testing::port_from_banner(host.out);
  auto key = *decode_key32(testing::public_key_text(config / "host_key.bin"));

  // A token the fake's key signed for this client: the e-mail shows, lower-cased, and the
  // host lets the joiner in.
  TokenJoiner ann(port, key, id_token(client_id, 600));
  auto request = host.wait_line("REQUEST ");
  ASSERT_TRUE(request) << host.out;
  EXPECT_NE(request->find(" Ann <ann@example.com> via this PC (no link)"), std::string::npos)
      << *request;
  auto from = host.out.size();
  host.send_line("accept " + request->substr(8, request->find(' ', 8) - 8) + " editor");
  ASSERT_TRUE(host.wait_line("ANSWERED ", from));
  ASSERT_TRUE(testing::wait_until([&] { return ann.stage == 2; }));

  // Expired past the leeway, or for another client: checked, refused, and the joiner counts
  // as not signed in.
  struct Case {
    const char* name;
    std::string token;
  };
  const Case cases[] = {{"expired", id_token(client_id, -120)},
                        {"wrong audience", id_token("other" + client_id, 600)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = host.out.size();
    TokenJoiner bo(port, key, c.token);
    auto line = host.wait_line("REQUEST ", before);
    ASSERT_TRUE(line) << host.out.substr(before);
    EXPECT_NE(line->find(" Ann <no Google sign-in> via this PC (no link)"), std::string::npos)
        << *line;
    auto said = host.out.find("couldn't check a Google sign-in (Google sign-in rejected: ", before);
    ASSERT_NE(said, std::string::npos) << host.out.substr(before);
    EXPECT_NE(host.out.find("); treating it as not signed in", said), std::string::npos);
    host.send_line("decline " + line->substr(8, line->find(' ', 8) - 8));
  }
  host.signal(SIGINT);
  EXPECT_EQ(host.wait_exit(), 0);
}

TEST_F(GoogleProgramTest, OfflineOrWithoutAConfigurationGoogleHearsNothing) {
  // Signed in from an earlier run, so that a Google request would have every reason to go out.
  auto config = fake.config();
  ASSERT_TRUE(google::store_refresh_token(*google::google_account_new(config), "refresh-1"));
  fake.accept_refresh_token("refresh-1", testing::drive_scopes);
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    fs::path config_file;
    std::string note;
  };
  const Case cases[] = {
      {"--offline",
       {"--headless", "--offline"},
       write_config(config),
       "Offline: local network only, no Google; joiners are checked by the link and your "
       "approval"},
      {"no configuration",
       {"--headless"},
       root.path() / "missing.json",
       "Google sign-in isn't set up (no google.json); joiners are checked by the link and your "
       "approval"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HostProcess host(args(c.extra), root.path(), nullptr, env(c.config_file));
    ASSERT_TRUE(host.wait_output([](const std::string& o) {
      return o.find("\" on port ") != std::string::npos;
    })) << host.out
        << host.err;
    EXPECT_NE(host.out.find(c.note), std::string::npos) << host.out;
    host.drain(1s);
    host.signal(SIGINT);
    EXPECT_EQ(host.wait_exit(), 0);
  }
  EXPECT_TRUE(fake.requests().empty());
}

// The keeper in the real program: the host runs in a network namespace of its own (for LAN
// addresses), with the fake listening on that namespace's loopback.
TEST_F(GoogleProgramTest, TheAddressFileIsMadeFilledSharedAndRemembered) {
  testing::NetNamespace netns;
  if (!netns.ok) GTEST_SKIP() << "needs root and `ip netns`";
  std::optional<testing::FakeGoogle> inside;
  netns.run_inside([&] { inside.emplace(client_id, "secret"); });
  auto config = inside->config();
  ASSERT_TRUE(google::store_refresh_token(*google::google_account_new(config), "refresh-1"));
  inside->accept_refresh_token("refresh-1", testing::drive_scopes);

  testing::HostProcess host(args({"--headless"}), root.path(), &netns, env(write_config(config)));
  ASSERT_TRUE(host.wait_output(
      [](const std::string& o) {
        return o.find(
                   "Created the session's address file in your Google Drive; links now survive "
                   "restarts") != std::string::npos;
      },
      20s))
      << host.out << host.err;
  auto port = testing::port_from_banner(host.out);
  auto file = inside->with_drive([](testing::FakeDrive& d) { return d.files.at("file-1"); });
  ASSERT_TRUE(file.content);
  auto pointer = nlohmann::json::parse(*file.content);
  auto a = netns.address_a + ":" + port, b = netns.address_b + ":" + port;
  EXPECT_EQ(*file.content, google::pointer_json({1,
                                                 "Game",
                                                 std::nullopt,
                                                 {std::min(a, b), std::max(a, b)},
                                                 "online",
                                                 pointer["updated_at"].get<std::uint64_t>()}));
  EXPECT_EQ(file.permissions.size(), 1u);
  // The id reaches the settings file, written off the relay's worker.
  std::optional<std::string> saved;
  testing::wait_until([&] {
    saved = testing::read_file(session_file("json"));
    return saved && saved->find("\"file-1\"") != std::string::npos;
  });
  ASSERT_TRUE(saved);
  EXPECT_EQ(nlohmann::json::parse(*saved)["pointer_id"], "file-1");
  // Links made from now on carry the file's id.
  ASSERT_TRUE(host.wait_output([](const std::string& o) {
    return o.find("&s=file-1") != std::string::npos;
  })) << host.out;
  host.signal(SIGINT);
  EXPECT_EQ(host.wait_exit(), 0);
  EXPECT_EQ(inside->with_drive([](testing::FakeDrive& d) { return d.creations; }), 1);
}

}  // namespace
}  // namespace velmora
