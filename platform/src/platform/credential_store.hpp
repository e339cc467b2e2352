#pragma once
// Secrets kept by the system's credential store (the Secret Service through libsecret).

#include <chrono>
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

}  // namespace velmora::platform
