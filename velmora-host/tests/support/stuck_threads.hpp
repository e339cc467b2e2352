#pragma once
// Threads of a child process held where they are, as threads stuck in one long step would be
// (a worker integrating a huge update, a file write on a hung disk), through ptrace.

#include <string>
#include <vector>

namespace velmora::testing {

/// Stops every thread of the child process `pid` but its main thread and the threads named in
/// `spared`, until this is dropped or the process ends. Threads started later run freely. All
/// calls must come from the thread that made it (ptrace's tracer is a thread).
class StuckThreads {
 public:
  StuckThreads(int pid, const std::vector<std::string>& spared);
  ~StuckThreads();
  StuckThreads(const StuckThreads&) = delete;
  StuckThreads& operator=(const StuckThreads&) = delete;

  /// False when this system doesn't let the test trace its child (the test then skips).
  bool ok() const { return ok_; }
  /// How many threads are held.
  std::size_t count() const { return held_.size(); }
  /// Collects the end of held threads that the end of the process took: a traced thread's end
  /// goes to its tracer, and until every one is collected the process's own end isn't reported
  /// to its parent. Call it while waiting for the process to end.
  void collect_ended();

 private:
  bool ok_ = true;
  std::vector<int> held_;
};

}  // namespace velmora::testing
