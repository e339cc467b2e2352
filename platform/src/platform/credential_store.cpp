/*
 * Wraps libsecret's blocking password calls for entries that are told apart by a service and a
 * username attribute. The helpers lookup, store and clear each make one call, turn a GError into a
 * CredentialError through take_error, and share the Outcome type; for write and delete,
 * without_value drops the unused value. Each public operation comes in two forms: one runs the
 * helper through run_bounded, which starts a thread, waits up to a time limit, cancels on overrun
 * and then joins; the other runs it on the calling thread with the caller's CredentialCancel. A
 * CredentialCancel is a GCancellable held in a shared_ptr<void>, and cancellable() reads it back.
 */
#include "platform/credential_store.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace velmora::platform {
namespace {

// Entries are generic passwords told apart by two attributes.
const SecretSchema& credential_schema() {
  // A function-local static is built once, on first use, even with several threads. The attribute
  // with a null name ends the list. With no flags, libsecret also matches the schema name, so only
  // entries stored under this name with both attributes are found.
  static const SecretSchema schema = {"org.freedesktop.Secret.Generic",
                                      SECRET_SCHEMA_NONE,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  // Callers pass the address of this static, which stays valid for the whole run.
  return schema;
}

using Outcome = Result<std::optional<std::string>, CredentialError>;

GCancellable* cancellable(const CredentialCancel& cancel) {
  // The cast holds only because every token comes from new_credential_cancel, which stores a
  // GCancellable.
  return static_cast<GCancellable*>(cancel.token.get());
}

// Turns a libsecret error into ours and frees it.
CredentialError take_error(GError* error, const char* fallback) {
  // When libsecret gives no message, the fallback names the operation, such as "lookup failed".
  CredentialError out{error && error->message ? error->message : fallback};
  if (error) g_error_free(error);
  return out;
}

Outcome lookup(const std::string& service, const std::string& user, GCancellable* cancel) {
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(&credential_schema(), cancel, &error, "service",
                                              service.c_str(), "username", user.c_str(), nullptr);
  // A set error means failure. A null secret with no error means no entry, and that is an empty
  // optional, not an error.
  if (error) return unexpected(take_error(error, "lookup failed"));
  if (!secret) return std::optional<std::string>{};
  // The secret is copied before it is freed, because the returned string must outlive libsecret's
  // buffer.
  std::string copy(secret);
  secret_password_free(secret);  // wipes the store's copy
  return std::optional<std::string>{std::move(copy)};
}

Outcome store(const std::string& service, const std::string& user, const std::string& secret,
              GCancellable* cancel) {
  GError* error = nullptr;
  // The label is the text a keyring tool shows; service "mail" and user "ann" give "mail (ann)".
  std::string label = service + " (" + user + ")";
  gboolean stored = secret_password_store_sync(
      &credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), cancel,
      &error, "service", service.c_str(), "username", user.c_str(), nullptr);
  // The return value decides failure; if libsecret set no GError, the fallback text is used.
  if (!stored) return unexpected(take_error(error, "store failed"));
  return std::optional<std::string>{};
}

Outcome clear(const std::string& service, const std::string& user, GCancellable* cancel) {
  GError* error = nullptr;
  // False without an error means there was nothing to delete.
  secret_password_clear_sync(&credential_schema(), cancel, &error, "service", service.c_str(),
                             "username", user.c_str(), nullptr);
  if (error) return unexpected(take_error(error, "delete failed"));
  return std::optional<std::string>{};
}

Result<void, CredentialError> without_value(Outcome outcome) {
  // Only the error passes through; the optional value of a success is dropped.
  if (!outcome) return unexpected(std::move(outcome.error()));
  return {};
}

using Job = std::function<Outcome(GCancellable*)>;

// Runs `job` on a thread of its own and waits at most `limit` for it; a job that overruns is
// cancelled, which ends the store's call at once, and its thread is joined before returning.
Outcome run_bounded(Job job, std::chrono::milliseconds limit) {
  // Each call gets a fresh token, so a timeout cancels only this job and never a caller's other
  // calls.
  const CredentialCancel cancel = new_credential_cancel();
  std::mutex mutex;
  std::condition_variable done;
  std::optional<Outcome> outcome;
  std::thread thread;
  try {
    // The lambda captures locals by reference; the join below keeps them alive until the thread
    // has finished.
    thread = std::thread([&] {
      Outcome result = job(cancellable(cancel));
      std::lock_guard lock(mutex);
      // The result is set under the mutex before the notify, so the waiting predicate can't miss
      // it.
      outcome.emplace(std::move(result));
      done.notify_all();
    });
  } catch (const std::system_error& e) {
    // If no thread could be started, the job never ran, and the failure comes back as a
    // CredentialError.
    return unexpected(CredentialError{e.what()});
  }
  bool answered = false;
  {
    std::unique_lock lock(mutex);
    // The predicate covers spurious wakeups and a result that arrived before the wait began. It
    // yields false once `limit` passes, for example 5000 ms.
    answered = done.wait_for(lock, limit, [&] { return outcome.has_value(); });
  }
  // Cancelling makes the blocked libsecret call return, so the join below doesn't wait for a hung
  // store.
  if (!answered) cancel_credential_calls(cancel);
  thread.join();
  // A job that finishes between the timeout and the join still counts as an overrun, and its
  // outcome is dropped.
  if (!answered) {
    // A limit of 5000 ms gives "the credential store didn't answer within 5000 ms".
    return unexpected(CredentialError{"the credential store didn't answer within " +
                                      std::to_string(limit.count()) + " ms"});
  }
  return std::move(*outcome);
}

}  // namespace

