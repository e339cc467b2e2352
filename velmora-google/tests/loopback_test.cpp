/*
 * Checks the loopback redirect receiver. decide_redirect is tested on the request line of raw
 * requests against the expected state "S1", and oauth_reply_text on its exact bytes.
 * receive_oauth_redirect runs on a real localhost acceptor driven by RawClient sockets. The
 * fixture binds an ephemeral port, spawns the receiver into a future and runs the io_context on
 * two threads. Tests then send icon, split, silent, oversized or wrong requests and check that
 * only an answer carrying the state ends the wait.
 */
#include "google/loopback.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <thread>

#include "support/fake_browser.hpp"
#include "support/spawn_future.hpp"

namespace velmora::google {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;

TEST(DecideRedirect, ReadsTheRequestLineAndDecides) {
  // `value` holds the code for Code, the error for Cancelled and is empty otherwise.
  struct Case {
    const char* name;
    std::string request;
    RedirectAction action;
    std::string value;
  };
  // Only the target in the request line counts. A path without a query is NotFound, states compare
  // case-sensitively, an error wins over a code, and "%2F" in the code is decoded.
  const Case cases[] = {
      {"page icon", "GET /favicon.ico HTTP/1.1\r\n\r\n", RedirectAction::NotFound, ""},
      {"bare slash", "GET / HTTP/1.1\r\n\r\n", RedirectAction::NotFound, ""},
      {"no target at all", "GET\r\n\r\n", RedirectAction::NotFound, ""},
      {"code", "GET /?state=S1&code=4%2F0A HTTP/1.1\r\nHost: x\r\n\r\n", RedirectAction::Code,
       "4/0A"},
      {"line feeds only", "GET /?code=c&state=S1 HTTP/1.1\n\n", RedirectAction::Code, "c"},
      {"no state", "GET /?code=c HTTP/1.1\r\n\r\n", RedirectAction::StateMismatch, ""},
      {"another state", "GET /?state=S2&code=c HTTP/1.1\r\n\r\n", RedirectAction::StateMismatch,
       ""},
      {"state differing in case", "GET /?state=s1&code=c HTTP/1.1\r\n\r\n",
       RedirectAction::StateMismatch, ""},
      {"declined", "GET /?state=S1&error=access_denied HTTP/1.1\r\n\r\n", RedirectAction::Cancelled,
       "access_denied"},
      {"error and code", "GET /?state=S1&error=x&code=c HTTP/1.1\r\n\r\n",
       RedirectAction::Cancelled, "x"},
      {"our state alone", "GET /?state=S1 HTTP/1.1\r\n\r\n", RedirectAction::NoCode, ""},
      {"query in the header lines only", "GET / HTTP/1.1\r\nReferer: /?code=c\r\n\r\n",
       RedirectAction::NotFound, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "S1" is the state every request is checked against.
    auto decision = decide_redirect(c.request, "S1");
    EXPECT_EQ(decision.action, c.action);
    EXPECT_EQ(decision.value, c.value);
  }
}

TEST(OauthReplyText, IsOneResponseWithAnEscapedMessage) {
  // "<" is escaped and ">" left as is, and non-ASCII bytes pass through unchanged.
  std::string body =
      "<!doctype html><meta charset=utf-8><title>Velmora</title><body "
      "style=\"font:16px system-ui;margin:4em auto;max-width:28em;text-align:center\"><p>a &lt;b> "
      "\xE2\x80\xA6</p>";
  // Content-Length counts the body's bytes, and Connection: close ends each answer. Only 200 gets
  // "OK"; other statuses read "Error".
  EXPECT_EQ(oauth_reply_text(400, "a <b> \xE2\x80\xA6"),
            "HTTP/1.1 400 Error\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_TRUE(oauth_reply_text(200, "x").starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(oauth_reply_text(404, "Not found").starts_with("HTTP/1.1 404 Error\r\n"));
}

// A loopback listener waiting for a redirect on two threads, as in a runtime.
class RedirectWaitTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which port_ records for the clients. The acceptor
  // listens before the receiver is spawned, so clients can connect at once.
  void start(RedirectLimits limits = {}) {
    listener_.open(boost::asio::ip::tcp::v4());
    listener_.bind({boost::asio::ip::address_v4::loopback(), 0});
    listener_.listen();
    port_ = listener_.local_endpoint().port();
    result_ = testing::spawn_future(io_, receive_oauth_redirect(listener_, "S1", limits));
    // Two threads run io_, so the receiver's handlers can run concurrently.
    for (auto& t : threads_) t = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    io_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  // Checks readiness without consuming the result.
  bool done_within(std::chrono::milliseconds limit) {
    return result_.wait_for(limit) == std::future_status::ready;
  }
  // Waits up to 5 s; get() can be called only once per future.
  Result<std::string, GoogleError> outcome() {
    EXPECT_TRUE(done_within(5s));
    return result_.get();
  }
  static std::string request(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\n\r\n";
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor listener_{io_};
  std::uint16_t port_ = 0;
  std::future<Result<std::string, GoogleError>> result_;
  std::thread threads_[2];
};

TEST_F(RedirectWaitTest, AnswersThePageIconThenTakesTheCode) {
  start();
  RawClient icon(port_);
  icon.send_in_pieces(request("/favicon.ico"));
  EXPECT_TRUE(icon.read_all().starts_with("HTTP/1.1 404 Error\r\n"));
  // A 404 for the icon must not end the wait.
  EXPECT_FALSE(done_within(50ms));

  RawClient redirect(port_);
  redirect.send_in_pieces(request("/?state=S1&code=the-code"));
  std::string page = redirect.read_all();
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(page.find("You're signed in to Velmora. You can close this tab."), std::string::npos);
  auto code = outcome();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, "the-code");
}

TEST_F(RedirectWaitTest, ReadsARequestThatArrivesInPieces) {
  start();
  RawClient redirect(port_);
  // Four pieces 100 ms apart, all within the default read limit.
  redirect.send_in_pieces(request("/?state=S1&code=split"), 4, 100ms);
  EXPECT_TRUE(redirect.read_all().starts_with("HTTP/1.1 200 OK\r\n"));
  auto code = outcome();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, "split");
}

TEST_F(RedirectWaitTest, SilentConnectionsAreClosedWithoutEndingTheWait) {
  RedirectLimits limits;
  // 200 ms makes both silent connections time out quickly.
  limits.read_time_limit = 200ms;
  start(limits);
  RawClient preconnect(port_);  // a browser's speculative connection: nothing is ever sent
  RawClient another(port_);
  // Each read ends when the page closes the connection, once it has outlived the read limit.
  EXPECT_EQ(preconnect.read_all(), "");  // closed without a page
  EXPECT_EQ(another.read_all(), "");
  // 0 ms: the result must still be pending right now.
  EXPECT_FALSE(done_within(0ms));

  RawClient redirect(port_);
  redirect.send_in_pieces(request("/?state=S1&code=late"));
  auto code = outcome();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, "late");
}

TEST_F(RedirectWaitTest, ASilentConnectionDoesNotHoldUpTheRedirect) {
  start();                 // a silent connection is kept for the whole 10 s read limit
  RawClient early(port_);  // opened first and silent while the redirect comes on another one
  RawClient redirect(port_);
  redirect.send_in_pieces(request("/?state=S1&code=late"));
  // 5 s is half the silent connection's 10 s read limit, so passing shows the redirect was handled
  // while that connection was still open.
  EXPECT_TRUE(done_within(5s)) << "the silent connection held up the redirect";
  auto code = outcome();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, "late");
}

