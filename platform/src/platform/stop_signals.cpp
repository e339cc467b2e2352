#include "platform/stop_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/fatal.hpp"
#include "platform/thread_name.hpp"

namespace velmora::platform {
namespace {

constexpr int watched_signals[] = {SIGINT, SIGTERM};

// The write end of the current watch's wake pipe, for the signal handler; -1 without a watch.
std::atomic<int> wake_fd{-1};
struct sigaction earlier_actions[2];

// Runs on whatever thread the signal lands on: only async-signal-safe calls. A full pipe already
// holds a wake-up, so a write that would block is dropped.
void note_signal(int number) {
  const int saved = errno;
  const char byte = static_cast<char>(number);
  (void)!::write(wake_fd.load(), &byte, 1);
  errno = saved;
}

}  // namespace

StopSignalWatch::StopSignalWatch(std::function<void()> on_stop) : on_stop_(std::move(on_stop)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fatal("stop signal pipe");
  wake_read_ = fds[0];
  wake_write_ = fds[1];
  ::fcntl(wake_write_, F_SETFL, O_NONBLOCK);
  int none = -1;
  if (!wake_fd.compare_exchange_strong(none, wake_write_)) fatal("a second stop signal watch");
  thread_ = std::thread([this] {
    set_current_thread_name(stop_signal_thread_name);
    for (;;) {
      char byte = 0;
      const auto got = ::read(wake_read_, &byte, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || byte == 0) return;  // the watch is being dropped
      on_stop_();
    }
  });
  struct sigaction action {};
  action.sa_handler = note_signal;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int i = 0; i < 2; ++i) ::sigaction(watched_signals[i], &action, &earlier_actions[i]);
}

StopSignalWatch::~StopSignalWatch() {
  for (int i = 0; i < 2; ++i) ::sigaction(watched_signals[i], &earlier_actions[i], nullptr);
  // A full pipe is being drained by the thread, which then reads this last byte too.
  const char stop = 0;
  while (::write(wake_write_, &stop, 1) < 0 && (errno == EINTR || errno == EAGAIN)) {
  }
  thread_.join();
  wake_fd = -1;
  ::close(wake_read_);
  ::close(wake_write_);
}

}  // namespace velmora::platform
