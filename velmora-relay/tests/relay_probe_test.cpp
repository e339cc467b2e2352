// The plain-HTTP probes answered from a connection's first bytes.

#include <gtest/gtest.h>

#include "base/rfc4648.hpp"
#include "support/raw_client.hpp"
#include "support/relay_harness.hpp"

namespace velmora::testing {
namespace {

// Each raw request goes out on its own connection. The received bytes must match the expected
// reply exactly, and the connection must then be closed.
TEST(RelayProbe, HealthAndHostKeyGetTheirExactReplies) {
  RelayHarness h;
  const std::string key = base64url_encode(h.keys.public_key);
  // 43 unpadded base64url characters hold exactly 32 bytes, which also matches the Content-Length
  // of 43 below.
  ASSERT_EQ(key.size(), 43u);
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {"health", "GET /health HTTP/1.1\r\nHost: relay\r\nUser-Agent: probe\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
       "Cache-Control: no-store\r\nConnection: close\r\n\r\nok"},
      {"health by prefix", "GET /healthcheck HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
       "Cache-Control: no-store\r\nConnection: close\r\n\r\nok"},
      {"host key", "GET /hostkey HTTP/1.1\r\nHost: relay\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 43\r\n"
       "Cache-Control: no-store\r\nConnection: close\r\n\r\n" +
           key},
      {"host key with a query", "GET /hostkey?x=1 HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 43\r\n"
       "Cache-Control: no-store\r\nConnection: close\r\n\r\n" +
           key},
      {"another path", "GET /status HTTP/1.1\r\nHost: relay\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = h.run(raw_exchange(h.port(), c.request, 5s));
    EXPECT_TRUE(outcome.closed);
    EXPECT_EQ(outcome.received, c.reply);
  }
  // Decoding the served text must give back the relay's public key byte for byte.
  auto decoded = base64url_decode(key);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(std::equal(decoded->begin(), decoded->end(), h.keys.public_key.begin()));
}

TEST(RelayProbe, AProbeThatSendsOnlyItsFirstLineStillGetsItsReply) {
  RelayHarness h;
  // The request line has no CRLF and no headers, yet the relay still answers.
  auto outcome = h.run(raw_exchange(h.port(), "GET /health", 5s));
  EXPECT_TRUE(outcome.closed);
  // Only the tail is checked: the blank line that ends the headers, then the two-byte body.
  EXPECT_TRUE(outcome.received.ends_with("\r\n\r\nok"));
}

}  // namespace
}  // namespace velmora::testing
