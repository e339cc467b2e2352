// File synchronisation under churn and faults. A relay in this process on 127.0.0.1 shares a
// host folder (project.godot, 8 of 16 small shared files, and larger files of 1, 2, 4 and 32
// MiB); N network handles of the editor extension join it, each with a project folder and a
// per-user folder of its own. For S seconds every editor edits, creates and deletes the small
// files at random (about one change a second each, the whole file exchanged into place as an
// editor saves), while the faults switched on hit at random moments (their code is in
// sync_soak/):
// - drops (--drops D): a random editor's connection is dropped with debug_drop for 0 to 4 s;
// - dead paths (--dead-paths N): every editor joins through a proxy of its own (StallProxy, of
//   testing/); a random editor's proxy stops forwarding both ways for 20 to 40 s, closing
//   nothing, on the open connection and on new ones alike, so the editor has to notice by its
//   own means; then the path comes back, half the time as it was (what waited goes on), half
//   the time with the connections open through it closed first;
// - reverts (--reverts N): editor A saves a new content of a small file that A and B hold
//   alike; once it has reached B's folder, A goes away for 25 s (its path dies when dead paths
//   are on, otherwise a drop) and B writes the earlier content back; nothing else touches the
//   file until 10 s after A's return;
// - saves during downloads (--download-saves N): for 16 s editor E saves versions of its own
//   of the 1 or 2 MiB file every 2 ms while editor X saves a new version of it every 3.5 s (four
//   in all), each of which comes down into E's folder while E saves;
// - restarts (--restarts N): a random editor's handle is ended; for 3 to 8 s it edits a file,
//   creates a file of its own, deletes one and makes one more change; then a new handle with the
//   same per-user and project folders joins again;
// - host rewrites (--host-rewrites N): a program on the host's side rewrites a shared file in
//   place (opened once, emptied, written again): new bytes of the largest file (which every
//   editor then fetches), the same bytes at once or in pieces with pauses, new bytes in pieces,
//   or new bytes of the same size with the old modification time put back (`cp -p`). Besides,
//   from the joins to the end of the changes, the first open of the largest file after each
//   join (the relay's, to send it) is met by a rewrite of it with the same bytes in quick pieces,
//   so that the relay reads ahead of the rewrite, while the watcher has no reason to look; with
//   this kind the editors join 3 s apart, each a target of its own;
// - a full backup disk (--full-backup KIB): editor 0's backup folder is a tmpfs of KIB KiB,
//   filled up, mounted in a mount namespace of this process's own (root only: where it can't be
//   made the program says so and ends with status 1, before anything runs); and 4 times a minute
//   another editor and editor 0 save the same small file 50 ms apart, so that one of them has to
//   back up its copy when the other's comes back down. Backups are made by moving the file, so
//   on this other volume editor 0 can't make any: each copy it would back up is held back;
// - ordinary work (--ordinary-work N): work done in order within seconds, each step 1 to 7 s
//   after the change before it reached the one who makes it: editor A makes a file and B (or
//   the program on the host's side) deletes it, up to four times in a row; A makes a file and B
//   renames it; A makes 3 to 12 files in a folder and B moves them all into a new folder; or two
//   or three of them edit one file in turns. Its files are its own (under "work/"). None of it
//   may give a files note, or bring back what a later change replaced: a note is a false note,
//   and a file or content that came back a lost change (see soak_ordinary.hpp);
// - saves written in place (--in-place-saves N): for 16 s editor E saves the 1, 2 or 4 MiB file
//   or a small one as `cp` does, emptied and written again in pieces through one open file, one
//   save after another, while editor X saves a new version every 3.5 s, each of which comes
//   down into E's folder, mostly while E writes; each save must end whole somewhere;
// - work after a comeback (--comeback-work N): two times in three, editor A goes away (its
//   connection dropped, its path dead and then broken, left and joined again, or its handle
//   ended and a new one joined) for 4 to 7 s while B (or the program on the host's side)
//   edits 2 to 4 files A had, and 1 to 7 s after B's versions are back in A's folder A edits
//   some of them and deletes the others; half the time the session is quiet meanwhile (the
//   editors' own changes wait). One time in three, the program on the host's side makes a
//   quarter more files than editor M has and M moves them all into a new folder once they
//   arrived. Its files
//   are its own (under "back/"), and it is judged as ordinary work is; besides, every note that
//   files seem to have disappeared is a false note of this kind (see soak_comeback.hpp).
// `--faults all` (or a comma-separated list of kinds) switches kinds on at their usual rates a
// minute (2 dead paths, 4 reverts, 2 bursts of saves, 2 restarts, 12 host rewrites, 6 pieces of
// ordinary work, 2 bursts of saves in place, 4 pieces of work after a comeback) and the full
// disk at 64 KiB; a kind's own flag sets its number instead. An editor asked to confirm its
// first plan confirms it, and one whose join ended "disconnected" (a first join, which isn't
// retried, through a dead path) joins again 2 s later, as the person would. Every editor takes
// its events as poll() does until the last fault event has ended. Then the changes stop and the
// run waits until the folders agree and stay so for 5 s (at most 120 s); when they don't, each
// difference is shown with the editor's last notes of the file, and each editor's session
// journal (states, welcomes, first synchronisations ended).
// `--trace FILE` writes every change, files note, journal entry and relay log line to FILE in the
// order they happened.
//
// Every change is recorded with what it replaced: a save exchanges the new file with the one in
// place (renameat2) and reads what came out, a deletion moves the file aside and reads it, a
// rewrite reads through the file it rewrites. A change is safe when
// 1. a later change of the same file was made over it (its content, or for a deletion no file,
//    is what the later change replaced): someone had it and changed it. A later change made
//    without it (crossing it on the way, or while its maker's path was dead) doesn't count: the
//    one whose change lost must still find it as below;
// 2. the host's final folder holds it (for a deletion: no file at the path);
// 3. its maker's backup folder holds a copy with exactly its content at the file's place, and a
//    files note of its maker given after the change names the file; for the program on the
//    host's side, the host's backup folder holds it (the relay backs up every file it replaces;
//    the host has no notes);
// 4. it is held back: its maker's final copy is this content, and a note of its maker given after
//    the change names the file and says it was held back ("No space left on device", or "your
//    copy was left as it is"): a copy that couldn't be backed up and stays where it is counts as
//    kept;
// 5. for a deletion: a note of its maker given after it names the file;
// 6. for a deletion of a content its maker made and nobody else's change was made over: when the
//    host doesn't hold that content, the deletion took all there was to take (what the host has
//    at the path was made without it, say while the maker was offline).
// A save written in place counts as backed up (3) without a note: it is lost only when it is
// whole nowhere. Ordinary work is judged apart, as no note may excuse it: each change must be
// what the next change of its file finds there, and the last what the host holds at the end; a
// deletion or rename found undone is a resurrection, a save or turn found replaced a lost turn,
// and each is a lost change.
// Any other change is lost, and standard error describes it: maker, file, time, what it was made
// over, what every folder holds now, the changes of the file just before and after, the maker's
// backups and notes. The folders agree (`converged`) when every editor's folder equals the
// host's, except files an editor holds back: its copy differs from the host's, is a change it
// made itself, and a note of that editor given after that change names the file and the backup's
// error. A held-back copy is its maker's, kept as in 4; the others' copies of the file must still
// equal the host's. Prints one JSON line:
// {"editors":N,"seconds":S,"drops":D,"dead_paths":P,"reverts":R,"download_saves":B,
//  "restarts":T,"host_rewrites":H,"ordinary_work":O,"in_place_saves":I,"comeback_work":C,
//  "full_backup_kib":K,"edits":E,"lost":L,"converged":true,"notes":[...],"backups":[...],
//  "resurrections":[...],"host_resurrections":0,"lost_turns":0,"false_notes":[...],
//  "work_backups":[...],"comeback_lost":0,"comeback_false_notes":[...],"comeback_backups":[...]}
// where the lists hold one figure per editor: `notes` its files notes, `backups` the files in
// its backup folder, `resurrections` its deletions and renames of ordinary work's files that came
// back (`host_resurrections` those of the program on the host's side), `false_notes` its notes
// naming ordinary work's files, `work_backups` the copies of them in its backup folder (not a
// fault by itself: a first synchronisation backs up every file it removes, such as one another
// editor moved while this one was away); `lost_turns` counts ordinary work's saves undone.
// Resurrections and lost turns are in `lost`. `comeback_lost` counts the changes of work after a
// comeback that were undone (also in `lost`), `comeback_false_notes` and `comeback_backups` are
// its figures per editor as `false_notes` and `work_backups` are ordinary work's. It ends with
// status 0 when converged with nothing lost and no false note of either kind, 1 otherwise. Standard
// error also tells what each fault kind did, the events skipped and why, and which editors hadn't
// finished their first synchronisation within 60 s.

