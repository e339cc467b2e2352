#pragma once
// The sending side of the editor's invite inbox: the port file "plugin_inbox.port" in the
// per-user folder and the one line "LINK {link}\n" sent to 127.0.0.1 on that port.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

/// The file in the per-user folder that holds the inbox's port.
inline constexpr std::string_view inbox_port_file_name = "plugin_inbox.port";

/// How long connecting to the inbox may take before the link goes to the invite window.
inline constexpr std::chrono::milliseconds inbox_connect_limit{500};

/// The port in a port file's text: white space around it is ignored, a leading '+' is
/// accepted; none for anything but a decimal number from 0 to 65535.
std::optional<std::uint16_t> parse_inbox_port(std::string_view text);

/// The port in "plugin_inbox.port" of `config_dir`; none when the file is missing, unreadable,
/// not UTF-8 or holds no valid port.
std::optional<std::uint16_t> read_inbox_port(const std::filesystem::path& config_dir);

/// "LINK " followed by the link exactly as given and a line feed.
std::string inbox_line(std::string_view link);

/// Connects to 127.0.0.1:`port` within `limit` and writes the whole hand-off line within the
/// same limit; false when any step fails.
bool send_link_to_inbox(std::uint16_t port, std::string_view link,
                        std::chrono::milliseconds limit = inbox_connect_limit);

}  // namespace velmora
