#pragma once
// A session link for tests: it records what the class sends and marks, and takes messages only
// while `joined` is true, as the network side does after a welcome; `viewer` is the own role.

#include <string>
#include <utility>
#include <vector>

#include "lib/session_link.hpp"

namespace velmora::testing {

struct SessionRecorder {
  bool joined = true;
  bool viewer = false;
  std::vector<ClientMessage> sent;
  std::vector<std::pair<std::string, bool>> marks;

  SessionLink link() {
    return SessionLink{
        [this](ClientMessage m) {
          if (!joined) return false;
          sent.push_back(std::move(m));
          return true;
        },
        [this](const std::string& path, bool open) { marks.emplace_back(path, open); },
        [this] { return viewer; }};
  }
};

}  // namespace velmora::testing
