/*
 * Tests spawn_child and run_to_end against /bin/sh and /bin/sleep: line reading from both pipes,
 * exit codes and signals, empty input, hidden descriptors, start errors, and that children end
 * with their handle or their parent. Each test drives its own io_context through run(), one
 * coroutine at a time, and process_ended reads the state letter from /proc. DiesWithItsParent
 * starts this test program again as a helper.
 */
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/temp_dir.hpp"

namespace velmora::platform {
namespace {

namespace asio = boost::asio;

// Runs one coroutine to its end on `ioc` and gives its result.
template <class T>
T run(asio::io_context& ioc, asio::awaitable<T> task) {
  // The coroutine sets this. It is dereferenced after run() returns, when the task has finished or
  // its exception has been rethrown out of ioc.run().
  std::optional<T> result;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  // A context whose run() returned earlier stays stopped until restarted, and each helper call
  // runs it again.
  ioc.restart();
  ioc.run();
  return std::move(*result);
}

Child spawn_or_fail(asio::io_context& ioc, const std::string& program,
                    const std::vector<std::string>& args) {
  auto child = spawn_child(ioc.get_executor(), program, args);
  if (!child) throw std::runtime_error("spawn failed: " + child.error().message());
  return std::move(*child);
}

std::vector<std::string> read_all_lines(asio::io_context& ioc, LineReader& reader) {
  std::vector<std::string> lines;
  for (;;) {
    auto line = run(ioc, reader.read_line());
    // read_line gives an error, an empty value at end of stream, or a line.
    if (!line) throw std::runtime_error("read failed: " + line.error().message());
    if (!*line) return lines;
    lines.push_back(**line);
  }
}

// Whether `pid` has ended (gone, or a zombie nobody reaped yet).
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // No stat file means the pid no longer exists.
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The state letter follows ") " after the command name, which may itself hold ')', hence the
  // last one: in "42 (sleep) S" the letter is S.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

bool wait_until_ended(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (process_ended(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ChildProcess, ReadsBothPipesLineByLineAndReportsTheExitCode) {
  asio::io_context ioc;
  auto child = spawn_or_fail(ioc, "/bin/sh",
                             {"-c", "printf 'a\\r\\nb\\n\\nlast'; printf 'err\\n' >&2; exit 3"});
  auto out = child.take_stdout();
  auto err = child.take_stderr();
  ASSERT_TRUE(out && err);
  // Each pipe's reader is handed out only once.
  EXPECT_FALSE(child.take_stdout());
  EXPECT_EQ(read_all_lines(ioc, *out), (std::vector<std::string>{"a", "b", "", "last"}));
  EXPECT_EQ(read_all_lines(ioc, *err), (std::vector<std::string>{"err"}));
  auto status = run(ioc, child.wait());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 3);
  EXPECT_EQ(status->signal, std::nullopt);
}

TEST(ChildProcess, ReadsLinesLongerThanOneBuffer) {
  asio::io_context ioc;
  // One 20000-byte line, so the reader has to join several pieces.
  auto child = spawn_or_fail(ioc, "/bin/sh", {"-c", "head -c 20000 /dev/zero | tr '\\0' x; echo"});
  auto out = child.take_stdout();
  auto lines = read_all_lines(ioc, *out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::string(20000, 'x'));
}

TEST(ChildProcess, StandardInputIsEmptyAndHostDescriptorsStayHidden) {
  asio::io_context ioc;
  // A descriptor the host opened without close-on-exec must not reach the child.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  std::string fd_path = "/proc/self/fd/" + std::to_string(leaky);
  auto child = spawn_or_fail(
      ioc, "/bin/sh",
      {"-c", "cat; if [ -e " + fd_path + " ]; then echo leaked; else echo clean; fi"});
  auto out = child.take_stdout();
  EXPECT_EQ(read_all_lines(ioc, *out), (std::vector<std::string>{"clean"}));
  ::close(leaky);
  EXPECT_EQ(run(ioc, child.wait())->code, 0);
}

TEST(ChildProcess, StartFailuresGiveTheSystemError) {
  asio::io_context ioc;
  auto missing = spawn_child(ioc.get_executor(), "/nonexistent/cloudflared", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

  testing::TempDir dir;
  auto plain = dir.write("plain", "#!/bin/sh\n");
  std::filesystem::permissions(
      plain, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // A file without the execute bit gives permission_denied.
  auto not_executable = spawn_child(ioc.get_executor(), plain, {});
  ASSERT_FALSE(not_executable);
  EXPECT_EQ(not_executable.error(), std::errc::permission_denied);
}

TEST(ChildProcess, KillReportsTheSignal) {
  asio::io_context ioc;
  auto child = spawn_or_fail(ioc, "/bin/sleep", {"60"});
  // A running child has no status yet.
  EXPECT_FALSE(child.try_wait());
  child.kill();
  auto status = run(ioc, child.wait());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, std::nullopt);
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST(ChildProcess, DroppingTheHandleKillsTheChild) {
  asio::io_context ioc;
  pid_t pid = 0;
  {
    auto child = spawn_or_fail(ioc, "/bin/sleep", {"60"});
    pid = child.pid();
    EXPECT_FALSE(process_ended(pid));
  }
  // This is checked without waiting, so dropping the handle must already have ended the child; a
  // zombie counts as ended.
  EXPECT_TRUE(process_ended(pid));
}

// Run as its own process by DiesWithItsParent: starts a sleeper, names its pid, then waits.
TEST(ChildProcessHelper, StartsSleeperAndWaits) {
  if (!std::getenv("VELMORA_CHILD_HELPER")) GTEST_SKIP() << "only run as a helper process";
  asio::io_context ioc;
  auto child = spawn_or_fail(ioc, "/bin/sleep", {"60"});
  std::printf("SLEEPER %d\n", static_cast<int>(child.pid()));
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

TEST(ChildProcess, DiesWithItsParent) {
  asio::io_context ioc;
  ::setenv("VELMORA_CHILD_HELPER", "1", 1);
  // This test program again, with the variable making it run only the helper test. The variable is
  // removed right after, so later children don't get it.
  auto helper = spawn_or_fail(ioc, "/proc/self/exe",
                              {"--gtest_filter=ChildProcessHelper.StartsSleeperAndWaits"});
  ::unsetenv("VELMORA_CHILD_HELPER");
  auto out = helper.take_stdout();
  pid_t sleeper = 0;
  while (sleeper == 0) {
    auto line = run(ioc, out->read_line());
    ASSERT_TRUE(line && *line) << "helper ended without naming its child";
    // rfind at 0 is a prefix test; the pid starts after the 8 characters of "SLEEPER ".
    if ((*line)->rfind("SLEEPER ", 0) == 0) sleeper = std::stoi((*line)->substr(8));
  }
  EXPECT_FALSE(process_ended(sleeper));
  ::kill(helper.pid(), SIGKILL);
  EXPECT_EQ(run(ioc, helper.wait())->signal, SIGKILL);
  // The sleeper ends some time after its parent, hence waiting up to ten seconds.
  EXPECT_TRUE(wait_until_ended(sleeper));
}

TEST(RunToEnd, CollectsOutputAndEndsAHungProgram) {
  auto quick =
      run_to_end("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, std::chrono::seconds(5));
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->out, "out\n");
  EXPECT_EQ(quick->err, "err\n");
  EXPECT_EQ(quick->status.code, 3);
  // A 200 ms limit ends sleep 30 with SIGKILL but still gives a result.
  auto hung = run_to_end("/bin/sleep", {"30"}, std::chrono::milliseconds(200));
  ASSERT_TRUE(hung);
  EXPECT_EQ(hung->status.signal, SIGKILL);
  // A missing program is an error, not a result.
  EXPECT_FALSE(run_to_end("/no/such/program", {}, std::chrono::seconds(1)));
}

}  // namespace
}  // namespace velmora::platform