CredentialCancel new_credential_cancel() {
  // The shared_ptr owns the one reference from g_cancellable_new; copies of the token share it,
  // and g_object_unref runs when the last copy goes.
  return CredentialCancel{std::shared_ptr<void>(g_cancellable_new(), g_object_unref)};
}

void cancel_credential_calls(const CredentialCancel& cancel) {
  // A GCancellable stays cancelled, so every later call given this token fails at once; using the
  // store again needs a new token.
  g_cancellable_cancel(cancellable(cancel));
}

Result<std::optional<std::string>, CredentialError> read_credential(
    std::string_view service, std::string_view user, std::chrono::milliseconds limit) {
  // The lambda owns std::string copies, which lookup needs for its null-terminated c_str()
  // arguments.
  return run_bounded([service = std::string(service), user = std::string(user)](
                         GCancellable* cancel) { return lookup(service, user, cancel); },
                     limit);
}

Result<void, CredentialError> write_credential(std::string_view service, std::string_view user,
                                               std::string_view secret,
                                               std::chrono::milliseconds limit) {
  // The lambda owns copies of all three strings, so the worker thread doesn't read the caller's
  // views.
  return without_value(run_bounded(
      [service = std::string(service), user = std::string(user), secret = std::string(secret)](
          GCancellable* cancel) { return store(service, user, secret, cancel); },
      limit));
}

Result<void, CredentialError> delete_credential(std::string_view service, std::string_view user,
                                                std::chrono::milliseconds limit) {
  return without_value(run_bounded(
      [service = std::string(service), user = std::string(user)](GCancellable* cancel) {
        return clear(service, user, cancel);
      },
      limit));
}

Result<std::optional<std::string>, CredentialError> read_credential(
    std::string_view service, std::string_view user, const CredentialCancel& cancel) {
  // Runs on the calling thread with no time limit; only cancelling the token ends it early.
  return lookup(std::string(service), std::string(user), cancellable(cancel));
}

Result<void, CredentialError> write_credential(std::string_view service, std::string_view user,
                                               std::string_view secret,
                                               const CredentialCancel& cancel) {
  return without_value(
      store(std::string(service), std::string(user), std::string(secret), cancellable(cancel)));
}

Result<void, CredentialError> delete_credential(std::string_view service, std::string_view user,
                                                const CredentialCancel& cancel) {
  return without_value(clear(std::string(service), std::string(user), cancellable(cancel)));
}

}  // namespace velmora::platform
