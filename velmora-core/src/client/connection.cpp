#include "client/connection.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/connection_state.hpp"

namespace velmora {

namespace net = boost::asio;

namespace {

ClientError cancelled() {
  return ClientError::connection_failed(
      boost::system::error_code(net::error::operation_aborted).message());
}

// Carries the caller's cancellation over to work on the strand. It is shared by everyone who may
// touch it, so a cancellation that races the end of the work finds it still there, and is
// dropped once the work is done.
struct CancelRelay {
  net::cancellation_signal signal;  // used on the strand only
  bool done = false;                // set on the strand as the work ends
};

template <class T>
net::awaitable<std::optional<T>> then_done(net::awaitable<std::optional<T>> work,
                                           std::shared_ptr<CancelRelay> relay) {
  auto result = co_await std::move(work);
  relay->done = true;
  co_return result;
}

// Runs `work` on the connection's strand; the caller resumes on its own executor, and cancelling
// the caller cancels the work. (Asio's own forwarding through co_spawn may emit into a handler
// that the caller has already freed when a cancellation races the work's end.) The result is
// wrapped because a coroutine's result must have a default value to cross co_spawn.
template <class T>
net::awaitable<T> on_strand(ConnectionState& state, net::awaitable<std::optional<T>> work) {
  auto relay = std::make_shared<CancelRelay>();
  const net::cancellation_state caller = co_await net::this_coro::cancellation_state;
  net::cancellation_slot caller_slot = caller.slot();
  if (caller_slot.is_connected()) {
    caller_slot.assign([relay, strand = state.strand](net::cancellation_type type) {
      net::post(strand, [relay, type] {
        if (!relay->done) relay->signal.emit(type);
      });
    });
  }
  auto wrapped = then_done(std::move(work), relay);
  auto result =
      co_await net::co_spawn(state.strand, std::move(wrapped),
                             net::bind_cancellation_slot(relay->signal.slot(), net::use_awaitable));
  if (caller_slot.is_connected()) caller_slot.clear();
  // The relay goes on the strand, after the work's last step there.
  net::post(state.strand, [relay = std::move(relay)] {});
  co_return std::move(*result);
}

// Encodes and seals one message and writes its frames, holding the writing turn throughout.
// The message is the caller's, who waits for this to end.
net::awaitable<std::optional<Result<void, ClientError>>> write_message(
    std::shared_ptr<ConnectionState> state, const ClientMessage* message) {
  // Cancellation arrives as an error code, never as an exception.
  co_await net::this_coro::throw_if_cancelled(false);
  Turn turn = co_await take_turn(state->writing);
  if (!turn) co_return unexpected(cancelled());
  if (state->write_error) co_return unexpected(*state->write_error);
  encode_client_message_into(*message, state->encoded);
  auto sealed = seal_message_into(state->channel, state->encoded, state->frames);
  if (!sealed) co_return unexpected(ClientError::encryption(describe(sealed.error())));
  state->msgs_sent.fetch_add(1, std::memory_order_relaxed);
  for (const auto& frame : state->frames) {
    state->bytes_sent.fetch_add(frame.size(), std::memory_order_relaxed);
    const auto ec = co_await write_binary(state->ws, frame);
    if (ec) {
      state->write_error = ClientError::connection_failed(ec.message());
      co_return unexpected(*state->write_error);
    }
  }
  co_return Result<void, ClientError>();
}

// Reads frames until one completes a message and decodes it into `out` (the caller's, who waits
// for this to end), holding the reading turn throughout.
net::awaitable<std::optional<Result<void, ClientError>>> read_message(
    std::shared_ptr<ConnectionState> state, ServerMessage* out) {
  co_await net::this_coro::throw_if_cancelled(false);
  Turn turn = co_await take_turn(state->reading);
  if (!turn) co_return unexpected(cancelled());
  while (!state->read_error) {
    auto frame = co_await read_binary(state->ws);
    if (!frame) {
      // Our own close ends a read under way with an abort.
      state->read_error = state->closing ? ClientError::closed() : frame.error();
      break;
    }
    state->bytes_received.fetch_add(frame->size(), std::memory_order_relaxed);
    auto opened = open_frame_view(state->channel, *frame);
    if (!opened) {
      state->read_error = ClientError::encryption(describe(opened.error()));
      break;
    }
    if (!opened->has_value()) continue;
    state->msgs_received.fetch_add(1, std::memory_order_relaxed);
    auto decoded = decode_server_message_into(**opened, *out);
    if (!decoded) co_return unexpected(ClientError::bad_message(decoded.error()));
    co_return Result<void, ClientError>();
  }
  co_return unexpected(*state->read_error);
}

net::awaitable<std::optional<bool>> close_websocket(std::shared_ptr<ConnectionState> state) {
  co_await net::this_coro::throw_if_cancelled(false);
  Turn turn = co_await take_turn(state->writing);
  if (!turn) co_return false;
  state->closing = true;
  const auto ec = co_await close_socket(state->ws);
  if (!state->write_error) state->write_error = ClientError::closed();
  if (!state->read_error) state->read_error = ClientError::closed();
  co_return !ec;
}

}  // namespace

namespace {

net::awaitable<std::optional<bool>> drop_on_strand(std::shared_ptr<ConnectionState> state) {
  // On the strand: a read or write under way ends with an error.
  shut_socket(state->ws);
  co_return true;
}

}  // namespace

ClientConnection::~ClientConnection() {
  if (!state) return;
  // The last read or write still under way frees the state.
  auto strand = state->strand;
  net::post(strand, [state = std::move(state)] { shut_socket(state->ws); });
}

std::uint64_t ClientSender::msgs() const {
  return connection->state->msgs_sent.load(std::memory_order_relaxed);
}

std::uint64_t ClientSender::bytes() const {
  return connection->state->bytes_sent.load(std::memory_order_relaxed);
}

std::uint64_t ClientReceiver::msgs() const {
  return connection->state->msgs_received.load(std::memory_order_relaxed);
}

std::uint64_t ClientReceiver::bytes() const {
  return connection->state->bytes_received.load(std::memory_order_relaxed);
}

net::any_io_executor ClientSender::executor() const {
  return connection->state->strand;
}

net::any_io_executor ClientReceiver::executor() const {
  return connection->state->strand;
}

net::awaitable<Result<void, ClientError>> send_message(const ClientSender& sender,
                                                       const ClientMessage& message) {
  std::shared_ptr<ConnectionState> state = sender.connection->state;
  auto work = write_message(state, &message);
  co_return co_await on_strand(*state, std::move(work));
}

net::awaitable<Result<void, ClientError>> receive_message_into(const ClientReceiver& receiver,
                                                               ServerMessage& out) {
  std::shared_ptr<ConnectionState> state = receiver.connection->state;
  auto work = read_message(state, &out);
  co_return co_await on_strand(*state, std::move(work));
}

net::awaitable<Result<ServerMessage, ClientError>> receive_message(const ClientReceiver& receiver) {
  ServerMessage message;
  auto received = co_await receive_message_into(receiver, message);
  if (!received) co_return unexpected(received.error());
  co_return std::move(message);
}

net::awaitable<void> close_connection(const ClientSender& sender) {
  std::shared_ptr<ConnectionState> state = sender.connection->state;
  auto work = close_websocket(state);
  co_await on_strand(*state, std::move(work));
}

net::awaitable<void> drop_connection(const ClientSender& sender) {
  std::shared_ptr<ConnectionState> state = sender.connection->state;
  co_await on_strand(*state, drop_on_strand(state));
}

}  // namespace velmora
