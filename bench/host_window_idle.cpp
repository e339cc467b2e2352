// The host's CPU share while its window is open and nothing happens: velmora-host runs in
// window mode on a private Xvfb display (LAN mode, no tunnel), and the process's user and system
// time are read from /proc over the measured period.
//
//   velmora-bench-host-window-idle [seconds]   (default 10)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Starts `argv` with `env` and standard output and error thrown away; its process id.
pid_t start(std::vector<std::string> argv, std::vector<std::string> env) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  int null_fd = ::open("/dev/null", O_RDWR);
  ::dup2(null_fd, 0);
  ::dup2(null_fd, 1);
  ::dup2(null_fd, 2);
  std::vector<char*> args, vars;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) vars.push_back(e.data());
  vars.push_back(nullptr);
  ::execve(args[0], args.data(), vars.data());
  ::_exit(127);
}

// Starts Xvfb on a free display; its number, or -1.
int start_xvfb(pid_t& pid) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  // The pipe's write end is inherited; Xvfb writes its display number there when ready.
  pid = start({"/usr/bin/Xvfb", "-displayfd", std::to_string(ready[1]), "-screen", "0",
               "1024x768x24", "-nolisten", "tcp", "-noreset"},
              {});
  ::close(ready[1]);
  std::string number;
  pollfd wait{ready[0], POLLIN, 0};
  while (::poll(&wait, 1, 20000) == 1) {
    char c = 0;
    if (::read(ready[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  ::close(ready[0]);
  return number.empty() ? -1 : std::stoi(number);
}

// User plus system time of a process, in clock ticks.
long long cpu_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  if (seconds <= 0) seconds = 10;
  auto host = fs::read_symlink("/proc/self/exe").parent_path() / "velmora-host";
  if (::access("/usr/bin/Xvfb", X_OK) != 0 || !fs::exists(host)) {
    std::puts("skipped: needs Xvfb and velmora-host");
    return 0;
  }
  pid_t xvfb = -1;
  int display = start_xvfb(xvfb);
  if (display < 0) {
    std::puts("skipped: Xvfb didn't start");
    if (xvfb > 0) stop(xvfb);
    return 0;
  }
  auto home = fs::temp_directory_path() / ("velmora-bench-idle-" + std::to_string(::getpid()));
  fs::create_directories(home / "Game");
  pid_t pid = start({host.string(), "--project", (home / "Game").string(), "--mode", "lan",
                     "--offline", "--port", "0"},
                    {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                     "DISPLAY=:" + std::to_string(display), "NO_COLOR=1", "PATH=/usr/bin:/bin"});
  // Let start-up and the first frames pass before measuring.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  auto before = cpu_ticks(pid);
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  auto after = cpu_ticks(pid);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  stop(pid);
  stop(xvfb);
  fs::remove_all(home);
  if (before < 0 || after < 0) {
    std::puts("failed: velmora-host ended early");
    return 1;
  }
  double cpu = static_cast<double>(after - before) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::printf("host window idle for %.1f s: %.2f s of CPU, %.2f%% of one core (target < 3%%)\n",
              wall, cpu, 100.0 * cpu / wall);
  return 0;
}
