/*
 * Serves the loopback page that receives the browser's redirect. An accept loop spawns one
 * coroutine per connection, and each reads a request head under a deadline, decides it with
 * decide_redirect and answers with a small HTML page. The first connection that decides the
 * sign-in, or an accept error, stores its outcome in the shared RedirectWait and rings its
 * doorbell channel. The waiting coroutine races the accept loop against that doorbell, so a ring
 * also cancels accepting. Connections already spawned hold the RedirectWait through a shared_ptr
 * and may finish after the wait has returned; finish drops what they bring.
 */
#include "google/loopback.hpp"
#include "async/coro.hpp"

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <mutex>
#include <optional>

#include "base/utf8.hpp"
#include "google/oauth_text.hpp"
#include "google/own_strand.hpp"

namespace velmora::google {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

using Outcome = Result<std::string, GoogleError>;
using Doorbell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The wait for a deciding request, shared with the connections that may bring it.
struct RedirectWait {
  // The channel holds one signal, so the single try_send in finish succeeds even when nobody is
  // receiving yet, and a later receive takes the stored signal.
  explicit RedirectWait(const asio::any_io_executor& executor) : doorbell(executor, 1) {}

  // Keeps the first outcome and wakes the waiter; later ones are dropped.
  void finish(Outcome outcome) {
    // Connections run on strands of their own, so this lock orders their finish calls against
    // wait_for_redirect's read of the outcome.
    std::lock_guard lock(mutex);
    // The first outcome wins: a Code from one tab followed by a StateMismatch from another leaves
    // the Code in place.
    if (this->outcome) return;
    this->outcome.emplace(std::move(outcome));
    // This is reached at most once, so the one-slot channel always has room.
    doorbell.try_send(boost::system::error_code{});
  }

