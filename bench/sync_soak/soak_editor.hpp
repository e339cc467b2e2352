#pragma once
// The soak's editors and the run they share: each editor is a network handle of the editor
// extension with a project folder of its own (joining the relay straight, or through a proxy
// of its own when paths may die), driven as the editor's script drives VelmoraClient: events
// taken as poll() takes them, the first plan confirmed when asked. Each editor's thread makes
// about one change a second and restarts the editor when asked.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "net/net_handle.hpp"
#include "support/stall_proxy.hpp"
#include "sync_soak/soak_record.hpp"

namespace velmora::bench::soak {

/// The small files every editor changes: few enough that they often change the same one.
inline constexpr int shared_small_files = 16;
/// The larger files: saves during downloads use the first two, the host's rewrites all.
inline constexpr int big_files = 4;
/// The largest is long enough to download that a rewrite can catch the relay reading it.
inline constexpr std::size_t big_file_bytes[big_files] = {1 << 20, 2 << 20, 4 << 20, 32 << 20};
/// Largest content of a small file's change.
inline constexpr std::size_t max_small_bytes = 4096;

/// "data/f<n>.txt", one of the small shared files.
std::string small_path(int n);
/// "data/big<n>.bin", one of the larger files.
std::string big_path(int n);

/// Figures of what the fault kinds did, printed on standard error at the end.
struct Stats {
  std::atomic<std::size_t> drops{0}, dead_paths{0}, dead_paths_cut{0}, dead_paths_skipped{0};
  std::atomic<std::size_t> reverts{0}, reverts_skipped{0}, reverts_raced{0};
  std::atomic<std::size_t> bursts{0}, bursts_skipped{0}, burst_saves{0};
  /// The changer's versions that the saver's folder took during a burst (it saved over them).
  std::atomic<std::size_t> bursts_landed{0};
  std::atomic<std::size_t> restarts{0}, offline_changes{0};
  std::atomic<std::size_t> crossings{0}, crossings_skipped{0};
  std::atomic<std::size_t> rewrites_same{0}, rewrites_new{0}, rewrites_kept_time{0};
  std::atomic<std::size_t> rewrites_missed{0}, rewrites_under_downloads{0};
  std::size_t rewrites_under_joins = 0;  ///< of those, before the changes started
  std::atomic<std::size_t> confirmations{0};
  std::atomic<std::size_t> deletions_in_turn{0}, renames{0}, moves{0}, turns{0};
  std::atomic<std::size_t> work_cut_short{0}, work_skipped{0};
  /// Work after a comeback: the ways the editor went away and came back, what it changed then,
  /// and the moves of many files at once (those taking more than half the mover's files).
  std::atomic<std::size_t> comebacks_dropped{0}, comebacks_dead_path{0}, comebacks_rejoined{0};
  std::atomic<std::size_t> comebacks_restarted{0}, comeback_edits{0}, comeback_deletions{0};
  std::atomic<std::size_t> big_moves{0}, big_moves_over_half{0}, big_moved_files{0};
  std::atomic<std::size_t> comeback_cut_short{0}, comeback_skipped{0}, comebacks_hushed{0};
  std::atomic<std::size_t> in_place_bursts{0}, in_place_saves{0}, in_place_skipped{0};
  /// In-place saves whose file a download's placement took out of the project while they wrote.
  std::atomic<std::size_t> in_place_taken{0};
};

/// Something the run did that ordinary work done in order must never cause (a files note, a
/// backup, a file or content coming back), as it was found.
struct Finding {
  Clock::time_point at;
  std::string what;
};

/// The files one kind of judged work made, changed, deleted and renamed (nothing else touches
/// them), with what the last change of each left there, and what went wrong.
struct WorkRecord {
  std::mutex mutex;
  std::size_t steps = 0;  ///< changes made
  struct Last {
    Held content;
    std::string label;     ///< of the content ("" without a file)
    int maker = 0;         ///< who made it: an editor's index or `host_maker`
    std::size_t step = 0;  ///< how many changes of the path came before it
  };
  std::map<std::string, Last> paths;
  /// The changes that something else replaced later (a deletion or rename that came back, a save
  /// or turn that the next one didn't find), by path and step, with the change itself.
  std::map<std::pair<std::string, std::size_t>, Last> undone;
  std::vector<Finding> findings;
};

/// One editor.
struct Editor {
  std::size_t index = 0;
  std::filesystem::path dir;     ///< the project folder
  std::filesystem::path config;  ///< the per-user folder, kept across restarts
  std::uint16_t port = 0;        ///< where it joins: the relay's port or its proxy's
  /// Its own path to the relay, when paths may die.
  std::unique_ptr<testing::StallProxy> proxy;
  std::atomic<bool> path_dead{false};
  /// Taken by whoever sends the editor away for a while (a restart, work after a comeback), so
  /// that no one else does meanwhile; an editor away isn't in step.
  std::atomic<bool> away{false};

  std::mutex handle_mutex;  ///< guards `handle`, which a restart replaces
  std::unique_ptr<NetHandle> handle;

