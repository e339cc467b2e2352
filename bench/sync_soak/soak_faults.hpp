#pragma once
// The faults a soak run throws at file synchronisation, beside the editors' own changes. Each
// event runs on a thread of its own (the host's rewrites on one thread), so a long one doesn't
// hold up the next; each picks its editors at random among those in step.

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "sync_soak/soak_editor.hpp"

namespace velmora::bench::soak {

/// The longest drop.
inline constexpr unsigned max_drop_seconds = 4;
/// How long the connection of the editor whose change is reverted stays away: longer than the
/// window in which a host change is taken for one that crossed the editor's own.
inline constexpr unsigned revert_away_seconds = 25;

/// A drop of a random editor's connection (`debug_drop`) for 0 to 4 s.
void drop_event(Run& run, unsigned seed);

/// A random editor's path dies without a close for 20 to 40 s: its proxy stops forwarding both
/// ways and closes nothing, for the open connection and new ones alike, so the editor has to
/// notice by its own means. Then the path comes back: half the time as it was (what waited goes
/// on), half the time broken (the connections open through it are closed first).
void dead_path_event(Run& run, unsigned seed);

/// One editor's change reverted by another: editor A saves a new content of a small file both
/// hold alike; once it has reached editor B, A's connection goes away for 25 s (its path dies
/// when paths may die, otherwise a drop) and B writes back the earlier content.
void revert_event(Run& run, unsigned seed);

/// Saves landing during downloads: for 16 s editor E saves versions of its own of a 1 or 2 MiB
/// file every 2 ms, while editor X saves a new version of it every 3.5 s (four in all), each of
/// which comes down to E's folder while E saves.
void download_saves_event(Run& run, unsigned seed);

/// Saves written in place during downloads: for 16 s editor E saves versions of its own of the
/// 1, 2 or 4 MiB file, or of a small one, as `cp` and many exporters do: the file opened,
/// emptied and written again in pieces (a quarter of the file, at most 1 MiB, 40 to 120 ms apart;
/// 256 to 1024 bytes 5 to 20 ms apart for a small file), one save right after another, while
/// editor X saves a new version every 3.5 s (four in all), each of which comes down into E's
/// folder, mostly while E writes. Now and then E pauses 2 s, so that its save goes up.
void in_place_saves_event(Run& run, unsigned seed);

/// The program on the host's side rewrites one shared file in place (opened once, emptied and
/// written again), one of four ways at random: new bytes of the largest file (which the editors
/// then fetch); the same bytes of a file, at once or in pieces with pauses; new bytes in pieces;
/// or new bytes of the same size with the old modification time put back (as `cp -p` does).
void host_rewrite_event(Run& run, unsigned seed);

/// Until `stop`, from the joins on: when the largest file is opened (as the relay does to send
/// it) soon after an editor joined (see `arm_rewrite_under_download`), the program on the host's
/// side rewrites it with the same bytes in quick pieces: the relay reading ahead of the rewrite
/// finds the file short, while the host's watcher, which rescans every 1.5 s and has no reason to
/// read the file then, sees nothing change.
void rewrite_under_downloads(Run& run, const std::atomic<bool>& stop);

/// Crossed saves with editor 0 (the one whose backup disk is full): another editor saves a new
/// content of a small file and editor 0 its own 50 ms later, so that one of the two gets the
/// other's back within moments and has to back its own up.
void crossed_saves_event(Run& run, unsigned seed);

/// Moves this process into a mount namespace of its own whose mounts reach no other process;
/// the error when it can't (it needs root). Call before any thread starts.
std::optional<std::string> enter_private_mounts();
/// Mounts a tmpfs of `kib` KiB on the folder `at` and fills it up; the error when it can't.
std::optional<std::string> mount_small_disk(const std::filesystem::path& at, std::size_t kib);
/// Unmounts what `mount_small_disk` mounted.
void unmount_small_disk(const std::filesystem::path& at);

}  // namespace velmora::bench::soak
