#pragma once
// Standard input read as command lines on a thread of its own, and whole lines on standard
// output that never interleave with log records.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

/// The words of a command line: leading U+FEFF marks removed, split at Unicode white space.
std::vector<std::string_view> command_words(std::string_view line);

/// Where the standard-input reader hands what it reads. The reader thread may outlive the
/// session (it can stay blocked in a read), so the session closes the sink before the things its
/// callbacks use go away.
class InputSink {
 public:
  InputSink(std::function<void(std::string)> on_line, std::function<void()> on_end);

  /// Passes a line on, unless the sink is closed.
  void line(std::string text);
  /// Passes the end of input on once, unless the sink is closed.
  void end();
  /// Waits for a callback in progress, then drops both callbacks and what they hold: nothing is
  /// passed on afterwards.
  void close();

 private:
  std::mutex mutex_;
  std::function<void(std::string)> on_line_;
  std::function<void()> on_end_;
};

/// Reads standard input on a detached thread: each line (line feed removed, and a carriage
/// return before it) goes to `on_line`; the end of input, a read error or a line that isn't
/// UTF-8 calls `on_end` once and stops. Both go through the returned sink.
std::shared_ptr<InputSink> start_stdin_reader(std::function<void(std::string)> on_line,
                                              std::function<void()> on_end);

/// Writes `line` and a line feed to standard output in one piece, then flushes; a closed output
/// drops the line.
void write_output_line(std::string_view line);

}  // namespace velmora
