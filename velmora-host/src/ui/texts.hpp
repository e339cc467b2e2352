/*
 * Holds all the fixed wording that the host window and the invite window show, as compile-time
 * string_view constants grouped by section, so drawing code uses a name instead of repeating the
 * text. Each constant views a string literal with static storage, so it stays valid for the whole
 * run. The drawing routines take string_view and pass explicit begin and end pointers, so they
 * never depend on the terminating NUL.
 */
#pragma once
// The fixed texts of the host window and the invite window.

#include <string_view>

namespace velmora::ui::text {

// Invite section.
inline constexpr std::string_view invite_heading = "Invite";
inline constexpr std::string_view link_pending = "Getting a link ready\u2026";
inline constexpr std::string_view no_network = "No network found.";
inline constexpr std::string_view copy_link = "Copy invite link";
inline constexpr std::string_view copied = "Copied";
inline constexpr std::string_view copy_hover =
    "Send it to your team. They paste it into the Velmora dock in Godot.";
// The menu button's face is the ellipsis character alone.
inline constexpr std::string_view menu_button = "\u2026";
inline constexpr std::string_view ask_checkbox = "Ask me before letting someone in";
inline constexpr std::string_view new_link = "Make a new link";
inline constexpr std::string_view new_link_hover =
    "Links you've shared stop working. People already in stay.";
inline constexpr std::string_view key_hover =
    "People joining see this key too. If theirs is different, they're not talking to you.";

// Join requests and people.
inline constexpr std::string_view code_hover =
    "They see this code too. Ask them to read theirs out before you accept.";
// Two adjacent literals that the compiler joins into one sentence; no line break ends up in the
// text.
inline constexpr std::string_view no_link_warning =
    "Found the session on the network, without an invite link. Only accept if their code "
    "matches.";
inline constexpr std::string_view accept = "Accept";
inline constexpr std::string_view decline = "Decline";
// Short label and its longer explanation come in pairs here, as with away and away_hover, and
// new_link and new_link_hover.
inline constexpr std::string_view always = "Always";
inline constexpr std::string_view always_hover =
    "Let this Google account in without asking from now on";
inline constexpr std::string_view nobody_yet = "Nobody yet. Send the invite link to get started.";
inline constexpr std::string_view host_role = "Host";
inline constexpr std::string_view remove_person = "Remove from session";
inline constexpr std::string_view away = "Away";
inline constexpr std::string_view away_hover =
    "Their connection dropped a moment ago. They come back into their place unless you remove "
    "them.";
// The three role texts build on one another: admin_hover begins with "Also", taking the editor
// abilities above it as given.
inline constexpr std::string_view viewer_hover = "Watches; can't change anything";
inline constexpr std::string_view editor_hover = "Edits scenes, scripts and files";
inline constexpr std::string_view admin_hover =
    "Also lets people in and manages editors and viewers";

// More.
inline constexpr std::string_view more = "More";
inline constexpr std::string_view default_role = "New people join as";
inline constexpr std::string_view google = "Google";
inline constexpr std::string_view sign_out = "Sign out";
inline constexpr std::string_view not_signed_in = "Not signed in";
inline constexpr std::string_view sign_in = "Sign in with Google";
inline constexpr std::string_view require_google =
    "People joining over the internet must sign in with Google";
inline constexpr std::string_view email_hint = "Invite by email";
// Same wording as invite_heading but a separate constant, so the button and the heading can change
// independently.
inline constexpr std::string_view invite = "Invite";
inline constexpr std::string_view allowed_title = "Let in without asking";
inline constexpr std::string_view forget = "Forget";
inline constexpr std::string_view blocked_title = "Blocked";
inline constexpr std::string_view unblock = "Unblock";
inline constexpr std::string_view log = "Log";

// Invite window.
inline constexpr std::string_view invite_instruction =
    "Open your project in Godot with the Velmora plugin enabled, then click the link again, or "
    "paste it into the Velmora dock.";
// Differs from copied by its exclamation mark; this one belongs to the invite window section.
inline constexpr std::string_view invite_copied = "Copied!";
inline constexpr std::string_view bad_link_heading = "This invite link doesn't work";

}  // namespace velmora::ui::text
