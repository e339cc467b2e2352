#include <algorithm>
#include <thread>

#include "sync_soak/soak_faults.hpp"

namespace velmora::bench::soak {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

/// How long the writer writes, and the changer's versions with the time between two.
constexpr auto burst_length = 16s;
constexpr std::size_t burst_versions = 4;
constexpr auto version_gap = 3500ms;
/// The larger files saved in place: the largest is left to the host's rewrites.
constexpr int in_place_big_files = 3;
/// One time in this many the writer stops for `upload_pause`, longer than a file has to be quiet
/// before it goes up; otherwise for up to `short_pause_ms`.
constexpr unsigned upload_pause_odds = 6;
constexpr auto upload_pause = 2s;
constexpr unsigned short_pause_ms = 300;

// How one save writes: its size, its pieces and the pause after each.
RewriteWay way_of(bool big, std::size_t size, std::mt19937& random) {
  RewriteWay way;
  way.piece = big ? std::min<std::size_t>(size / 4, 1 << 20) : 256 + random() % 769;
  way.pause = std::chrono::milliseconds(big ? 40 + random() % 81 : 5 + random() % 16);
  return way;
}

// One save written in place through the file open at `path`; false when there was no file.
bool save_in_place(Run& run, Editor& editor, const std::string& path, RewriteWay way,
                   std::size_t size) {
  const std::string label = next_label(editor, path);
  way.content = make_content(label, size);
  const auto at = Clock::now();
  auto written = rewrite_in_place(editor.dir / path, way);
  if (!written) return false;
  ++run.stats.in_place_saves;
  // A download put in place meanwhile took the file out of the project as it was being written.
  if (!written->landed) ++run.stats.in_place_taken;
  run.log.add(Edit{static_cast<int>(editor.index), EditKind::InPlace, path, hash_of(*way.content),
                   label, std::move(written->replaced), at});
  return true;
}

}  // namespace

void in_place_saves_event(Run& run, unsigned seed) {
  std::mt19937 random(seed);
  Editor* changer = pick_in_step(run, random);
  Editor* writer = changer ? pick_in_step(run, random, changer) : nullptr;
  const bool big = random() % 3 != 0;
  const int n = static_cast<int>(random() % (big ? in_place_big_files : shared_small_files));
  const std::string path = big ? big_path(n) : small_path(n);
  const Reservation hold(run, path);
  const char* why = !changer || !writer               ? "no two editors in step"
                    : !hold.taken                     ? "another event has the file"
                    : !fs::exists(writer->dir / path) ? "the writer hasn't the file"
                                                      : nullptr;
  if (why) {
    skip(run, run.stats.in_place_skipped, "saves written in place", why);
    return;
  }
  auto size = [&] { return big ? big_file_bytes[n] : 2048 + random() % 2049; };
  const auto start = Clock::now();
  auto next_version = start;
  std::size_t versions = 0;
  while (Clock::now() - start < burst_length) {
    if (Clock::now() >= next_version && versions < burst_versions) {
      if (editor_save(run, *changer, path, size(), EditKind::Burst)) ++versions;
      next_version += version_gap;
    }
    const std::size_t bytes = size();
    (void)save_in_place(run, *writer, path, way_of(big, bytes, random), bytes);
    std::this_thread::sleep_for(random() % upload_pause_odds == 0
                                    ? Clock::duration(upload_pause)
                                    : std::chrono::milliseconds(random() % short_pause_ms));
  }
  ++run.stats.in_place_bursts;
}

}  // namespace velmora::bench::soak
