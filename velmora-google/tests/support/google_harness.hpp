#pragma once
// A fake Google, a fake browser and a two-thread runtime for tests of the account's operations.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "google/account.hpp"
#include "platform/credential_store.hpp"
#include "support/fake_browser.hpp"
#include "support/fake_google.hpp"
#include "support/spawn_future.hpp"

namespace velmora::testing {

class GoogleHarness : public ::testing::Test {
 protected:
  GoogleHarness()
      : google_(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                    google::installed_client_id_suffix.data(),
                "client-secret") {
    for (auto& t : threads_) t = std::thread([this] { io_.run(); });
  }
  ~GoogleHarness() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  /// A new account object for the fake, reading the store as a fresh process would.
  std::shared_ptr<google::GoogleAccount> new_account() {
    return google::google_account_new(google_.config());
  }

  /// What the credential store holds for the fake's client.
  std::optional<std::string> stored_token() {
    auto stored = platform::read_credential(google::credential_service,
                                            google::keychain_user_for(google_.config().client_id));
    EXPECT_TRUE(stored) << stored.error().message;
    return stored ? *stored : std::nullopt;
  }

  /// Starts `work` on the runtime.
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> work) {
    return spawn_future(io_, std::move(work));
  }

  /// Runs `work` and waits for its value (at most 30 s).
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    auto future = start(std::move(work));
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "timed out";
      std::abort();
    }
    return future.get();
  }

  /// Waits for a started operation (at most 30 s).
  template <class T>
  static T finish(std::future<T>& future) {
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "timed out";
      std::abort();
    }
    return future.get();
  }

  FakeBrowser browser_;  // first: $BROWSER is set before any thread starts
  FakeGoogle google_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::thread threads_[2];
};

}  // namespace velmora::testing
