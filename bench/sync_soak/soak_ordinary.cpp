/*
 * Runs one piece of ordinary work under its own prefix "work/w<n>", with n taken from an atomic
 * counter so that no two events share paths. It picks two editors in step, one time in four swaps
 * one of them for the host's program, and plays one of four shapes through work_save, work_remove,
 * work_rename and arrived, which record every step in run.work. A shape stops at the first step
 * that fails or whose change doesn't arrive, and the event then counts as cut short; a shape that
 * runs to its end bumps its own counter.
 */
#include "sync_soak/soak_ordinary.hpp"

namespace velmora::bench::soak {

namespace {

// Each count is its minimum plus random() % its spread: 1 to 4 deletion rounds, 3 to 12 moved
// files, 3 to 6 turns.
constexpr unsigned max_deletion_rounds = 4;
constexpr std::size_t min_moved = 3, moved_spread = 10;
constexpr unsigned min_turns = 3, turns_spread = 4;

// A makes a file and B deletes it, up to four times in a row.
bool deletions(Work& work, Party a, Party b) {
  const std::string path = work.prefix + ".txt";
  const unsigned rounds = 1 + work.random() % max_deletion_rounds;
  for (unsigned round = 0; round < rounds; ++round) {
    // From the second round on, A must first hold B's deletion (the record's last content for the
    // path is then none) before making the file again, so no save crosses the deletion before it.
    if (round > 0) {
      if (!arrived(work, a, path)) return false;
      pause(work);
    }
    // B deletes only once A's save is in B's folder, as a person who saw it would.
    if (!work_save(work, a, path) || !arrived(work, b, path)) return false;
    pause(work);
    if (!work_remove(work, b, path)) return false;
  }
  ++work.run.stats.deletions_in_turn;
  return true;
}

// A makes a file and B renames it.
bool renaming(Work& work, Party a, Party b) {
  const std::string path = work.prefix + ".txt";
  if (!work_save(work, a, path) || !arrived(work, b, path)) return false;
  pause(work);
  if (!work_rename(work, b, path, work.prefix + "-renamed.txt")) return false;
  ++work.run.stats.renames;
  return true;
}

// A makes several files in a folder and B moves them all into a new folder, one right after
// another.
bool moving(Work& work, Party a, Party b) {
  std::vector<std::string> names;
  const std::size_t count = min_moved + work.random() % moved_spread;
  // Names f0.txt up to f<count-1>.txt, all in the folder named by the prefix.
  for (std::size_t i = 0; i < count; ++i) names.push_back("f" + std::to_string(i) + ".txt");
  for (const auto& name : names) {
    if (!work_save(work, a, work.prefix + "/" + name)) return false;
  }
  // Every file must reach B before any is moved, and the moves then follow one another with no
  // pause into "<prefix>-moved/".
  for (const auto& name : names) {
    if (!arrived(work, b, work.prefix + "/" + name)) return false;
  }
  pause(work);
  for (const auto& name : names) {
    if (!work_rename(work, b, work.prefix + "/" + name, work.prefix + "-moved/" + name))
      return false;
  }
  ++work.run.stats.moves;
  return true;
}

// The parties edit one file in turns.
bool turns(Work& work, const std::vector<Party>& parties) {
  const std::string path = work.prefix + ".txt";
  const unsigned count = min_turns + work.random() % turns_spread;
  for (unsigned turn = 0; turn < count; ++turn) {
    // Parties take turns in cycle: with two it goes A, B, A, B; with three A, B, C, A. Turn 0
    // saves at once because the file is new.
    const Party party = parties[turn % parties.size()];
    if (turn > 0) {
      if (!arrived(work, party, path)) return false;
      pause(work);
    }
    if (!work_save(work, party, path)) return false;
  }
  ++work.run.stats.turns;
  return true;
}

}  // namespace

void ordinary_work_event(Run& run, unsigned seed) {
  Work work{run, run.work, EditKind::Ordinary, std::mt19937(seed),
            "work/w" + std::to_string(run.work_made.fetch_add(1))};
  const auto two = pick_two_in_step(run, work.random);
  if (!two) {
    skip(run, run.stats.work_skipped, "ordinary work", "no two editors in step");
    return;
  }
  auto [first, second] = *two;
  std::vector<Party> parties{Party{first}, Party{second}};
  // The slot chosen at random becomes a Party with no editor, which the work steps treat as the
  // host's program.
  if (work.random() % 4 == 0) parties[work.random() % 2] = Party{};
  bool done = false;
  switch (work.random() % 4) {
    case 0:
      done = deletions(work, parties[0], parties[1]);
      break;
    case 1:
      done = renaming(work, parties[0], parties[1]);
      break;
    case 2:
      done = moving(work, parties[0], parties[1]);
      break;
    default:
      // Half of the turn events add a third editor in step; pick_in_step leaves out `first`, and
      // the check leaves out `second`.
      if (work.random() % 2 == 0) {
        Editor* third = pick_in_step(run, work.random, first);
        if (third && third != second) parties.push_back(Party{third});
      }
      done = turns(work, parties);
  }
  // Any shape that returned early, whether from a failed step or a change that never arrived,
  // counts here.
  if (!done) ++run.stats.work_cut_short;
}

WorkFaults check_ordinary_work(Run& run) {
  return check_work(run, run.work, "ordinary work");
}

}  // namespace velmora::bench::soak
