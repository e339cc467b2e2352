/*
 * Builds the fatal-error text, hands it to the installed reporter if there is one and otherwise to
 * standard error, then aborts the process.
 */
#include "base/fatal.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace velmora {
namespace {

// Null means no reporter; the atomic lets a reporter be set while other threads may be failing.
std::atomic<FatalReporter> reporter{nullptr};

}  // namespace

void fatal(std::string_view what) {
  std::string text = "fatal: " + std::string(what);
  if (FatalReporter report = reporter.load()) {
    report(text);
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
  }
  // Reached even when the reporter returns, so fatal never returns.
  std::abort();
}

void set_fatal_reporter(FatalReporter r) {
  reporter.store(r);
}

}  // namespace velmora
