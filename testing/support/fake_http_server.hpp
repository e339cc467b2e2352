#pragma once
// A local HTTP/1.1 server (optionally TLS) on 127.0.0.1 for tests of clients of outside services.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/test_certificate.hpp"

namespace velmora::testing {

/// One request as the fake saw it; header names in lower case.
struct FakeRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;
  std::string body;  ///< as many bytes as content-length announced
};

/// The fake's answer. With `stall`, only the head and the first half of the body are sent and
/// the connection then stays open without a byte until the server stops.
struct FakeReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool stall = false;
};

using FakeHandler = std::function<FakeReply(const FakeRequest&)>;

/// Holds a fake's answers until the test opens it: the handler calls `pass`, which waits at most
/// 30 s, so a test that ends early never leaves the server's thread stuck.
class ReplyGate {
 public:
  void pass();
  /// True once a handler waits in `pass` (within `limit`).
  bool reached(std::chrono::milliseconds limit = std::chrono::seconds(20));
  void open();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool open_ = false;
};

/// Serves every connection with `handler` on a thread of its own until destroyed.
class FakeHttpServer {
 public:
  explicit FakeHttpServer(FakeHandler handler,
                          const std::optional<TestCertificate>& tls = std::nullopt);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const;

  /// "http(s)://127.0.0.1:{port}{path}".
  std::string url(const std::string& path) const;

  std::vector<FakeRequest> requests() const;

  /// True once every connection accepted so far has ended, within `limit`: the fake closes its
  /// side after a reply, and keeps a stalled one open until the client goes.
  bool connections_ended(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  struct Server;  ///< the listening socket, its thread and what it saw

 private:
  std::unique_ptr<Server> server_;
};

}  // namespace velmora::testing
