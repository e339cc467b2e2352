/*
 * Splits command lines into words, reads standard input on a detached thread that hands each line
 * to callbacks through a mutex-guarded InputSink, and writes output lines under the same console
 * lock that spdlog takes. The sink's lock lets close() wait for a running callback, after which
 * nothing more is delivered.
 */
#include "host/console.hpp"

#include "base/utf8.hpp"

#include <spdlog/details/console_globals.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace velmora {
// The words are views into `line`, so they are valid only while its storage lives. Example: "
// add\tx " gives "add" and "x".
std::vector<std::string_view> command_words(std::string_view line) {
  static constexpr std::string_view bom = "\xEF\xBB\xBF";
  while (line.starts_with(bom)) line.remove_prefix(bom.size());
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t pos = 0; pos < line.size();) {
    std::size_t here = pos;
    auto cp = next_code_point(line, pos);
    // A byte that doesn't start a valid code point moves the scan on by one and counts as a
    // non-space, so it starts or continues a word.
    if (!cp) pos = here + 1;  // not UTF-8: treat the byte as part of a word
    bool space = cp && is_unicode_space(*cp);
    if (space && start != std::string_view::npos) {
      words.push_back(line.substr(start, here - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = here;
    }
  }
  // The last word has no space after it and is added here.
  if (start != std::string_view::npos) words.push_back(line.substr(start));
  return words;
}

InputSink::InputSink(std::function<void(std::string)> on_line, std::function<void()> on_end)
    : on_line_(std::move(on_line)), on_end_(std::move(on_end)) {}

void InputSink::line(std::string text) {
  std::lock_guard lock(mutex_);
  // The callback runs with the mutex held, so it must not call line, end or close on the same
  // sink.
  if (on_line_) on_line_(std::move(text));
}

void InputSink::end() {
  std::lock_guard lock(mutex_);
  // The callback is cleared before it is called, so a second end() finds nothing and the end is
  // passed on at most once.
  if (on_end_) std::exchange(on_end_, nullptr)();
}

void InputSink::close() {
  std::lock_guard lock(mutex_);
  on_line_ = nullptr;
  on_end_ = nullptr;
}

std::shared_ptr<InputSink> start_stdin_reader(std::function<void(std::string)> on_line,
                                              std::function<void()> on_end) {
  auto sink = std::make_shared<InputSink>(std::move(on_line), std::move(on_end));
  // The thread holds its own reference to the sink, so the sink outlives the caller's handle while
  // a read is still blocked.
  std::thread([sink] {
    char* buffer = nullptr;
    std::size_t capacity = 0;
    for (;;) {
      // getline returns as soon as one line is there; a last line without a line feed too.
      ssize_t n = ::getline(&buffer, &capacity, stdin);
      if (n <= 0) break;
      std::string line(buffer, static_cast<std::size_t>(n));
      if (line.ends_with('\n')) line.pop_back();
      if (line.ends_with('\r')) line.pop_back();
      // A line that isn't UTF-8 ends the input as a whole; that line and everything after it are
      // dropped.
      if (!is_valid_utf8(line)) break;
      sink->line(std::move(line));
    }
    std::free(buffer);
    // Reached on end of input, a read error or an invalid line alike, so `on_end` runs for every
    // way the loop stops.
    sink->end();
  }).detach();
  return sink;
}

void write_output_line(std::string_view line) {
  std::string whole(line);
  whole.push_back('\n');
  // This is the lock spdlog's console sinks take, so a log record can't appear in the middle of
  // the line.
  std::lock_guard lock(spdlog::details::console_mutex::mutex());
  // One write of the line and its line feed, so the pair is never split by other output under this
  // lock.
  std::fwrite(whole.data(), 1, whole.size(), stdout);
  std::fflush(stdout);
}

}  // namespace velmora
