// The connected loop of one joined connection: the reader beside it, the editor's commands,
// the editor status, live presence every 50 ms when it changed, a ping every 5 s, and the end
// of the connection.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <random>

#include "async/coro.hpp"
#include "net/reader.hpp"
#include "net/session_internal.hpp"

namespace velmora::session {
namespace {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using namespace std::chrono_literals;
// GCC 12 destroys a braced temporary twice when it is made inside a co_await expression: the
// messages below are named before they are sent.

constexpr auto presence_period = 50ms;
constexpr auto ping_period = 5s;
/// How long the end of a connection waits for its reader, and for the relay's close.
constexpr auto reader_stop_limit = 2s;
constexpr auto close_limit = 1s;

/// No presence sent yet: a kind no record carries.
constexpr std::uint8_t no_presence_kind = 255;

// The reader task of the connection, seen from the loop (both on the connection's strand).
struct ReaderSlot {
  explicit ReaderSlot(net::any_io_executor executor) : stopped(executor) {}
  net::cancellation_signal cancel;
  net::steady_timer stopped;
  bool finished = false;
  std::optional<ReaderEnd> end;  // none when it ended abnormally
};

void start_reader(Session& s, Joined& joined, const std::shared_ptr<ReaderSlot>& reader) {
  auto commands = s.in.commands.channel();
  net::co_spawn(
      joined.receiver.executor(), read_session_messages(joined.receiver, s.in.scope, s.files),
      net::bind_cancellation_slot(reader->cancel.slot(),
                                  [reader, commands](std::exception_ptr error, ReaderEnd end) {
                                    reader->finished = true;
                                    if (!error) reader->end = std::move(end);
                                    reader->stopped.cancel();
                                    commands->poke();
                                  }));
}

net::awaitable<void> stop_reader(ReaderSlot& reader) {
  if (!reader.finished) reader.cancel.emit(net::cancellation_type::terminal);
  if (reader.finished) co_return;
  reader.stopped.expires_after(reader_stop_limit);
  (void)co_await reader.stopped.async_wait(use_tuple);
}

// Says goodbye: Leave, then the WebSocket's close, neither waited for long nor checked.
net::awaitable<void> say_goodbye(ClientSender& sender) {
  const ClientMessage leave = client::Leave{};
  auto sent = co_await within(close_limit, send_message(sender, leave));
  if (sent && *sent) (void)co_await within(close_limit, close_connection(sender));
}

bool same_presence(const PresenceLive& a, const PresenceLive& b) {
  if (a.kind == no_presence_kind || b.kind == no_presence_kind) return a.kind == b.kind;
  return a == b;
}

std::uint64_t now_micros() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, micros));
}

// What the loop keeps for one connection.
struct Loop {
  Session& s;
  Joined& joined;
  bool state_dirty = true;
  PresenceLive last_presence{no_presence_kind, {}, {}};
  Clock::time_point next_presence = Clock::now();
  Clock::time_point next_ping = Clock::now();
  std::uint64_t counted_msgs = 0, counted_bytes = 0;
  std::minstd_rand random{std::random_device{}()};
};

// Sends one message; a failure's display text.
net::awaitable<std::optional<std::string>> send(Loop& loop, const ClientMessage& message) {
  auto sent = co_await send_message(loop.joined.sender, message);
  if (!sent) co_return describe(sent.error());
  co_return std::nullopt;
}

net::awaitable<std::optional<std::string>> send_status(Loop& loop) {
  Bytes data;
  loop.s.in.scope.shared->with_handle([&](const HandleState& handle, const SharedState&) {
    data = presence_state_to_bytes(handle.local_status);
  });
  const ClientMessage message = client::State{std::move(data)};
  co_return co_await send(loop, message);
}

net::awaitable<std::optional<std::string>> presence_tick(Loop& loop) {
  loop.next_presence = std::max(loop.next_presence + presence_period, Clock::now());
  std::optional<PresenceLive> presence;
  loop.s.in.scope.shared->with_handle(
      [&](const HandleState& handle, const SharedState&) { presence = handle.local_presence; });
  if (!presence || same_presence(*presence, loop.last_presence)) co_return std::nullopt;
  const ClientMessage message = client::Presence{presence_live_to_bytes(*presence)};
  auto failed = co_await send(loop, message);
  if (!failed) loop.last_presence = *presence;
  co_return failed;
}

net::awaitable<std::optional<std::string>> ping_tick(Loop& loop) {
  loop.next_ping = std::max(loop.next_ping + ping_period, Clock::now());
  const ClientMessage message = client::Ping{now_micros()};
  co_return co_await send(loop, message);
}

void count_sent(Loop& loop) {
  const ClientSender& sender = loop.joined.sender;
  const std::uint64_t msgs = sender.msgs(), bytes = sender.bytes();
  if (msgs == loop.counted_msgs && bytes == loop.counted_bytes) return;
  (void)with_session(loop.s.in.scope, [&](SharedState& state) {
    state.msgs_out += msgs - loop.counted_msgs;
    state.bytes_out += bytes - loop.counted_bytes;
  });
  loop.counted_msgs = msgs;
  loop.counted_bytes = bytes;
}

