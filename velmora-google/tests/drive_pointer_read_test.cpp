// The session's address file as joiners read it: the strict reader, and the read from a local
// stand-in for Drive (named by the configuration's endpoints) with the API key and no sign-in,
// its 404 and damaged files and a Drive that can't be reached.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>

#include "google/drive.hpp"
#include "support/fake_http_server.hpp"

namespace velmora::google {
namespace {

using testing::FakeHttpServer;
using testing::FakeReply;
using testing::FakeRequest;

// Runs one read on a private runtime and waits for it.
Result<Pointer, GoogleError> read_now(const GoogleEndpoints& endpoints, const std::string& id,
                                      const std::string& key) {
  // A private io_context per call means run() returns once this one read and its I/O are done.
  boost::asio::io_context io;
  std::optional<Result<Pointer, GoogleError>> got;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // Capturing by reference works because io.run() blocks until the coroutine ends, so
        // endpoints, id, key and got all outlive it.
        got.emplace(co_await read_drive_pointer(endpoints, id, key));
      },
      boost::asio::detached);
  io.run();
  // If run() returns without the coroutine storing a result, this reports a network error instead
  // of dereferencing an empty optional.
  if (!got) return unexpected(network_error("the read never ended"));
  return std::move(*got);
}

// Only the status and the body are set; the remaining FakeReply members are left empty and false.
FakeReply reply(int status, std::string body) {
  return FakeReply{status, std::move(body), {}, false};
}

GoogleEndpoints drive_at(const FakeHttpServer& server) {
  GoogleEndpoints endpoints;
  // Only the drive base points at the local server. The read appends /files/<id> to it, as the
  // target checks below show.
  endpoints.drive = server.url("/drive/v3");
  return endpoints;
}

std::uint16_t closed_port() {
  boost::asio::io_context io;
  // Binding to port 0 lets the OS pick a free port. The acceptor closes when this function
  // returns, so the port normally has no listener and connecting to it is refused.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

TEST(PointerReaderTest, ReadsTheFileStrictly) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // The shared tail lets each case change only the leading members.
  const std::string rest = R"("lan":["10.0.0.2:7777"],"status":"online","updated_at":5)";
  // Accepted cases show that member order, trailing white space, unknown members and a higher v
  // are all tolerated. Rejected cases show that updated_at is required, and that duplicates,
  // trailing values, a v above 32 bits, non-string lan items and a non-string tunnel_host all
  // fail.
  const Case cases[] = {
      {"as the host writes it",
       R"({"v":1,"session_name":"Game","tunnel_host":"a.example",)" + rest + "}", true},
      {"members in another order, white space after",
       R"({"updated_at":5,"status":"online","lan":["10.0.0.2:7777"],"session_name":"Game",)"
       R"("tunnel_host":"a.example","v":1} )"
       "\n",
       true},
      {"a later format's extra member", R"({"v":2,"session_name":"Game","x":[1],)" + rest + "}",
       true},
      {"without updated_at", R"({"v":1,"session_name":"Game","lan":[],"status":"online"})", false},
      {"a member given twice", R"({"v":1,"v":1,"session_name":"Game",)" + rest + "}", false},
      {"something after the value", R"({"v":1,"session_name":"Game",)" + rest + "}{}", false},
      {"v beyond 32 bits", R"({"v":4294967296,"session_name":"Game",)" + rest + "}", false},
      {"a number in lan",
       R"({"v":1,"session_name":"Game","lan":[7],"status":"online",)"
       R"("updated_at":5})",
       false},
      {"tunnel_host a number", R"({"v":1,"session_name":"Game","tunnel_host":3,)" + rest + "}",
       false},
      {"not an object", "[]", false},
      {"not JSON", "<html></html>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pointer = parse_pointer(c.text);
    // On failure the parse error is printed, so a case that disagrees shows the reason.
    EXPECT_EQ(pointer.has_value(), c.ok) << (pointer ? "" : describe(pointer.error()));
  }
  auto full = parse_pointer(cases[0].text);
  ASSERT_TRUE(full);
  // Pointer's members in order: v, session_name, tunnel_host, lan, status, updated_at.
  EXPECT_EQ(*full, (Pointer{1, "Game", "a.example", {"10.0.0.2:7777"}, "online", 5}));
  // A null tunnel host and an absent one read alike.
  auto null = parse_pointer(R"({"v":1,"session_name":"G","tunnel_host":null,"lan":[],)"
                            R"("status":"online","updated_at":1})");
  auto absent =
      parse_pointer(R"({"v":1,"session_name":"G","lan":[],"status":"online","updated_at":1})");
  ASSERT_TRUE(null && absent);
  EXPECT_EQ(*null, *absent);
  EXPECT_FALSE(null->tunnel_host);
}

TEST(PointerReaderTest, ReadsFromDriveWithTheKeyAndNoSignIn) {
  const std::string body =
      R"({"v":1,"session_name":"Game","tunnel_host":null,"lan":[],"status":"online","updated_at":1})";
  FakeHttpServer drive([&](const FakeRequest& request) {
    // The id "a/b c" must arrive encoded as a%2Fb%20c. Any other encoding falls through to the 404
    // branch.
    if (request.target.starts_with("/drive/v3/files/a%2Fb%20c?")) return reply(200, body);
    // Valid JSON that lacks required members, to reach the damaged-file path.
    if (request.target.starts_with("/drive/v3/files/broken?")) return reply(200, "{\"v\":1}");
    return reply(404, R"({"error":{"code":404,"message":"File not found"}})");
  });
  auto pointer = read_now(drive_at(drive), "a/b c", "key+1");
  ASSERT_TRUE(pointer) << describe(pointer.error());
  EXPECT_TRUE(pointer->lan.empty());
  // Exactly one request, so the read neither retries nor makes extra calls.
  ASSERT_EQ(drive.requests().size(), 1u);
  const FakeRequest seen = drive.requests()[0];
  EXPECT_EQ(seen.method, "GET");
  // alt=media asks Drive for the file's content. The key is percent-encoded ("+" becomes %2B) so
  // it isn't read as a space.
  EXPECT_EQ(seen.target, "/drive/v3/files/a%2Fb%20c?alt=media&key=key%2B1");
  // The key alone authorizes the read; no sign-in header is sent.
  EXPECT_EQ(seen.headers.count("authorization"), 0u);

  auto missing = read_now(drive_at(drive), "gone", "k");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, GoogleErrorKind::Google);
  // A 404 is a Google-kind error naming the status and its reason; the body's message isn't
  // included.
  EXPECT_EQ(missing.error().detail, "couldn't read the session address (Drive 404 Not Found)");

  auto damaged = read_now(drive_at(drive), "broken", "k");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind, GoogleErrorKind::Google);
  // Only the prefix is checked, because the rest names the missing field and its position.
  EXPECT_TRUE(damaged.error().detail.starts_with("session address file is damaged: missing field"))
      << damaged.error().detail;

  GoogleEndpoints nowhere;
  nowhere.drive = "http://127.0.0.1:" + std::to_string(closed_port()) + "/drive/v3";
  auto refused = read_now(nowhere, "id", "secret-key");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, GoogleErrorKind::Network);
  // The key travels in the request URL, and the network error's detail must not contain it.
  EXPECT_EQ(refused.error().detail.find("secret-key"), std::string::npos) << refused.error().detail;
}

}  // namespace
}  // namespace velmora::google
