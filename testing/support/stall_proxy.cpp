#include "support/stall_proxy.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace velmora::testing {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Bytes a direction reads at a time; while stalled, at most this much waits in the proxy.
constexpr std::size_t piece_bytes = 64 * 1024;

// One proxied connection: the socket the client made and the one to the target.
struct Link {
  explicit Link(tcp::socket from_client)
      : client(std::move(from_client)), target(client.get_executor()) {}
  tcp::socket client;
  tcp::socket target;
  bool cut = false;

  void close() {
    boost::system::error_code ignored;
    client.close(ignored);
    target.close(ignored);
  }
};

}  // namespace

// Everything below runs on the proxy's thread; the public calls post to it and wait.
struct StallProxy::Proxy {
  explicit Proxy(std::uint16_t target_port)
      : acceptor(ioc, {net::ip::make_address("127.0.0.1"), 0}),
        target(net::ip::make_address("127.0.0.1"), target_port),
        gate(ioc, net::steady_timer::time_point::max()) {
    net::co_spawn(ioc, accept_loop(), net::detached);
    thread = std::thread([this] { ioc.run(); });
  }
  ~Proxy() {
    ioc.stop();
    thread.join();
  }

  void run_here(const std::function<void()>& step) {
    std::promise<void> done;
    net::post(ioc, [&] {
      step();
      done.set_value();
    });
    done.get_future().wait();
  }

  net::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
      if (ec) co_return;
      ++taken;
      net::co_spawn(ioc, join(std::make_shared<Link>(std::move(socket))), net::detached);
    }
  }

  net::awaitable<void> join(std::shared_ptr<Link> link) {
    auto [ec] = co_await link->target.async_connect(target, net::as_tuple(net::use_awaitable));
    if (ec) co_return;  // the client's socket closes with the link
    std::erase_if(links, [](const std::weak_ptr<Link>& open) { return open.expired(); });
    links.push_back(link);
    net::co_spawn(ioc, pump(link, link->client, link->target, false), net::detached);
    net::co_spawn(ioc, pump(link, link->target, link->client, true), net::detached);
  }

  // Waits while the proxy is stalled for this way; false once the link was cut.
  net::awaitable<bool> pass(const Link& link, bool to_client) {
    while ((to_client ? stalled_to_client : stalled_to_target) && !link.cut) {
      (void)co_await gate.async_wait(net::as_tuple(net::use_awaitable));
    }
    co_return !link.cut;
  }

  // Forwards one direction until its end, which is passed on as the end of the other's sending.
  net::awaitable<void> pump(std::shared_ptr<Link> link, tcp::socket& from, tcp::socket& to,
                            bool to_client) {
    std::vector<char> piece(piece_bytes);
    while (true) {
      auto [ec, n] =
          co_await from.async_read_some(net::buffer(piece), net::as_tuple(net::use_awaitable));
      if (!co_await pass(*link, to_client)) co_return;
      if (ec == net::error::eof) {
        boost::system::error_code ignored;
        to.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
      if (ec) {
        link->close();
        co_return;
      }
      auto [write_ec, written] = co_await net::async_write(to, net::buffer(piece.data(), n),
                                                           net::as_tuple(net::use_awaitable));
      if (write_ec) {
        link->close();
        co_return;
      }
    }
  }

  // Wakes every direction waiting in `pass` to look again.
  void open_gate() { gate.cancel(); }

  net::io_context ioc;
  tcp::acceptor acceptor;
  tcp::endpoint target;
  net::steady_timer gate;
  bool stalled_to_target = false;
  bool stalled_to_client = false;
  std::vector<std::weak_ptr<Link>> links;
  std::atomic<std::size_t> taken{0};
  std::thread thread;
};

StallProxy::StallProxy(std::uint16_t target_port) : proxy_(std::make_unique<Proxy>(target_port)) {}

StallProxy::~StallProxy() = default;

std::uint16_t StallProxy::port() const {
  return proxy_->acceptor.local_endpoint().port();
}

void StallProxy::stall(Way way) {
  proxy_->run_here([this, way] {
    proxy_->stalled_to_client = true;
    proxy_->stalled_to_target = way == Way::both;
  });
}

void StallProxy::resume() {
  proxy_->run_here([this] {
    proxy_->stalled_to_client = false;
    proxy_->stalled_to_target = false;
    proxy_->open_gate();
  });
}

void StallProxy::cut() {
  proxy_->run_here([this] {
    for (auto& open : proxy_->links) {
      if (auto link = open.lock()) {
        link->cut = true;
        link->close();
      }
    }
    proxy_->links.clear();
    proxy_->open_gate();
  });
}

std::size_t StallProxy::connections() const {
  return proxy_->taken.load();
}

}  // namespace velmora::testing
