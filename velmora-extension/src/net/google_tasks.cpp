/*
 * Runs the Google account work started from the editor as coroutines on the network runtime and
 * reports each outcome through the shared handle. Each task awaits one google:: call, then goes
 * through report, where a lambda sets google_note or google_busy and a "google" event is queued
 * that is never dropped. The start task loads the stored refresh token and, only when that leaves
 * the account signed in, reports and chains into the refresh task. fresh_id_token writes no note:
 * it hands the ID token or an error text back to its caller.
 */
#include "net/google_tasks.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

#include "async/coro.hpp"
#include "google/refresh.hpp"
#include "google/sign_in.hpp"
#include "google/stored_token.hpp"
#include "google/token_reply.hpp"

namespace velmora {
namespace {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;

// Writes the note (when given), lets `change` adjust the rest, and queues the "google" event.
template <class Change>
void report(const SharedRef& shared, Change&& change) {
  // The change and the event happen inside one with_handle call, so whoever reads the event finds
  // the note already written.
  shared->with_handle([&](HandleState& handle, SharedState& state) {
    std::forward<Change>(change)(handle);
    queue_event_always(state, net_event::Google{});
  });
}

}  // namespace

net::awaitable<void> google_sign_in_task(GoogleRef account, SharedRef shared) {
  auto result = co_await google::sign_in(account, false);
  report(shared, [&](HandleState& state) {
    state.google_busy = false;
    // An empty note clears any earlier error text; a failure's text comes from google::describe.
    state.google_note = result ? "" : "Sign-in failed: " + google::describe(result.error());
  });
}

net::awaitable<void> google_sign_out_task(GoogleRef account, SharedRef shared) {
  auto result = co_await google::sign_out(account);
  report(shared, [&](HandleState& state) {
    state.google_note = result ? ""
                               : "Signed out here, but Google couldn't be told: " +
                                     google::describe(result.error());
  });
}

net::awaitable<void> google_start_task(GoogleRef account, SharedRef shared) {
  co_await google::load_stored_refresh_token(account);
  // No stored sign-in: nothing is reported and no refresh is tried, so the note stays as it was.
  if (!google::is_signed_in(*account)) co_return;
  report(shared, [](HandleState&) {});  // signed in from the stored sign-in
  co_await google_refresh_task(std::move(account), std::move(shared));
}

net::awaitable<void> google_refresh_task(GoogleRef account, SharedRef shared) {
  // google_actions is read before the refresh is awaited; if it differs afterwards, a sign-in or
  // sign-out ran meanwhile and the failure note is skipped.
  std::uint64_t actions = 0;
  shared->with_handle(
      [&](const HandleState& state, const SharedState&) { actions = state.google_actions; });
  auto result = co_await google::refresh_access_token(account, true);
  report(shared, [&](HandleState& state) {
    // A sign-in or sign-out meanwhile has its own note; this one would only hide it.
    if (!result && state.google_actions == actions) {
      state.google_note = "Google sign-in needs renewing: " + google::describe(result.error());
    }
  });
}

net::awaitable<Result<std::string, std::string>> fresh_id_token(
    GoogleRef account, std::chrono::steady_clock::duration limit) {
  // within races the refresh against limit: an empty outer result means the limit passed, while
  // the inner result carries the refresh's own error.
  auto raced = co_await within(limit, google::refresh_access_token(account, true));
  if (!raced) co_return unexpected(std::string("Google didn't answer"));
  auto& refreshed = *raced;
  if (!refreshed) co_return unexpected(google::describe(refreshed.error()));
  // A successful refresh can still leave no session or no ID token; both cases give the same error
  // text.
  auto session = account->session();
  if (!session || !session->id_token) co_return unexpected(std::string("Google sent no ID token"));
  co_return *session->id_token;
}

}  // namespace velmora