  std::mutex mutex;  ///< guards what the events told: `notes`, `journal`, `connected`, `in_step`
  std::vector<Note> notes;
  /// The session's states, welcomes, first plans asked to be confirmed and first
  /// synchronisations ended, for the one who looks into folders that didn't settle.
  std::vector<Note> journal;
  /// When a session that ended unreachable joins again, as the person would (none: it hasn't).
  std::optional<Clock::time_point> rejoin_at;
  std::string link;  ///< the invite link it joins with
  bool connected = false;
  bool in_step = false;  ///< the current connection finished its first synchronisation

  std::atomic<std::size_t> made{0};   ///< changes made, for their labels
  std::atomic<std::size_t> temps{0};  ///< names of the soak's temporary files
  std::atomic<std::size_t> restarts_wanted{0};
};

/// What every thread of a run shares.
struct Run {
  std::filesystem::path host;  ///< the host's shared folder
  std::string link;            ///< the invite link of the relay
  std::vector<std::unique_ptr<Editor>> editors;
  EditLog log;
  Stats stats;
  TreeCache trees;  ///< for the checks, which the main thread alone runs
  /// Until when (steady clock ticks) an open of the largest file is taken for an editor's first
  /// download of it (see soak_faults.hpp).
  std::atomic<Clock::rep> aim_until{0};
  bool dead_paths = false;                ///< editors join through proxies whose paths may die
  std::atomic<std::size_t> host_made{0};  ///< the host program's changes, for their labels
  std::atomic<std::size_t> work_made{0};  ///< ordinary work's events, for their paths
  WorkRecord work;                        ///< ordinary work's
  /// While above 0 the editors make no changes of their own (a quiet spell of the session).
  std::atomic<int> hushes{0};
  std::atomic<std::size_t> comeback_made{0};  ///< events of work after a comeback, for their paths
  WorkRecord comeback;                        ///< work after a comeback's
  std::mutex reserved_mutex;                  ///< guards `reserved`
  /// Paths an event is working on: the editors' own changes and the host's rewrites leave them
  /// alone meanwhile, so that the event's story isn't blurred.
  std::set<std::string> reserved;
  Clock::time_point start = Clock::now();  ///< of the changes, for the times printed
};

/// Keeps the ordinary changes off a path while it lives; `taken` is false when another event
/// has the path.
struct Reservation {
  Reservation(Run& run, std::string path);
  ~Reservation();
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  Run& run;
  std::string path;
  bool taken = false;
};
/// Whether an event works on `path`.
bool is_reserved(Run& run, const std::string& path);

/// An editor is about to join: the next open of the largest file within 10 s is taken for its
/// first download of it, which the host's rewrites aim at (soak_faults.hpp).
void arm_rewrite_under_download(Run& run);

/// Seconds since the start of the changes.
double seconds_at(const Run& run, Clock::time_point at);

/// An editor in step, other than `other`, at random; waits for one up to 10 s (none then).
Editor* pick_in_step(Run& run, std::mt19937& random, const Editor* other = nullptr);
/// Two distinct editors in step at random (as `pick_in_step`); none when there aren't two.
std::optional<std::pair<Editor*, Editor*>> pick_two_in_step(Run& run, std::mt19937& random);
/// Counts a skipped event and says why on standard error.
void skip(const Run& run, std::atomic<std::size_t>& counter, const char* event,
          const std::string& why);
/// Waits until the file at `file` holds `content` (none: no file); false after `limit`.
bool wait_for_held(const std::filesystem::path& file, const Held& content, Clock::duration limit);

/// Starts a handle for the editor and joins the relay; false when the runtime couldn't start.
bool start_editor(Editor& editor, const std::string& link);
/// Ends the editor's handle (its threads joined) unless it has none.
void end_editor(Editor& editor);
/// Takes the handle's events, as poll() does each frame, and confirms a first plan that asks. A
/// session that ended "disconnected" (a first join through a dead path finds no host, and a
/// first join isn't retried) joins again 2 s later, as the person would.
void pump(Editor& editor, Stats& stats);
/// The editor is connected, its first synchronisation of this connection has ended, and nobody
/// has taken its path or sent it away.
bool in_step(Editor& editor);

/// The label of the editor's next change of `path` (unique in the run).
std::string next_label(Editor& editor, const std::string& path);

/// Saves a new content of `path` in the editor's folder and records the change; false when it
/// couldn't be written.
bool editor_save(Run& run, Editor& editor, const std::string& path, std::size_t size, EditKind kind,
                 Held* saved = nullptr, Replaced* replaced = nullptr);
/// Saves exactly `content` (a revert) and records the change.
bool editor_save_content(Run& run, Editor& editor, const std::string& path,
                         const std::string& content, EditKind kind, Replaced* replaced = nullptr);
/// Deletes `path` in the editor's folder and records the change; false when there was no file.
bool editor_delete(Run& run, Editor& editor, const std::string& path, EditKind kind,
                   Replaced* removed = nullptr);

/// The editor's thread until `end`: about one change a second of the small files, events taken
/// meanwhile, and the restarts asked for; then only its events are taken until `events_over`
/// (the longer fault events end after the changes do).
void run_editor(Run& run, Editor& editor, Clock::time_point end,
                const std::atomic<bool>& events_over);

}  // namespace velmora::bench::soak