#include <stdlib.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_args.hpp"
#include "files/backup.hpp"
#include "relay_run.hpp"
#include "sync_soak/soak_check.hpp"
#include "sync_soak/soak_comeback.hpp"
#include "sync_soak/soak_editor.hpp"
#include "sync_soak/soak_faults.hpp"
#include "sync_soak/soak_ordinary.hpp"
#include "sync_soak/soak_trace.hpp"

namespace fs = std::filesystem;
using namespace velmora::bench::soak;
using namespace std::chrono_literals;

namespace {

constexpr velmora::bench::Usage usage{
    "velmora-bench-sync-soak",
    "[--editors N] [--seconds S] [--drops D] [--faults all|none|KIND,...] [--dead-paths N] "
    "[--reverts N] [--download-saves N] [--restarts N] [--host-rewrites N] [--ordinary-work N] "
    "[--in-place-saves N] [--comeback-work N] [--full-backup KIB] [--trace FILE]\n"
    "  KIND: dead-paths, reverts, download-saves, restarts, host-rewrites, ordinary-work, "
    "in-place-saves, comeback-work, full-backup"};
/// How long joining and the first synchronisation may take.
constexpr auto join_limit = 60s;
/// How long the folders may take to settle once the changes stop.
constexpr auto settle_limit = 120s;
/// How long the folders must stay in agreement to count as settled: longer than a rescan, the
/// host's watch period and a transfer.
constexpr auto stable_for = 5s;
constexpr auto settle_poll = 250ms;
constexpr auto poll_period = 20ms;
/// Between two editors' joins when the host's rewrites aim at their first downloads.
constexpr auto join_gap = 3s;
/// Differences printed when the folders don't settle.
constexpr std::size_t shown_differences = 30;
/// Entries of each editor's journal printed when the folders don't settle.
constexpr std::size_t shown_journal = 12;

/// The fault kinds that come as events, with their usual number a minute under --faults.
struct EventKind {
  const char* name;
  const char* flag;
  double per_minute;
};
constexpr EventKind dead_paths{"dead-paths", "--dead-paths", 2};
constexpr EventKind reverts{"reverts", "--reverts", 4};
constexpr EventKind download_saves{"download-saves", "--download-saves", 2};
constexpr EventKind restarts{"restarts", "--restarts", 2};
constexpr EventKind host_rewrites{"host-rewrites", "--host-rewrites", 12};
constexpr EventKind ordinary_work{"ordinary-work", "--ordinary-work", 6};
constexpr EventKind in_place_saves{"in-place-saves", "--in-place-saves", 2};
constexpr EventKind comeback_work{"comeback-work", "--comeback-work", 4};
constexpr const EventKind* event_kinds[] = {&dead_paths,     &reverts,       &download_saves,
                                            &restarts,       &host_rewrites, &ordinary_work,
                                            &in_place_saves, &comeback_work};
constexpr const char* full_backup_name = "full-backup";
/// Crossed saves with the editor whose backup disk is full, a minute.
constexpr double crossings_per_minute = 4;
/// The backup disk's size under --faults.
constexpr std::size_t usual_backup_kib = 64;

struct Options {
  std::size_t editors = 4;
  double seconds = 120;
  std::size_t drops = 20;
  std::size_t dead_paths = 0, reverts = 0, download_saves = 0, restarts = 0, host_rewrites = 0;
  std::size_t ordinary_work = 0, in_place_saves = 0, comeback_work = 0;
  std::size_t full_backup_kib = 0;
  std::optional<fs::path> trace;
};

std::size_t& count_of(Options& options, const EventKind& kind) {
  if (&kind == &dead_paths) return options.dead_paths;
  if (&kind == &reverts) return options.reverts;
  if (&kind == &download_saves) return options.download_saves;
  if (&kind == &restarts) return options.restarts;
  if (&kind == &ordinary_work) return options.ordinary_work;
  if (&kind == &in_place_saves) return options.in_place_saves;
  if (&kind == &comeback_work) return options.comeback_work;
  return options.host_rewrites;
}

// The kinds --faults names.
std::set<std::string> fault_list(std::string_view text) {
  std::set<std::string> kinds;
  if (text == "none") return kinds;
  std::set<std::string> known{full_backup_name};
  for (const EventKind* kind : event_kinds) known.insert(kind->name);
  if (text == "all") return known;
  std::stringstream names{std::string(text)};
  for (std::string name; std::getline(names, name, ',');) {
    if (!known.contains(name)) {
      velmora::bench::usage_error(usage,
                                  "--faults takes all, none or a comma-separated list of "
                                  "kinds, not \"" +
                                      std::string(text) + "\"");
    }
    kinds.insert(name);
  }
  return kinds;
}

Options parse_options(int argc, char** argv) {
  using namespace velmora::bench;
  answer_help(usage, argc, argv);
  Options options;
  std::set<std::string> faults, given;
  for_each_option(
      usage, argc, argv,
      {"--editors", "--seconds", "--drops", "--faults", "--dead-paths", "--reverts",
       "--download-saves", "--restarts", "--host-rewrites", "--ordinary-work", "--in-place-saves",
       "--comeback-work", "--full-backup", "--trace"},
      [&](std::string_view flag, const char* value) {
        given.insert(std::string(flag));
        if (flag == "--editors") options.editors = count_argument(usage, value, "--editors", 1, 16);
        if (flag == "--drops") options.drops = count_argument(usage, value, "--drops", 0, 10000);
        if (flag == "--seconds")
          options.seconds = seconds_argument(usage, value, "--seconds", 3600);
        if (flag == "--faults") faults = fault_list(value);
        if (flag == "--trace") options.trace = fs::path(value);
        if (flag == "--full-backup") {
          options.full_backup_kib = count_argument(usage, value, "--full-backup", 0, 65536);
        }
        for (const EventKind* kind : event_kinds) {
          if (flag == kind->flag)
            count_of(options, *kind) = count_argument(usage, value, kind->flag, 0, 10000);
        }
      });
  const bool two_editors = options.editors >= 2;
  for (const EventKind* kind : event_kinds) {
    if (faults.contains(kind->name) && !given.contains(kind->flag)) {
      count_of(options, *kind) = static_cast<std::size_t>(
          std::max(1.0, std::ceil(kind->per_minute * options.seconds / 60)));
    }
  }
  if (faults.contains(full_backup_name) && !given.contains("--full-backup")) {
    options.full_backup_kib = usual_backup_kib;
  }
  if (!two_editors &&
      (options.reverts > 0 || options.download_saves > 0 || options.ordinary_work > 0 ||
       options.in_place_saves > 0 || options.comeback_work > 0)) {
    usage_error(usage,
                "--reverts, --download-saves, --ordinary-work, --in-place-saves and "
                "--comeback-work need at least 2 editors");
  }
  return options;
}

// One moment of the run at which a fault hits.
enum class Event {
  Drop,
  DeadPath,
  Revert,
  DownloadSaves,
  Restart,
  CrossedSaves,
  OrdinaryWork,
  InPlaceSaves,
  ComebackWork
};

struct Planned {
  Clock::duration moment;
  Event event;
  unsigned seed;
};

std::vector<Clock::duration> moments(std::size_t count, Clock::duration length,
                                     std::mt19937& random) {
  std::vector<Clock::duration> at;
  for (std::size_t i = 0; i < count; ++i) {
    at.push_back(length * static_cast<std::int64_t>(random() % 1000) / 1000);
  }
  std::sort(at.begin(), at.end());
  return at;
}

std::vector<Planned> plan_events(const Options& options, Clock::duration length) {
  std::mt19937 random(4242);
  std::vector<Planned> plan;
  const std::pair<std::size_t, Event> counts[] = {
      {options.drops, Event::Drop},
      {options.dead_paths, Event::DeadPath},
      {options.reverts, Event::Revert},
      {options.download_saves, Event::DownloadSaves},
      {options.restarts, Event::Restart},
      {options.ordinary_work, Event::OrdinaryWork},
      {options.in_place_saves, Event::InPlaceSaves},
      {options.comeback_work, Event::ComebackWork},
      {options.full_backup_kib > 0 && options.editors > 1
           ? static_cast<std::size_t>(std::ceil(crossings_per_minute * options.seconds / 60))
           : 0,
       Event::CrossedSaves}};
  for (const auto& [count, event] : counts) {
    for (auto moment : moments(count, length, random)) {
      plan.push_back(Planned{moment, event, static_cast<unsigned>(random())});
    }
  }
  std::stable_sort(plan.begin(), plan.end(),
                   [](const Planned& a, const Planned& b) { return a.moment < b.moment; });
  return plan;
}

// Runs the planned events at their moments; the long ones on threads of their own, which are
// joined before this returns.
void run_events(Run& run, const std::vector<Planned>& plan) {
  std::vector<std::thread> threads;
  for (const auto& planned : plan) {
    std::this_thread::sleep_until(run.start + planned.moment);
    auto on_thread = [&](void (*event)(Run&, unsigned)) {
      threads.emplace_back([&run, event, seed = planned.seed] { event(run, seed); });
    };
    switch (planned.event) {
      case Event::Drop:
        drop_event(run, planned.seed);
        break;
      case Event::DeadPath:
        on_thread(dead_path_event);
        break;
      case Event::Revert:
        on_thread(revert_event);
        break;
      case Event::DownloadSaves:
        on_thread(download_saves_event);
        break;
      case Event::CrossedSaves:
        on_thread(crossed_saves_event);
        break;
      case Event::Restart:
        ++run.editors[planned.seed % run.editors.size()]->restarts_wanted;
        break;
      case Event::OrdinaryWork:
        on_thread(ordinary_work_event);
        break;
      case Event::InPlaceSaves:
        on_thread(in_place_saves_event);
        break;
      case Event::ComebackWork:
        on_thread(comeback_work_event);
        break;
    }
  }
  for (auto& thread : threads) thread.join();
}

// The host's rewrites at their moments, one after another.
void run_host_rewrites(Run& run, std::size_t count, Clock::duration length) {
  std::mt19937 random(777);
  for (auto moment : moments(count, length, random)) {
    std::this_thread::sleep_until(run.start + moment);
    host_rewrite_event(run, static_cast<unsigned>(random()));
  }
}

void pump_all(Run& run) {
  for (auto& editor : run.editors) pump(*editor, run.stats);
}

// Every editor joins and finishes its first synchronisation; the ones that don't are named.
void wait_for_joins(Run& run) {
  const auto limit = Clock::now() + join_limit;
  while (Clock::now() < limit) {
    pump_all(run);
    if (std::all_of(run.editors.begin(), run.editors.end(),
                    [](const auto& editor) { return in_step(*editor); })) {
      return;
    }
    std::this_thread::sleep_for(poll_period);
  }
  for (auto& editor : run.editors) {
    if (!in_step(*editor)) {
      std::fprintf(stderr,
                   "velmora-bench-sync-soak: editor %zu hadn't finished its first "
                   "synchronisation after %lld s; the run goes on\n",
                   editor->index, static_cast<long long>(join_limit.count()));
    }
  }
}

// Pumps every editor until the folders agree and stay so for `stable_for`.
bool settle(Run& run) {
  const auto limit = Clock::now() + settle_limit;
  std::optional<Clock::time_point> agreed_since;
  while (Clock::now() < limit) {
    pump_all(run);
    if (folders_agree(run)) {
      if (!agreed_since) agreed_since = Clock::now();
      if (Clock::now() - *agreed_since >= stable_for) return true;
    } else {
      agreed_since.reset();
    }
    std::this_thread::sleep_for(settle_poll);
  }
  std::vector<std::string> differences;
  (void)folders_agree(run, &differences);
  for (std::size_t i = 0; i < differences.size() && i < shown_differences; ++i) {
    std::fprintf(stderr, "not in step: %s\n", differences[i].c_str());
  }
  // How each editor's sessions went: what a folder that didn't settle was waiting for.
  for (auto& editor : run.editors) {
    std::lock_guard lock(editor->mutex);
    const auto& journal = editor->journal;
    std::fprintf(stderr, "editor %zu: %s, %s\n", editor->index,
                 editor->connected ? "connected" : "not connected",
                 editor->in_step ? "in step" : "first synchronisation not ended");
    for (std::size_t i = journal.size() > shown_journal ? journal.size() - shown_journal : 0;
         i < journal.size(); ++i) {
      std::fprintf(stderr, "  at %.1f s: %s\n", seconds_at(run, journal[i].at),
                   journal[i].message.c_str());
    }
  }
  return false;
}

void print_stats(Run& run) {
  const Stats& s = run.stats;
  std::fprintf(stderr, "faults: %zu drops\n", s.drops.load());
  std::fprintf(stderr, "faults: %zu dead paths (%zu broken at their end, %zu skipped)\n",
               s.dead_paths.load(), s.dead_paths_cut.load(), s.dead_paths_skipped.load());
  std::fprintf(stderr, "faults: %zu reverts (%zu skipped, %zu raced by another change)\n",
               s.reverts.load(), s.reverts_skipped.load(), s.reverts_raced.load());
  std::fprintf(stderr,
               "faults: %zu bursts of saves during downloads (%zu saves, %zu of the host's "
               "versions put in place during them, %zu skipped)\n",
               s.bursts.load(), s.burst_saves.load(), s.bursts_landed.load(),
               s.bursts_skipped.load());
  std::fprintf(stderr, "faults: %zu restarts (%zu offline changes)\n", s.restarts.load(),
               s.offline_changes.load());
  std::fprintf(stderr,
               "faults: host rewrites: %zu of the same bytes, %zu new, %zu new keeping size and "
               "time, %zu overtaken by a move, %zu of the same bytes under first downloads (%zu "
               "while the editors joined)\n",
               s.rewrites_same.load(), s.rewrites_new.load(), s.rewrites_kept_time.load(),
               s.rewrites_missed.load(), s.rewrites_under_downloads.load(), s.rewrites_under_joins);
  std::fprintf(stderr, "faults: %zu crossed saves with editor 0 (%zu skipped)\n",
               s.crossings.load(), s.crossings_skipped.load());
  std::fprintf(stderr,
               "faults: ordinary work: %zu deletions in turn, %zu renames, %zu moves, %zu turns "
               "on one file (%zu steps; %zu cut short, %zu skipped)\n",
               s.deletions_in_turn.load(), s.renames.load(), s.moves.load(), s.turns.load(),
               run.work.steps, s.work_cut_short.load(), s.work_skipped.load());
  std::fprintf(stderr,
               "faults: work after a comeback: %zu drops, %zu dead paths, %zu left and joined "
               "again, %zu restarts (%zu in a quiet spell); then %zu edits and %zu deletions; "
               "%zu moves of many files (%zu files, %zu moves of more than half the mover's "
               "files) (%zu steps; %zu cut short, %zu skipped)\n",
               s.comebacks_dropped.load(), s.comebacks_dead_path.load(),
               s.comebacks_rejoined.load(), s.comebacks_restarted.load(), s.comebacks_hushed.load(),
               s.comeback_edits.load(), s.comeback_deletions.load(), s.big_moves.load(),
               s.big_moved_files.load(), s.big_moves_over_half.load(), run.comeback.steps,
               s.comeback_cut_short.load(), s.comeback_skipped.load());
  std::fprintf(stderr,
               "faults: %zu bursts of saves written in place (%zu saves, %zu of them taken out "
               "of the project by a download while written; %zu skipped)\n",
               s.in_place_bursts.load(), s.in_place_saves.load(), s.in_place_taken.load(),
               s.in_place_skipped.load());
  std::fprintf(stderr, "first plans confirmed: %zu\n", s.confirmations.load());
  std::size_t full = 0;
  for (auto& editor : run.editors) {
    std::lock_guard lock(editor->mutex);
    for (const auto& note : editor->notes) {
      if (tells_held_back(note.message)) ++full;
    }
  }
  std::fprintf(stderr, "notes that tell of a copy held back (its backup not made): %zu\n", full);
}

// What a run ends with.
struct Results {
  std::size_t edits = 0, lost = 0;
  bool converged = false;
  WorkFaults work, comeback;
  std::vector<std::size_t> notes, backups;  ///< each editor's files notes and backed-up files
  bool clean() const {
    return converged && lost == 0 && work.false_notes() == 0 && comeback.false_notes() == 0;
  }
};

std::string json_list(const std::vector<std::size_t>& numbers) {
  std::string list = "[";
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    list += (i > 0 ? "," : "") + std::to_string(numbers[i]);
  }
  return list + "]";
}

