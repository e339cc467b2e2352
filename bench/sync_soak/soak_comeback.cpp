#include "sync_soak/soak_comeback.hpp"

#include <algorithm>
#include <optional>
#include <thread>

#include "sync_soak/soak_check.hpp"

namespace velmora::bench::soak {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

/// How long the editor stays away: 4 to 7 s, long enough for the other's changes to land.
constexpr unsigned min_away_seconds = 4, away_spread_seconds = 4;
/// How long the other's changes may take to reach the editor once it is back: a join after a
/// restart and a first synchronisation come first.
constexpr auto comeback_limit = 60s;
/// The files of one piece of work after a comeback: 2 to 4.
constexpr std::size_t min_files = 2, files_spread = 3;
/// A move of many files: at least as many as the guard against mass disappearance looks at, at
/// most this many.
constexpr std::size_t min_moved = 12, max_moved = 400;
/// How long a move may take to reach the host.
constexpr auto move_limit = 30s;
/// How long the editor's changes after its comeback may take to reach the host.
constexpr auto host_limit = 10s;

// The ways an editor is away.
enum class Way { Dropped, DeadPath, Rejoined, Restarted };

const char* way_text(Way way) {
  switch (way) {
    case Way::Dropped:
      return "its connection dropped";
    case Way::DeadPath:
      return "its path dead";
    case Way::Rejoined:
      return "it left";
    case Way::Restarted:
      return "its handle ended";
  }
  return "?";
}

void journal(Editor& editor, std::string entry) {
  std::lock_guard lock(editor.mutex);
  editor.journal.push_back(Note{Clock::now(), std::move(entry)});
}

// Sends the editor away; false when it can't be (its handle or path is taken meanwhile).
bool go_away(Run& run, Editor& editor, Way way, unsigned seconds) {
  switch (way) {
    case Way::Dropped: {
      std::lock_guard lock(editor.handle_mutex);
      if (!editor.handle) return false;
      debug_drop(*editor.handle, seconds);
      return true;
    }
    case Way::DeadPath:
      if (editor.path_dead.exchange(true)) return false;
      editor.proxy->stall();
      return true;
    case Way::Rejoined: {
      std::lock_guard lock(editor.handle_mutex);
      if (!editor.handle) return false;
      stop_session(*editor.handle);
      return true;
    }
    case Way::Restarted: {
      pump(editor, run.stats);  // what the editor was told before it closed
      end_editor(editor);
      std::lock_guard lock(editor.mutex);
      editor.connected = false;
      editor.in_step = false;
      return true;
    }
  }
  return false;
}

// Brings the editor back the way it went (a drop ends by itself).
void come_back(Run& run, Editor& editor, Way way) {
  switch (way) {
    case Way::Dropped:
      ++run.stats.comebacks_dropped;
      return;
    case Way::DeadPath:
      editor.proxy->cut();  // broken, so that the editor notices and comes back
      editor.proxy->resume();
      editor.path_dead = false;
      ++run.stats.comebacks_dead_path;
      return;
    case Way::Rejoined: {
      std::lock_guard lock(editor.handle_mutex);
      if (editor.handle) {
        (void)join_local(*editor.handle, editor.port, editor.link,
                         "Editor " + std::to_string(editor.index), false);
      }
      ++run.stats.comebacks_rejoined;
      return;
    }
    case Way::Restarted:
      arm_rewrite_under_download(run);
      (void)start_editor(editor, run.link);
      ++run.stats.comebacks_restarted;
      return;
  }
}

// A quiet spell of the session while it lives: the editors make no changes of their own, so
// that the host has nothing else to tell an editor back from away (the others' changes make it
// take stock of where the host stands, which a quiet session never does).
struct Hush {
  explicit Hush(Run& run) : run(run) { ++run.hushes; }
  ~Hush() { --run.hushes; }
  Hush(const Hush&) = delete;
  Hush& operator=(const Hush&) = delete;
  Run& run;
};

bool all_arrived(Work& work, Party party, const std::vector<std::string>& paths,
                 std::chrono::seconds limit = 20s) {
  return std::all_of(paths.begin(), paths.end(),
                     [&](const std::string& path) { return arrived(work, party, path, limit); });
}

// The other changes the files while the editor is away, then the editor, back, changes them
// after they arrived; false when cut short.
bool change_after_comeback(Work& work, Editor& away, Party other,
                           const std::vector<std::string>& paths) {
  Run& run = work.run;
  std::vector<Way> ways{Way::Dropped, Way::Rejoined, Way::Restarted};
  if (run.dead_paths) ways.push_back(Way::DeadPath);
  const Way way = ways[work.random() % ways.size()];
  const unsigned seconds = min_away_seconds + work.random() % away_spread_seconds;
  const auto back = Clock::now() + std::chrono::seconds(seconds);
  if (!go_away(run, away, way, seconds)) return false;
  journal(away, std::string("away for work after a comeback: ") + way_text(way));
  bool changed = true;
  for (const auto& path : paths) changed = changed && work_save(work, other, path);
  changed = changed && all_arrived(work, Party{}, paths);
  // Half the time the session is quiet from here until the editor's changes reached the host.
  std::optional<Hush> hush;
  if (work.random() % 2 == 0) {
    hush.emplace(run);
    ++run.stats.comebacks_hushed;
  }
  std::this_thread::sleep_until(back);
  come_back(run, away, way);
  journal(away, "back for work after a comeback");
  if (!changed || !all_arrived(work, Party{&away}, paths, comeback_limit)) return false;
  // Seconds after the other's versions arrived, the editor edits some and deletes the others.
  pause(work);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const bool edit = i == 0 || (i > 1 && work.random() % 2 == 0);
    if (edit ? !work_save(work, Party{&away}, paths[i])
             : !work_remove(work, Party{&away}, paths[i])) {
      return false;
    }
    ++(edit ? run.stats.comeback_edits : run.stats.comeback_deletions);
  }
  // Whether they land is judged at the end; a change refused there never arrives.
  for (const auto& path : paths) (void)reached(work, Party{}, path, host_limit);
  return true;
}

