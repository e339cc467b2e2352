// Host changes that failed to land here (a download that couldn't be saved, placed or backed up
// for; a removal that couldn't be backed up or made), tried again with back-off until they land
// or the host changes the path again.

#include <algorithm>
#include <vector>

#include "filesync/steps.hpp"

namespace velmora {
namespace {

// The note a reconnection's plan has for the local copy `local` of `path`, waiting for its
// backup. A fresh first synchronisation tells of its backups as it ends, before any try again,
// so a copy backed up later gets the usual note.
const PlanNote* plan_note_of(const FileSync& sync, const std::string& path, const Hash32& local) {
  if (sync.state != FileSyncState::InitialSync) return nullptr;
  auto note = sync.plan_notes.find(path);
  return note != sync.plan_notes.end() && note->second.copy == local ? &note->second : nullptr;
}

// The host holds no file of `path` any more: its local copy goes again, as the host's deletion
// would have taken it; a copy open in the editor stays, as with any deletion.
void retry_removal(FileSync& sync, const std::string& path) {
  if (const auto local = local_file_state(sync, path)) {
    if (is_open(sync, path)) {
      sync.known[path] = local->hash;
    } else {
      remove_deleted_copy(sync, path, *local);
    }
  }
  if (sync.missed[path].due) return;  // failed again: tried later
  sync.missed.erase(path);
  sync.held.erase(path);
}

}  // namespace

void note_failure(FileSync& sync, const FileNote& note) {
  std::string text = note_text(note);
  MissedChange& missed = sync.missed[note.path];
  if (missed.told == text) return;
  missed.told = text;
  queue_note(sync, std::move(text));
}

void hold_for_retry(FileSync& sync, const std::string& path, std::optional<Hash32> local) {
  if (!sync.held.contains(path)) {
    if (!local) {
      if (auto state = local_file_state(sync, path)) local = state->hash;
    }
    if (local) sync.held.emplace(path, *local);
  }
  MissedChange& missed = sync.missed[path];
  const bool first = missed.delay == std::chrono::nanoseconds::zero();
  if (first) {
    auto held = sync.held.find(path);
    if (held != sync.held.end()) {
      if (const PlanNote* note = plan_note_of(sync, path, held->second)) missed.plan_note = *note;
    }
  }
  const RetryDelays& delays = sync.retry_delays;
  missed.delay = first ? std::max(delays.first, std::chrono::nanoseconds(1))
                       : std::min(missed.delay * 2, std::max(delays.longest, missed.delay));
  missed.due = std::chrono::steady_clock::now() + missed.delay;
}

bool is_plan_copy(const FileSync& sync, const std::string& path, const Hash32& local) {
  auto missed = sync.missed.find(path);
  return missed != sync.missed.end() && missed->second.plan_note &&
         missed->second.plan_note->copy == local;
}

bool tell_plan_note(FileSync& sync, const std::string& path, const Hash32& local) {
  std::optional<PlanNote> note;
  if (const PlanNote* planned = plan_note_of(sync, path, local)) {
    note = *planned;
  } else if (is_plan_copy(sync, path, local)) {
    note = sync.missed[path].plan_note;
  }
  sync.plan_notes.erase(path);
  if (auto missed = sync.missed.find(path); missed != sync.missed.end()) {
    missed->second.plan_note.reset();
  }
  if (!note) return false;
  queue_note(sync, std::move(note->text));
  return true;
}

std::vector<ClientMessage> filesync_retry_missed(FileSync& sync,
                                                 std::chrono::steady_clock::time_point now) {
  // The first synchronisation ends without what failed; tries begin once in step.
  if (sync.state != FileSyncState::InStep) return {};
  std::vector<std::string> due;
  for (const auto& [path, missed] : sync.missed) {
    if (missed.due && *missed.due <= now) due.push_back(path);
  }
  std::vector<ClientMessage> out;
  for (const auto& path : due) {
    // Under way until the download lands or fails again.
    sync.missed[path].due.reset();
    auto host = sync.host_files.find(path);
    if (host == sync.host_files.end()) {
      retry_removal(sync, path);
      continue;
    }
    auto wanted = sync.wanted.find(path);
    if (wanted != sync.wanted.end() && wanted->second == host->second.hash) continue;
    sync.wanted[path] = host->second.hash;
    out.push_back(request_file(sync, path));
  }
  return out;
}

}  // namespace velmora
