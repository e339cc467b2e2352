/*
 * Drives each editor in the soak: starting and ending its network handle, pumping its events into
 * the journal and notes, and making and logging its file changes. `run_editor` is the loop on each
 * editor's thread. It pumps events, runs a requested restart once it can claim `away`, and makes a
 * churn change every 0.4 to 1.6 s unless a hush is on. Every change goes through `editor_save`,
 * `editor_save_content` or `editor_delete`, and each one that is written is recorded in `run.log`.
 * `handle_mutex` guards the handle and `mutex` guards what the events told; `pump` takes them in
 * that order.
 */
#include "sync_soak/soak_editor.hpp"

#include <cstdio>
#include <thread>

namespace velmora::bench::soak {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// How long the editor's thread sleeps between pumps, both while changing files and while only
// taking events.
constexpr auto poll_period = 20ms;
/// How long after a session ended unreachable the person joins again.
constexpr auto rejoin_after = 2s;
/// How long after an editor's join the largest file's next open is taken for its download.
constexpr auto aim_window = 10s;
/// How long an event waits for editors in step before it is skipped.
constexpr auto pick_limit = 10s;

// The leading dot keeps these files out of `files_in`'s count, and the per-editor counter keeps
// each name distinct within that editor's folder.
std::string temp_name(Editor& editor) {
  return ".soak-" + std::to_string(editor.temps.fetch_add(1));
}

// A small shared file that exists in the editor's folder, picked at random; none when none does.
std::optional<std::string> existing_small(Run& run, Editor& editor, std::mt19937& random) {
  // Starts at a random index and wraps, so each of the 16 paths is tried once; e.g. first = 14
  // tries 14, 15, 0, 1 and so on.
  const int first = static_cast<int>(random() % shared_small_files);
  for (int i = 0; i < shared_small_files; ++i) {
    const std::string path = small_path((first + i) % shared_small_files);
    if (fs::exists(editor.dir / path) && !is_reserved(run, path)) return path;
  }
  return std::nullopt;
}

// One ordinary change: a deletion of an existing file now and then, otherwise a save.
bool change_at_random(Run& run, Editor& editor, std::mt19937& random, EditKind kind) {
  // A path reserved by an event is left alone, and then no change is made this turn.
  const std::string path = small_path(static_cast<int>(random() % shared_small_files));
  if (is_reserved(run, path)) return false;
  // A deletion happens only for an existing file, one time in five.
  if (fs::exists(editor.dir / path) && random() % 5 == 0) {
    return editor_delete(run, editor, path, kind);
  }
  // The content is 0 to 4095 bytes long.
  return editor_save(run, editor, path, random() % max_small_bytes, kind);
}

// The handle is ended; while it is away the editor edits, creates and deletes files; then a
// new handle joins again with the same project folder and per-user folder.
void restart(Run& run, Editor& editor, std::mt19937& random) {
  pump(editor, run.stats);  // what the editor was told before it closed
  end_editor(editor);
  {
    std::lock_guard lock(editor.mutex);
    editor.connected = false;
    editor.in_step = false;
    editor.journal.push_back(Note{Clock::now(), "handle ended for a restart"});
  }
  // The editor is away for 3 to 8 s, in fifths: with 5000 ms away, step = 1000 ms and changes come
  // at 1, 2, 3 and 4 s, then it sleeps until 5 s.
  const auto away = std::chrono::milliseconds(3000 + random() % 5000);
  const auto back = Clock::now() + away;
  const auto step = away / 5;
  std::size_t changes = 0;
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(step);
    bool made = false;
    if (i == 0 || i == 2) {  // an edit of a file there, then a deletion of one
      if (auto path = existing_small(run, editor, random)) {
        made = i == 0
                   ? editor_save(run, editor, *path, random() % max_small_bytes, EditKind::Offline)
                   : editor_delete(run, editor, *path, EditKind::Offline);
      }
    } else if (i == 1) {  // a new file of its own
      // The editor index and the `made` counter make the new file's path unique to this editor and
      // change.
      const std::string path = "data/e" + std::to_string(editor.index) + "-offline-" +
                               std::to_string(editor.made.load()) + ".txt";
      made = editor_save(run, editor, path, random() % max_small_bytes, EditKind::Offline);
    } else {
      made = change_at_random(run, editor, random, EditKind::Offline);
    }
    if (made) ++changes;
  }
  std::this_thread::sleep_until(back);
  run.stats.offline_changes += changes;
  ++run.stats.restarts;
  // Armed before the join, so the largest file's next open within 10 s counts as this editor's
  // first download of it.
  arm_rewrite_under_download(run);
  {
    std::lock_guard lock(editor.mutex);
    editor.journal.push_back(Note{Clock::now(), "a new handle joins after the restart"});
  }
  (void)start_editor(editor, run.link);
}

}  // namespace

