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
  return schema;
}

using Outcome = Result<std::optional<std::string>, CredentialError>;
using Job = std::function<Outcome(GCancellable*)>;

// Turns a libsecret error into ours and frees it.
CredentialError take_error(GError* error, const char* fallback) {
  CredentialError out{error && error->message ? error->message : fallback};
  if (error) g_error_free(error);
  return out;
}

// One job on a thread of its own, shared with the caller that may stop waiting for it.
struct PendingJob {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<Outcome> outcome;
  GCancellable* cancel = g_cancellable_new();
  ~PendingJob() { g_object_unref(cancel); }
};

// Runs `job` and waits at most `limit` for it; a job that overruns is cancelled and left to end
// on its own thread, which keeps the shared state alive until then.
Outcome run_bounded(Job job, std::chrono::milliseconds limit) {
  auto pending = std::make_shared<PendingJob>();
  try {
    std::thread([pending, job = std::move(job)] {
      Outcome outcome = job(pending->cancel);
      std::lock_guard lock(pending->mutex);
      pending->outcome.emplace(std::move(outcome));
      pending->done.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return unexpected(CredentialError{e.what()});
  }
  std::unique_lock lock(pending->mutex);
  if (!pending->done.wait_for(lock, limit, [&] { return pending->outcome.has_value(); })) {
    g_cancellable_cancel(pending->cancel);
    return unexpected(CredentialError{"the credential store didn't answer within " +
                                      std::to_string(limit.count()) + " ms"});
  }
  return std::move(*pending->outcome);
}

}  // namespace

Result<std::optional<std::string>, CredentialError> read_credential(
    std::string_view service, std::string_view user, std::chrono::milliseconds limit) {
  return run_bounded(
      [service = std::string(service), user = std::string(user)](GCancellable* cancel) -> Outcome {
        GError* error = nullptr;
        gchar* secret =
            secret_password_lookup_sync(&credential_schema(), cancel, &error, "service",
                                        service.c_str(), "username", user.c_str(), nullptr);
        if (error) return unexpected(take_error(error, "lookup failed"));
        if (!secret) return std::optional<std::string>{};
        std::string copy(secret);
        secret_password_free(secret);  // wipes the store's copy
        return std::optional<std::string>{std::move(copy)};
      },
      limit);
}

Result<void, CredentialError> write_credential(std::string_view service, std::string_view user,
                                               std::string_view secret,
                                               std::chrono::milliseconds limit) {
  auto outcome = run_bounded(
      [service = std::string(service), user = std::string(user),
       secret = std::string(secret)](GCancellable* cancel) -> Outcome {
        GError* error = nullptr;
        std::string label = service + " (" + user + ")";
        gboolean stored = secret_password_store_sync(
            &credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), cancel,
            &error, "service", service.c_str(), "username", user.c_str(), nullptr);
        if (!stored) return unexpected(take_error(error, "store failed"));
        return std::optional<std::string>{};
      },
      limit);
  if (!outcome) return unexpected(std::move(outcome.error()));
  return {};
}

Result<void, CredentialError> delete_credential(std::string_view service, std::string_view user,
                                                std::chrono::milliseconds limit) {
  auto outcome = run_bounded(
      [service = std::string(service), user = std::string(user)](GCancellable* cancel) -> Outcome {
        GError* error = nullptr;
        // False without an error means there was nothing to delete.
        secret_password_clear_sync(&credential_schema(), cancel, &error, "service", service.c_str(),
                                   "username", user.c_str(), nullptr);
        if (error) return unexpected(take_error(error, "delete failed"));
        return std::optional<std::string>{};
      },
      limit);
  if (!outcome) return unexpected(std::move(outcome.error()));
  return {};
}

}  // namespace velmora::platform
