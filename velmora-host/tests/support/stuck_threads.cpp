/*
 * Holds threads of a traced child by listing its /proc task folder, then seizing and interrupting
 * each thread except the main one and any whose name is in the spared list. The held thread ids
 * stay in held_ until the destructor detaches them, and collect_ended reaps the ones that ended
 * while held.
 */
#include "stuck_threads.hpp"

#include <sys/ptrace.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

namespace velmora::testing {

namespace {

// Reads the kernel's thread name from comm, which is cut to 15 characters, so spared names must be
// given in that shortened form.
std::string thread_name(int pid, int tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Stops one thread; false when it can't be traced (or ended meanwhile).
bool hold(int tid) {
  if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) return false;
  if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0) return false;
  int status = 0;
  // __WALL is needed because a thread of another process is not an ordinary child of the waiting
  // thread.
  return ::waitpid(tid, &status, __WALL) == tid && WIFSTOPPED(status);
}

}  // namespace

StuckThreads::StuckThreads(int pid, const std::vector<std::string>& spared) {
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const int tid = std::stoi(entry.path().filename().string());
    if (tid == pid) continue;
    const auto name = thread_name(pid, tid);
    if (std::find(spared.begin(), spared.end(), name) != spared.end()) continue;
    if (!hold(tid)) {
      // Only a permission refusal marks the whole hold as failed; any other failure means the
      // thread ended meanwhile and is skipped. Threads already held stay in held_ and are still
      // released by the destructor.
      ok_ = errno != EPERM;
      if (!ok_) return;
      continue;
    }
    held_.push_back(tid);
  }
  // A /proc listing that failed or broke off also counts as failure.
  if (ec) ok_ = false;
}

StuckThreads::~StuckThreads() {
  for (int tid : held_) {
    // A stopped thread goes on where it was; one that ended is collected.
    if (::ptrace(PTRACE_DETACH, tid, nullptr, nullptr) != 0) {
      ::waitpid(tid, nullptr, __WALL | WNOHANG);
    }
  }
}

void StuckThreads::collect_ended() {
  std::erase_if(held_, [](int tid) {
    int status = 0;
    return ::waitpid(tid, &status, __WALL | WNOHANG) == tid &&
           (WIFEXITED(status) || WIFSIGNALED(status));
  });
}

}  // namespace velmora::testing
