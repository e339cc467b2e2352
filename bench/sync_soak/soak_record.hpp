#pragma once
// What the soak remembers of a run for the check at its end: every change made to a project
// folder (by an editor or by the program on the host's side), with what it replaced, and every
// files note each editor was given.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sync_soak/soak_files.hpp"

namespace velmora::bench::soak {

using Clock = std::chrono::steady_clock;

/// Who made a change: an editor's index, or the program on the host's side.
inline constexpr int host_maker = -1;

/// Why a change was made.
enum class EditKind {
  Churn,          ///< an editor's ordinary change, about one a second
  Offline,        ///< made while the editor's handle was ended for a restart
  Reverted,       ///< a change that another editor reverts once it has reached it
  Revert,         ///< the earlier content of a file another editor had just changed, written back
  Burst,          ///< one of an editor's quick saves while the host's version of the file arrived
  Crossed,        ///< one of two saves of a file by two editors at about the same moment
  Host,           ///< the program on the host's side rewrote the file with new bytes
  Ordinary,       ///< ordinary work done in order, a few seconds after the change before it arrived
  InPlace,        ///< written in place, in pieces through one open file, while downloads arrived
  AfterComeback,  ///< work in order by an editor back from away, and moves of many files
};

/// How a kind is shown beside a lost change.
const char* kind_name(EditKind kind);

/// One change of one path.
struct Edit {
  int maker = 0;  ///< an editor's index or `host_maker`
  EditKind kind = EditKind::Churn;
  std::string path;
  Held after;  ///< none: a deletion
  std::string label;
  Replaced replaced;  ///< what was there just before, as the change itself found it
  Clock::time_point at;
};

/// Every change of the run, from any thread.
struct EditLog {
  std::mutex mutex;
  std::vector<Edit> edits;
  void add(Edit edit) {
    std::lock_guard lock(mutex);
    edits.push_back(std::move(edit));
  }
};

/// A files note as an editor was given it.
struct Note {
  Clock::time_point at;
  std::string message;
};

}  // namespace velmora::bench::soak
