/*
 * Starts programs by fork and exec with standard output and error on pipes, plus a third
 * close-on-exec pipe through which a failed exec reports its errno. LineReader turns a pipe into
 * lines. Child owns the process id and an optional pidfd, so waiting can be asynchronous, and it
 * kills and reaps on destruction. run_to_end drives a private io_context on the calling thread,
 * with a kill deadline and an output grace period. fork_helper starts a forked copy of this
 * program that reads all its input, may send one byte back and exits; the parent uses
 * send_to_helper, read_helper_reply and end_helper in that order.
 */
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>

namespace velmora::platform {
namespace {

namespace asio = boost::asio;
// Awaited operations yield their error code in a tuple instead of throwing, so end of file and
// cancellation are handled as plain values.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Flag of close_range(2) that marks descriptors close-on-exec instead of closing them.
constexpr unsigned close_range_cloexec = 1U << 2;

// Must be called straight after the failing call, before anything else can change errno.
std::error_code last_error() {
  return {errno, std::system_category()};
}

// A status that is neither an exit nor a signal leaves both fields empty.
ExitStatus exit_status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return {WEXITSTATUS(wait_status), std::nullopt};
  if (WIFSIGNALED(wait_status)) return {std::nullopt, WTERMSIG(wait_status)};
  return {};
}

// The descriptors of one spawn; whatever is still open when it goes away is closed.
struct SpawnFds {
  // Each pair is filled by pipe2: index 0 is the read end, index 1 the write end.
  std::array<int, 2> out{-1, -1};
  std::array<int, 2> err{-1, -1};
  std::array<int, 2> status{-1, -1};  // the child writes its exec errno here
  int null_in = -1;

