#pragma once
// A TCP proxy on 127.0.0.1 for tests of network paths that die without a close: it forwards each
// connection to a target port and, when told, stops forwarding while every socket stays open.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace velmora::testing {

/// Forwards every connection made to `port()` to 127.0.0.1:`target_port`, on a thread of its own
/// until destroyed. Each call below takes effect before it returns.
class StallProxy {
 public:
  explicit StallProxy(std::uint16_t target_port);
  ~StallProxy();
  StallProxy(const StallProxy&) = delete;
  StallProxy& operator=(const StallProxy&) = delete;

  /// The port the proxy listens on, picked by the system.
  std::uint16_t port() const;

  /// Which way a stall stops.
  enum class Way { both, to_client };

  /// Stops forwarding (both ways, or only toward the client), on the open connections and on
  /// those made later: bytes already read wait in the proxy, nothing more is read, no close is
  /// passed on and nothing is closed, so each end sees a path that has gone silent.
  void stall(Way way = Way::both);

  /// Forwards again: what waited goes on in order, and closes held back are passed on.
  void resume();

  /// Closes both sides of every open connection, dropping what waited in the proxy (a path that
  /// broke). Connections made later are taken as before, stalled or not as the proxy is.
  void cut();

  /// Connections taken so far.
  std::size_t connections() const;

 private:
  struct Proxy;
  std::unique_ptr<Proxy> proxy_;
};

}  // namespace velmora::testing