void work_after_comeback(Run& run, unsigned seed) {
  Work work{run, run.comeback, EditKind::AfterComeback, std::mt19937(seed),
            "back/c" + std::to_string(run.comeback_made.fetch_add(1))};
  const auto two = pick_two_in_step(run, work.random);
  if (!two) {
    skip(run, run.stats.comeback_skipped, "work after a comeback", "no two editors in step");
    return;
  }
  auto [away, other] = *two;
  const Party changer = work.random() % 4 == 0 ? Party{} : Party{other};
  std::vector<std::string> paths;
  const std::size_t count = min_files + work.random() % files_spread;
  for (std::size_t i = 0; i < count; ++i) {
    paths.push_back(work.prefix + "/f" + std::to_string(i) + ".txt");
  }
  for (const auto& path : paths) {
    if (!work_save(work, changer, path)) return;
  }
  if (!all_arrived(work, Party{away}, paths)) {
    ++run.stats.comeback_cut_short;
    return;
  }
  if (away->away.exchange(true)) {
    skip(run, run.stats.comeback_skipped, "work after a comeback",
         "editor " + std::to_string(away->index) + " is away already");
    return;
  }
  const bool done = change_after_comeback(work, *away, changer, paths);
  away->away = false;
  if (!done) ++run.stats.comeback_cut_short;
}

// The project's files in the editor's folder (dot-led names and what they hold left out).
std::size_t files_in(const fs::path& dir) {
  std::size_t count = 0;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(dir, ignored); it != fs::end(it);
       it.increment(ignored)) {
    if (it->path().filename().string().starts_with(".")) {
      it.disable_recursion_pending();
    } else if (it->is_regular_file(ignored)) {
      ++count;
    }
  }
  return count;
}

void move_many(Run& run, unsigned seed) {
  Work work{run, run.comeback, EditKind::AfterComeback, std::mt19937(seed),
            "back/m" + std::to_string(run.comeback_made.fetch_add(1))};
  Editor* mover = pick_in_step(run, work.random);
  if (!mover) {
    skip(run, run.stats.comeback_skipped, "a move of many files", "no editor in step");
    return;
  }
  // A quarter more files than the mover has (some of its files may still be on their way):
  // moved, they are most of what it shares.
  const std::size_t had = files_in(mover->dir);
  const std::size_t count = std::clamp(had + had / 4 + 2 + work.random() % 4, min_moved, max_moved);
  std::vector<std::string> paths, moved;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = "/a" + std::to_string(i) + ".txt";
    paths.push_back(work.prefix + name);
    moved.push_back(work.prefix + "-moved" + name);
  }
  for (const auto& path : paths) {
    if (!work_save(work, Party{}, path)) return;
  }
  if (!all_arrived(work, Party{mover}, paths)) {
    ++run.stats.comeback_cut_short;
    return;
  }
  pause(work);
  for (std::size_t i = 0; i < count; ++i) {
    if (!work_rename(work, Party{mover}, paths[i], moved[i])) {
      ++run.stats.comeback_cut_short;
      return;
    }
  }
  ++run.stats.big_moves;
  run.stats.big_moved_files += count;
  if (count > had) ++run.stats.big_moves_over_half;
  // Once the move reached the host, the program there clears the files away, so that the
  // project doesn't keep growing.
  if (!all_arrived(work, Party{}, moved, move_limit)) {
    ++run.stats.comeback_cut_short;
    return;
  }
  pause(work);
  for (const auto& path : moved) (void)work_remove(work, Party{}, path);
}

bool tells_files_vanished(const std::string& note) {
  return note.find("seem to have disappeared") != std::string::npos;
}

}  // namespace

void comeback_work_event(Run& run, unsigned seed) {
  std::mt19937 random(seed);
  if (random() % 3 == 0) {
    move_many(run, static_cast<unsigned>(random()));
  } else {
    work_after_comeback(run, static_cast<unsigned>(random()));
  }
}

WorkFaults check_comeback_work(Run& run) {
  return check_work(run, run.comeback, "work after a comeback", tells_files_vanished);
}

}  // namespace velmora::bench::soak
