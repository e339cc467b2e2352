/*
 * Carries out the link commands for the "velmora" scheme. run_link_command chooses by kind: three
 * kinds call the platform's scheme registration using this program's own path, and OpenLink hands
 * the link on. An opened link is parsed first. Only a parsed link is offered to the editor's
 * inbox, whose port is read from a file in the per-user folder. Any failure along that path falls
 * back to the invite window, which receives the parse result as well.
 */
#include "host/link_commands.hpp"

#include <fmt/format.h>

#include "host/console.hpp"
#include "host/host_files.hpp"
#include "host/plugin_inbox.hpp"
#include "platform/link_scheme.hpp"

namespace velmora {
namespace {

Result<void, HostError> register_running_program() {
  auto program = platform::own_program_path();
  // A failed path lookup keeps the system error as its cause, while a failed registration turns
  // its text into the message with no causes.
  if (!program) return unexpected(host_error("couldn't find this program's path", program.error()));
  auto registered = platform::register_link_scheme(*program);
  if (!registered) return unexpected(HostError{registered.error(), {}});
  return {};
}

// Sends the link when it parses and an inbox listens; false when it must go to the window.
bool send_to_editor(const std::string& link) {
  auto config = host_config_dir();
  // A missing config folder, a missing or bad port file and a failed send all give false, which
  // sends the link to the window instead.
  if (!config) return false;
  auto port = read_inbox_port(*config);
  return port && send_link_to_inbox(*port, link);
}

}  // namespace

Result<void, HostError> hand_link_to_plugin(const std::string& link,
                                            const InviteWindowRunner& invite_window) {
  auto parsed = parse_invite_link(link);
  // A text that isn't an invite link never touches the port file or the network.
  if (parsed && send_to_editor(link)) return {};
  // The window receives the parse result too, so for a link that didn't parse it has the error to
  // show.
  return invite_window(link, parsed);
}

Result<void, HostError> run_link_command(const LinkCommand& command,
                                         const InviteWindowRunner& invite_window) {
  switch (command.kind) {
    case LinkCommand::Kind::Register: {
      if (auto registered = register_running_program(); !registered) return registered;
      // The path is looked up a second time for the printed line, and a failure there is reported
      // even though registration already succeeded.
      auto program = platform::own_program_path();
      if (!program)
        return unexpected(host_error("couldn't find this program's path", program.error()));
      write_output_line(fmt::format("velmora:// links now open with {}", program->string()));
      return {};
    }
    case LinkCommand::Kind::Ensure:
      // Ensure prints nothing and registers only when no registration is found, so running it
      // repeatedly leaves the registration as it is.
      if (platform::link_scheme_registered()) return {};
      return register_running_program();
    case LinkCommand::Kind::Unregister: {
      auto removed = platform::unregister_link_scheme();
      if (!removed) return unexpected(HostError{removed.error(), {}});
      write_output_line("velmora:// link handler removed");
      return {};
    }
    case LinkCommand::Kind::OpenLink:
      return hand_link_to_plugin(command.link, invite_window);
  }
  // Reached only for a kind value outside the named ones, which does nothing and succeeds.
  return {};
}

}  // namespace velmora
