#pragma once
// The sessions this computer joined from invite links, newest first, in "recent_sessions.json"
// in the per-user folder. The links hold session secrets: the file is its owner's alone, is
// replaced whole through a temporary file, and is never logged. The functions below are the
// file's one door in this process: each read, and each read-modify-write, holds one lock from
// the read to the write, so a change made on one thread (the editor's `forget_recent`) is never
// lost to another's (a welcome remembered for the session task).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "net/net_settings.hpp"

namespace velmora {

/// One remembered session.
struct Recent {
  std::string name;
  std::string link;             ///< the entry's identity
  std::uint64_t last_used = 0;  ///< seconds since 1970 UTC
  bool operator==(const Recent&) const = default;
};

/// Most entries the list keeps.
inline constexpr std::size_t recent_limit = 8;
/// A file longer than this isn't read (it reads as an empty list).
inline constexpr std::uintmax_t max_recent_file_bytes = 1 << 20;

/// Where the list lives; none without a per-user folder.
std::optional<std::filesystem::path> recent_sessions_path(const NetSettings& settings);

/// The list as stored, in file order; empty when there is no file, it can't be read or any
/// entry lacks one of its three fields or has one of the wrong type.
std::vector<Recent> load_recent(const NetSettings& settings);

/// Writes the list (indented JSON, keys "name", "link", "last_used"); failures are silent.
void save_recent(const NetSettings& settings, const std::vector<Recent>& list);

/// Puts the session first with the current time, dropping older entries of the same link and
/// keeping at most `recent_limit`. File work: the session task runs it on a thread job, never on
/// the network worker.
void remember_recent(const NetSettings& settings, const std::string& name, const std::string& link);

/// Removes every entry of the link and writes the list back (also when nothing was removed).
void forget_recent_link(const NetSettings& settings, const std::string& link);

}  // namespace velmora
