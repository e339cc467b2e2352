/*
 * Builds the run's trace. capture_relay_log points spdlog's default logger at an in-memory sink.
 * write_trace then gathers into one list the sink's lines, every edit in the log, the findings of
 * both work records, and each editor's notes and journal. It sorts that list by moment and writes
 * each line as the seconds since the start followed by its text. capture_relay_log has to run
 * before the relay logs anything that should appear; without it the trace holds no relay lines.
 */
#include "sync_soak/soak_trace.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>

namespace velmora::bench::soak {

namespace {

// One line of the trace.
struct Line {
  Clock::time_point at;
  std::string text;
};

// Keeps the log's messages with the moment they were given.
class MemorySink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Moves the kept lines out under the sink's own mutex, which base_sink also holds while it calls
  // sink_it_.
  std::vector<Line> take() {
    std::lock_guard lock(mutex_);
    return std::move(lines_);
  }

 protected:
  // Stamped with the same steady clock as the edits, at the moment of sinking, so that relay lines
  // sort among them.
  void sink_it_(const spdlog::details::log_msg& message) override {
    lines_.push_back(Line{Clock::now(),
                          "relay: " + std::string(message.payload.begin(), message.payload.end())});
  }
  void flush_() override {}

 private:
  std::vector<Line> lines_;
};

// A function-local static that stays null until capture_relay_log runs; write_trace checks it
// before taking.
std::shared_ptr<MemorySink>& relay_sink() {
  static std::shared_ptr<MemorySink> sink;
  return sink;
}

std::string who(int maker) {
  return maker == host_maker ? "host" : "editor " + std::to_string(maker);
}

}  // namespace

void capture_relay_log() {
  relay_sink() = std::make_shared<MemorySink>();
  auto logger = std::make_shared<spdlog::logger>("soak", relay_sink());
  spdlog::set_default_logger(logger);
  spdlog::set_level(spdlog::level::info);
}

bool write_trace(Run& run, const std::filesystem::path& file) {
  std::vector<Line> lines;
  if (relay_sink()) lines = relay_sink()->take();
  {
    std::lock_guard lock(run.log.mutex);
    for (const auto& edit : run.log.edits) {
      lines.push_back(
          Line{edit.at, who(edit.maker) + (edit.after ? " saved " : " deleted ") + edit.path +
                            ": \"" + edit.label + "\" over " +
                            (edit.replaced.before ? "\"" + edit.replaced.before_label + "\""
                                                  : std::string("no file")) +
                            " (" + kind_name(edit.kind) + ")"});
    }
  }
  // Both work records are read under their own mutexes, each finding prefixed with the record's
  // name.
  for (auto [record, what] : {std::pair{&run.work, "ordinary work: "},
                              std::pair{&run.comeback, "work after a comeback: "}}) {
    std::lock_guard lock(record->mutex);
    for (const auto& finding : record->findings)
      lines.push_back(Line{finding.at, what + finding.what});
  }
  for (auto& editor : run.editors) {
    std::lock_guard lock(editor->mutex);
    const std::string name = "editor " + std::to_string(editor->index);
    for (const auto& note : editor->notes)
      lines.push_back(Line{note.at, name + " note: " + note.message});
    for (const auto& entry : editor->journal)
      lines.push_back(Line{entry.at, name + ": " + entry.message});
  }
  // stable_sort keeps lines of equal moment in the order they were gathered: relay lines, edits,
  // findings, then each editor's notes and journal.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const Line& a, const Line& b) { return a.at < b.at; });
  std::FILE* out = std::fopen(file.c_str(), "w");
  if (out == nullptr) return false;
  for (const auto& line : lines) {
    // Seconds since the changes started, with milliseconds, padded to eight columns.
    std::fprintf(out, "%8.3f %s\n", seconds_at(run, line.at), line.text.c_str());
  }
  return std::fclose(out) == 0;
}

}  // namespace velmora::bench::soak