TEST_F(RedirectWaitTest, RefusesAnOversizedRequestAndKeepsWaiting) {
  start();
  RawClient huge(port_);
  // 9000 characters with no line end, in three pieces: the oversized request must get a 400 and
  // the wait must go on.
  huge.send_in_pieces("GET /?state=S1&code=" + std::string(9000, 'x'), 3);
  std::string page = huge.read_all();
  EXPECT_TRUE(page.starts_with("HTTP/1.1 400 Error\r\n")) << page.substr(0, 40);
  EXPECT_FALSE(done_within(50ms));

  RawClient redirect(port_);
  redirect.send_in_pieces(request("/?state=S1&code=ok"));
  auto code = outcome();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, "ok");
}

TEST_F(RedirectWaitTest, EndsOnAWrongStateADeclineOrAMissingCode) {
  struct Case {
    const char* name;
    std::string target;
    std::string page;  // what the page says; empty: no page
    std::string error;
  };
  const Case cases[] = {
      {"state mismatch", "/?code=c&state=S2",
       "This sign-in link is not valid. Please try again from Velmora.",
       "sign-in was cancelled or failed: state mismatch"},
      {"no state", "/?code=c", "This sign-in link is not valid. Please try again from Velmora.",
       "sign-in was cancelled or failed: state mismatch"},
      {"declined", "/?state=S1&error=access_denied&error_description=no",
       "Sign-in was cancelled. You can close this tab.",
       "sign-in was cancelled or failed: access_denied"},
      {"error and code", "/?state=S1&code=c&error=interaction_required",
       "Sign-in was cancelled. You can close this tab.",
       "sign-in was cancelled or failed: interaction_required"},
      {"no code", "/?state=S1&scope=email", "", "sign-in was cancelled or failed: no code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new receiver because the last one ended. TearDown stops and joins,
    // restart() clears the stopped state, and a new acceptor replaces the used one before start()
    // binds again.
    TearDown();
    io_.restart();
    listener_ = boost::asio::ip::tcp::acceptor(io_);
    start();
    RawClient redirect(port_);
    redirect.send_in_pieces(request(c.target));
    std::string page = redirect.read_all();
    if (c.page.empty()) {
      EXPECT_EQ(page, "");
    } else {
      // The message appears inside the page's paragraph.
      EXPECT_NE(page.find("<p>" + c.page + "</p>"), std::string::npos) << page;
    }
    auto code = outcome();
    ASSERT_FALSE(code);
    EXPECT_EQ(describe(code.error()), c.error);
  }
}

}  // namespace
}  // namespace velmora::google
