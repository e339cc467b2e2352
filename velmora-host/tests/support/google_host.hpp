#pragma once
// A host state with a Google state whose endpoints are a local fake of Google (OAuth, keys and
// Drive), run by two worker threads, for tests of the host's Google tasks in this process.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "google/oauth_text.hpp"
#include "host/google_state.hpp"
#include "host/host_state.hpp"
#include "host_harness.hpp"
#include "support/fake_google.hpp"

namespace velmora::testing {

/// The scopes of a sign-in that granted Drive access.
inline const std::string drive_scopes =
    "openid email profile " + std::string(google::drive_file_scope);

struct GoogleHost {
  GoogleHost();
  ~GoogleHost();
  GoogleHost(const GoogleHost&) = delete;
  GoogleHost& operator=(const GoogleHost&) = delete;

  /// A Google state for the fake, held in `google`; signed in with a refresh token the fake
  /// accepts (its refreshes granting `scope`) unless `signed_in` is false. Not read from or
  /// written to any credential store.
  void make_google(bool signed_in = true, const std::string& scope = drive_scopes,
                   std::optional<std::string> join_page = std::nullopt);

  /// A copy of the activity log.
  std::vector<std::string> log_lines();
  /// The requests the fake received, with the given path prefix.
  std::vector<FakeRequest> requests_to(const std::string& prefix);

  TempDir root;
  ConfigHome home{root.path()};
  FakeGoogle fake{"host-test" + std::string(google::installed_client_id_suffix), "secret"};
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::shared_ptr<HostState> host;
  std::shared_ptr<GoogleState> google;
  std::vector<std::thread> threads;
};

}  // namespace velmora::testing
