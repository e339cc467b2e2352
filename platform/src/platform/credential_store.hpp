#pragma once
// Secrets kept by the system's credential store (the Secret Service through libsecret).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velmora::platform {

/// A failed use of the credential store; the text is the store's own description.
struct CredentialError {
  std::string message;
};

/// Longest wait for one use of the store. An answer takes milliseconds; a store that is missing,
/// hung, or showing an unlock prompt that nobody answers must not hold up the caller's thread.
inline constexpr std::chrono::milliseconds credential_time_limit{5000};

/// Lets one thread cancel the credential-store calls that another thread makes with it: a call
/// in progress then ends at once with an error, and so does every later call given it.
struct CredentialCancel {
  std::shared_ptr<void> token;
};
CredentialCancel new_credential_cancel();
/// Cancels the calls given `cancel`; any thread may call it, any number of times.
void cancel_credential_calls(const CredentialCancel& cancel);

/// The calls below run on a thread of their own and wait at most `limit` for it: a call that
/// overruns is cancelled (it then ends at once) and its thread joined before the error returns.
/// The overloads given a `CredentialCancel` instead run on the calling thread, without a limit
/// of their own, until they end or are cancelled.

/// The secret of the entry (`service`, `user`); none when there is no such entry. A store that
/// can't be reached or doesn't answer within `limit` is an error.
Result<std::optional<std::string>, CredentialError> read_credential(
    std::string_view service, std::string_view user,
    std::chrono::milliseconds limit = credential_time_limit);

/// Creates or replaces the entry (`service`, `user`) with `secret`. Nothing is ever written to a
/// plain file: without a reachable store this is an error.
Result<void, CredentialError> write_credential(
    std::string_view service, std::string_view user, std::string_view secret,
    std::chrono::milliseconds limit = credential_time_limit);

/// Deletes the entry (`service`, `user`); an entry that doesn't exist is no error.
Result<void, CredentialError> delete_credential(
    std::string_view service, std::string_view user,
    std::chrono::milliseconds limit = credential_time_limit);

Result<std::optional<std::string>, CredentialError> read_credential(std::string_view service,
                                                                    std::string_view user,
                                                                    const CredentialCancel& cancel);
Result<void, CredentialError> write_credential(std::string_view service, std::string_view user,
                                               std::string_view secret,
                                               const CredentialCancel& cancel);
Result<void, CredentialError> delete_credential(std::string_view service, std::string_view user,
                                                const CredentialCancel& cancel);

}  // namespace velmora::platform