// One command; how the loop ends, or none to go on.
net::awaitable<std::optional<ConnectionEnd>> take_command(Loop& loop, NetCommand command) {
  if (std::holds_alternative<net_command::StateChanged>(command)) {
    loop.state_dirty = true;
  } else if (auto* send_command = std::get_if<net_command::Send>(&command)) {
    if (auto failed = co_await send(loop, send_command->message)) {
      co_return ending::SendFailed{*failed, {}};
    }
  } else if (std::holds_alternative<net_command::Leave>(command)) {
    co_return ending::Leave{};
  } else if (auto* drop = std::get_if<net_command::DebugDrop>(&command)) {
    co_return ending::Dropped{drop->secs};
  } else if (auto* file = std::get_if<net_command::FileSend>(&command)) {
    // A message of an earlier connection's file thread never reaches this one.
    if (file->from && file->from == loop.s.files.channel()) {
      if (auto failed = co_await send(loop, file->message)) {
        co_return ending::SendFailed{*failed, {}};
      }
    }
  }
  co_return std::nullopt;
}

// The branches of one pass, looked at in a random order each pass so that none is favoured.
enum class Branch { Command, Presence, Ping, ReaderEnded };

// One pass of the loop; how it ends, or none to go on.
net::awaitable<std::optional<ConnectionEnd>> pass(Loop& loop, ReaderSlot& reader) {
  if (loop.state_dirty) {
    loop.state_dirty = false;
    if (auto failed = co_await send_status(loop)) co_return ending::SendFailed{*failed, {}};
  }
  // The reader's end counts only when it had come before the pass began.
  const bool reader_ended = reader.finished;
  std::array<Branch, 4> order = {Branch::Command, Branch::Presence, Branch::Ping,
                                 Branch::ReaderEnded};
  std::shuffle(order.begin(), order.end(), loop.random);
  const auto now = Clock::now();
  for (const Branch branch : order) {
    switch (branch) {
      case Branch::Command:
        if (auto command = loop.s.in.commands.try_receive()) {
          co_return co_await take_command(loop, std::move(*command));
        }
        break;
      case Branch::Presence:
        if (now >= loop.next_presence) {
          if (auto failed = co_await presence_tick(loop)) co_return ending::SendFailed{*failed, {}};
          co_return std::nullopt;
        }
        break;
      case Branch::Ping:
        if (now >= loop.next_ping) {
          if (auto failed = co_await ping_tick(loop)) co_return ending::SendFailed{*failed, {}};
          co_return std::nullopt;
        }
        break;
      case Branch::ReaderEnded:
        if (reader_ended) co_return ending::ReaderEnded{};
        break;
    }
  }
  // Nothing is ready: wait for a command, the reader's end or the next tick.
  std::optional<NetCommand> command;
  switch (
      co_await loop.s.in.commands.receive(std::min(loop.next_presence, loop.next_ping), command)) {
    case Received::Item:
      co_return co_await take_command(loop, std::move(*command));
    case Received::Closed:
      co_return ending::Leave{};
    case Received::Cancelled:
      co_return ending::Cancelled{};
    case Received::Poked:
    case Received::Timeout:
      break;
  }
  co_return std::nullopt;
}

// Ends the connection as the loop's end says; gives the end with the reader's outcome filled in.
net::awaitable<ConnectionEnd> finish(Loop& loop, ReaderSlot& reader, ConnectionEnd end) {
  const bool finished_before = reader.finished;
  co_await stop_reader(reader);
  if (std::holds_alternative<ending::Leave>(end)) {
    co_await say_goodbye(loop.joined.sender);
    co_return end;
  }
  co_await drop_connection(loop.joined.sender);
  if (auto* failed = std::get_if<ending::SendFailed>(&end)) {
    if (reader.end && reader.end->kind == ReaderEnd::Denied) failed->denied = reader.end->text;
  } else if (auto* ended = std::get_if<ending::ReaderEnded>(&end); ended && finished_before) {
    if (!reader.end) {
      ended->lost.reset();
    } else if (reader.end->kind == ReaderEnd::Denied) {
      ended->denied = reader.end->text;
    } else {
      ended->lost = reader.end->text;
    }
  }
  co_return end;
}

}  // namespace

net::awaitable<ConnectionEnd> run_connection(Session& s, Joined& joined) {
  auto reader = std::make_shared<ReaderSlot>(co_await net::this_coro::executor);
  start_reader(s, joined, reader);
  Loop loop{s, joined};
  std::optional<ConnectionEnd> end;
  while (!end) {
    end = co_await pass(loop, *reader);
    count_sent(loop);
  }
  if (std::holds_alternative<ending::Cancelled>(*end)) {
    reader->cancel.emit(net::cancellation_type::terminal);
    co_return *end;
  }
  co_return co_await finish(loop, *reader, std::move(*end));
}

}  // namespace velmora::session
