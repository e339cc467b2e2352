/*
 * Exercises the HTTP client against a local fake server, both as blocking calls and as coroutines
 * run on an `io_context`. It covers request headers and bodies, error texts that name the URL but
 * not the body, redirects, time, stall and size limits, a pinned address checked by TLS name,
 * cancellation, and a runtime that goes away or lets its requests go. The `start` helper spawns a
 * request and fills an optional only when the request's result arrives. An optional still empty
 * after running therefore shows that the coroutine was never resumed.
 */
#include "http/http_client.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "support/fake_http_server.hpp"

namespace velmora {
namespace {

using testing::FakeHttpServer;
using testing::FakeReply;
using testing::FakeRequest;
using namespace std::chrono_literals;

// `stall` tells the fake not to finish the reply, which the limit, cancellation and runtime tests
// depend on.
FakeReply reply(int status, std::string body = {}, bool stall = false) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  r.stall = stall;
  return r;
}
FakeReply ok(std::string body) {
  return reply(200, std::move(body));
}
FakeReply stalling(std::string body) {
  return reply(200, std::move(body), true);
}

// Starts from default options and applies one change, so each call sets only the limit under test.
template <class F>
HttpClientOptions options_with(F change) {
  HttpClientOptions options;
  change(options);
  return options;
}

// Starts `request` on `ioc`, storing its result in `out` when it completes.
void start(boost::asio::io_context& ioc,
           boost::asio::awaitable<Result<HttpResponse, HttpError>> request,
           std::optional<Result<HttpResponse, HttpError>>& out,
           boost::asio::cancellation_slot slot = {}) {
  // The request runs detached, and its cancellation slot is bound to it. A default slot is
  // connected to no signal, so such a request can't be cancelled.
  boost::asio::co_spawn(
      ioc,
      [&out, request = std::move(request)]() mutable -> boost::asio::awaitable<void> {
        // `out` is filled only when the awaited request returns. If the coroutine is destroyed
        // first, `out` stays empty.
        out.emplace(co_await std::move(request));
      },
      boost::asio::bind_cancellation_slot(slot, boost::asio::detached));
}

TEST(HttpClient, SendsUserAgentAndHeadersAndReadsTheReply) {
  FakeHttpServer server([](const FakeRequest&) { return reply(404, "gone"); });
  HttpClientOptions options;
  options.user_agent = "Velmora-Host";
  auto answer = http_get(options, server.url("/a?b=c"), {{"accept", "application/dns-json"}});
  ASSERT_TRUE(answer) << describe(answer.error());
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(answer->body, "gone");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/a?b=c");
  EXPECT_EQ(seen[0].headers["user-agent"], "Velmora-Host");
  EXPECT_EQ(seen[0].headers["accept"], "application/dns-json");

  // A 404 becomes an error whose text is "<url> answered with status 404". A 204 passes, so
  // success isn't limited to 200.
  auto refused = require_success(*answer, server.url("/a"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(describe(refused.error()), server.url("/a") + " answered with status 404");
  HttpResponse no_content;
  no_content.status = 204;
  EXPECT_TRUE(require_success(no_content, "x"));
}

TEST(HttpClient, PostSendsTheBodyWithItsHeadersAndTheUrlAloneNamesAFailure) {
  FakeHttpServer server([](const FakeRequest& r) { return ok(r.method + " " + r.body); });
  HttpRequest request{"POST",
                      server.url("/token"),
                      {{"content-type", "application/x-www-form-urlencoded"}},
                      "code=secret%20code&grant_type=authorization_code"};
  boost::asio::io_context ioc;
  std::optional<Result<HttpResponse, HttpError>> answer;
  start(ioc, async_http_request({}, request), answer);
  ioc.run();
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((*answer)->body, "POST code=secret%20code&grant_type=authorization_code");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/token");
  EXPECT_EQ(seen[0].headers["content-type"], "application/x-www-form-urlencoded");

  // Nothing listens on the fake's port once it is gone: the error names the URL, not the body.
  std::string url;
  {
    FakeHttpServer gone([](const FakeRequest&) { return ok(""); });
    url = gone.url("/token");
  }
  request.url = url;
  auto failed = http_request({}, request);
  ASSERT_FALSE(failed);
  EXPECT_NE(describe(failed.error()).find(url), std::string::npos);
  EXPECT_EQ(describe(failed.error()).find("secret"), std::string::npos);
}

// Each hop redirects to the next lower number, so /10 reaches /0 after ten redirects. /11 needs
// eleven, fails, and its error names the starting URL.
TEST(HttpClient, FollowsAtMostTenRedirects) {
  FakeHttpServer server([](const FakeRequest& r) {
    int hop = std::stoi(r.target.substr(1));
    if (hop == 0) return ok("arrived");
    auto moved = reply(302);
    moved.headers = {{"Location", "/" + std::to_string(hop - 1)}};
    return moved;
  });
  auto ten = http_get({}, server.url("/10"));
  ASSERT_TRUE(ten) << describe(ten.error());
  EXPECT_EQ(ten->body, "arrived");
  auto eleven = http_get({}, server.url("/11"));
  ASSERT_FALSE(eleven);
  EXPECT_NE(describe(eleven.error()).find(server.url("/11")), std::string::npos);
}

TEST(HttpClient, LimitsEndStalledAndOversizedReplies) {
  FakeHttpServer server([](const FakeRequest& r) {
    if (r.target == "/big") return ok(std::string(2000, 'x'));
    if (r.target == "/silent") return stalling("x");  // the head, then nothing
    return stalling(std::string(1000, 'x'));
  });
  // Inside this test, `start` is a time point that hides the helper of the same name.
  auto start = std::chrono::steady_clock::now();
  // /stall sends part of its body and then nothing more, so only the 300 ms overall limit can end
  // it. The 5 s bound shows that it did.
  auto timed_out =
      http_get(options_with([](auto& o) { o.time_limit = 300ms; }), server.url("/stall"));
  EXPECT_FALSE(timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  auto stalled = http_get(options_with([](auto& o) { o.stall_limit = 1s; }), server.url("/silent"));
  ASSERT_FALSE(stalled);
  EXPECT_NE(describe(stalled.error()).find("failed: "), std::string::npos);

  // The 2000-byte body exceeds the 1000-byte limit, and the error names both the URL and the
  // limit.
  auto big = http_get(options_with([](auto& o) { o.max_body_bytes = 1000; }), server.url("/big"));
  ASSERT_FALSE(big);
  EXPECT_EQ(describe(big.error()),
            "reply from " + server.url("/big") + " is larger than 1000 bytes");
}

TEST(HttpClient, PinnedHostConnectsToTheAddressAndChecksTheNameOverTls) {
  auto cert = testing::make_test_certificate({"tunnel.velmora.test"});
  FakeHttpServer server([](const FakeRequest&) { return ok("ok"); }, cert);
  auto ca = std::filesystem::temp_directory_path() / ("velmora-ca-" + std::to_string(getpid()));
  std::ofstream(ca) << cert.cert_pem;
  std::string url = "https://tunnel.velmora.test:" + std::to_string(server.port()) + "/health";
  HttpPinnedAddress pin{"tunnel.velmora.test", server.port(), "127.0.0.1"};

  auto trusted = http_get(options_with([&](auto& o) {
                            o.pinned = {pin};
                            o.ca_file = ca;
                          }),
                          url);
  ASSERT_TRUE(trusted) << describe(trusted.error());
  EXPECT_EQ(trusted->body, "ok");
  EXPECT_EQ(server.requests().at(0).headers["host"],
            "tunnel.velmora.test:" + std::to_string(server.port()));

  // Without the CA file the fake's certificate has no known issuer. Pinning another name to the
  // same address fails because the certificate doesn't carry that name.
  EXPECT_FALSE(http_get(options_with([&](auto& o) { o.pinned = {pin}; }), url))
      << "unknown authority must fail";
  HttpPinnedAddress other{"other.velmora.test", server.port(), "127.0.0.1"};
  EXPECT_FALSE(http_get(options_with([&](auto& o) {
                          o.pinned = {other};
                          o.ca_file = ca;
                        }),
                        "https://other.velmora.test:" + std::to_string(server.port()) + "/"))
      << "a name the certificate doesn't carry must fail";
  std::filesystem::remove(ca);
}

// Both requests share one `io_context`. The timer fires after 200 ms and sends a terminal
// cancellation only to the slow request's slot, while the fast one completes normally.
TEST(HttpClient, AsyncRequestResumesTheCoroutineAndCancellationAbortsIt) {
  FakeHttpServer server([](const FakeRequest& r) {
    if (r.target == "/fast") return ok("fast");
    return stalling("0123456789");
  });
  boost::asio::io_context ioc;
  std::optional<Result<HttpResponse, HttpError>> fast, slow;
  start(ioc, async_http_get({}, server.url("/fast")), fast);
  boost::asio::cancellation_signal cancel;
  start(ioc, async_http_get({}, server.url("/slow")), slow, cancel.slot());
  boost::asio::steady_timer timer(ioc, 200ms);
  timer.async_wait([&](auto) { cancel.emit(boost::asio::cancellation_type::terminal); });
  auto began = std::chrono::steady_clock::now();
  ioc.run();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  ASSERT_TRUE(fast && *fast);
  EXPECT_EQ((*fast)->body, "fast");
  ASSERT_TRUE(slow);
  ASSERT_FALSE(*slow);
  EXPECT_EQ(describe(slow->error()), "request to " + server.url("/slow") + " was cancelled");
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

TEST(HttpClient, ARuntimeMayGoAwayWhileARequestIsRunning) {
  FakeHttpServer server([](const FakeRequest&) { return stalling("0123456789"); });
  std::optional<Result<HttpResponse, HttpError>> never;
  {
    boost::asio::io_context ioc;
    start(ioc, async_http_get({}, server.url("/slow")), never);
    ioc.run_for(100ms);
  }  // the waiting coroutine is destroyed with its runtime
  // The request thread notices within about a second, drops the connection and ends without
  // touching the runtime.
  EXPECT_TRUE(server.connections_ended());
  // The result was never written, because the coroutine was destroyed before any reply came.
  EXPECT_FALSE(never);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// The handler runs on the server's thread and blocks on the gate, so `arrived` and `answered` are
// atomics. The request stays pending until the test chooses to open the gate.
TEST(HttpClient, ARequestLetGoNeverResumesItsRuntime) {
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  std::atomic<bool> arrived{false};
  std::atomic<bool> answered{false};
  FakeHttpServer server([opened, &arrived, &answered](const FakeRequest&) {
    arrived = true;
    opened.wait();
    answered = true;
    return ok("late");
  });
  std::optional<Result<HttpResponse, HttpError>> late;
  boost::asio::io_context ioc;
  start(ioc, async_http_get({}, server.url("/late")), late);
  // The runtime runs until the request is out, then stops.
  const auto limit = std::chrono::steady_clock::now() + 20s;
  // Runs the runtime in 10 ms slices, up to 20 s, until the request has reached the server.
  while (!arrived && std::chrono::steady_clock::now() < limit) {
    ioc.run_for(10ms);
    if (ioc.stopped()) std::this_thread::sleep_for(1ms);  // nothing left for it but the reply
  }
  if (!arrived) gate.set_value();  // the server's thread must not wait for ever
  ASSERT_TRUE(arrived);
  // Its owner lets the request go, then the reply comes.
  let_go_http_requests(ioc);
  gate.set_value();
  while (!answered && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(answered);
  // Leaves the request thread time to hand the reply back, if it were ever going to.
  std::this_thread::sleep_for(200ms);
  // Nothing was handed to the runtime: the coroutine waits until the runtime goes.
  ioc.restart();
  ioc.run_for(200ms);
  EXPECT_FALSE(late);
}

}  // namespace
}  // namespace velmora
