/*
 * Turns one editor input line into a host command; only a "newlink" failure is reported, and only
 * to the activity log.
 */
#include "host/editor_loop.hpp"

#include "host/console.hpp"
#include "host/host_command.hpp"

namespace velmora {

void run_editor_command(HostState& state, std::string_view line) {
  auto words = command_words(line);
  if (words.empty()) return;
  if (words[0] == "newlink") {
    if (auto made = apply_host_command(state, cmd::NewLink{}); !made) {
      host_log(state, new_link_failed_line(made.error()));
    }
    return;
  }
  // A bare "ask" with no second word is ignored rather than turning asking off.
  if (words[0] == "ask" && words.size() >= 2) {
    (void)apply_host_command(state, cmd::SetAsk{words[1] == "on"});
  }
}

}  // namespace velmora