const char* kind_name(EditKind kind) {
  switch (kind) {
    case EditKind::Churn:
      return "churn";
    case EditKind::Offline:
      return "offline, before a restart";
    case EditKind::Reverted:
      return "the change another editor reverts";
    case EditKind::Revert:
      return "a revert of another editor's change";
    case EditKind::Burst:
      return "saved during a download";
    case EditKind::Crossed:
      return "crossed by another editor's save";
    case EditKind::Host:
      return "rewritten in place on the host";
    case EditKind::Ordinary:
      return "ordinary work in order";
    case EditKind::InPlace:
      return "written in place during downloads";
    case EditKind::AfterComeback:
      return "work after a comeback";
  }
  return "?";
}

std::string small_path(int n) {
  return "data/f" + std::to_string(n) + ".txt";
}

std::string big_path(int n) {
  return "data/big" + std::to_string(n) + ".bin";
}

// `taken` is true only when this object inserted the path, so a second Reservation of the same
// path never erases the first one's entry.
Reservation::Reservation(Run& run, std::string path) : run(run), path(std::move(path)) {
  std::lock_guard lock(run.reserved_mutex);
  taken = run.reserved.insert(this->path).second;
}

Reservation::~Reservation() {
  if (!taken) return;
  std::lock_guard lock(run.reserved_mutex);
  run.reserved.erase(path);
}

bool is_reserved(Run& run, const std::string& path) {
  std::lock_guard lock(run.reserved_mutex);
  return run.reserved.contains(path);
}

void arm_rewrite_under_download(Run& run) {
  // Stored as steady-clock ticks so that the atomic can hold it.
  run.aim_until = (Clock::now() + aim_window).time_since_epoch().count();
}

double seconds_at(const Run& run, Clock::time_point at) {
  return std::chrono::duration<double>(at - run.start).count();
}

Editor* pick_in_step(Run& run, std::mt19937& random, const Editor* other) {
  const auto limit = Clock::now() + pick_limit;
  // Each round tries every editor once from a random start, skipping `other`, then waits 100 ms;
  // after 10 s it gives up with null.
  while (Clock::now() < limit) {
    const std::size_t first = random() % run.editors.size();
    for (std::size_t i = 0; i < run.editors.size(); ++i) {
      Editor& editor = *run.editors[(first + i) % run.editors.size()];
      if (&editor != other && in_step(editor)) return &editor;
    }
    std::this_thread::sleep_for(100ms);
  }
  return nullptr;
}

std::optional<std::pair<Editor*, Editor*>> pick_two_in_step(Run& run, std::mt19937& random) {
  Editor* first = pick_in_step(run, random);
  // The second pick excludes the first, so the two always differ; the result is none when either
  // pick fails.
  Editor* second = first ? pick_in_step(run, random, first) : nullptr;
  if (!second) return std::nullopt;
  return std::pair{first, second};
}

void skip(const Run& run, std::atomic<std::size_t>& counter, const char* event,
          const std::string& why) {
  ++counter;
  std::fprintf(stderr, "skipped: %s at %.1f s: %s\n", event, seconds_at(run, Clock::now()),
               why.c_str());
}