// The JSON line on standard output.
void print_results(const Options& options, const Results& results) {
  const WorkFaults& work = results.work;
  const WorkFaults& back = results.comeback;
  std::printf(
      "{\"editors\":%zu,\"seconds\":%g,\"drops\":%zu,\"dead_paths\":%zu,\"reverts\":%zu,"
      "\"download_saves\":%zu,\"restarts\":%zu,\"host_rewrites\":%zu,\"ordinary_work\":%zu,"
      "\"in_place_saves\":%zu,\"comeback_work\":%zu,\"full_backup_kib\":%zu,\"edits\":%zu,"
      "\"lost\":%zu,\"converged\":%s,\"notes\":%s,\"backups\":%s,\"resurrections\":%s,"
      "\"host_resurrections\":%zu,\"lost_turns\":%zu,\"false_notes\":%s,"
      "\"work_backups\":%s,\"comeback_lost\":%zu,\"comeback_false_notes\":%s,"
      "\"comeback_backups\":%s}\n",
      options.editors, options.seconds, options.drops, options.dead_paths, options.reverts,
      options.download_saves, options.restarts, options.host_rewrites, options.ordinary_work,
      options.in_place_saves, options.comeback_work, options.full_backup_kib, results.edits,
      results.lost, results.converged ? "true" : "false", json_list(results.notes).c_str(),
      json_list(results.backups).c_str(), json_list(work.resurrections).c_str(),
      work.host_resurrections, work.lost_saves, json_list(work.notes).c_str(),
      json_list(work.backups).c_str(), back.lost(), json_list(back.notes).c_str(),
      json_list(back.backups).c_str());
}

