// The client's WebSocket over TLS (wss://), its set-up: TLS through OpenSSL's own calls, the
// TCP connection and the TLS handshake. The upgrade is in client_socket_tls_upgrade.cpp, reads,
// writes and the close in client_socket_tls_io.cpp, so that no file instantiates the whole TLS
// WebSocket.

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "client/client_socket_tls.hpp"

namespace velmora {

using namespace socket_ops;
namespace ssl = net::ssl;

namespace {

// The oldest error OpenSSL queued on this thread, with the queue emptied.
std::string take_openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  return reason ? reason : "unknown error";
}

// A client TLS context that checks certificates against `ca_file` or the system's authorities.
// Built from OpenSSL's own calls: Asio's context set-up reports failures by throwing.
Result<std::shared_ptr<ssl::context>, ClientError> make_tls_context(
    const std::optional<std::filesystem::path>& ca_file) {
  SSL_CTX* native = SSL_CTX_new(TLS_client_method());
  if (!native) {
    return unexpected(
        ClientError::connection_failed("couldn't set up TLS: " + take_openssl_error()));
  }
  auto context = std::make_shared<ssl::context>(native);  // owns it; refuses only a null handle
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  if (ca_file) {
    if (SSL_CTX_load_verify_file(native, ca_file->c_str()) != 1) {
      return unexpected(ClientError::connection_failed(
          fmt::format("couldn't read the certificate authorities in {}: {}", ca_file->string(),
                      take_openssl_error())));
    }
  } else if (SSL_CTX_set_default_verify_paths(native) != 1) {
    return unexpected(ClientError::connection_failed(
        "couldn't read the system's certificate authorities: " + take_openssl_error()));
  }
  return context;
}

// Names the host for TLS: in the server-name extension, and as what the certificate must be
// for (a host name, or an IP address, which the extension can't carry).
Result<void, ClientError> expect_host(SSL* ssl, const std::string& host) {
  const auto refused = [&] {
    ERR_clear_error();
    return unexpected(
        ClientError::connection_failed(fmt::format("\"{}\" can't be checked over TLS", host)));
  };
  if (host.find('\0') != std::string::npos) return refused();
  boost::system::error_code not_address;
  (void)net::ip::make_address(host, not_address);
  if (!not_address) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) return refused();
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return refused();
  if (SSL_set1_host(ssl, host.c_str()) != 1) return refused();
  return {};
}

// A failed TLS handshake, with the certificate check's own reason when that was the cause.
ClientError tls_failure(const boost::system::error_code& ec, SSL* ssl) {
  const long verified = SSL_get_verify_result(ssl);
  if (verified == X509_V_OK) return ClientError::connection_failed(ec.message());
  return ClientError::connection_failed(
      fmt::format("{} ({})", ec.message(), X509_verify_cert_error_string(verified)));
}

// Makes the TLS WebSocket. Asio makes the TLS session by throwing when OpenSSL is out of memory.
Result<TlsWebSocket*, ClientError> make_tls_websocket(
    ClientSocket& socket, const net::any_io_executor& strand,
    const std::optional<std::filesystem::path>& ca_file) {
  auto context = make_tls_context(ca_file);
  if (!context) return unexpected(context.error());
  try {
    socket.tls = std::make_shared<TlsSocket>(strand, std::move(*context));
    return &socket.tls->ws;
  } catch (const boost::system::system_error& error) {
    return unexpected(
        ClientError::connection_failed("couldn't set up TLS: " + error.code().message()));
  }
}

}  // namespace

net::awaitable<Result<void, ClientError>> open_tls_socket(
    ClientSocket& socket, const net::any_io_executor& strand, const WsUrl& url,
    const std::optional<std::filesystem::path>& ca_file) {
  auto made = make_tls_websocket(socket, strand, ca_file);
  if (!made) co_return unexpected(made.error());
  TlsWebSocket& ws = **made;
  configure(ws);
  auto& tls_stream = ws.next_layer();
  if (auto named = expect_host(tls_stream.native_handle(), url.host); !named) {
    co_return unexpected(named.error());
  }
  if (auto connected = co_await connect_tcp(beast::get_lowest_layer(ws), url); !connected) {
    co_return unexpected(connected.error());
  }
  auto [ec] = co_await tls_stream.async_handshake(ssl::stream_base::client, use_tuple);
  if (ec) co_return unexpected(tls_failure(ec, tls_stream.native_handle()));
  co_return co_await upgrade_tls(*socket.tls, url);
}

}  // namespace velmora