bool wait_for_held(const fs::path& file, const Held& content, Clock::duration limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    auto there = read_whole(file);
    // A readable file matches only when `content` is set and its hash equals that content. An
    // unreadable one matches only when no file is expected and none exists.
    if (there ? content && hash_of(*there) == *content : !content && !fs::exists(file)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool start_editor(Editor& editor, const std::string& link) {
  NetSettings settings;
  settings.config_dir = editor.config;
  // The per-user folder comes from `editor.config`, so a restarted handle keeps it; the project
  // root is set before the join.
  auto handle = start_networking(settings);
  if (!handle) return false;
  set_project_root(**handle, editor.dir.string());
  (void)join_local(**handle, editor.port, link, "Editor " + std::to_string(editor.index), false);
  {
    std::lock_guard lock(editor.mutex);
    // Clears any pending rejoin, so `pump` doesn't join a fresh handle a second time.
    editor.rejoin_at.reset();
  }
  std::lock_guard lock(editor.handle_mutex);
  editor.link = link;
  editor.handle = std::move(*handle);
  return true;
}

void end_editor(Editor& editor) {
  // The handle is moved out under the lock and released after the lock is let go, so threads
  // waiting on `handle_mutex` find no handle rather than wait out the release.
  std::unique_ptr<NetHandle> handle;
  {
    std::lock_guard lock(editor.handle_mutex);
    handle = std::move(editor.handle);
  }
  if (handle) release_networking(std::move(handle));
}

void pump(Editor& editor, Stats& stats) {
  // Held to the end, so that two threads pumping one editor add its events in order.
  std::lock_guard handle_lock(editor.handle_mutex);
  if (!editor.handle) return;
  bool rejoin = false;
  {
    std::lock_guard events_lock(editor.mutex);
    // A rejoin that is due is cleared and journaled under `mutex`, then done with only
    // `handle_mutex` held.
    rejoin = editor.rejoin_at && Clock::now() >= *editor.rejoin_at;
    if (rejoin) {
      editor.rejoin_at.reset();
      editor.journal.push_back(Note{Clock::now(), "joins again"});
    }
  }
  if (rejoin) {
    (void)join_local(*editor.handle, editor.port, editor.link,
                     "Editor " + std::to_string(editor.index), false);
  }
  // Events are taken once and read twice: confirmations use the handle first, then the state is
  // updated under `mutex` with a single timestamp.
  const std::deque<NetEvent> events = take_events(*editor.handle);
  for (const auto& event : events) {
    const auto* files = std::get_if<net_event::Files>(&event);
    if (files && std::holds_alternative<sync_event::Confirm>(files->event)) {
      files_confirm(*editor.handle);  // as the person would, asked to
      ++stats.confirmations;
    }
  }
  const auto now = Clock::now();
  std::lock_guard lock(editor.mutex);
  for (const auto& event : events) {
    if (const auto* status = std::get_if<net_event::Status>(&event)) {
      // Any state but Connected takes the editor out of step, and only Disconnected schedules a
      // rejoin 2 s later.
      editor.connected = status->state == SessionState::Connected;
      if (!editor.connected) editor.in_step = false;
      if (status->state == SessionState::Disconnected) editor.rejoin_at = now + rejoin_after;
      editor.journal.push_back(
          Note{now, std::string(session_state_word(status->state)) + ": " + status->message});
    } else if (const auto* welcome = std::get_if<net_event::Welcome>(&event)) {
      editor.journal.push_back(
          Note{now, std::string(welcome->resumed ? "welcome (resumed)" : "welcome") + ", peer " +
                        std::to_string(welcome->you)});
    } else if (const auto* files = std::get_if<net_event::Files>(&event)) {
      if (const auto* note = std::get_if<sync_event::Note>(&files->event)) {
        editor.notes.push_back(Note{now, note->message});
      } else if (const auto* synced = std::get_if<sync_event::Synced>(&files->event)) {
        // This is the only place `in_step` becomes true; a Status event that is not Connected
        // clears it.
        editor.in_step = true;
        editor.journal.push_back(
            Note{now, "first synchronisation ended: " + std::to_string(synced->downloaded) +
                          " downloaded, " + std::to_string(synced->removed) + " removed"});
      } else if (const auto* confirm = std::get_if<sync_event::Confirm>(&files->event)) {
        editor.journal.push_back(
            Note{now, "first plan confirmed: " + std::to_string(confirm->replace) +
                          " to replace, " + std::to_string(confirm->remove) + " to remove of " +
                          std::to_string(confirm->local)});
      } else if (std::holds_alternative<sync_event::SameFolder>(files->event)) {
        editor.journal.push_back(Note{now, "the host's own folder"});
      }
    }
  }
}

bool in_step(Editor& editor) {
  std::lock_guard lock(editor.mutex);
  // All four conditions are read under `mutex`; `path_dead` and `away` are atomics set elsewhere
  // without it.
  return editor.connected && editor.in_step && !editor.path_dead && !editor.away;
}

std::string next_label(Editor& editor, const std::string& path) {
  // `fetch_add` gives each label of this editor its own number, and the index separates the
  // editors.
  return "editor " + std::to_string(editor.index) + " change " +
         std::to_string(editor.made.fetch_add(1)) + " " + path;
}

bool editor_save(Run& run, Editor& editor, const std::string& path, std::size_t size, EditKind kind,
                 Held* saved, Replaced* replaced) {
  const std::string label = next_label(editor, path);
  const std::string content = make_content(label, size);
  const auto at = Clock::now();
  // When the write fails, nothing is logged and no out-parameter is touched.
  auto done = save_exchanging(editor.dir, path, content, temp_name(editor));
  if (!done) return false;
  const Hash32 hash = hash_of(content);
  if (saved) *saved = hash;
  if (replaced) *replaced = *done;
  // `at` is taken before the write, so the logged time is when the save began.
  run.log.add(Edit{static_cast<int>(editor.index), kind, path, hash, label, std::move(*done), at});
  return true;
}

bool editor_save_content(Run& run, Editor& editor, const std::string& path,
                         const std::string& content, EditKind kind, Replaced* replaced) {
  const auto at = Clock::now();
  auto done = save_exchanging(editor.dir, path, content, temp_name(editor));
  if (!done) return false;
  if (replaced) *replaced = *done;
  // Unlike `editor_save`, the label is read from the content itself, since a revert reuses another
  // change's content.
  run.log.add(Edit{static_cast<int>(editor.index), kind, path, hash_of(content), label_of(content),
                   std::move(*done), at});
  return true;
}

bool editor_delete(Run& run, Editor& editor, const std::string& path, EditKind kind,
                   Replaced* removed) {
  const auto at = Clock::now();
  auto done = delete_taking(editor.dir, path, temp_name(editor));
  if (!done) return false;
  if (removed) *removed = *done;
  // A deletion is logged with no hash and the label "deleted".
  run.log.add(Edit{static_cast<int>(editor.index), kind, path, std::nullopt, "deleted",
                   std::move(*done), at});
  return true;
}

void run_editor(Run& run, Editor& editor, Clock::time_point end,
                const std::atomic<bool>& events_over) {
  // The seed depends only on the index, for example 17 for editor 0 and 7936 for editor 1, so
  // every run repeats each editor's sequence.
  std::mt19937 random(static_cast<unsigned>(editor.index) * 7919 + 17);
  // The first churn change comes within the first second, which staggers the editors.
  auto next = Clock::now() + std::chrono::milliseconds(random() % 1000);
  while (Clock::now() < end) {
    pump(editor, run.stats);
    // A restart waits while another event has sent the editor away.
    if (editor.restarts_wanted.load() > 0 && !editor.away.exchange(true)) {
      --editor.restarts_wanted;
      restart(run, editor, random);
      editor.away = false;
    }
    // During a hush no churn is made, and `next` stays where it was, so a change follows as soon
    // as the hush ends.
    if (Clock::now() >= next && run.hushes.load() == 0) {
      (void)change_at_random(run, editor, random, EditKind::Churn);
      next = Clock::now() + std::chrono::milliseconds(400 + random() % 1200);
    }
    std::this_thread::sleep_for(poll_period);
  }
  // The editor goes on taking its events, as poll() does each frame, while the last events run.
  while (!events_over) {
    pump(editor, run.stats);
    std::this_thread::sleep_for(poll_period);
  }
}

}  // namespace velmora::bench::soak
