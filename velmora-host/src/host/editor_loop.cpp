#include "host/editor_loop.hpp"

#include "host/console.hpp"

namespace velmora {

void run_editor_command(HostState& state, std::string_view line) {
  auto words = command_words(line);
  if (words.empty()) return;
  if (words[0] == "newlink") {
    if (auto made = new_invite_link(state); !made) {
      host_log(state, "Couldn't make a new link: " + describe(made.error()));
    }
    return;
  }
  if (words[0] == "ask" && words.size() >= 2) {
    bool google_required = false;
    {
      std::lock_guard lock(state.saved_mutex);
      google_required = state.saved.require_google_online;
    }
    apply_session_change(state, words[1] == "on", google_required);
  }
}

}  // namespace velmora