  ~SpawnFds() {
    for (int fd : {out[0], out[1], err[0], err[1], status[0], status[1], null_in}) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Hands the descriptor out and leaves -1, so the destructor does not close it a second time.
  static int take(int& fd) { return std::exchange(fd, -1); }
};

// Marks every inherited descriptor above standard error close-on-exec, so that the child gets
// none of the host's sockets or files. Only async-signal-safe calls: this runs after fork.
void hide_inherited_fds() {
  // Marking close-on-exec rather than closing keeps the status pipe's write end usable until
  // execv, so a failed exec can still report. A nonzero result, such as from a kernel without
  // close_range, falls back to the loop.
  if (::syscall(SYS_close_range, 3U, ~0U, close_range_cloexec) == 0) return;
  rlimit limit{};
  // If getrlimit fails, 1024 is assumed. The cap of 65536 bounds the loop, and descriptors above
  // it stay unmarked.
  rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
  if (last > 65536) last = 65536;
  for (rlim_t fd = 3; fd < last; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

// The child side of the fork: only async-signal-safe calls until exec.
[[noreturn]] void run_child(const SpawnFds& fds, pid_t parent, char* const* argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent-death signal is only armed once prctl runs. If the parent was already gone, the
  // child was reparented and getppid no longer matches.
  if (::getppid() != parent) ::_exit(127);  // the parent died before the line above
  ::dup2(fds.null_in, 0);
  ::dup2(fds.out[1], 1);
  ::dup2(fds.err[1], 2);
  // Exec keeps the signal mask and ignored dispositions, so both are reset to let the program
  // start with defaults.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  // This runs after the dup2 calls, so descriptors 0 to 2 are untouched. Only copies above 2 are
  // affected.
  hide_inherited_fds();
  ::execv(argv[0], argv);
  // errno is saved before write can change it. This write only happens on failure; on success the
  // pipe closes at exec.
  int error = errno;
  [[maybe_unused]] auto written = ::write(fds.status[1], &error, sizeof error);
  ::_exit(127);
}

// Reads the exec errno that the child reports; 0 when exec succeeded (the pipe just closed).
int read_exec_error(int fd) {
  // End of file, a short read and any error other than EINTR all give 0, which spawn_child treats
  // as a successful exec.
  int error = 0;
  for (;;) {
    ssize_t n = ::read(fd, &error, sizeof error);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(sizeof error) ? error : 0;
  }
}

}  // namespace

LineReader::LineReader(asio::posix::stream_descriptor pipe) : pipe_(std::move(pipe)) {}

asio::awaitable<Result<std::optional<std::string>, std::error_code>> LineReader::read_line() {
  // searched is where the newline search resumes in this call, so bytes already scanned are not
  // scanned again. For example, with pending "abc" and searched 3, reading "d\nef" finds the line
  // feed at 4, returns "abcd" and leaves "ef".
  std::array<char, 8192> chunk;
  std::size_t searched = 0;
  for (;;) {
    auto end = pending_.find('\n', searched);
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      // Only one carriage return is removed, for CRLF endings.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      co_return std::optional<std::string>(std::move(line));
    }
    // After end of file the unterminated rest is given once as a line. The next call then finds
    // pending empty and returns none.
    if (ended_) {
      if (pending_.empty()) co_return std::optional<std::string>();
      co_return std::optional<std::string>(std::exchange(pending_, {}));
    }
    // The size is only checked before a read, so pending can exceed the limit by up to one chunk
    // before the error is given.
    if (pending_.size() > max_line_bytes) {
      co_return unexpected(std::make_error_code(std::errc::message_size));
    }
    searched = pending_.size();
    auto [ec, n] = co_await pipe_.async_read_some(asio::buffer(chunk), use_tuple);
    // Bytes are appended before the error is checked, so data delivered with an error is kept.
    pending_.append(chunk.data(), n);
    if (ec == asio::error::eof) {
      ended_ = true;
    } else if (ec) {
      co_return unexpected(ec);
    }
  }
}

Child::Child(const asio::any_io_executor& executor, pid_t pid, int pidfd, LineReader out,
             LineReader err)
    : pid_(pid), executor_(executor), out_(std::move(out)), err_(std::move(err)) {
  // The stream descriptor takes ownership of the pidfd. Without one, wait polls on a timer.
  if (pidfd >= 0) exit_watch_.emplace(executor, pidfd);
}

// The moved-from handle gets pid -1, so its destructor does nothing. Its optional watch is reset
// because moving an optional leaves it engaged.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(other.status_),
      exit_watch_(std::move(other.exit_watch_)),
      executor_(other.executor_),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {
  other.exit_watch_.reset();
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child this handle already owns is killed and reaped before it is replaced, so it is not
    // left behind.
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    status_ = other.status_;
    exit_watch_ = std::move(other.exit_watch_);
    other.exit_watch_.reset();
    executor_ = other.executor_;
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
  }
  return *this;
}

Child::~Child() {
  kill_and_reap();
}

void Child::kill_and_reap() {
  // A child that has already been reaped is skipped, so kill never targets a process id the system
  // may have reused.
  if (pid_ < 0 || status_) return;
  ::kill(pid_, SIGKILL);
  int wait_status = 0;
  while (::waitpid(pid_, &wait_status, 0) < 0 && errno == EINTR) {
  }
  status_ = exit_status_of(wait_status);
}

std::optional<LineReader> Child::take_stdout() {
  return std::exchange(out_, std::nullopt);
}
std::optional<LineReader> Child::take_stderr() {
  return std::exchange(err_, std::nullopt);
}

// The cached status means a reaped process id is never waited on again. With WNOHANG, a result of
// 0 means the child is still running.
std::optional<ExitStatus> Child::try_wait() {
  if (status_ || pid_ < 0) return status_;
  int wait_status = 0;
  pid_t r = ::waitpid(pid_, &wait_status, WNOHANG);
  if (r == pid_) status_ = exit_status_of(wait_status);
  return status_;
}

void Child::kill() {
  // This only sends the signal; wait or try_wait records the status later.
  if (pid_ >= 0 && !status_) ::kill(pid_, SIGKILL);
}

asio::awaitable<std::optional<ExitStatus>> Child::wait() {
  for (;;) {
    if (auto status = try_wait()) co_return status;
    if (exit_watch_) {
      // The pidfd turns readable once the child has exited.
      auto [ec] =
          co_await exit_watch_->async_wait(asio::posix::descriptor_base::wait_read, use_tuple);
      // A cancelled watch, for example one whose handle went away, ends the wait with none.
      if (ec == asio::error::operation_aborted) co_return std::nullopt;
      // Any other error drops the watch, and later rounds poll on the timer.
      if (ec) exit_watch_.reset();  // fall back to polling below
      continue;
    }
    // Without pidfd support (kernels before 5.3), look again every 50 ms.
    asio::steady_timer timer(executor_, std::chrono::milliseconds(50));
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec == asio::error::operation_aborted) co_return std::nullopt;
  }
}