  std::mutex mutex;
  std::optional<Outcome> outcome;
  Doorbell doorbell;
  // Connections being served, compared against max_connections. The accept loop raises it and each
  // connection's Live guard lowers it.
  std::atomic<std::size_t> live{0};
};

// Nothing means the connection ended before sending a byte.
enum class HeadStatus { Complete, TooLarge, Nothing };

struct RequestHead {
  HeadStatus status = HeadStatus::Nothing;
  std::string text;
};

// Where the head ends (after its blank line), or npos.
std::size_t head_end(std::string_view text) {
  // The CRLF form is tried first. For "GET / HTTP/1.1\r\nHost: a\r\n\r\n" the end is just past the
  // final "\r\n"; a bare "\n\n" is accepted as well.
  if (auto at = text.find("\r\n\r\n"); at != std::string_view::npos) return at + 4;
  if (auto at = text.find("\n\n"); at != std::string_view::npos) return at + 2;
  return std::string_view::npos;
}

// Reads until the head's blank line, however many pieces it comes in. A connection that ends
// first counts with what it sent; one that sent nothing is Nothing.
asio::awaitable<RequestHead> read_request_head(tcp::socket& socket, std::size_t max_bytes) {
  std::string text;
  std::array<char, 2048> chunk;
  for (;;) {
    // The error comes back in the tuple rather than as an exception, so a connection closed by the
    // peer reaches the ec branch below.
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
    // The bytes are appended before ec is looked at, so data from the last read still counts.
    text.append(chunk.data(), n);
    // A body after the blank line is cut off by the resize. With a 300-byte head arriving in a
    // 2048-byte read, text shrinks to 300.
    if (std::size_t end = head_end(text); end != std::string::npos && end <= max_bytes) {
      text.resize(end);
      co_return RequestHead{HeadStatus::Complete, std::move(text)};
    }
    // This runs after the search, so a head that ends within the limit is kept even when the same
    // read brought more bytes than the limit.
    if (text.size() > max_bytes) co_return RequestHead{HeadStatus::TooLarge, {}};
    if (ec) {
      // An ended connection with no bytes is Nothing; with some bytes, the partial head is decided
      // as it stands.
      if (text.empty()) co_return RequestHead{};
      co_return RequestHead{HeadStatus::Complete, std::move(text)};
    }
  }
}

// Writes one page and shuts the sending side down; failures don't matter to the sign-in.
asio::awaitable<void> write_page(tcp::socket& socket, int status, std::string_view message) {
  std::string text = oauth_reply_text(status, message);
  co_await asio::async_write(socket, asio::buffer(text), use_tuple);
  boost::system::error_code ignored;
  // Closing the sending side marks the end of the reply for the browser; errors are ignored like
  // the write's.
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// Answers what the request asks and gives the outcome it decides, none to keep waiting.
asio::awaitable<std::optional<Outcome>> answer_request(tcp::socket& socket,
                                                       const RedirectDecision& decision) {
  switch (decision.action) {
    case RedirectAction::NotFound:
      co_await write_page(socket, 404, "Not found");
      co_return std::nullopt;
    case RedirectAction::StateMismatch:
      co_await write_page(socket, 400,
                          "This sign-in link is not valid. Please try again from Velmora.");
      co_return Outcome(unexpected(sign_in_error("state mismatch")));
    case RedirectAction::Cancelled:
      co_await write_page(socket, 200, "Sign-in was cancelled. You can close this tab.");
      co_return Outcome(unexpected(sign_in_error(decision.value)));
    case RedirectAction::Code:
      co_await write_page(socket, 200, "You're signed in to Velmora. You can close this tab.");
      co_return Outcome(decision.value);
    case RedirectAction::NoCode:
      // No page is written; the socket closes when serve_connection returns.
      co_return Outcome(unexpected(sign_in_error("no code")));
  }
  // Reached only for a value outside the enum, which then counts as "keep waiting".
  co_return std::nullopt;
}

// Serves one connection: reads its head within read_time_limit, answers it, and passes any
// deciding outcome to the shared wait. The connection owns its socket, which closes on every
// return.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<RedirectWait> wait,
                                       std::string expected_state, RedirectLimits limits) {
  // The guard lowers the shared count on every way out of the coroutine, so each slot frees
  // however its connection ends.
  struct Live {
    std::atomic<std::size_t>& count;
    ~Live() { --count; }
  } live{wait->live};

  asio::steady_timer deadline(socket.get_executor(), limits.read_time_limit);
  // Whichever finishes first cancels the other. Index 0 means the read won; index 1 means the
  // deadline fired.
  auto read = co_await (read_request_head(socket, limits.max_request_bytes) ||
                        deadline.async_wait(use_tuple));
  if (read.index() != 0) co_return;  // silent: closed, and the wait goes on
  RequestHead head = std::get<0>(std::move(read));
  // A connection that closes without sending anything gets no reply and leaves the wait running.
  if (head.status == HeadStatus::Nothing) co_return;
  if (head.status == HeadStatus::TooLarge) {
    co_await write_page(socket, 400, "This request is too large.");
    co_return;
  }
  auto outcome = co_await answer_request(socket, decide_redirect(head.text, expected_state));
  // NotFound gives no outcome, so a request for a page icon leaves the sign-in waiting.
  if (outcome) wait->finish(std::move(*outcome));
}

// Accepts until cancelled or an accept fails. Each socket gets its own strand so connections are
// served side by side.
asio::awaitable<void> accept_connections(tcp::acceptor& listener,
                                         std::shared_ptr<RedirectWait> wait,
                                         std::string expected_state, RedirectLimits limits) {
  for (;;) {
    auto [ec, socket] =
        co_await listener.async_accept(asio::make_strand(listener.get_executor()), use_tuple);
    // Cancellation from the doorbell's side of the race arrives here as operation_aborted, and the
    // loop ends quietly.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Any other accept error ends the sign-in through the same first-wins path.
      wait->finish(unexpected(os_error(ec)));
      co_return;
    }
    // Only this loop raises the count while connections only lower it, so between this check and
    // the increment the count can only fall.
    if (wait->live.load() >= limits.max_connections) continue;  // closed as it goes
    ++wait->live;
    auto executor = socket.get_executor();
    // The detached coroutine holds its own copy of the shared_ptr, keeping the RedirectWait alive
    // after wait_for_redirect has returned.
    asio::co_spawn(executor, serve_connection(std::move(socket), wait, expected_state, limits),
                   asio::detached);
  }
}

