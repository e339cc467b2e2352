/*
 * Saves session settings off the calling thread and merges bursts of changes into fewer writes.
 * save_host_settings and save_rules store the newest value under the mutex and mark the writer
 * dirty. They then let write_soon queue at most one job on the blocking pool. That job, or
 * flush_settings, runs write_waiting, which keeps writing until no change is pending.
 */
#include "host/settings_writer.hpp"

#include <spdlog/spdlog.h>
#include <boost/asio/post.hpp>

#include "relay/blocking_pool.hpp"

namespace velmora {

SettingsWriter::SettingsWriter(std::string project_dir, HostSettings host, Policy rules)
    : project_dir_(std::move(project_dir)), host_(std::move(host)), rules_(std::move(rules)) {}

void SettingsWriter::write_soon(const std::shared_ptr<SettingsWriter>& writer,
                                const std::unique_lock<std::mutex>&) {
  // A queued job or a running write loop will pick up the dirty flag, so a second job would add
  // nothing.
  if (writer->writing_ || writer->queued_) return;
  writer->queued_ = true;
  // Registered before posting, so a shutdown that waits for blocking jobs also waits for this
  // save.
  begin_blocking_job();
  boost::asio::post(blocking_pool(), [writer] {
    {
      std::unique_lock lock(writer->mutex_);
      writer->queued_ = false;
      writer->write_waiting(lock);
    }
    end_blocking_job();
  });
}

void SettingsWriter::write_waiting(std::unique_lock<std::mutex>& lock) {
  if (writing_) return;
  while (dirty_) {
    dirty_ = false;
    writing_ = true;
    // The snapshot is taken under the lock and the file written without it, so saves aren't
    // blocked meanwhile; a save arriving during the write sets dirty_ again and the loop writes
    // once more.
    const SessionFile file = session_file(host_, rules_);
    lock.unlock();
    auto saved = save_session_file(file, project_dir_);
    if (!saved) spdlog::warn("couldn't save session settings: {}", describe(saved.error()));
    lock.lock();
    writing_ = false;
  }
  idle_.notify_all();
}

void save_host_settings(const std::shared_ptr<SettingsWriter>& writer, HostSettings host,
                        std::uint64_t change) {
  std::unique_lock lock(writer->mutex_);
  // Older changes are dropped: after change 5, change 4 is ignored, while another change 5 still
  // replaces the value.
  if (change < writer->host_change_) return;
  writer->host_ = std::move(host);
  writer->host_change_ = change;
  writer->dirty_ = true;
  SettingsWriter::write_soon(writer, lock);
}

void save_rules(const std::shared_ptr<SettingsWriter>& writer, Policy rules, std::uint64_t change) {
  std::unique_lock lock(writer->mutex_);
  if (change < writer->rules_change_) return;
  writer->rules_ = std::move(rules);
  writer->rules_change_ = change;
  writer->dirty_ = true;
  SettingsWriter::write_soon(writer, lock);
}

bool flush_settings(SettingsWriter& writer, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(writer.mutex_);
  // Fails only when a write is still running at the deadline; otherwise pending changes are
  // written on this thread, with no time limit.
  if (!writer.idle_.wait_until(lock, deadline, [&] { return !writer.writing_; })) return false;
  writer.write_waiting(lock);
  return true;
}

}  // namespace velmora
