/*
 * Checks that Google's signing-key set is fetched, parsed and kept current. A table-driven test
 * points fetch_google_keys at a FakeGoogle server and feeds it each kind of /certs reply; only a
 * one-key RS256 set may succeed, and every other reply must come back as a network error. A
 * fixture then runs run_google_keys on its own io_context thread against a shared GoogleKeyCache
 * and collects its log lines under a mutex. The test changes the fake's behaviour step by step,
 * polling the request count and the cache to observe retries, refused useless sets and key
 * rotation.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <thread>

#include "google/key_cache.hpp"
#include "google/token_reply.hpp"
#include "support/fake_google.hpp"
#include "support/spawn_future.hpp"
#include "support/token_minter.hpp"

namespace velmora::google {
namespace {

using namespace std::chrono_literals;
using testing::FakeGoogle;
using testing::jwk_set;
using testing::mint_rs256;
using testing::TestRsaKey;

// The cache is built with this id and every minted token carries it as its audience, so a token's
// acceptance depends only on its key and kid.
const std::string client_id = "1234-abcd.apps.googleusercontent.com";

// Signs with `key` and puts `kid` in the header, with an expiry 600 s past unix_now(). A cache
// holding that key under that kid is expected to accept the token, and one holding another key is
// expected to refuse it.
std::string token_by(const TestRsaKey& key, const std::string& kid) {
  return mint_rs256(key, R"({"alg":"RS256","kid":")" + kid + R"("})",
                    R"({"iss":"accounts.google.com","aud":")" + client_id +
                        R"(","email":"ann@example.com","email_verified":true,"exp":)" +
                        std::to_string(unix_now() + 600) + "}");
}

TEST(FetchGoogleKeys, ParsesAGoodReplyAndTurnsEveryBadOneIntoANetworkError) {
  FakeGoogle google(client_id, "secret");
  // `stall` makes the fake begin a reply and never finish it. `error` is matched as a prefix
  // because text after it, such as the transport failure after "failed: ", can vary.
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool stall;
    std::string error;  // empty: keys come back
  };
  // The 503 case serves a valid key set, so a non-200 status must fail even with a good body. The
  // EC-only case shows that keys of another type count as none.
  const Case cases[] = {
      {"good", 200, jwk_set({testing::first_test_key().jwk("k1")}), false, ""},
      {"not found", 404, "nope", false,
       "network error: " + google.url("/certs") + " answered with status 404"},
      {"unavailable", 503, jwk_set({testing::first_test_key().jwk("k1")}), false,
       "network error: " + google.url("/certs") + " answered with status 503"},
      {"not a key set", 200, "<html>", false,
       "network error: error decoding response body: expected a value at line 1 column 1"},
      {"empty key set", 200, R"({"keys": []})", false,
       "network error: error decoding response body: the key set holds no usable RS256 key"},
      {"only unusable keys", 200, jwk_set({R"({"kty":"EC","kid":"e"})"}), false,
       "network error: error decoding response body: the key set holds no usable RS256 key"},
      {"a reply that hangs halfway", 200, jwk_set({testing::first_test_key().jwk("k1")}), true,
       "network error: request to " + google.url("/certs") + " failed: "},
  };
  // One io_context serves every case. restart() clears the stopped state left by the previous
  // run(); without it, run() would return at once.
  boost::asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    google.change([&](FakeGoogle::Behaviour& b) {
      b.certs_status = c.status;
      b.certs_body = c.body;
      b.certs_stall = c.stall;
    });
    // The 1 s limit is what ends the stalled case. The fetch is the only work on io, so run()
    // returns once it completes and the future is then ready.
    auto future = testing::spawn_future(io, fetch_google_keys(google.url("/certs"), 1s));
    io.restart();
    io.run();
    auto keys = future.get();
    // An empty expected error means the single "k1" key must come back.
    if (c.error.empty()) {
      ASSERT_TRUE(keys) << describe(keys.error());
      ASSERT_EQ(keys->size(), 1u);
      EXPECT_EQ(keys->front().kid, "k1");
    } else {
      ASSERT_FALSE(keys);
      EXPECT_TRUE(describe(keys.error()).starts_with(c.error)) << describe(keys.error());
    }
  }
}

// The key task running on its own thread, with its log lines collected.
class KeyLoaderTest : public ::testing::Test {
 protected:
  // The loader is spawned detached and runs on thread_ while the test body polls from the main
  // thread. The log callback therefore runs on the loader's thread, which is why log_ is guarded
  // by mutex_.
  void start(KeyLoaderSettings settings) {
    boost::asio::co_spawn(io_,
                          run_google_keys(
                              cache_, google_.url("/certs"),
                              [this](const std::string& line) {
                                std::lock_guard lock(mutex_);
                                log_.push_back(line);
                              },
                              settings),
                          boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() is needed because the loader never finishes by itself; without it, run() and the join
  // would block forever.
  void TearDown() override {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  // Returns a copy taken under the lock, so callers can inspect the lines while the loader keeps
  // appending.
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  // Waits until `ready` holds, for at most 10 s.
  template <class F>
  bool eventually(F ready) {
    // 1000 polls 10 ms apart give the 10 s upper bound.
    for (int i = 0; i < 1000; ++i) {
      if (ready()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Sets the status, body and stall flag together, so no request sees a mix of old and new
  // behaviour.
  void serve(const std::string& body, int status = 200, bool stall = false) {
    google_.change([&](FakeGoogle::Behaviour& b) {
      b.certs_body = body;
      b.certs_status = status;
      b.certs_stall = stall;
    });
  }

  FakeGoogle google_{client_id, "secret"};
  // Held in a shared_ptr because the loader coroutine receives it and the test reads the same
  // cache.
  std::shared_ptr<GoogleKeyCache> cache_ = std::make_shared<GoogleKeyCache>(client_id);
  boost::asio::io_context io_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> log_;
};

TEST_F(KeyLoaderTest, RetriesAfterFailuresAndNeverSwapsGoodKeysForUselessOnes) {
  serve("down", 503);
  // All three are 1 s so retries and refresh rounds come quickly, and the stalled round below
  // fails within a second.
  KeyLoaderSettings settings;
  settings.retry_after = 1s;
  settings.refresh_after = 1s;
  settings.fetch_time_limit = 1s;
  start(settings);
  // A second request proves the loader retried after the first 503.
  ASSERT_TRUE(eventually([&] { return google_.certs_requests() >= 2; }));
  auto lines = log();
  ASSERT_GE(lines.size(), 1u);
  // "retrying in 1s" reflects retry_after.
  EXPECT_EQ(lines[0], "Couldn't load Google's keys (network error: " + google_.url("/certs") +
                          " answered with status 503); retrying in 1s");
  EXPECT_FALSE(cache_->keys_loaded());

  serve(jwk_set({testing::first_test_key().jwk("k1")}));
  ASSERT_TRUE(eventually([&] { return cache_->keys_loaded(); }));
  EXPECT_TRUE(cache_->verify(token_by(testing::first_test_key(), "k1")));

  // An empty list, then a reply that hangs: both fail their round and the keys stay.
  int before = google_.certs_requests();
  serve(R"({"keys": []})");
  ASSERT_TRUE(eventually([&] { return google_.certs_requests() >= before + 1; }));
  serve(jwk_set({testing::second_test_key().jwk("k2")}), 200, true);
  ASSERT_TRUE(eventually([&] { return google_.certs_requests() >= before + 2; }));
  // The pause lets the stalled round run into its time limit before k1 is checked again. Neither
  // the empty set nor the stalled reply may replace the loaded key.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(cache_->verify(token_by(testing::first_test_key(), "k1")));

  // Google rotates its keys: the next good round takes the new set, and checks follow it.
  serve(jwk_set({testing::second_test_key().jwk("k2")}));
  // Polls, because the new set is only taken on a later round.
  ASSERT_TRUE(eventually(
      [&] { return cache_->verify(token_by(testing::second_test_key(), "k2")).has_value(); }));
  EXPECT_FALSE(cache_->verify(token_by(testing::first_test_key(), "k1")));

  lines = log();
  // The ready line must appear once, even though several rounds succeeded.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Google sign-in checks ready"), 1);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Couldn't load Google's keys (network error: error decoding response body: "
                      "the key set holds no usable RS256 key); retrying in 1s"),
            lines.end());
}

}  // namespace
}  // namespace velmora::google
