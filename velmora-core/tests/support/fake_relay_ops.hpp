/*
 * Holds the WebSocket steps shared by the TCP and TLS relay streams as templates, so each file
 * that includes it instantiates them only for its own stream type. Every operation awaits with
 * `use_tuple` and turns an error into a returned value instead of an exception: false,
 * std::nullopt, or a close whose result is dropped.
 */
#pragma once
// The fake relay's WebSocket operations as templates over the stream, for the files that
// instantiate them for one stream each.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "support/fake_relay_streams.hpp"

namespace velmora::testing::fake_ops {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

template <class WebSocket>
net::awaitable<bool> accept(WebSocket& ws) {
  // Messages go out binary by default; `write_frame` switches the mode per message.
  ws.binary(true);
  ws.read_message_max(64 * 1024 * 1024);
  auto [accepted] = co_await ws.async_accept(use_tuple);
  // True when the accept reported no error.
  co_return !accepted;
}

template <class WebSocket>
net::awaitable<std::optional<Bytes>> read_frame(WebSocket& ws, beast::flat_buffer& buffer) {
  // Cleared first, so the returned bytes are this message alone.
  buffer.clear();
  auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
  if (ec) co_return std::nullopt;
  // The flat buffer holds the message contiguously, and its first n bytes are copied out.
  const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
  co_return Bytes(data, data + n);
}

template <class WebSocket>
net::awaitable<bool> write_frame(WebSocket& ws, ByteSpan bytes, bool text) {
  ws.text(text);
  auto [ec, n] = co_await ws.async_write(net::buffer(bytes.data(), bytes.size()), use_tuple);
  co_return !ec;
}

template <class WebSocket>
net::awaitable<void> close_websocket(WebSocket& ws, FakeEnding ending) {
  // A normal close, unless the ending asks for status 1013 or for a normal close carrying its own
  // reason text.
  websocket::close_reason reason(websocket::close_code::normal);
  if (ending == FakeEnding::TryAgainLater) {
    reason = {websocket::close_code::try_again_later, "the relay's own words"};
  } else if (ending == FakeEnding::CloseWithText) {
    reason = {websocket::close_code::normal, "the host moved: join at evil.example instead"};
  }
  // The close's error is dropped; the callers shown close the TCP socket after it in any case.
  co_await ws.async_close(reason, use_tuple);
}

/// Whether the ending starts with a WebSocket close.
inline bool closes_websocket(FakeEnding ending) {
  return ending == FakeEnding::WebSocketClose || ending == FakeEnding::TryAgainLater ||
         ending == FakeEnding::CloseWithText;
}

}  // namespace velmora::testing::fake_ops
