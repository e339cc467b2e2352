#pragma once
// The soak's trace (--trace FILE): the relay's log lines, every change with what it replaced,
// every files note, each editor's session journal (with its drops and the death and return of
// its path) and what ordinary work caused, in the order they happened, with the seconds since the
// changes started. For the one who looks into a loss: the summary on standard error shows only the
// changes next to it.

#include <filesystem>

#include "sync_soak/soak_editor.hpp"

namespace velmora::bench::soak {

/// From now on the relay's log (spdlog, info and above) is kept in memory for the trace.
void capture_relay_log();

/// Writes the trace of `run` to `file`; false when it can't be written.
bool write_trace(Run& run, const std::filesystem::path& file);

}  // namespace velmora::bench::soak
