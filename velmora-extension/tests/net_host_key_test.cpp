// The host-key fetch: reading the key out of a reply, and fetches that fail the ways a wrong
// address, a web server, a silent server or a bad address text fail.

#include "net/host_key_fetch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <thread>

#include "crypto/host_key.hpp"
#include "support/fake_http_server.hpp"
#include "support/net_harness.hpp"

namespace velmora {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using testing::NetClient;

// Forty-three characters, the form `decode_key32` is expected to accept; the "a byte short" case
// cuts it to 42, and that reply must then be rejected.
const std::string key43 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

TEST(HostKeyReply, TheBodyAfterTheHeadIsTheKey) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
  struct Case {
    const char* name;
    std::string reply;
    bool found;
  };
  // Only the body after the first blank line is read, and the status code is ignored, so a 404
  // still yields the key. A trailing line break and any later block are dropped.
  const Case cases[] = {
      {"the relay's reply", head + key43, true},
      {"a line break after the key", head + key43 + "\r\n", true},
      {"a 404 that happens to hold a key", "HTTP/1.1 404 Not Found\r\n\r\n" + key43, true},
      {"a second block after the body", head + key43 + "\r\n\r\nmore", true},
      {"a web page", head + "<html>hello</html>", false},
      {"no head end", "HTTP/1.1 200 OK\r\n" + key43, false},
      {"a key a byte short", head + key43.substr(0, 42), false},
      {"bytes that aren't UTF-8", head + "\xff" + key43, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = key_from_reply(c.reply);
    // ASSERT rather than EXPECT, so `key->` and `error()` are never reached on the wrong
    // alternative.
    ASSERT_EQ(key.has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(key->key, key43);
      EXPECT_EQ(key->fingerprint, host_key_fingerprint(*decode_key32(key43)));
    } else {
      // Every rejected reply gives this one message, whatever the reason.
      EXPECT_EQ(key.error(), "that address isn't a Velmora session");
    }
  }
}

TEST(HostKeyReply, OnlyAddressesWithoutSpacesOrControlsGoIntoTheRequest) {
  EXPECT_TRUE(is_safe_host_text("127.0.0.1:47777"));
  EXPECT_TRUE(is_safe_host_text("[::1]:80"));
  EXPECT_FALSE(is_safe_host_text("a:1\r\nX-Injected: 1"));
  EXPECT_FALSE(is_safe_host_text("a b:1"));
  // The explicit length of 5 keeps the embedded NUL, which the plain C-string constructor would
  // cut off at "a".
  EXPECT_FALSE(is_safe_host_text(std::string("a\0b:1", 5)));
}

net_event::HostKey fetch(NetClient& client, const std::string& addr) {
  // Events are looked for only from the current count onward, so an earlier case's HostKey event
  // is never taken as this one's.
  fetch_host_key(*client.handle, addr);
  auto at = client.wait_event(
      [](const NetEvent& e) { return std::holds_alternative<net_event::HostKey>(e); },
      client.events.size(), 10s);
  // A timeout returns "(no event)" as the address, so the address check in the caller fails with a
  // readable value.
  if (!at) return {"(no event)", {}, {}, {}};
  return std::get<net_event::HostKey>(client.events[*at]);
}

TEST(HostKeyFetch, FailuresSayWhatWentWrong) {
  testing::TempDir root;
  NetClient client(testing::test_settings(root.path()));
  testing::FakeHttpServer web([](const testing::FakeRequest&) {
    return testing::FakeReply{200, "<html>a page</html>", {}, false};
  });
  net::io_context io;
  // Binding port 0 gets a free port, and closing it leaves nothing listening there, so connecting
  // is expected to fail.
  net::ip::tcp::acceptor closed(io, {net::ip::address_v4::loopback(), 0});
  const auto closed_port = closed.local_endpoint().port();
  closed.close();
  struct Case {
    const char* name;
    std::string addr;
    std::string error_start;
  };
  // A missing port and a line break in the address are both reported as connect failures, not as a
  // distinct address error.
  const Case cases[] = {
      {"a web server", "127.0.0.1:" + std::to_string(web.port()),
       "that address isn't a Velmora session"},
      {"a closed port", "127.0.0.1:" + std::to_string(closed_port), "couldn't connect: "},
      {"no port", "127.0.0.1", "couldn't connect: "},
      {"a line break in the address", "127.0.0.1:1\r\nX: y", "couldn't connect: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = fetch(client, c.addr);
    // A failed fetch still reports the address it was given, with the key and fingerprint left
    // empty.
    EXPECT_EQ(event.addr, c.addr);
    EXPECT_TRUE(event.error.starts_with(c.error_start)) << event.error;
    EXPECT_EQ(event.key, "");
    EXPECT_EQ(event.fingerprint, "");
  }
}

TEST(HostKeyFetch, ASilentServerGivesNoAnswerAfterTheLimit) {
  testing::TempDir root;
  NetClient client(testing::test_settings(root.path()));
  net::io_context io;
  // The acceptor listens but never accepts or writes, so the connection opens yet no reply ever
  // comes.
  net::ip::tcp::acceptor silent(io, {net::ip::address_v4::loopback(), 0});
  const auto start = std::chrono::steady_clock::now();
  auto event = fetch(client, "127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
  EXPECT_EQ(event.error, "no answer");
  EXPECT_GE(std::chrono::steady_clock::now() - start, host_key_fetch_limit);
}

TEST(HostKeyFetch, AnEndlessReplyIsNotASession) {
  testing::TempDir root;
  NetClient client(testing::test_settings(root.path()));
  testing::FakeHttpServer big([](const testing::FakeRequest&) {
    // A 1 MiB body with no key shape in it must be rejected rather than read in full as a key.
    return testing::FakeReply{200, std::string(1 << 20, 'A'), {}, false};
  });
  auto event = fetch(client, "127.0.0.1:" + std::to_string(big.port()));
  EXPECT_EQ(event.error, "that address isn't a Velmora session");
}

}  // namespace
}  // namespace velmora