// The text up to the first line feed, without a carriage return before it.
std::string_view first_line(std::string_view text) {
  // With no line feed, npos makes the whole text the first line.
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

RedirectDecision decide_redirect(std::string_view request, std::string_view expected_state) {
  // Repairing first means every view below points into valid UTF-8. For "GET /?state=ab&code=x
  // HTTP/1.1" the target is "/?state=ab&code=x" and the query "state=ab&code=x"; with "ab"
  // expected, the result is Code "x".
  std::string text = repair_utf8(request);
  std::string_view line = first_line(text);
  // A first line without a space keeps "/", which has no query and so leads to NotFound.
  std::string_view target = "/";
  if (auto space = line.find(' '); space != std::string_view::npos) {
    std::string_view rest = line.substr(space + 1);
    target = rest.substr(0, rest.find(' '));
  }
  auto question = target.find('?');
  std::string_view query =
      question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
  auto state = oauth_query_param(query, "state");
  auto code = oauth_query_param(query, "code");
  auto error = oauth_query_param(query, "error");
  if (!state && !code && !error) return {RedirectAction::NotFound, {}};
  // The comparison uses the percent-decoded state.
  if (!state || *state != expected_state) return {RedirectAction::StateMismatch, {}};
  // error is checked before code, so a request carrying both counts as Cancelled.
  if (error) return {RedirectAction::Cancelled, std::move(*error)};
  if (code) return {RedirectAction::Code, std::move(*code)};
  return {RedirectAction::NoCode, {}};
}

std::string oauth_reply_text(int status, std::string_view message) {
  std::string escaped;
  for (char c : message) {
    if (c == '<') {
      escaped += "&lt;";
    } else {
      escaped += c;
    }
  }
  std::string body =
      "<!doctype html><meta charset=utf-8><title>Velmora</title>"
      "<body style=\"font:16px system-ui;margin:4em auto;max-width:28em;text-align:center\">"
      "<p>" +
      escaped + "</p>";
  // Content-Length is the byte size of the body after escaping; "a<b" becomes "a&lt;b" and counts
  // 6 bytes there.
  return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

namespace {

// The wait itself; it runs on a strand, where its two branches take turns.
asio::awaitable<Result<std::string, GoogleError>> wait_for_redirect(tcp::acceptor& listener,
                                                                    std::string expected_state,
                                                                    RedirectLimits limits) {
  // The wait is shared because detached connections may outlive this coroutine.
  auto wait = std::make_shared<RedirectWait>(co_await asio::this_coro::executor);
  // The doorbell wins once finish has run. The accept loop wins only when it returns, either
  // aborted or after an accept error, which has also rung the doorbell. Either way the other
  // branch is cancelled.
  co_await (accept_connections(listener, wait, std::move(expected_state), limits) ||
            wait->doorbell.async_receive(use_tuple));
  // Connections still running may call finish at this moment, so the outcome is read under the
  // lock.
  std::lock_guard lock(wait->mutex);
  if (wait->outcome) co_return std::move(*wait->outcome);
  // Reached when the race ended with nothing stored, such as the accept loop stopping with
  // operation_aborted.
  co_return unexpected(sign_in_error("the wait for the browser was cancelled"));
}

}  // namespace

asio::awaitable<Result<std::string, GoogleError>> receive_oauth_redirect(tcp::acceptor& listener,
                                                                         std::string expected_state,
                                                                         RedirectLimits limits) {
  // The race above needs both branches on one strand; on_own_strand provides it.
  return on_own_strand(wait_for_redirect(listener, std::move(expected_state), limits));
}

}  // namespace velmora::google
