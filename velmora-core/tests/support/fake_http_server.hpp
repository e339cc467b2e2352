/*
 * Accepts TCP connections (TLS ones when given a certificate) on a free loopback port and runs
 * each as a coroutine on one io_context thread. Each connection goes through the same steps: read
 * the head up to the blank line, parse it, read the body by content-length, record the request,
 * ask the handler for a reply and write it with Connection: close. The recorded requests are
 * shared with the test thread under a mutex, and `requests` copies them out. ReplyGate lets a
 * handler hold its reply until the test opens the gate. The destructor stops the context, which
 * abandons every pending coroutine, stalled ones included, and then joins the thread.
 */
#pragma once
// A local HTTP/1.1 server (optionally TLS) on 127.0.0.1 for tests of clients of outside services.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <istream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_certificate.hpp"

namespace velmora::testing {

/// One request as the fake saw it; header names in lower case.
struct FakeRequest {
  std::string method;
  std::string target;
  // Keyed by lower-cased name; when a header repeats, only its last value is kept.
  std::map<std::string, std::string> headers;
  std::string body;  ///< as many bytes as content-length announced
};

/// The fake's answer. With `stall`, only the head and the first half of the body are sent and
/// the connection then stays open without a byte until the server stops.
struct FakeReply {
  // Sent with the fixed reason phrase "Fake"; Content-Length always announces the full body, even
  // when `stall` sends only half.
  int status = 200;
  std::string body;
  // Written after the server's own Content-Length and Connection lines, in order; a name repeated
  // here adds a second line rather than replacing those.
  std::vector<std::pair<std::string, std::string>> headers;
  bool stall = false;
};

using FakeHandler = std::function<FakeReply(const FakeRequest&)>;

/// Holds a fake's answers until the test opens it: the handler calls `pass`, which waits at most
/// 30 s, so a test that ends early never leaves the server's thread stuck.
class ReplyGate {
 public:
  // Marks the gate reached and wakes any `reached` waiter before blocking; it returns after 30 s
  // even if the gate is never opened.
  void pass() {
    std::unique_lock lock(mutex_);
    reached_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
  }
  /// True once a handler waits in `pass` (within `limit`).
  bool reached(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // Returns at once if a handler has already passed, because the flag is never reset.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return reached_; });
  }
  // Opening is permanent: every later `pass` returns at once.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool open_ = false;
};

/// Serves every connection with `handler` on a thread of its own until destroyed.
class FakeHttpServer {
 public:
  // The acceptor binds port 0, so the system picks a free port, which `port` reads back.
  explicit FakeHttpServer(FakeHandler handler,
                          const std::optional<TestCertificate>& tls = std::nullopt)
      : handler_(std::move(handler)),
        acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    if (tls) {
      ssl_.emplace(boost::asio::ssl::context::tls_server);
      ssl_->use_certificate_chain(boost::asio::buffer(tls->cert_pem));
      ssl_->use_private_key(boost::asio::buffer(tls->key_pem), boost::asio::ssl::context::pem);
    }
    // The loop is spawned before the thread runs the context, so accepting starts as soon as `run`
    // begins.
    boost::asio::co_spawn(ioc_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~FakeHttpServer() {
    // Stopping ends `run` without finishing pending coroutines; the join makes sure the thread is
    // gone before any member is destroyed.
    ioc_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  /// "http(s)://127.0.0.1:{port}{path}".
  std::string url(const std::string& path) const {
    return std::string(ssl_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + path;
  }

  // Returns a copy, so the test can look at it while connections keep appending.
  std::vector<FakeRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  using tcp = boost::asio::ip::tcp;

  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] =
          co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      // An accept error, such as the acceptor closing on stop, ends the loop; each accepted socket
      // gets its own detached coroutine.
      if (ec) co_return;
      if (ssl_) {
        boost::asio::co_spawn(ioc_, serve_tls(std::move(socket)), boost::asio::detached);
      } else {
        boost::asio::co_spawn(ioc_, serve_plain(std::move(socket)), boost::asio::detached);
      }
    }
  }

