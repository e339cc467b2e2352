#pragma once
// The window's side of the host's Google state: the Google block of "More", the join page of
// web invite links, and the sign-in, sign-out and e-mail invite actions.

#include <optional>
#include <string>

#include "ui/host_view.hpp"

namespace velmora::ui {

/// The Google block; none while the host has no Google state.
std::optional<GoogleView> google_view(const HostApp& app);

/// The page that web invite links open; none without a Google configuration naming one.
std::optional<std::string> web_join_page(const HostState& state);

/// Starts an interactive sign-in (none starts while one runs).
void start_google_sign_in(HostApp& app);

/// Starts signing out.
void start_google_sign_out(HostApp& app);

/// Starts an e-mail invite to `email`, as typed.
void start_email_invite(HostApp& app, const std::string& email);

}  // namespace velmora::ui
