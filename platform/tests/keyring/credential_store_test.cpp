// These tests use a real Secret Service: CTest runs them through scripts/with-private-keyring.sh,
// which gives each a private session bus and keyring (the linked keyring guard refuses any other).
#include "platform/credential_store.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;

TEST(CredentialStore, WritesReadsReplacesAndDeletesAnEntry) {
  EXPECT_EQ(*read_credential("Velmora", "user-a"), std::nullopt);
  const std::string secret = "1//0g-token with spaces \xC3\xA9 " + std::string(2000, 'x');
  ASSERT_TRUE(write_credential("Velmora", "user-a", secret));
  ASSERT_TRUE(write_credential("Velmora", "user-b", "other"));
  EXPECT_EQ(*read_credential("Velmora", "user-a"), secret);
  EXPECT_EQ(*read_credential("Other", "user-a"), std::nullopt);  // the service tells entries apart

  ASSERT_TRUE(write_credential("Velmora", "user-a", "replaced"));
  EXPECT_EQ(*read_credential("Velmora", "user-a"), "replaced");

  EXPECT_TRUE(delete_credential("Velmora", "user-a"));
  EXPECT_EQ(*read_credential("Velmora", "user-a"), std::nullopt);
  EXPECT_TRUE(delete_credential("Velmora", "user-a"));  // already gone: no error
  EXPECT_EQ(*read_credential("Velmora", "user-b"), "other");
}

TEST(CredentialStore, AStoreThatCantBeReachedIsAnErrorWithoutAFallback) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a child process of its own: the store's connection is made once per process.
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmora-bus", 1);
        auto read = read_credential("Velmora", "user-a");
        auto write = write_credential("Velmora", "user-a", "secret");
        auto removed = delete_credential("Velmora", "user-a");
        if (read || write || removed) std::exit(1);
        std::fprintf(stderr, "write: %s\n", write.error().message.c_str());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "write: .+");
}

TEST(CredentialStore, AStoreThatNeverAnswersDoesntHoldTheCaller) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // A "bus" that takes connections and never says a word.
        std::string path = "/tmp/velmora-silent-bus-" + std::to_string(::getpid());
        int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        ::unlink(path.c_str());
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 8) != 0) {
          std::exit(3);
        }
        std::thread([listener] {
          for (;;) ::accept(listener, nullptr, nullptr);  // kept open, never read
        }).detach();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
        auto began = std::chrono::steady_clock::now();
        auto read = read_credential("Velmora", "user-a", 300ms);
        auto took = std::chrono::steady_clock::now() - began;
        ::unlink(path.c_str());
        if (read || took > 3s) std::exit(1);
        std::fprintf(stderr, "%s\n", read.error().message.c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "the credential store didn't answer within 300 ms");
}

}  // namespace
}  // namespace velmora::platform