  boost::asio::awaitable<void> serve_tls(tcp::socket socket) {
    boost::asio::ssl::stream<tcp::socket> stream(std::move(socket), *ssl_);
    auto [ec] = co_await stream.async_handshake(boost::asio::ssl::stream_base::server,
                                                boost::asio::as_tuple(boost::asio::use_awaitable));
    // A failed handshake drops the connection without a reply.
    if (!ec) co_await serve_stream(stream);
  }

  boost::asio::awaitable<void> serve_plain(tcp::socket socket) { co_await serve_stream(socket); }

  template <class Stream>
  boost::asio::awaitable<void> serve_stream(Stream& stream) {
    auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    boost::asio::streambuf head;
    // The read may go past the blank line, so `head` can already hold part or all of the body.
    auto [ec, n] = co_await boost::asio::async_read_until(stream, head, "\r\n\r\n", tuple);
    if (ec) co_return;
    // Parsing consumes the head's lines from `head`, so only the bytes after the blank line stay
    // buffered.
    FakeRequest request = parse(head);
    if (auto length = request.headers.find("content-length"); length != request.headers.end()) {
      std::size_t want = std::stoul(length->second);
      // Only the missing rest is read: with content-length 10 and 4 body bytes buffered,
      // transfer_exactly(6) brings the buffer to 10.
      if (want > head.size()) {
        auto [body_ec, got] = co_await boost::asio::async_read(
            stream, head, boost::asio::transfer_exactly(want - head.size()), tuple);
        if (body_ec) co_return;
      }
      // The body is the first `want` buffered bytes; without a content-length header it stays
      // empty.
      request.body.assign(boost::asio::buffers_begin(head.data()),
                          boost::asio::buffers_begin(head.data()) + want);
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    // The handler runs on the server's only thread, so while it blocks, for example in
    // ReplyGate::pass, no other connection makes progress.
    FakeReply reply = handler_(request);
    std::string text = "HTTP/1.1 " + std::to_string(reply.status) +
                       " Fake\r\nContent-Length: " + std::to_string(reply.body.size()) +
                       "\r\nConnection: close\r\n";
    for (const auto& [name, value] : reply.headers) text += name + ": " + value + "\r\n";
    text += "\r\n";
    // Example: a 10-byte body with `stall` sends its first 5 bytes while Content-Length still says
    // 10.
    text += reply.stall ? reply.body.substr(0, reply.body.size() / 2) : reply.body;
    auto [write_ec, written] =
        co_await boost::asio::async_write(stream, boost::asio::buffer(text), tuple);
    // A write error or a full reply ends the coroutine, and the stream's destructor then closes
    // the socket.
    if (write_ec || !reply.stall) co_return;
    // The hour-long timer keeps the connection open; stopping the context abandons it sooner.
    boost::asio::steady_timer forever(ioc_, std::chrono::hours(1));
    co_await forever.async_wait(tuple);
  }

  // Reads method, target and version as whitespace-separated words, then drops the rest of the
  // request line.
  static FakeRequest parse(boost::asio::streambuf& head) {
    std::istream in(&head);
    FakeRequest request;
    std::string version, line;
    in >> request.method >> request.target >> version;
    std::getline(in, line);
    // After getline strips "\n", each header line ends in "\r", and a bare "\r" is the blank line
    // ending the head; lines without a colon are skipped.
    while (std::getline(in, line) && line != "\r") {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
      // Leading spaces were trimmed above; this drops only the trailing carriage return, so other
      // trailing whitespace stays.
      if (!value.empty() && value.back() == '\r') value.pop_back();
      request.headers[name] = value;
    }
    return request;
  }

  FakeHandler handler_;
  // Declared before the acceptor, which is built on it in the initialiser list.
  boost::asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::optional<boost::asio::ssl::context> ssl_;
  std::thread thread_;
  // Guards `requests_`, which the server thread and the test share; it is mutable so that the
  // const `requests` can lock it.
  mutable std::mutex mutex_;
  std::vector<FakeRequest> requests_;
};

}  // namespace velmora::testing
