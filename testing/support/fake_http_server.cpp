/*
 * Runs a loopback HTTP/1.1 server, with optional TLS, on its own io_context thread. An accept
 * coroutine spawns one coroutine per connection. Each one does the handshake if TLS is set and
 * reads the head up to the blank line plus any Content-Length body. It records the request, asks
 * the handler for a reply and writes it with Connection: close. One mutex guards the recorded
 * requests and the count of open connections, so tests can read what was sent and wait for every
 * connection to end.
 */
#include "support/fake_http_server.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <istream>
#include <thread>

namespace velmora::testing {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// The handler runs on the server's single io thread, so blocking here holds every connection, not
// only this one, until `open` or 30 s.
void ReplyGate::pass() {
  std::unique_lock lock(mutex_);
  reached_ = true;
  changed_.notify_all();
  changed_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
}

// `reached_` is never reset, so after the first `pass` this returns true at once.
bool ReplyGate::reached(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return reached_; });
}

void ReplyGate::open() {
  std::lock_guard lock(mutex_);
  open_ = true;
  changed_.notify_all();
}

namespace {

// The request line is read with `>>` and the rest of that line is skipped. Headers are then read
// up to the line holding only "\r", since getline strips the "\n". Lines without a colon are
// skipped, names are lower-cased, and leading spaces and a trailing "\r" are trimmed. A repeated
// name keeps its last value. For example, "Content-Length:  12\r" becomes "content-length" → "12".
FakeRequest parse(net::streambuf& head) {
  std::istream in(&head);
  FakeRequest request;
  std::string version, line;
  in >> request.method >> request.target >> version;
  std::getline(in, line);
  while (std::getline(in, line) && line != "\r") {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    if (!value.empty() && value.back() == '\r') value.pop_back();
    request.headers[name] = value;
  }
  return request;
}

}  // namespace

struct FakeHttpServer::Server {
  Server(FakeHandler h, const std::optional<TestCertificate>& tls)
      : handler(std::move(h)), acceptor(ioc, {net::ip::make_address("127.0.0.1"), 0}) {
    if (tls) {
      ssl.emplace(net::ssl::context::tls_server);
      ssl->use_certificate_chain(net::buffer(tls->cert_pem));
      ssl->use_private_key(net::buffer(tls->key_pem), net::ssl::context::pem);
    }
    // The accept loop is spawned before the thread starts, so `run()` has work and does not return
    // at once.
    net::co_spawn(ioc, accept_loop(), net::detached);
    thread = std::thread([this] { ioc.run(); });
  }
  ~Server() {
    ioc.stop();
    thread.join();
  }

  net::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
      // An accept error, such as the acceptor being closed when the server stops, ends the loop
      // for good.
      if (ec) co_return;
      {
        std::lock_guard lock(mutex);
        // The connection is counted before its coroutine is spawned, so `connections_ended` never
        // sees zero while it is starting.
        ++open_connections;
      }
      // Runs once when the connection's coroutine finishes, either normally or by exception. Any
      // exception is dropped.
      auto ended = [this](std::exception_ptr) {
        std::lock_guard lock(mutex);
        --open_connections;
        changed.notify_all();
      };
      if (ssl) {
        net::co_spawn(ioc, serve_tls(std::move(socket)), ended);
      } else {
        net::co_spawn(ioc, serve_plain(std::move(socket)), ended);
      }
    }
  }

  net::awaitable<void> serve_tls(tcp::socket socket) {
    net::ssl::stream<tcp::socket> stream(std::move(socket), *ssl);
    auto [ec] = co_await stream.async_handshake(net::ssl::stream_base::server,
                                                net::as_tuple(net::use_awaitable));
    // A failed handshake ends the connection without recording a request.
    if (!ec) co_await serve_stream(stream);
  }

  net::awaitable<void> serve_plain(tcp::socket socket) { co_await serve_stream(socket); }

  template <class Stream>
  net::awaitable<void> serve_stream(Stream& stream) {
    auto tuple = net::as_tuple(net::use_awaitable);
    net::streambuf head;
    // `async_read_until` may read past the blank line. After `parse` has consumed the head, those
    // extra bytes are still in `head` as the start of the body.
    auto [ec, n] = co_await net::async_read_until(stream, head, "\r\n\r\n", tuple);
    if (ec) co_return;
    FakeRequest request = parse(head);
    if (auto length = request.headers.find("content-length"); length != request.headers.end()) {
      std::size_t want = std::stoul(length->second);
      // Example: content-length 10 with 4 body bytes already buffered reads exactly 6 more.
      if (want > head.size()) {
        auto [body_ec, got] = co_await net::async_read(
            stream, head, net::transfer_exactly(want - head.size()), tuple);
        if (body_ec) co_return;
      }
      // Exactly `want` bytes are taken; any further buffered bytes are ignored.
      request.body.assign(net::buffers_begin(head.data()), net::buffers_begin(head.data()) + want);
    }
    {
      std::lock_guard lock(mutex);
      // The request is recorded before the handler runs, so it shows in `requests()` even while a
      // handler waits on a gate.
      requests.push_back(request);
    }
    FakeReply reply = handler(request);
    // Content-Length always gives the full body size, even for a stalled reply. A client therefore
    // keeps waiting for the half that never comes.
    std::string text = "HTTP/1.1 " + std::to_string(reply.status) +
                       " Fake\r\nContent-Length: " + std::to_string(reply.body.size()) +
                       "\r\nConnection: close\r\n";
    for (const auto& [name, value] : reply.headers) text += name + ": " + value + "\r\n";
    text += "\r\n";
    // Example: with `stall`, a 10-byte body sends only its first 5 bytes.
    text += reply.stall ? reply.body.substr(0, reply.body.size() / 2) : reply.body;
    auto [write_ec, written] = co_await net::async_write(stream, net::buffer(text), tuple);
    if (write_ec || !reply.stall) co_return;
    // Stalled: silent until the client goes (anything it sends is dropped).
    std::array<char, 256> ignored;
    while (true) {
      // Reads end only when the client closes or errors, or when the server stops.
      auto [read_ec, read] = co_await stream.async_read_some(net::buffer(ignored), tuple);
      if (read_ec) co_return;
    }
  }

  FakeHandler handler;
  net::io_context ioc;
  tcp::acceptor acceptor;
  // Set only when a certificate was given; `url` uses it to pick the scheme.
  std::optional<net::ssl::context> ssl;
  std::thread thread;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<FakeRequest> requests;
  // Guarded by `mutex`. It rises on accept and falls when a connection's coroutine ends.
  int open_connections = 0;
};

FakeHttpServer::FakeHttpServer(FakeHandler handler, const std::optional<TestCertificate>& tls)
    : server_(std::make_unique<Server>(std::move(handler), tls)) {}

FakeHttpServer::~FakeHttpServer() = default;

std::uint16_t FakeHttpServer::port() const {
  return server_->acceptor.local_endpoint().port();
}

std::string FakeHttpServer::url(const std::string& path) const {
  return std::string(server_->ssl ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) +
         path;
}

// Returns a copy taken under the lock, so the caller can read it while the server goes on.
std::vector<FakeRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(server_->mutex);
  return server_->requests;
}

bool FakeHttpServer::connections_ended(std::chrono::milliseconds limit) const {
  std::unique_lock lock(server_->mutex);
  // This is true at once if no connection has been accepted yet.
  return server_->changed.wait_for(lock, limit, [&] { return server_->open_connections == 0; });
}

}  // namespace velmora::testing
