#pragma once
// Ordinary work in quick succession, done in order: one person's change reaches another, who
// deletes, renames, moves or edits the file a few seconds later. Nothing of it crosses anything,
// so none of it may give a files note, or bring back a file or a content that a later change
// replaced; its copies in backup folders are counted too (a first synchronisation backs up what it
// removes, so they are no fault by themselves). Each event works on files of its own under "work/",
// which nothing else touches, and records what the last change of each left there.

#include <cstddef>
#include <numeric>
#include <vector>

#include "sync_soak/soak_editor.hpp"

namespace velmora::bench::soak {

/// One piece of ordinary work between two editors in step, or one of them and the program on the
/// host's side (one time in four). Each step waits until the change before it has reached the
/// one who makes it, then 1 to 7 s more, as a person who saw it would; a change that doesn't
/// arrive within 20 s (a dead path, a restart) cuts the event short. One of four shapes at
/// random: A makes a file and B deletes it, up to four times in a row (A makes it again once the
/// deletion reached A); A makes a file and B renames it; A makes 3 to 12 files in a folder and B
/// moves them all into a new folder; or 2 or 3 parties edit one file in turns, 3 to 6 changes.
void ordinary_work_event(Run& run, unsigned seed);

/// What ordinary work caused, each editor's in its place.
struct WorkFaults {
  std::vector<std::size_t> notes;  ///< files notes naming its files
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
  /// Notes naming its files: done in order, none of it may give one.
  std::size_t false_notes() const {
    return std::accumulate(notes.begin(), notes.end(), std::size_t{0});
  }
};

/// Once the folders have settled: counts the notes naming ordinary work's files, their copies in
/// the editors' backup folders, and the changes undone: those a later step found replaced by
/// something else, and the last change of each file where the host holds something else. Each
/// finding is printed on standard error and kept for the trace.
WorkFaults check_ordinary_work(Run& run);

}  // namespace velmora::bench::soak
