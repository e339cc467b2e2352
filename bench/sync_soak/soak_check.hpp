#pragma once
// The soak's two verdicts. Converged: every editor's folder equals the host's, except files an
// editor holds back because it couldn't back them up (a files note of that editor names the
// path and the backup disk's error, given after the editor last wrote that content itself).
// Lost: a change that no later change was made over, and that is neither in the host's final
// folder, nor in its maker's backup folder beside a note, nor held back in its maker's folder
// beside a note. The exact rules are in sync_soak.cpp's header and bench/README.md.

#include <cstddef>
#include <string>
#include <vector>

#include "sync_soak/soak_editor.hpp"

namespace velmora::bench::soak {

/// The files in each editor's backup folder, in editor order.
std::vector<std::size_t> backups_per_editor(Run& run);

/// The error text a backup on a full disk gives.
std::string full_disk_error();

/// Whether a files note tells that a local copy was held back: left where it is because its
/// backup couldn't be made (the full disk's error, or a backup folder the copy can't be moved
/// into, such as one on another volume).
bool tells_held_back(const std::string& message);

/// Whether `message` names `path` as a whole, not as a part of a longer path.
bool names_path(const std::string& message, const std::string& path);

/// Whether every folder agrees with the host's as above; each difference that isn't held back
/// goes into `differences` when given.
bool folders_agree(Run& run, std::vector<std::string>* differences = nullptr);

/// Counts the lost changes other than ordinary work's and describes each on standard error: who
/// made it, when, what it was made over, what the host and the maker hold now, which changes of the
/// file followed, and what its maker's backups and notes hold.
std::size_t count_lost(Run& run);

}  // namespace velmora::bench::soak