// The host's folder: the project file, half of the small files and the larger files.
void make_host_folder(const fs::path& host) {
  fs::create_directories(host / "data");
  (void)save_exchanging(host, "project.godot", "[application]\nconfig/name=\"Soak\"\n", ".soak");
  for (int i = 0; i < shared_small_files / 2; ++i) {
    (void)save_exchanging(host, small_path(i), "first version\n", ".soak");
  }
  for (int i = 0; i < big_files; ++i) {
    (void)save_exchanging(host, big_path(i), make_content("first version", big_file_bytes[i]),
                          ".soak");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  if (options.full_backup_kib > 0) {
    if (auto failed = enter_private_mounts()) {
      std::fprintf(stderr,
                   "velmora-bench-sync-soak: a full backup disk needs root: %s\n"
                   "(run it as root, or without --full-backup)\n",
                   failed->c_str());
      return 1;
    }
  }
  spdlog::set_level(spdlog::level::off);  // stdout carries only the JSON line
  if (options.trace) capture_relay_log();
  std::string folder = fs::temp_directory_path() / "velmora-bench-sync-soak-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) return 1;
  const fs::path small_disk = fs::path(folder) / "editor0" / velmora::backup_folder_name;
  Results results;
  bool mounted = false;
  {
    velmora::bench::RelayRun relay;
    Run run;
    run.host = fs::path(folder) / "host";
    run.dead_paths = options.dead_paths > 0;
    make_host_folder(run.host);
    if (!relay.start("Soak", run.host)) return 1;
    run.link = relay.link;
    for (std::size_t i = 0; i < options.editors; ++i) {
      auto editor = std::make_unique<Editor>();
      editor->index = i;
      editor->dir = fs::path(folder) / ("editor" + std::to_string(i));
      editor->config = fs::path(folder) / ("config" + std::to_string(i));
      fs::create_directories(editor->dir);
      editor->port = relay.server->endpoint.port();
      if (run.dead_paths) {
        editor->proxy = std::make_unique<velmora::testing::StallProxy>(editor->port);
        editor->port = editor->proxy->port();
      }
      run.editors.push_back(std::move(editor));
    }
    if (options.full_backup_kib > 0) {
      if (auto failed = mount_small_disk(small_disk, options.full_backup_kib)) {
        std::fprintf(stderr, "velmora-bench-sync-soak: %s\n", failed->c_str());
        fs::remove_all(folder);
        return 1;
      }
      mounted = true;
    }
    std::atomic<bool> ended{false};
    std::thread aimed_rewrites;
    if (options.host_rewrites > 0) {
      aimed_rewrites = std::thread([&] { rewrite_under_downloads(run, ended); });
    }
    bool started = true;
    for (auto& editor : run.editors) {
      arm_rewrite_under_download(run);
      started = started && start_editor(*editor, run.link);
      // With the host's rewrites each editor's first download is a target of its own.
      if (options.host_rewrites > 0) std::this_thread::sleep_for(join_gap);
    }
    if (started) wait_for_joins(run);
    run.stats.rewrites_under_joins = run.stats.rewrites_under_downloads;

    if (!started) {
      ended = true;
      if (aimed_rewrites.joinable()) aimed_rewrites.join();
      for (auto& editor : run.editors) end_editor(*editor);
      return 1;
    }
    run.start = Clock::now();
    const auto length =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    std::vector<std::thread> threads;
    std::atomic<bool> events_over{false};
    for (auto& editor : run.editors) {
      threads.emplace_back([&run, &editor, &events_over, end = run.start + length] {
        run_editor(run, *editor, end, events_over);
      });
    }
    if (options.host_rewrites > 0) {
      threads.emplace_back([&] { run_host_rewrites(run, options.host_rewrites, length); });
    }
    run_events(run, plan_events(options, length));
    events_over = true;
    for (auto& thread : threads) thread.join();
    ended = true;
    if (aimed_rewrites.joinable()) aimed_rewrites.join();
    results.converged = settle(run);
    results.edits = run.log.edits.size();
    results.work = check_ordinary_work(run);
    results.comeback = check_comeback_work(run);
    results.lost = count_lost(run) + results.work.lost() + results.comeback.lost();
    results.backups = backups_per_editor(run);
    for (auto& editor : run.editors) {
      std::lock_guard lock(editor->mutex);
      results.notes.push_back(editor->notes.size());
    }
    print_stats(run);
    for (auto& editor : run.editors) end_editor(*editor);
    if (options.trace && !write_trace(run, *options.trace)) {
      std::fprintf(stderr, "velmora-bench-sync-soak: couldn't write %s\n", options.trace->c_str());
    }
  }
  if (mounted) unmount_small_disk(small_disk);
  fs::remove_all(folder);
  print_results(options, results);
  return results.clean() ? 0 : 1;
}