Result<Child, std::error_code> spawn_child(const asio::any_io_executor& executor,
                                           const std::filesystem::path& program,
                                           const std::vector<std::string>& args) {
  // Everything the child needs is prepared before the fork.
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  SpawnFds fds;
  // O_CLOEXEC keeps these ends out of programs started by other threads. In the child, dup2 copies
  // onto 0 to 2 do not carry the flag.
  if (::pipe2(fds.out.data(), O_CLOEXEC) != 0 || ::pipe2(fds.err.data(), O_CLOEXEC) != 0 ||
      ::pipe2(fds.status.data(), O_CLOEXEC) != 0) {
    return unexpected(last_error());
  }
  fds.null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fds.null_in < 0) return unexpected(last_error());

  // Taken before the fork so the child can detect a parent that died early.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return unexpected(last_error());
  if (pid == 0) run_child(fds, parent, argv.data());

  ::close(SpawnFds::take(fds.status[1]));
  ::close(SpawnFds::take(fds.out[1]));
  ::close(SpawnFds::take(fds.err[1]));
  // The parent's write ends are closed first. Otherwise the status read would never see end of
  // file, and the line readers would never see the child's end.
  if (int error = read_exec_error(fds.status[0])) {
    int ignored = 0;
    // The failed child is reaped so it does not linger. Its status is ignored and the exec errno
    // is returned.
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return unexpected(std::error_code(error, std::system_category()));
  }
  // pidfd_open can fail, for example on older kernels. Then -1 reaches Child, which falls back to
  // polling.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  // Taking the read ends keeps SpawnFds from closing them. null_in is still closed when fds goes
  // out of scope.
  LineReader out(asio::posix::stream_descriptor(executor, SpawnFds::take(fds.out[0])));
  LineReader err(asio::posix::stream_descriptor(executor, SpawnFds::take(fds.err[0])));
  return Child(executor, pid, pidfd, std::move(out), std::move(err));
}

namespace {

// Appends every line of `reader` to `text`, each followed by a line feed.
asio::awaitable<void> collect_lines(LineReader reader, std::string& text) {
  for (;;) {
    auto line = co_await reader.read_line();
    // An error ends collection quietly, and lines gathered so far are kept.
    if (!line || !*line) co_return;
    text += **line + '\n';
  }
}

// A program that has ended may have left children holding its pipes; reading stops this long
// after its end.
constexpr auto output_grace = std::chrono::milliseconds(500);

}  // namespace

Result<FinishedRun, std::error_code> run_to_end(const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                std::chrono::milliseconds limit) {
  asio::io_context io;
  auto child = spawn_child(io.get_executor(), program, args);
  if (!child) return unexpected(child.error());
  FinishedRun run;
  bool exited = false;
  // Three coroutines share these locals on the one thread that runs io, so no locking is needed.
  int open_pipes = 2;
  asio::steady_timer deadline(io, limit);
  deadline.async_wait([&](const boost::system::error_code& ec) {
    // When cancelled, or when the wait is replaced by expires_after, ec is operation_aborted and
    // the child is left alone.
    if (!ec) child->kill();
  });
  auto read_pipe = [&](LineReader reader, std::string& text) -> asio::awaitable<void> {
    co_await collect_lines(std::move(reader), text);
    // The last pipe closing after the exit cancels the grace wait, so io runs out of work and run
    // returns.
    if (--open_pipes == 0 && exited) deadline.cancel();
  };
  asio::co_spawn(io, read_pipe(std::move(*child->take_stdout()), run.out), asio::detached);
  asio::co_spawn(io, read_pipe(std::move(*child->take_stderr()), run.err), asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // None only on cancellation. The status then stays default, with both fields empty.
        auto status = co_await child->wait();
        if (status) run.status = *status;
        exited = true;
        if (open_pipes == 0) {
          deadline.cancel();
          co_return;
        }
        // Pipes are still open, possibly held by the program's own children. expires_after also
        // aborts the pending kill handler.
        deadline.expires_after(output_grace);
        auto [ec] = co_await deadline.async_wait(use_tuple);
        // Stopping abandons readers that are still pending. Output collected so far stays in run.
        if (!ec) io.stop();
      },
      asio::detached);
  io.run();
  return run;
}

