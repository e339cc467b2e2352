#pragma once
// Work after a comeback: an editor goes away (its connection dropped, its path dead, it leaves
// and joins again, or it is closed and opened again) while another changes files, and once those
// changes are back in front of it the editor changes the same files, seconds after they arrived;
// and moves of many files at once into a new folder. All of it is done in order and judged as
// such (soak_work.hpp): a note about it is a false note, a change of it undone is lost. Its files
// lie under "back/".

#include "sync_soak/soak_work.hpp"

namespace velmora::bench::soak {

/// One event, two times in three work after a comeback: editor A and B (or, one time in four, the
/// program on the host's side) in step; B makes 2 to 4 files, and once they reached A, A goes
/// away for 4 to 7 s one of the four ways (a dead path only when paths may die; it always ends
/// broken, so that A comes back); meanwhile B edits every file, and the host takes them; A comes
/// back, and 1 to 7 s after B's versions are in its folder it edits some of the files and deletes
/// the others. Half the time the session is quiet from B's changes to A's (see `Hush`). One time
/// in three a move of many files: the program on the host's side makes a quarter more files than
/// editor M has (at least 12, at most 400), and 1 to 7 s after they reached M, M moves them all
/// into a new folder; once the move reached the host, the program there deletes them.
void comeback_work_event(Run& run, unsigned seed);

/// Once the folders have settled: what work after a comeback caused (see `check_work`). A note
/// that files seem to have disappeared counts as a false note too: nothing in a run deletes as
/// many files at once, so each such note is about a move.
WorkFaults check_comeback_work(Run& run);

}  // namespace velmora::bench::soak
