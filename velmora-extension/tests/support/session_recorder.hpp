#pragma once
// A session link for tests: it records what the class sends and marks, and takes messages only
// while `joined` is true, as the network side does after a welcome.

#include <string>
#include <utility>
#include <vector>

#include "lib/session_link.hpp"

namespace velmora::testing {

struct SessionRecorder {
  bool joined = true;
  std::vector<ClientMessage> sent;
  std::vector<std::pair<std::string, bool>> marks;

  SessionLink link() {
    return SessionLink{
        [this](ClientMessage m) {
          if (!joined) return false;
          sent.push_back(std::move(m));
          return true;
        },
        [this](const std::string& path, bool open) { marks.emplace_back(path, open); }};
  }
};

}  // namespace velmora::testing