namespace {

// Reads `fd` until the other end closes it.
std::string read_to_end(int fd) {
  std::string text;
  std::array<char, 4096> buffer;
  for (;;) {
    const auto got = ::read(fd, buffer.data(), buffer.size());
    if (got > 0) {
      text.append(buffer.data(), static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      return text;
    }
  }
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The helper's side of the fork: a session of its own, none of the parent's descriptors but its
// two pipe ends, an end at the limit; then its input, its body and its end.
[[noreturn]] void run_helper(int from_parent, int to_parent, std::chrono::seconds limit,
                             const HelperBody& body) {
  ::setsid();
  // If null_fd is above 2 it is closed by the loop below, leaving only the copies on 0 to 2.
  int null_fd = ::open("/dev/null", O_RDWR);
  ::dup2(null_fd, 0);
  ::dup2(null_fd, 1);
  ::dup2(null_fd, 2);
  long max_fd = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (max_fd > 0 ? max_fd : 1024); ++fd) {
    // Closing the parent's ends here matters: the helper's read only sees end of file once the
    // parent closes its write end.
    if (fd != from_parent && fd != to_parent) ::close(fd);
  }
  ::signal(SIGALRM, SIG_DFL);
  ::alarm(static_cast<unsigned>(limit.count()));
  // The alarm is set before this read, so a parent that never closes the pipe still cannot keep
  // the helper forever.
  const std::string input = read_to_end(from_parent);
  ::close(from_parent);
  // Only the first reply is sent, because close_fd sets to_parent to -1 and later calls return
  // early.
  auto reply = [&to_parent](char byte) {
    if (to_parent < 0) return;
    (void)!::write(to_parent, &byte, 1);
    close_fd(to_parent);
  };
  ::_exit(body(input, reply));
}

}  // namespace

ForkedHelper fork_helper(std::chrono::seconds limit, HelperBody body) {
  ForkedHelper helper;
  // down carries input from parent to helper; up carries the reply byte back.
  int down[2], up[2];
  if (::pipe2(down, O_CLOEXEC) != 0) return helper;
  if (::pipe2(up, O_CLOEXEC) != 0) {
    ::close(down[0]);
    ::close(down[1]);
    return helper;
  }
  pid_t pid = ::fork();
  if (pid == 0) run_helper(down[0], up[1], limit, body);
  ::close(down[0]);
  ::close(up[1]);
  // The helper's ends are closed in the parent before failure is checked, so every path closes
  // them.
  if (pid < 0) {
    ::close(down[1]);
    ::close(up[0]);
    return helper;
  }
  helper.pid = pid;
  helper.to_child = down[1];
  helper.from_child = up[0];
  return helper;
}

bool send_to_helper(ForkedHelper& helper, std::string_view input) {
  std::size_t sent = 0;
  // Partial writes are retried and EINTR is repeated; any other failure stops the loop.
  while (helper.to_child >= 0 && sent < input.size()) {
    auto wrote = ::write(helper.to_child, input.data() + sent, input.size() - sent);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    sent += static_cast<std::size_t>(wrote);
  }
  // The pipe is closed even after a failed write, so the helper still sees end of file.
  close_fd(helper.to_child);
  return sent == input.size();
}

std::optional<char> read_helper_reply(ForkedHelper& helper, std::chrono::milliseconds limit) {
  if (helper.from_child < 0) return std::nullopt;
  pollfd wait{helper.from_child, POLLIN, 0};
  char byte = 0;
  // The poll timeout is in milliseconds. A hang-up with no data makes read return 0, which gives
  // none.
  const bool got = ::poll(&wait, 1, static_cast<int>(limit.count())) == 1 &&
                   ::read(helper.from_child, &byte, 1) == 1;
  // Closed in every case, so a second call returns none.
  close_fd(helper.from_child);
  if (!got) return std::nullopt;
  return byte;
}

void end_helper(ForkedHelper& helper) {
  if (helper.pid < 0) return;
  // Closing the input gives a helper still reading it end of file. The wait has no timeout of its
  // own; only the helper's own end, or its alarm, finishes it.
  close_fd(helper.to_child);
  close_fd(helper.from_child);
  while (::waitpid(helper.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  helper.pid = -1;
}

}  // namespace velmora::platform
