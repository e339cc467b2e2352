#pragma once
// The relay's log lines while it lives: made before the relay's threads start, gone after they
// end.

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <cstddef>
#include <memory>
#include <string_view>

namespace velmora::testing {

class LogLines {
 public:
  LogLines() { spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink_)); }
  ~LogLines() { spdlog::set_default_logger(previous_); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  /// Whether a line holds `text`.
  bool has(std::string_view text) const { return count(text) > 0; }

  /// The lines that hold `text`.
  std::size_t count(std::string_view text) const {
    std::size_t lines = 0;
    for (const auto& line : sink_->last_formatted()) {
      if (line.find(text) != std::string::npos) ++lines;
    }
    return lines;
  }

 private:
  std::shared_ptr<spdlog::logger> previous_ = spdlog::default_logger();
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
};

}  // namespace velmora::testing
