// velmora-host: hosts a Velmora session.
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/startup.hpp"
#include "platform/heap.hpp"
#include "platform/signals.hpp"
#include "relay/blocking_pool.hpp"
#include "ui/run_gui.hpp"

int main(int argc, char** argv) {
  velmora::platform::ignore_broken_pipe();
  velmora::platform::hand_back_large_blocks();
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = velmora::run_host_program(args, velmora::ui::host_windows());
  // A file job the shutdown had to leave running may still log: the logger is shut down only
  // when none is left, and flushed otherwise.
  if (velmora::blocking_jobs_in_flight() == 0) {
    spdlog::shutdown();
  } else {
    spdlog::default_logger()->flush();
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // The standard-input reader may still be blocked in a read; end without waiting for it.
  std::_Exit(status);
}
