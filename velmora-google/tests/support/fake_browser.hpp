#pragma once
// A stand-in for the person's browser. $BROWSER names a script that only writes down each
// address it is given; the test then plays the browser's part with the helpers below.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/http_client.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {

/// Sets $BROWSER for its lifetime; set it up before any thread that may read the environment.
class FakeBrowser {
 public:
  FakeBrowser() {
    auto script = dir_.write("browser", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" +
                                            (dir_.path() / "opened").string() + "'\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    ::setenv("BROWSER", script.c_str(), 1);
  }
  ~FakeBrowser() { ::unsetenv("BROWSER"); }
  FakeBrowser(const FakeBrowser&) = delete;
  FakeBrowser& operator=(const FakeBrowser&) = delete;

  /// The next address the program opened, waiting up to `limit` for it.
  std::optional<std::string> next_address(
      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      std::ifstream in(dir_.path() / "opened");
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() > seen_) return lines[seen_++];
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }

  /// Follows `address` through the consent page's redirect to the loopback page, as a browser.
  static Result<HttpResponse, HttpError> follow(const std::string& address) {
    HttpClientOptions options;
    options.time_limit = std::chrono::seconds(10);
    return http_get(options, address);
  }

  /// Where the consent page (plain HTTP on 127.0.0.1) sends the browser, without going there.
  static std::string redirect_target(const std::string& address);

 private:
  TempDir dir_;
  std::size_t seen_ = 0;
};

/// A blocking client connection to 127.0.0.1:`port` for playing a browser by hand.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : socket_(io_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }
  /// Sends `text` in `pieces` parts with a pause between them.
  void send_in_pieces(const std::string& text, std::size_t pieces = 1,
                      std::chrono::milliseconds pause = std::chrono::milliseconds(50)) {
    std::size_t step = (text.size() + pieces - 1) / pieces;
    for (std::size_t at = 0; at < text.size(); at += step) {
      boost::asio::write(socket_, boost::asio::buffer(text.substr(at, step)));
      if (at + step < text.size()) std::this_thread::sleep_for(pause);
    }
  }
  /// Everything the server sends until it closes or shuts its side down.
  std::string read_all() {
    std::string out;
    boost::system::error_code ec;
    boost::asio::read(socket_, boost::asio::dynamic_buffer(out), ec);
    return out;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
};

/// The port of an "http://127.0.0.1:{port}/..." address.
inline std::uint16_t port_of(const std::string& address) {
  auto start = address.find("127.0.0.1:") + 10;
  return static_cast<std::uint16_t>(std::stoi(address.substr(start)));
}

/// The path and query of an "http://host:port/..." address.
inline std::string target_of(const std::string& address) {
  auto slash = address.find('/', address.find("://") + 3);
  return slash == std::string::npos ? "/" : address.substr(slash);
}

inline std::string FakeBrowser::redirect_target(const std::string& address) {
  RawClient client(port_of(address));
  client.send_in_pieces("GET " + target_of(address) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string reply = client.read_all();
  auto at = reply.find("\r\nLocation: ");
  if (at == std::string::npos) return {};
  at += 12;
  return reply.substr(at, reply.find("\r\n", at) - at);
}

}  // namespace velmora::testing
