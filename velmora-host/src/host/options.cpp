/*
 * Turns the host's argument list into a CommandLine. Each argument is looked up first in a table
 * of flags that take no value, then in a table of options that consume the next argument. Both
 * tables are built once on first use and change a HostOptions in place, so a repeated option or a
 * later link command overwrites the earlier one. Port and mode text are checked by parse_port and
 * parse_host_mode, whose failures become the HostError the user sees.
 */
#include "host/options.hpp"

#include <functional>
#include <map>

namespace velmora {

const char* const usage_text =
    "velmora-host [--project <folder>] [--name <session name>] [--mode both|lan|internet] "
    "[--port <n>] [--headless] [--editor] [--link-file <path>] [--local-file <path>] "
    "[--new-secret] [--open] [--no-files] [--offline]\n"
    "velmora-host --register-links | --ensure-links | --unregister-links | --open-link <link>\n";

// Matches exactly and case-sensitively: "LAN" or "both " give none.
std::optional<HostMode> parse_host_mode(std::string_view text) {
  if (text == "both") return HostMode::Both;
  if (text == "lan") return HostMode::Lan;
  if (text == "internet") return HostMode::Internet;
  return std::nullopt;
}

namespace {

using Flag = std::function<void(HostOptions&)>;
using ValueOption = std::function<Result<void, HostError>(HostOptions&, const std::string&)>;

const std::map<std::string, Flag, std::less<>>& flags() {
  static const std::map<std::string, Flag, std::less<>> table{
      {"--headless", [](HostOptions& o) { o.headless = true; }},
      {"--editor", [](HostOptions& o) { o.editor = o.headless = true; }},
      {"--new-secret", [](HostOptions& o) { o.new_secret = true; }},
      {"--open", [](HostOptions& o) { o.open = true; }},
      {"--no-files", [](HostOptions& o) { o.no_files = true; }},
      {"--offline", [](HostOptions& o) { o.offline = true; }},
      {"--register-links",
       [](HostOptions& o) {
         o.link_command = LinkCommand{LinkCommand::Kind::Register, {}};
       }},
      {"--ensure-links",
       [](HostOptions& o) {
         o.link_command = LinkCommand{LinkCommand::Kind::Ensure, {}};
       }},
      {"--unregister-links",
       [](HostOptions& o) {
         o.link_command = LinkCommand{LinkCommand::Kind::Unregister, {}};
       }},
  };
  return table;
}

const std::map<std::string, ValueOption, std::less<>>& value_options() {
  using R = Result<void, HostError>;
  static const std::map<std::string, ValueOption, std::less<>> table{
      {"--project", [](HostOptions& o, const std::string& v) -> R { return o.project = v, R{}; }},
      {"--name", [](HostOptions& o, const std::string& v) -> R { return o.name = v, R{}; }},
      {"--link-file",
       [](HostOptions& o, const std::string& v) -> R { return o.link_file = v, R{}; }},
      {"--local-file",
       [](HostOptions& o, const std::string& v) -> R { return o.local_file = v, R{}; }},
      {"--open-link",
       [](HostOptions& o, const std::string& v) -> R {
         o.link_command = LinkCommand{LinkCommand::Kind::OpenLink, v};
         return {};
       }},
      {"--port",
       [](HostOptions& o, const std::string& v) -> R {
         auto port = parse_port(v);
         if (!port) return unexpected(HostError{"--port must be a number", {}});
         o.port = *port;
         return {};
       }},
      {"--mode",
       [](HostOptions& o, const std::string& v) -> R {
         auto mode = parse_host_mode(v);
         if (!mode) {
           return unexpected(HostError{"unknown mode " + v + " (use both, lan or internet)", {}});
         }
         o.mode = *mode;
         return {};
       }},
  };
  return table;
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Only one '+' is dropped: "+8080" gives 8080, while "++1", "-1" or a lone "+" give none;
  // leading zeros are accepted, so "0080" gives 80.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps value at most 655359 before the test, far inside 32 bits, so
    // a long digit string can't wrap: "70000" is refused at its fifth digit.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

Result<CommandLine, HostError> parse_command_line(std::span<const std::string> args) {
  CommandLine line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help returns at once, so later arguments are never checked: "-h --bogus" is help, but
    // "--bogus -h" is an error.
    if (arg == "-h" || arg == "--help") {
      line.help = true;
      return line;
    }
    // std::less<> lets find compare the string directly; flags are tried before value options.
    if (auto flag = flags().find(arg); flag != flags().end()) {
      flag->second(line.options);
      continue;
    }
    auto option = value_options().find(arg);
    if (option == value_options().end()) return unexpected(HostError{"unknown option " + arg, {}});
    // The next argument is taken as the value whatever it looks like, so "--name --open" names the
    // session "--open".
    if (i + 1 == args.size()) return unexpected(HostError{arg + " needs a value", {}});
    if (auto applied = option->second(line.options, args[++i]); !applied) {
      return unexpected(applied.error());
    }
  }
  // Applied after the loop, so --offline overrides any --mode, wherever it appears.
  if (line.options.offline) line.options.mode = HostMode::Lan;
  return line;
}

}  // namespace velmora
