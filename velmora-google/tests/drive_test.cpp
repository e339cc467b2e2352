/*
 * Checks the host-side Drive helpers: the exact bytes pointer_json writes and the file name, how
 * drive_error_text turns an HTTP reply into a value or an error, and the create, upload and share
 * requests sent to a local FakeGoogle server. The fixture runs each awaitable on its own
 * io_context. It keeps only the requests the server saw on Drive paths, so assertions can compare
 * method, target, body and headers. drive_create_pointer_file returns the file id that the upload
 * and share calls take, so those calls must come after it.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "google/drive.hpp"
#include "support/fake_google.hpp"
#include "support/spawn_future.hpp"

namespace velmora::google {
namespace {

using nlohmann::json;

// Compact means no spaces between tokens. Members always come in the order v, session_name,
// tunnel_host, lan, status, updated_at, and an empty tunnel host is written as null rather than
// left out, as the second case shows.
TEST(PointerJson, IsCompactWithTheMembersInOrder) {
  struct Case {
    const char* name;
    Pointer pointer;
    std::string bytes;
  };
  const Case cases[] = {
      {"tunnel and LAN",
       {1,
        "Game",
        "abc.trycloudflare.com",
        {"10.0.0.5:47777", "192.168.1.2:47777"},
        "online",
        1700000000},
       R"({"v":1,"session_name":"Game","tunnel_host":"abc.trycloudflare.com",)"
       R"("lan":["10.0.0.5:47777","192.168.1.2:47777"],"status":"online","updated_at":1700000000})"},
      {"LAN only",
       {1, "Game", std::nullopt, {"10.0.0.5:47777"}, "online", 5},
       R"({"v":1,"session_name":"Game","tunnel_host":null,"lan":["10.0.0.5:47777"],)"
       R"("status":"online","updated_at":5})"},
      {"quotes, a control character and non-ASCII in the name",
       {1, "\"Zo\xC3\xAB\"\x01", std::nullopt, {}, "online", 0},
       R"({"v":1,"session_name":"\"Zo)"
       "\xC3\xAB"
       R"(\"\u0001","tunnel_host":null,"lan":[],"status":"online","updated_at":0})"},
      {"a name that isn't UTF-8",
       {1, "G\xFFme", std::nullopt, {}, "online", 0},
       R"({"v":1,"session_name":"G)"
       "\xEF\xBF\xBD"
       R"(me","tunnel_host":null,"lan":[],"status":"online","updated_at":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares byte for byte, so any added space or reordered member fails.
    EXPECT_EQ(pointer_json(c.pointer), c.bytes);
  }
  // The session name is wrapped as "Velmora", a three-byte separator, the name and ".json"; the
  // same name appears in the create request's body below.
  EXPECT_EQ(pointer_file_name("Game"), "Velmora \xE2\x80\x93 Game.json");
}

TEST(DriveErrorText, GivesTheValueOrStatusReasonAndMessage) {
  struct Case {
    const char* name;
    long status;
    std::string body;
    std::string error;  // empty: success
    json value;
  };
  // A success status with an empty or non-JSON body yields a null value, not an error. Errors read
  // "Google said: Drive <status> <reason>: " followed by error.message when there is one, and
  // otherwise by the raw body; an unknown status gets a placeholder reason.
  const Case cases[] = {
      {"JSON reply", 200, R"({"id":"f1"})", "", json{{"id", "f1"}}},
      {"empty reply", 204, "", "", json(nullptr)},
      {"reply that isn't JSON", 200, "<html>", "", json(nullptr)},
      {"Drive's error form",
       404,
       R"({"error":{"code":404,"message":"File not found: f1.","errors":[]}})",
       "Google said: Drive 404 Not Found: File not found: f1.",
       {}},
      {"a body that isn't JSON",
       403,
       "<html>no</html>",
       "Google said: Drive 403 Forbidden: <html>no</html>",
       {}},
      {"an error object without a message",
       500,
       R"({"error":{"code":500}})",
       R"(Google said: Drive 500 Internal Server Error: {"error":{"code":500}})",
       {}},
      {"an unknown status", 599, "down", "Google said: Drive 599 <unknown status code>: down", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // HttpResponse is built from only the status and the body.
    auto value = drive_error_text(HttpResponse{c.status, c.body});
    if (c.error.empty()) {
      ASSERT_TRUE(value) << describe(value.error());
      EXPECT_EQ(*value, c.value);
    } else {
      ASSERT_FALSE(value);
      EXPECT_EQ(describe(value.error()), c.error);
      // The error keeps the HTTP status so callers can branch on it, for example on 404.
      EXPECT_EQ(value.error().status, c.status);
    }
  }
}

class DriveRequestTest : public ::testing::Test {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    boost::asio::io_context io;
    auto future = testing::spawn_future(io, std::move(work));
    io.run();
    return future.get();
  }
  std::vector<testing::FakeRequest> drive_requests() {
    std::vector<testing::FakeRequest> out;
    // FakeGoogle records requests for every service it serves. "/upload/drive/v3" also contains
    // "/drive/v3", so uploads are kept as well.
    for (auto& r : google_.requests()) {
      if (r.target.find("/drive/v3") != std::string::npos) out.push_back(r);
    }
    return out;
  }

  // google_ must be declared before endpoints_, because members are built in declaration order and
  // endpoints_ reads google_'s config.
  testing::FakeGoogle google_{"c.apps.googleusercontent.com", "secret"};
  GoogleEndpoints endpoints_ = google_.config().endpoints;
};

TEST_F(DriveRequestTest, CreatesUploadsAndSharesTheAddressFile) {
  // The id returned here is needed by the upload and the share that follow.
  auto id = run(drive_create_pointer_file(endpoints_, "access-1", "Game"));
  ASSERT_TRUE(id) << describe(id.error());
  Pointer pointer{1, "Game", std::nullopt, {"10.0.0.5:47777"}, "online", 42};
  auto uploaded = run(drive_upload_media(endpoints_, *id, "access-1", pointer));
  ASSERT_TRUE(uploaded) << describe(uploaded.error());
  auto shared = run(drive_share_with_anyone(endpoints_, *id, "access-1"));
  ASSERT_TRUE(shared) << describe(shared.error());

  auto requests = drive_requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  // fields=id limits Drive's reply to the new file's id.
  EXPECT_EQ(requests[0].target, "/drive/v3/files?fields=id");
  EXPECT_EQ(
      requests[0].body,
      R"({"name":"Velmora )"
      "\xE2\x80\x93"
      R"( Game.json","mimeType":"application/json","description":"Velmora session address. Safe to delete; the host app recreates it."})");
  EXPECT_EQ(requests[1].method, "PATCH");
  // The upload goes to the separate upload base, and uploadType=media sends the pointer JSON as
  // the raw file content.
  EXPECT_EQ(requests[1].target, "/upload/drive/v3/files/" + *id + "?uploadType=media");
  EXPECT_EQ(requests[1].body, pointer_json(pointer));
  EXPECT_EQ(requests[2].target, "/drive/v3/files/" + *id + "/permissions");
  EXPECT_EQ(requests[2].body, R"({"type":"anyone","role":"reader"})");
  for (const auto& r : requests) {
    // Every request carries the bearer access token and a JSON content type, the media upload
    // included.
    EXPECT_EQ(r.headers.at("authorization"), "Bearer access-1");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
  }
}

TEST_F(DriveRequestTest, SharesWithAPersonAndReportsStatusesAndLostConnections) {
  auto id = run(drive_create_pointer_file(endpoints_, "access-1", "Game"));
  ASSERT_TRUE(id);
  auto shared = run(drive_share_with_user(endpoints_, *id, "access-1", "bo@example.com",
                                          "open this: velmora://join?x#k=1 & more"));
  ASSERT_TRUE(shared) << describe(shared.error());
  auto requests = drive_requests();
  ASSERT_EQ(requests.size(), 2u);
  // The invite message is percent-encoded into the query, with spaces, ':', '/', '?', '#', '=' and
  // '&' all escaped, so its '#' and '&' can't end or split the query.
  EXPECT_EQ(requests[1].target,
            "/drive/v3/files/" + *id +
                "/permissions?sendNotificationEmail=true&emailMessage=open%20this%3A%20velmora%3A%"
                "2F%2Fjoin%3Fx%23k%3D1%20%26%20more");
  // The recipient's address goes in the JSON body, not in the query.
  EXPECT_EQ(requests[1].body, R"({"type":"user","role":"reader","emailAddress":"bo@example.com"})");

  // A file Drive doesn't have is a 404 the caller can tell by its status.
  auto missing = run(drive_upload_media(endpoints_, "gone", "access-1", Pointer{}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_EQ(describe(missing.error()), "Google said: Drive 404 Not Found: File not found: gone.");

  // Makes the server answer the create request without an id field.
  google_.change([](auto& b) { b.drive.create_without_id = true; });
  auto no_id = run(drive_create_pointer_file(endpoints_, "access-1", "Game"));
  ASSERT_FALSE(no_id);
  // A reply without an id is an error, never an empty id.
  EXPECT_EQ(describe(no_id.error()), "Google said: Drive returned no file id");

  // No reply at all: a network error without a status.
  GoogleEndpoints nowhere = endpoints_;
  {
    // The server lives only inside this block, so after the closing brace its URL points at a port
    // with no listener.
    testing::FakeHttpServer closed(
        [](const testing::FakeRequest&) { return testing::FakeReply{}; });
    nowhere.drive_upload = closed.url("/upload/drive/v3");
  }
  auto lost = run(drive_upload_media(nowhere, *id, "access-1", Pointer{}));
  ASSERT_FALSE(lost);
  // Status 0 marks a failure where no HTTP reply arrived.
  EXPECT_EQ(lost.error().status, 0);
  EXPECT_TRUE(describe(lost.error()).starts_with("network error: ")) << describe(lost.error());
  // The access token must not show up in the error text.
  EXPECT_EQ(describe(lost.error()).find("access-1"), std::string::npos);

  // The message of an e-mail invite carries the link's secret: it stays out of error texts.
  GoogleEndpoints closed_drive = nowhere;
  // Points the share call, which uses the drive base, at the same closed port, so it fails while
  // connecting.
  closed_drive.drive = nowhere.drive_upload;
  auto unsent = run(drive_share_with_user(closed_drive, *id, "access-1", "bo@example.com",
                                          "open velmora://join?n=x#k=SECRET"));
  ASSERT_FALSE(unsent);
  EXPECT_EQ(describe(unsent.error()).find("SECRET"), std::string::npos) << describe(unsent.error());
  EXPECT_EQ(describe(unsent.error()).find("emailMessage"), std::string::npos);
  // The path stays in the error text to help diagnosis, but the query with the invite message is
  // dropped.
  EXPECT_NE(describe(unsent.error()).find("/permissions"), std::string::npos);
}

}  // namespace
}  // namespace velmora::google
