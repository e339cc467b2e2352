#pragma once
// Child processes started from an argument list (no shell), with their output read line by line,
// and helper processes forked from this program that talk with it through pipes.

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.hpp"

namespace velmora::platform {

/// How a child ended: its exit code when it exited, else the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
};

/// Reads one pipe of a child line by line through an 8 KiB buffer.
class LineReader {
 public:
  /// Takes over the read end of a pipe.
  explicit LineReader(boost::asio::posix::stream_descriptor pipe);

  /// The next line without its line feed and a carriage return before it; none at the end of the
  /// stream. A last line without a line feed is given too. A line longer than `max_line_bytes`,
  /// or a failed read, gives the error.
  boost::asio::awaitable<Result<std::optional<std::string>, std::error_code>> read_line();

  /// Longest line accepted: far beyond any log line, small enough to bound memory.
  static constexpr std::size_t max_line_bytes = 1 << 20;

 private:
  boost::asio::posix::stream_descriptor pipe_;
  std::string pending_;
  bool ended_ = false;
};

/// A running child process. Dropping the handle kills the child (SIGKILL) and reaps it; the child
/// also gets SIGKILL when the thread that started it ends, so it never outlives the host.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  /// The child's process id.
  pid_t pid() const { return pid_; }

  /// The child's standard output; none once taken.
  std::optional<LineReader> take_stdout();
  /// The child's standard error; none once taken.
  std::optional<LineReader> take_stderr();

  /// Waits for the child to exit and reaps it; none when the wait was cancelled. One waiter at a
  /// time.
  boost::asio::awaitable<std::optional<ExitStatus>> wait();

  /// The exit status when the child has exited by now (reaping it), else none.
  std::optional<ExitStatus> try_wait();

  /// Kills the child (SIGKILL) unless it was already reaped; `wait` then reports its end.
  void kill();

 private:
  friend Result<Child, std::error_code> spawn_child(const boost::asio::any_io_executor&,
                                                    const std::filesystem::path&,
                                                    const std::vector<std::string>&);
  Child(const boost::asio::any_io_executor& executor, pid_t pid, int pidfd, LineReader out,
        LineReader err);
  void kill_and_reap();

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  std::optional<boost::asio::posix::stream_descriptor> exit_watch_;  // pidfd, readable at exit
  boost::asio::any_io_executor executor_;
  std::optional<LineReader> out_;
  std::optional<LineReader> err_;
};

/// Starts `program` (a path; PATH is not searched) with `args`, standard input from /dev/null and
/// standard output and error as pipes. The error is the operating system's, also when the program
/// could not be executed (missing, not executable).
Result<Child, std::error_code> spawn_child(const boost::asio::any_io_executor& executor,
                                           const std::filesystem::path& program,
                                           const std::vector<std::string>& args);

/// What a program that ran to its end printed, and how it ended.
struct FinishedRun {
  ExitStatus status;
  std::string out;  ///< standard output, lines joined by line feeds
  std::string err;  ///< standard error, the same way
};

/// Runs `program` with `args` to its end on the calling thread and collects its output; a
/// program still running after `limit` is killed (its status then names the signal). The error
/// is the operating system's when the program can't be started.
Result<FinishedRun, std::error_code> run_to_end(const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                std::chrono::milliseconds limit);

/// A helper process forked from this one: it runs this program's own code (not a new program)
/// and talks with its parent through two pipes.
struct ForkedHelper {
  pid_t pid = -1;       ///< -1 when none could be started, or once it was let go
  int to_child = -1;    ///< what the parent writes; the helper reads it to its end
  int from_child = -1;  ///< one byte the helper sends back
};

/// What a helper runs: given everything its parent sent (up to the closed end of the pipe) and
/// a way to send back one byte, it returns the helper's exit status.
using HelperBody =
    std::function<int(const std::string& input, const std::function<void(char)>& reply)>;

/// Forks a helper that reads its input, runs `body` and ends. It runs in a session of its own,
/// with standard input, output and error on /dev/null and none of this process's other
/// descriptors, and the alarm signal ends it after `limit`. Only the calling thread is copied:
/// call while this process has one thread. `pid` -1 when it couldn't be started.
ForkedHelper fork_helper(std::chrono::seconds limit, HelperBody body);

/// Writes all of `input` to the helper and closes that pipe, so the helper's body starts; false
/// when not all of it could be written.
bool send_to_helper(ForkedHelper& helper, std::string_view input);

/// Waits up to `limit` for the helper's one byte and closes that pipe; none when nothing came
/// (the helper ended without a reply, or took too long).
std::optional<char> read_helper_reply(ForkedHelper& helper, std::chrono::milliseconds limit);

/// Closes both pipes and waits for the helper to end; for a helper that ends as soon as its
/// input ends empty. Nothing without a helper.
void end_helper(ForkedHelper& helper);

}  // namespace velmora::platform
