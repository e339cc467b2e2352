#include "sync_soak/soak_faults.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

namespace velmora::bench::soak {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

/// How long a change may take to reach another editor.
constexpr auto arrival_limit = 15s;
/// Crossed saves: the time between the two, and how long the file is left to them.
constexpr auto crossing_gap = 50ms;
constexpr auto crossing_settle = 8s;
/// How long a revert's file is left alone after its author came back.
constexpr auto revert_settle = 10s;
/// A burst of saves during downloads: how long the saver saves, the pause between two of its
/// saves, and the changer's versions with the time between two.
constexpr auto burst_length = 16s;
constexpr auto burst_pause = 2ms;
constexpr std::size_t burst_versions = 4;
constexpr auto version_gap = 3500ms;

std::string os_error(const std::string& what) {
  return what + ": " + std::generic_category().message(errno);
}

// The dead path's end: back as it was, or with what was open through it broken.
void revive_path(Run& run, Editor& editor, bool broken) {
  if (broken) {
    editor.proxy->cut();
    ++run.stats.dead_paths_cut;
  }
  editor.proxy->resume();
  editor.path_dead = false;
  ++run.stats.dead_paths;
}

// Takes the editor's path for a dead one unless it is dead already; false then.
bool claim_path(Editor& editor) {
  if (editor.path_dead.exchange(true)) return false;
  editor.proxy->stall();
  return true;
}

void rewrite_pieces(RewriteWay& way, std::size_t size, std::mt19937& random) {
  way.piece = std::max<std::size_t>(size / (16 + random() % 48), 64);
  way.pause = std::chrono::milliseconds(5 + random() % 20);
}

// Opens of one file, watched with inotify: the relay opens a file to read a download from it.
struct OpenWatch {
  explicit OpenWatch(const fs::path& file)
      : fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
        watch(fd < 0 ? -1 : ::inotify_add_watch(fd, file.c_str(), IN_OPEN)) {}
  ~OpenWatch() {
    if (fd >= 0) ::close(fd);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  /// Waits up to `limit` for an open; true when there was one since the last call.
  bool wait(std::chrono::milliseconds limit) {
    pollfd ready{fd, POLLIN, 0};
    if (watch < 0 || ::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) return false;
    alignas(inotify_event) char events[4096];
    bool opened = false;
    while (::read(fd, events, sizeof events) > 0) opened = true;
    return opened;
  }

  int fd;
  int watch;
};

// The largest file's content as the program on the host's side last read it, with the stamp
// that tells whether it is still the same. Every writer of the file holds its reservation, so a
// content read under it with the same stamp before and after is the file's.
struct KnownContent {
  std::optional<FileStamp> stamp;
  std::string content;
};

// Reads the file again when it changed since it was read; whether it did.
bool refresh(Run& run, KnownContent& known, const fs::path& file) {
  if (known.stamp && stamp_of(file) == known.stamp) return false;
  const Reservation hold(run, big_path(big_files - 1));
  if (!hold.taken) return false;
  known.stamp.reset();
  auto before = stamp_of(file);
  auto content = read_whole(file);
  if (before && content && stamp_of(file) == before) known = {before, std::move(*content)};
  return true;
}

// Rewrites the largest file with the same bytes in pieces at once, without reading it first (the
// relay reads a download's pieces far ahead of sending them), faster than the relay goes on
// reading it, and quickly enough that the host's watcher sees the middle only now and then;
// false when it changed since it was last read. Call with the file reserved.
bool rewrite_under_download(const fs::path& file, KnownContent& known) {
  if (!known.stamp || stamp_of(file) != known.stamp) return false;
  const bool landed = overwrite_in_place(file, known.content, 256 << 10, 1ms);
  known.stamp = stamp_of(file);  // the same bytes, at new times
  return landed;
}

// Notes a fault in the editor's journal, for the trace.
void journal(Editor& editor, std::string entry) {
  std::lock_guard lock(editor.mutex);
  editor.journal.push_back(Note{Clock::now(), std::move(entry)});
}

}  // namespace

void drop_event(Run& run, unsigned seed) {
  std::mt19937 random(seed);
  Editor& editor = *run.editors[random() % run.editors.size()];
  std::lock_guard lock(editor.handle_mutex);
  if (!editor.handle) return;  // restarting
  const auto seconds = random() % (max_drop_seconds + 1);
  debug_drop(*editor.handle, seconds);
  journal(editor, "dropped for " + std::to_string(seconds) + " s");
  ++run.stats.drops;
}

void dead_path_event(Run& run, unsigned seed) {
  std::mt19937 random(seed);
  const std::size_t first = random() % run.editors.size();
  for (std::size_t i = 0; i < run.editors.size(); ++i) {
    Editor& editor = *run.editors[(first + i) % run.editors.size()];
    if (!claim_path(editor)) continue;
    journal(editor, "its path to the relay dies");
    std::this_thread::sleep_for(std::chrono::milliseconds(20000 + random() % 20000));
    const bool broken = random() % 2 == 0;
    revive_path(run, editor, broken);
    journal(editor, broken ? "its path comes back, what was open through it broken"
                           : "its path comes back as it was");
    return;
  }
  skip(run, run.stats.dead_paths_skipped, "a dead path", "every editor's path is dead already");
}

void revert_event(Run& run, unsigned seed) {
  std::mt19937 random(seed);
  const auto two = pick_two_in_step(run, random);
  if (!two) {
    skip(run, run.stats.reverts_skipped, "a revert", "no two editors in step");
    return;
  }
  auto [author, reverter] = *two;
  // A small file both hold alike, which nothing else changes meanwhile.
  std::optional<Reservation> hold;
  std::optional<std::string> earlier;
  const int first = static_cast<int>(random() % shared_small_files);
  for (int i = 0; i < shared_small_files && !earlier; ++i) {
    const std::string path = small_path((first + i) % shared_small_files);
    auto mine = read_whole(author->dir / path), theirs = read_whole(reverter->dir / path);
    if (!mine || !theirs || *mine != *theirs) continue;
    hold.emplace(run, path);
    if (hold->taken) earlier = std::move(mine);
  }
  Held saved;
  if (!earlier) {
    skip(run, run.stats.reverts_skipped, "a revert", "no small file both editors hold alike");
    return;
  }
  if (!editor_save(run, *author, hold->path, random() % max_small_bytes, EditKind::Reverted,
                   &saved) ||
      !wait_for_held(reverter->dir / hold->path, saved, arrival_limit)) {
    skip(run, run.stats.reverts_skipped, "a revert",
         "editor " + std::to_string(author->index) + "'s change of " + hold->path +
             " didn't reach editor " + std::to_string(reverter->index) + " within 15 s");
    return;
  }
  // The author goes away, then the reverter writes the earlier content back.
  const auto back = Clock::now() + std::chrono::seconds(revert_away_seconds);
  bool dead = false;
  if (run.dead_paths) {
    dead = claim_path(*author);
  } else {
    std::lock_guard lock(author->handle_mutex);
    if (author->handle) debug_drop(*author->handle, revert_away_seconds);
  }
  Replaced replaced;
  if (editor_save_content(run, *reverter, hold->path, *earlier, EditKind::Revert, &replaced)) {
    ++run.stats.reverts;
    if (replaced.before != saved) ++run.stats.reverts_raced;
  }
  std::this_thread::sleep_until(back);
  if (dead) revive_path(run, *author, random() % 2 == 0);
  // The author's return is left alone a while too.
  std::this_thread::sleep_for(revert_settle);
}

void download_saves_event(Run& run, unsigned seed) {
  std::mt19937 random(seed);
  Editor* changer = pick_in_step(run, random);
  Editor* saver = changer ? pick_in_step(run, random, changer) : nullptr;
  const int n = static_cast<int>(random() % 2);
  const std::string path = big_path(n);
  const Reservation hold(run, path);
  Held theirs;
  const char* why = !changer || !saver               ? "no two editors in step"
                    : !hold.taken                    ? "another event has the file"
                    : !fs::exists(saver->dir / path) ? "the saver hasn't the file"
                    : !editor_save(run, *changer, path, big_file_bytes[n], EditKind::Burst, &theirs)
                        ? "the host's version couldn't be saved"
                        : nullptr;
  if (why) {
    skip(run, run.stats.bursts_skipped, "saves during a download", why);
    return;
  }
  // The changer saves a new version every few seconds while the saver saves without a break;
  // each version the saver's folder takes is one download that its saves may land in.
  std::vector<Hash32> versions{*theirs};
  const auto start = Clock::now();
  auto next_version = start + version_gap;
  while (Clock::now() - start < burst_length) {
    if (Clock::now() >= next_version && versions.size() < burst_versions) {
      if (editor_save(run, *changer, path, big_file_bytes[n], EditKind::Burst, &theirs)) {
        versions.push_back(*theirs);
      }
      next_version += version_gap;
    }
    Replaced replaced;
    if (editor_save(run, *saver, path, big_file_bytes[n], EditKind::Burst, nullptr, &replaced)) {
      ++run.stats.burst_saves;
      if (replaced.before &&
          std::find(versions.begin(), versions.end(), *replaced.before) != versions.end()) {
        ++run.stats.bursts_landed;
      }
    }
    std::this_thread::sleep_for(burst_pause);
  }
  ++run.stats.bursts;
}

void crossed_saves_event(Run& run, unsigned seed) {
  std::mt19937 random(seed);
  Editor& first = *run.editors.front();
  Editor* other = pick_in_step(run, random, &first);
  if (!other || !in_step(first)) {
    skip(run, run.stats.crossings_skipped, "crossed saves", "editor 0 or another isn't in step");
    return;
  }
  const Reservation hold(run, small_path(static_cast<int>(random() % shared_small_files)));
  if (!hold.taken) {
    skip(run, run.stats.crossings_skipped, "crossed saves", "another event has the file");
    return;
  }
  (void)editor_save(run, *other, hold.path, random() % max_small_bytes, EditKind::Crossed);
  std::this_thread::sleep_for(crossing_gap);
  (void)editor_save(run, first, hold.path, random() % max_small_bytes, EditKind::Crossed);
  ++run.stats.crossings;
  std::this_thread::sleep_for(crossing_settle);  // both go up and one comes back down
}

void host_rewrite_event(Run& run, unsigned seed) {
  std::mt19937 random(seed);
  const unsigned variant = random() % 4;
  // The first way rewrites the largest file; the others pick one, larger or small.
  const bool big = variant == 0 || random() % 3 == 0;
  const int n = variant == 0 ? big_files - 1
                             : static_cast<int>(random() % (big ? big_files : shared_small_files));
  const std::string path = big ? big_path(n) : small_path(n);
  const Reservation hold(run, path);
  if (!hold.taken) return;
  std::error_code ec;
  const std::size_t size = fs::file_size(run.host / path, ec);
  if (ec) return;  // deleted for now
  RewriteWay way;
  const std::string label =
      "host change " + std::to_string(run.host_made.fetch_add(1)) + " " + path;
  if (variant == 0) way.content = make_content(label, size);
  if (variant == 1 && random() % 2 == 0) rewrite_pieces(way, size, random);
  if (variant == 2) {
    rewrite_pieces(way, size, random);
    way.content = make_content(label, big ? size : random() % max_small_bytes);
  }
  if (variant == 3) {
    way.content = make_content(label, size);
    way.keep_time = way.content->size() == size;
    if (!way.keep_time) rewrite_pieces(way, size, random);  // too short to keep its size
  }
  const auto at = Clock::now();
  auto rewritten = rewrite_in_place(run.host / path, way);
  if (!rewritten) return;
  if (!rewritten->landed) {
    ++run.stats.rewrites_missed;
    return;
  }
  if (!way.content) {
    ++run.stats.rewrites_same;
    return;
  }
  ++(way.keep_time ? run.stats.rewrites_kept_time : run.stats.rewrites_new);
  run.log.add(Edit{host_maker, EditKind::Host, path, hash_of(*way.content), label,
                   std::move(rewritten->replaced), at});
}

void rewrite_under_downloads(Run& run, const std::atomic<bool>& stop) {
  const fs::path file = run.host / big_path(big_files - 1);
  OpenWatch opens(file);
  KnownContent known;
  while (!stop) {
    if (refresh(run, known, file)) (void)opens.wait(0ms);  // the read's own open
    if (!opens.wait(10ms) || Clock::now().time_since_epoch().count() >= run.aim_until) continue;
    // An open while another writer holds the file, or after it changed, is that writer's.
    const Reservation hold(run, big_path(big_files - 1));
    if (!hold.taken || !rewrite_under_download(file, known)) continue;
    ++run.stats.rewrites_under_downloads;
    run.aim_until = 0;      // each join aims at one download
    (void)opens.wait(0ms);  // the rewrite's own open
  }
}

std::optional<std::string> enter_private_mounts() {
  if (::unshare(CLONE_NEWNS) != 0) return os_error("can't have a mount namespace of its own");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return os_error("can't make its mounts private");
  }
  return std::nullopt;
}

std::optional<std::string> mount_small_disk(const fs::path& at, std::size_t kib) {
  std::error_code ec;
  fs::create_directories(at, ec);
  const std::string options = "size=" + std::to_string(kib) + "k,mode=0755";
  if (::mount("velmora-soak", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
              options.c_str()) != 0) {
    return os_error("can't mount a " + std::to_string(kib) + " KiB tmpfs on " + at.string());
  }
  // Filled up: every backup that needs a block fails.
  const int fd = ::open((at / ".filler").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return os_error("can't fill the tmpfs on " + at.string());
  const std::string block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  const int full = errno;
  ::close(fd);
  if (full != ENOSPC) return os_error("can't fill the tmpfs on " + at.string());
  return std::nullopt;
}

void unmount_small_disk(const fs::path& at) {
  (void)::umount2(at.c_str(), MNT_DETACH);
}

}  // namespace velmora::bench::soak
