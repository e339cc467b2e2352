#include "ui/google_row.hpp"

namespace velmora::ui {

// The host builds no Google state yet (state.google stays empty), so the block is hidden as it
// is without a Google configuration, and its actions, offered only by the block, have nothing
// to act on. The record and its drawing are complete; once the Google state exists, these read
// its sign-in state, busy flag and status text and start its tasks.

std::optional<GoogleView> google_view(const HostApp&) {
  return std::nullopt;
}

std::optional<std::string> web_join_page(const HostState&) {
  return std::nullopt;
}

void start_google_sign_in(HostApp&) {}

void start_google_sign_out(HostApp&) {}

void start_email_invite(HostApp&, const std::string&) {}

}  // namespace velmora::ui
