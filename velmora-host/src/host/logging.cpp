/*
 * Routes the host's log records to one sink, which is standard output, a file or nowhere, through
 * a single default spdlog logger. Both entry points build a sink and hand it to install. install
 * sets a UTC pattern with a fixed-width level column, the INFO threshold and a flush after each
 * record at INFO or above. Calling either entry point again replaces the default logger.
 */
#include "host/logging.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <memory>

namespace velmora {
namespace {

// Level names padded to five characters, as "%l" would not.
class LevelFlag : public spdlog::custom_flag_formatter {
 public:
  // Indexes by the numeric spdlog level, trace 0 to off 6; critical also prints as ERROR, and
  // every entry is five characters, so the column never changes width.
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    static constexpr std::string_view names[] = {"TRACE", "DEBUG", " INFO", " WARN",
                                                 "ERROR", "ERROR", "  OFF"};
    auto name = names[static_cast<int>(msg.level)];
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

void install(spdlog::sink_ptr sink) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // '*' is the custom level flag; %^ and %$ around it make colour sinks colour only the level, and
  // %f gives six fractional digits of the second.
  formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
  sink->set_formatter(std::move(formatter));
  auto logger = std::make_shared<spdlog::logger>("velmora-host", std::move(sink));
  logger->set_level(spdlog::level::info);
  // Flushing at INFO writes out each record that passes the level at once, so a file holds
  // everything logged up to an abrupt end.
  logger->flush_on(spdlog::level::info);
  spdlog::set_default_logger(std::move(logger));
}

}  // namespace

void log_to_standard_output() {
  // Any non-empty NO_COLOR turns colour off; unset or empty keeps colour forced on, even when
  // output isn't a terminal.
  const char* no_color = std::getenv("NO_COLOR");
  auto mode =
      (no_color && no_color[0] != '\0') ? spdlog::color_mode::never : spdlog::color_mode::always;
  install(std::make_shared<spdlog::sinks::stdout_color_sink_mt>(mode));
}

void log_to_file(const std::optional<std::filesystem::path>& file) {
  if (file) {
    try {
      // true truncates an existing file; a sink that can't open its file throws spdlog_ex.
      install(std::make_shared<spdlog::sinks::basic_file_sink_mt>(file->string(), true));
      return;
    } catch (const spdlog::spdlog_ex&) {
      // The file can't be created: records are discarded below.
    }
  }
  install(std::make_shared<spdlog::sinks::null_sink_mt>());
}

}  // namespace velmora
