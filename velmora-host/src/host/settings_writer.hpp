#pragma once
// The one writer of a project's settings file. Whoever changes the settings hands the writer
// the newest of its two parts (the host's own settings, the room's rules), numbered in the
// order they changed; the file is written on the blocking pool, never on the thread that made
// the change, one write at a time, each with the newest parts handed over by then. So the file
// ends with the latest settings, and no write overtakes a newer one.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "host/session_file.hpp"

namespace velmora {

/// The writer of one project's settings file, shared by the host state, the relay's policy
/// saver and the jobs that write. Its state is reached only through the functions below, which
/// never hold its lock across the write.
class SettingsWriter {
 public:
  SettingsWriter(std::string project_dir, HostSettings host, Policy rules);
  SettingsWriter(const SettingsWriter&) = delete;
  SettingsWriter& operator=(const SettingsWriter&) = delete;

 private:
  friend void save_host_settings(const std::shared_ptr<SettingsWriter>&, HostSettings,
                                 std::uint64_t);
  friend void save_rules(const std::shared_ptr<SettingsWriter>&, Policy, std::uint64_t);
  friend bool flush_settings(SettingsWriter&, std::chrono::steady_clock::time_point);

  // Has what was handed over written by a job on the blocking pool, unless a write or a job
  // will take it along anyway. `lock` holds `mutex_`.
  static void write_soon(const std::shared_ptr<SettingsWriter>& writer,
                         const std::unique_lock<std::mutex>& lock);
  // Writes on this thread until nothing handed over is left unwritten, unless another thread
  // writes now (it takes it along). `lock` holds `mutex_` and is let go during each write.
  void write_waiting(std::unique_lock<std::mutex>& lock);

  const std::string project_dir_;
  std::mutex mutex_;
  std::condition_variable idle_;  // woken when a write ends
  HostSettings host_;             // the newest host settings handed over
  std::uint64_t host_change_ = 0;
  Policy rules_;  // the newest rules handed over
  std::uint64_t rules_change_ = 0;
  bool dirty_ = false;    // handed over since the last write began
  bool queued_ = false;   // a job is posted to the blocking pool and hasn't begun
  bool writing_ = false;  // a thread writes the file now
};

/// Hands over the host's own settings as of change number `change` (older than the ones held:
/// ignored) and has the file written on the blocking pool.
void save_host_settings(const std::shared_ptr<SettingsWriter>& writer, HostSettings host,
                        std::uint64_t change);

/// Hands over the room's rules as of the room's change number `change` (older than the ones
/// held: ignored) and has the file written on the blocking pool.
void save_rules(const std::shared_ptr<SettingsWriter>& writer, Policy rules, std::uint64_t change);

/// Waits until `deadline` for a write in progress, then writes on the calling thread whatever
/// is still waiting; the end of a run calls it. False when a write was still going at the
/// deadline (the file then ends as that write leaves it).
bool flush_settings(SettingsWriter& writer, std::chrono::steady_clock::time_point deadline);

}  // namespace velmora
