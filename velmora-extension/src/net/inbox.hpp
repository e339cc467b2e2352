#pragma once
// The plugin inbox: a listener on 127.0.0.1 whose port is announced in "plugin_inbox.port" in
// the per-user folder, through which `velmora-host --open-link` hands a clicked invite link to
// a running editor as one line "LINK " + link.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

struct NetHandle;

/// The port file's name in the per-user folder.
inline constexpr std::string_view inbox_port_file_name = "plugin_inbox.port";
/// Longest line read from one connection; a longer one is cut there.
inline constexpr std::size_t max_inbox_line_bytes = 16384;
/// How long one connection may take to send its line.
inline constexpr auto inbox_read_limit = std::chrono::seconds(3);
/// Connections served at once; more are closed at once (the host sends one at a time).
inline constexpr int max_inbox_connections = 4;

/// Starts the inbox once per handle; reports nothing, also when it can't listen.
void start_inbox(NetHandle& handle);

/// Forgets the inbox and deletes the port file when it still names this inbox's port.
void remove_inbox_port_file(NetHandle& handle);

/// The link of a received line: the line trimmed, then what follows "LINK "; none for any other
/// line or one that isn't UTF-8.
std::optional<std::string> inbox_link(std::string_view line);

}  // namespace velmora
