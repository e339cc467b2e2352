// The session's address file in Drive from the editor: the merged address order, and joins
// whose link names a file, read from a local stand-in for Drive (named by the Google
// configuration's endpoints).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fstream>

#include "net/pointer_lookup.hpp"
#include "support/fake_http_server.hpp"
#include "support/net_harness.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::FakeReply;
using testing::FakeRequest;

FakeReply reply(int status, std::string body) {
  return FakeReply{status, std::move(body), {}, false};
}

std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

TEST(PointerReaderTest, MergedAddressesPutTheFileFirstAndNameEachOnce) {
  const std::vector<std::string> link = {"ws://10.0.0.2:7777/", "wss://old.example/"};
  google::Pointer pointer{1, "Game", "new.example", {"10.0.0.3:7777", "10.0.0.2:7777"}, "", 1};
  EXPECT_EQ(pointer_targets(pointer, link),
            (std::vector<std::string>{"ws://10.0.0.3:7777/", "ws://10.0.0.2:7777/",
                                      "wss://new.example/", "wss://old.example/"}));
  // A file without addresses leaves the link's own.
  EXPECT_EQ(pointer_targets(google::Pointer{}, link), link);
}

struct PointerJoinTest : ::testing::Test {
  testing::TempDir root;
  fs::path editor_config = root.path() / "editor";

  // Set once the client has started, so that it makes no Google account (which would read the
  // credential store); the session task reads the configuration at each attempt.
  void use_google_config(const FakeHttpServer& drive) {
    const fs::path file = root.path() / "google.json";
    std::ofstream(file) << R"({"client_id":"1-a.apps.googleusercontent.com",)"
                        << R"("client_secret":"s","api_key":"api","endpoints":{"drive":")"
                        << drive.url("/drive/v3") << "\"}}";
    ::setenv("VELMORA_GOOGLE_CONFIG", file.c_str(), 1);
  }
  ~PointerJoinTest() override { ::unsetenv("VELMORA_GOOGLE_CONFIG"); }
};

TEST_F(PointerJoinTest, TheFilesAddressesAreTriedBeforeTheLinksOwn) {
  testing::HostRun host(root.path(), root.path() / "Game");
  const std::string live = "127.0.0.1:" + std::to_string(host.port);
  const std::string dead = "127.0.0.1:" + std::to_string(closed_port());
  FakeHttpServer drive([&](const FakeRequest&) {
    return reply(200, R"({"v":1,"session_name":"Game","tunnel_host":null,"lan":[")" + live +
                          R"("],"status":"online","updated_at":1})");
  });
  testing::NetClient client(testing::test_settings(editor_config));
  use_google_config(drive);
  InviteLink link = *parse_invite_link(host.link({dead}));
  link.s = "file-1";
  ASSERT_EQ(join_link(*client.handle, encode_invite_link(link), "Ann", false), std::nullopt);
  ASSERT_TRUE(client.wait_status(SessionState::Connected));
  EXPECT_EQ(net_stats(*client.handle).url, "ws://" + live + "/");
  ASSERT_GE(drive.requests().size(), 1u);
  EXPECT_EQ(drive.requests()[0].target, "/drive/v3/files/file-1?alt=media&key=api");
}

TEST_F(PointerJoinTest, AnUnreadableFileLeavesTheLinksAddresses) {
  testing::HostRun host(root.path(), root.path() / "Game");
  FakeHttpServer drive([](const FakeRequest&) { return reply(403, "no"); });
  testing::NetClient client(testing::test_settings(editor_config));
  use_google_config(drive);
  InviteLink link = *parse_invite_link(host.link({"127.0.0.1:" + std::to_string(host.port)}));
  link.s = "file-1";
  ASSERT_EQ(join_link(*client.handle, encode_invite_link(link), "Ann", false), std::nullopt);
  ASSERT_TRUE(client.wait_status(SessionState::Connected));
  EXPECT_EQ(drive.requests().size(), 1u);
}

}  // namespace
}  // namespace velmora
