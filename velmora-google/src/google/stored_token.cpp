/*
 * Wraps each credential-store call as a StoreCall closure that decides and acts under the
 * account's store lock. wait_for_job runs that closure as a thread job, and use_store races the
 * job against a timer. The public coroutines build their closures, run use_store through
 * on_own_strand, and then either fold the outcome into the account (load) or reduce it to success
 * or a keychain error. An aborted job, a runner failure and a timeout all become keychain errors,
 * and the store's own CredentialError message is carried through unchanged.
 */
#include "google/stored_token.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <optional>
#include <utility>

#include "google/own_strand.hpp"
#include "jobs/thread_job.hpp"
#include "platform/credential_store.hpp"

namespace velmora::google {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// What one call of the store gives: a read's secret, or none.
using StoreOutcome = Result<std::optional<std::string>, platform::CredentialError>;
using StoreCall = std::function<StoreOutcome(GoogleAccount&, const platform::CredentialCancel&)>;
// The same, its error as the Google library's.
using StoreResult = Result<std::optional<std::string>, GoogleError>;

asio::awaitable<StoreResult> wait_for_job(std::shared_ptr<GoogleAccount> account, StoreCall call) {
  // One cancel handle is shared by the closure and the abort hook, so aborting the job cancels the
  // very store calls the closure started.
  const platform::CredentialCancel cancel = platform::new_credential_cancel();
  // Shared with the work lambda, so the thread writes into storage it co-owns rather than into
  // this coroutine's frame.
  auto outcome = std::make_shared<std::optional<StoreOutcome>>();
  // Named before the wait: GCC mishandles such temporaries inside a co_await expression.
  std::function<void(ThreadJob&)> work = [account, call = std::move(call), cancel,
                                          outcome](ThreadJob& job) {
    account->with_store_lock([&] {
      // A job aborted before it runs under the lock leaves `outcome` empty, which becomes
      // "cancelled" below.
      if (!job.abort) outcome->emplace(call(*account, cancel));
    });
  };
  std::function<void()> on_abort = [cancel] { platform::cancel_credential_calls(cancel); };
  auto ran = co_await run_thread_job(std::move(work), std::move(on_abort));
  // Failures are checked in order: the job runner's own error, then an abort (no outcome), then
  // the store's error. Only after that is the read's optional secret unwrapped.
  if (!ran) co_return unexpected(keychain_error(describe(ran.error())));
  if (!*outcome) co_return unexpected(keychain_error("cancelled"));
  if (!**outcome) co_return unexpected(keychain_error((*outcome)->error().message));
  co_return std::move(***outcome);
}

// Runs `call` on a thread of the runtime under the store lock, giving up (and cancelling the
// call) after the store's time limit.
asio::awaitable<StoreResult> use_store(std::shared_ptr<GoogleAccount> account, StoreCall call) {
  asio::steady_timer limit(co_await asio::this_coro::executor, platform::credential_time_limit);
  auto raced = co_await (wait_for_job(std::move(account), std::move(call)) ||
                         limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Index 1 means the timer finished first, and the `||` operator has cancelled the job's branch.
  if (raced.index() == 1) {
    co_return unexpected(keychain_error("the credential store didn't answer within " +
                                        std::to_string(platform::credential_time_limit.count()) +
                                        " ms"));
  }
  co_return std::move(std::get<0>(raced));
}

Result<void, GoogleError> without_value(const StoreResult& used) {
  if (!used) return unexpected(used.error());
  return {};
}

// Turns a write's or delete's bare success into the read-shaped outcome with no secret, so every
// call fits StoreCall.
StoreOutcome no_value(Result<void, platform::CredentialError> done) {
  if (!done) return unexpected(std::move(done.error()));
  return std::optional<std::string>{};
}

}  // namespace

asio::awaitable<void> load_stored_refresh_token(std::shared_ptr<GoogleAccount> account) {
  // The value given here is handed back to finish_stored_read, which lets the account judge
  // whether a sign-in or sign-out happened in between.
  auto changes = account->stored_token_unread();
  if (!changes) co_return;
  StoreCall call = [](GoogleAccount& a, const platform::CredentialCancel& cancel) {
    return platform::read_credential(credential_service, a.keychain_user(), cancel);
  };
  auto read = co_await on_own_strand(use_store(account, std::move(call)));
  if (read) account->finish_stored_read(*changes, std::move(*read));
}

asio::awaitable<Result<void, GoogleError>> store_and_hold_refresh_token(
    std::shared_ptr<GoogleAccount> account, std::string token) {
  // The token is captured by value, so the closure owns its copy when it later runs on the job's
  // thread.
  StoreCall call = [token](GoogleAccount& a, const platform::CredentialCancel& cancel) {
    auto written = platform::write_credential(credential_service, a.keychain_user(), token, cancel);
    // Held under the store lock: a sign-out's delete comes after it, never between.
    if (written) a.replace_refresh_token(token);
    return no_value(std::move(written));
  };
  auto stored = co_await on_own_strand(use_store(account, std::move(call)));
  co_return without_value(stored);
}

asio::awaitable<Result<void, GoogleError>> store_while_held(std::shared_ptr<GoogleAccount> account,
                                                            std::string token) {
  StoreCall call = [token](GoogleAccount& a,
                           const platform::CredentialCancel& cancel) -> StoreOutcome {
    // Checked under the store lock: if a sign-out or another rotation has replaced the held token,
    // nothing is written and the call still succeeds.
    if (a.refresh_token() != token) return std::optional<std::string>{};
    return no_value(
        platform::write_credential(credential_service, a.keychain_user(), token, cancel));
  };
  auto stored = co_await on_own_strand(use_store(account, std::move(call)));
  co_return without_value(stored);
}

asio::awaitable<void> delete_unless_held(std::shared_ptr<GoogleAccount> account) {
  StoreCall call = [](GoogleAccount& a, const platform::CredentialCancel& cancel) {
    // A held token means a sign-in finished after the deletion was asked for, so its entry is kept
    // and the call succeeds.
    if (a.refresh_token()) return StoreOutcome(std::optional<std::string>{});
    return no_value(platform::delete_credential(credential_service, a.keychain_user(), cancel));
  };
  (void)co_await on_own_strand(use_store(account, std::move(call)));
}

}  // namespace velmora::google
