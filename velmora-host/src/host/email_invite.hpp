#pragma once
// Inviting a person by e-mail: their account is let in without asking at once, and, when the
// host is signed in with Drive access and the address file exists, Google shares the file with
// them and e-mails them the invite link.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

class GoogleState;
class HostState;

/// The address as the room matches it (white space around it removed, lower-cased in full
/// Unicode), or none when the text isn't an address: no '@', any white space or control
/// character inside, or bytes that aren't UTF-8.
std::optional<std::string> normalise_invite_email(std::string_view typed);

/// The e-mail's message: the session's name in quotes and the link to open.
std::string invite_email_message(std::string_view session_name, std::string_view link);

/// The window's "Invite": lets the address in without asking, saves the settings and logs "{}
/// can now join without asking"; with Google configured it then starts email_invite. A text
/// that isn't an address changes nothing and, with Google, shows "That doesn't look like an
/// email address." as the Google status.
void invite_by_email(const std::shared_ptr<GoogleState>& google,
                     const std::shared_ptr<HostState>& host, std::string_view typed);

/// Shares the address file with `email` and has Google e-mail them the invite link; every
/// outcome ends as the Google status text.
boost::asio::awaitable<void> email_invite(std::shared_ptr<HostState> host,
                                          std::shared_ptr<GoogleState> google, std::string email);

}  // namespace velmora
