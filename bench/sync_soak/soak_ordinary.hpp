#pragma once
// Ordinary work in quick succession, done in order: one person's change reaches another, who
// deletes, renames, moves or edits the file a few seconds later. It is judged as all work done in
// order is (soak_work.hpp): nothing of it crosses anything, so none of it may give a files note
// or be undone. Its files lie under "work/".

#include "sync_soak/soak_work.hpp"

namespace velmora::bench::soak {

/// One piece of ordinary work between two editors in step, or one of them and the program on the
/// host's side (one time in four). Each step waits until the change before it has reached the
/// one who makes it, then 1 to 7 s more, as a person who saw it would; a change that doesn't
/// arrive within 20 s (a dead path, a restart) cuts the event short. One of four shapes at
/// random: A makes a file and B deletes it, up to four times in a row (A makes it again once the
/// deletion reached A); A makes a file and B renames it; A makes 3 to 12 files in a folder and B
/// moves them all into a new folder; or 2 or 3 parties edit one file in turns, 3 to 6 changes.
void ordinary_work_event(Run& run, unsigned seed);

/// Once the folders have settled: what ordinary work caused (see `check_work`).
WorkFaults check_ordinary_work(Run& run);

}  // namespace velmora::bench::soak
