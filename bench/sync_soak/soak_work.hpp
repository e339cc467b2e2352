#pragma once
// Work done in order, which nothing may excuse: each step is made once the change before it has
// reached the one who makes it, so none of it crosses anything. None of it may give a files note,
// or bring back a file or a content that a later step replaced; its copies in backup folders are
// counted too (a first synchronisation backs up what it removes, so they are no fault by
// themselves). Each event works on files of its own, which nothing else touches, and records in
// its `WorkRecord` what the last step of each left there. Ordinary work and work after a comeback
// are built of these steps.

#include <chrono>
#include <cstddef>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "sync_soak/soak_editor.hpp"

namespace velmora::bench::soak {

/// Who makes a step: an editor, or (none) the program on the host's side.
struct Party {
  Editor* editor = nullptr;
};

/// "editor N" or "the host's program".
std::string name_of(Party party);

/// One event of judged work: its record, the kind its changes are logged as, its random numbers
/// and the prefix of its paths.
struct Work {
  Run& run;
  WorkRecord& record;
  EditKind kind;
  std::mt19937 random;
  std::string prefix;
};

/// The party saves a new small content of `path` and the step is recorded; false when it
/// couldn't be written.
bool work_save(Work& work, Party party, const std::string& path);
/// The party deletes `path`; false when there was no file.
bool work_remove(Work& work, Party party, const std::string& path);
/// The party renames `from` to `to` (the old name's deletion and the new name's making, as the
/// synchronisation sees it); false when it couldn't.
bool work_rename(Work& work, Party party, const std::string& from, const std::string& to);

/// Whether what the last step left at `path` reached the party within `limit`.
bool reached(Work& work, Party party, const std::string& path, std::chrono::seconds limit);
/// The same; when it didn't, says on standard error that the event was cut short.
bool arrived(Work& work, Party party, const std::string& path,
             std::chrono::seconds limit = std::chrono::seconds(20));
/// Waits a person's few seconds after seeing a change: 1 to 7 s.
void pause(Work& work);

/// What judged work caused, each editor's in its place.
struct WorkFaults {
  std::vector<std::size_t> notes;  ///< files notes about its files
  /// Copies of its files in the editor's backup folder: not faults by themselves, since a first
  /// synchronisation backs up every file it removes.
  std::vector<std::size_t> backups;
  /// The editor's deletions and renames of its files that came back.
  std::vector<std::size_t> resurrections;
  std::size_t host_resurrections = 0;  ///< the same of the program on the host's side
  std::size_t lost_saves = 0;          ///< saves and turns the next change (or the end) didn't find
  /// The changes undone: each is a lost change.
  std::size_t lost() const {
    return std::accumulate(resurrections.begin(), resurrections.end(), host_resurrections) +
           lost_saves;
  }
  /// Notes about its files: done in order, none of it may give one.
  std::size_t false_notes() const {
    return std::accumulate(notes.begin(), notes.end(), std::size_t{0});
  }
};

/// Once the folders have settled: counts the notes naming the record's files (and those
/// `also_false` takes for notes about them), their copies in the editors' backup folders, and
/// the changes undone: those a later step found replaced by something else, and the last change
/// of each file where the host holds something else. Each finding is printed on standard error,
/// headed `what`, and kept for the trace.
WorkFaults check_work(Run& run, WorkRecord& record, const char* what,
                      bool (*also_false)(const std::string& note) = nullptr);

}  // namespace velmora::bench::soak
