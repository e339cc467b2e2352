/*
 * Implements the fake relay's helpers for each connection, and its server. Each accepted
 * connection becomes a FakePeer whose socket is plain or TLS, and the free functions forward to
 * the matching stream overloads so scripts need not care which. A script calls respond_handshake
 * first, which sets the peer's channel; read_client_message and send_server_message then open and
 * seal frames through that channel. The Server owns the io_context, its two threads, the loopback
 * acceptor, the optional TLS context and the host keys. serve spawns one detached
 * accept-and-script coroutine per call.
 */
#include "support/client_fake_relay.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "crypto/handshake_state.hpp"
#include "support/fake_relay_streams.hpp"

namespace velmora::testing {

// Constructor and destructor are defined here, where fake_relay_streams.hpp makes FakeSocket a
// complete type.
FakePeer::FakePeer() : socket(std::make_unique<FakeSocket>()) {}
FakePeer::~FakePeer() = default;

namespace {

// Calls `fn` with the peer's stream, plain or TLS.
template <class Fn>
decltype(auto) with_stream(FakePeer& peer, Fn&& fn) {
  // The plain stream is used when set; otherwise the TLS stream, which accept_tls must have set.
  if (peer.socket->plain) return fn(*peer.socket->plain);
  return fn(*peer.socket->tls);
}

}  // namespace

net::awaitable<std::optional<Bytes>> read_frame(FakePeer& peer) {
  return with_stream(peer, [](auto& stream) { return read_frame(stream); });
}

net::awaitable<bool> write_frame(FakePeer& peer, ByteSpan bytes, bool text) {
  return with_stream(peer, [&](auto& stream) { return write_frame(stream, bytes, text); });
}

net::awaitable<std::optional<ClientHello>> respond_handshake(FakePeer& peer,
                                                             const HostKeypair& keys,
                                                             const ServerHello& hello) {
  auto first = co_await read_frame(peer);
  if (!first) co_return std::nullopt;
  // The responder uses the relay's private key, and the client's first handshake message carries
  // its hello as payload.
  HandshakeState handshake = noise_params(keys.private_key);
  auto payload = read_message(handshake, *first);
  if (!payload) co_return std::nullopt;
  auto client_hello = decode_client_hello(*payload);
  // The second message is built before the client's hello is checked, so both failures share one
  // return; the hello is sent only when both succeeded.
  auto second = write_message(handshake, encode_server_hello(hello));
  if (!client_hello || !second) co_return std::nullopt;
  const bool sent = co_await write_frame(peer, *second);
  if (!sent) co_return std::nullopt;
  // Only an accepting hello sets the channel. After a refusal the channel stays as it was, yet the
  // client's hello is still returned.
  if (hello.ok) peer.channel = make_secure_channel(*into_transport(std::move(handshake)));
  co_return *client_hello;
}

net::awaitable<Result<ClientMessage, FakeReadError>> read_client_message(FakePeer& peer) {
  while (true) {
    auto frame = co_await read_frame(peer);
    // ended is true only when the stream itself ended; a frame that fails to open, or a message
    // that fails to decode, gives false with the error's text.
    if (!frame) co_return unexpected(FakeReadError{true, "the stream ended"});
    auto opened = open_frame_view(peer.channel, *frame);
    if (!opened) co_return unexpected(FakeReadError{false, describe(opened.error())});
    // A frame that opens to no message is skipped, and the next frame is read.
    if (!opened->has_value()) continue;
    auto message = decode_client_message(**opened);
    if (!message)
      co_return unexpected(FakeReadError{false, std::string(describe(message.error()))});
    co_return std::move(*message);
  }
}

net::awaitable<bool> send_server_message(FakePeer& peer, const ServerMessage& message) {
  // Seals into the peer's reused frame buffer; one message may become several frames, written in
  // order, stopping at the first failed write.
  if (!seal_message_into(peer.channel, encode_server_message(message), peer.frames)) {
    co_return false;
  }
  for (const auto& frame : peer.frames) {
    const bool sent = co_await write_frame(peer, frame);
    if (!sent) co_return false;
  }
  co_return true;
}

net::awaitable<void> end_connection(FakePeer& peer, FakeEnding ending) {
  return with_stream(peer, [&](auto& stream) { return end_connection(stream, ending); });
}

struct FakeRelay::Server {
  explicit Server(const std::optional<TestCertificate>& certificate)
      : acceptor(io, {net::ip::make_address("127.0.0.1"), 0}) {
    if (certificate) {
      tls.emplace(net::ssl::context::tls_server);
      tls->use_certificate_chain(net::buffer(certificate->cert_pem));
      tls->use_private_key(net::buffer(certificate->key_pem), net::ssl::context::pem);
    }
    // The threads start last, after the TLS context is set; the work guard keeps io.run from
    // returning while nothing is queued.
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Server() {
    // Dropping the guard and stopping io lets each run return so join can finish, before the
    // members the threads use are destroyed.
    guard.reset();
    io.stop();
    for (auto& thread : threads) thread.join();
  }

  net::awaitable<void> accept_one(FakeScript script) {
    // Each connection gets its own strand, so its handlers never run at once on the two threads.
    const auto strand = net::make_strand(io);
    auto [ec, socket] = co_await acceptor.async_accept(strand, use_tuple);
    // An accept error, or a failed TLS or WebSocket accept, ends quietly and the script never
    // runs.
    if (ec) co_return;
    // The peer lives in this coroutine's frame for the whole script.
    FakePeer peer;
    bool accepted = false;
    if (tls) {
      accepted = co_await accept_tls(*peer.socket, std::move(socket), *tls);
    } else {
      accepted = co_await accept_plain(*peer.socket, std::move(socket));
    }
    if (!accepted) co_return;
    co_await script(peer);
  }

  net::io_context io;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard{io.get_executor()};
  net::ip::tcp::acceptor acceptor;
  std::optional<net::ssl::context> tls;
  HostKeypair keys = generate_host_keypair();
  std::vector<std::thread> threads;
};

FakeRelay::FakeRelay(std::optional<TestCertificate> certificate)
    : server_(std::make_unique<Server>(certificate)) {}

FakeRelay::~FakeRelay() = default;

std::uint16_t FakeRelay::port() const {
  return server_->acceptor.local_endpoint().port();
}

std::string FakeRelay::url(const std::string& host) const {
  return std::string(server_->tls ? "wss://" : "ws://") + host + ":" + std::to_string(port()) + "/";
}

const HostKeypair& FakeRelay::keys() const {
  return server_->keys;
}

void FakeRelay::serve(FakeScript script) {
  // Each call accepts exactly one connection, so a test expecting two connections calls serve
  // twice.
  net::co_spawn(server_->io, server_->accept_one(std::move(script)), net::detached);
}

JoinRequest fake_request(const FakeRelay& relay, std::string name) {
  JoinRequest request;
  request.url = relay.url();
  request.host_key = relay.keys().public_key;
  request.name = std::move(name);
  return request;
}

server::Welcome fake_welcome() {
  server::Welcome w;
  // The roster lists the client itself under id 3, matching you, and resume is filled with 7s so
  // tests can recognise the welcome.
  w.you = 3;
  w.roster = {PeerInfo{3, "Ann", 0x1c7ed6, Via::Lan, std::nullopt, false, Role::Editor}};
  w.resume.fill(7);
  w.resumed = true;
  return w;
}

net::awaitable<bool> welcome_client(FakePeer& peer, const HostKeypair& keys) {
  const ServerHello hello{PROTOCOL_VERSION, "Fake", true, ""};
  auto shaken = co_await respond_handshake(peer, keys, hello);
  if (!shaken) co_return false;
  auto join = co_await read_client_message(peer);
  // Any first message other than Join fails the welcome.
  if (!join || !std::holds_alternative<client::Join>(*join)) co_return false;
  const ServerMessage welcome = fake_welcome();
  co_return co_await send_server_message(peer, welcome);
}

}  // namespace velmora::testing
