#include "platform/browser.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

extern char** environ;

namespace velmora::platform {
namespace {

// Spawn settings that close over the standard descriptors and every inherited one.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;

  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  int prepare() {
    int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The host ignores SIGPIPE and may block signals on its threads; the browser gets defaults.
    sigset_t none, pipe;
    sigemptyset(&none);
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes, &pipe);
    if (rc == 0) {
      rc = posix_spawnattr_setflags(
          &attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    }
    return rc;
  }
};

// Starts the browser from a shell that returns at once, so that the browser is nobody's child
// here: the system reaps it when it ends, and no thread of ours has to wait for it. The program
// and the address travel as the shell's arguments, never inside its script.
constexpr const char* launch_script =
    "command -v \"$0\" >/dev/null 2>&1 || exit 127; \"$0\" \"$1\" & exit 0";

}  // namespace

std::error_code open_in_browser(const std::string& address) {
  const char* chosen = std::getenv("BROWSER");
  std::string program = chosen && chosen[0] ? chosen : "xdg-open";
  SpawnSetup setup;
  if (int rc = setup.prepare(); rc != 0) return {rc, std::system_category()};
  std::string shell = "/bin/sh";
  std::string dash_c = "-c";
  std::string script = launch_script;
  char* argv[] = {shell.data(),
                  dash_c.data(),
                  script.data(),
                  program.data(),
                  const_cast<char*>(address.c_str()),
                  nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, shell.c_str(), &setup.actions, &setup.attributes, argv, environ);
  if (rc != 0) return {rc, std::system_category()};
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {errno, std::system_category()};
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
    return std::make_error_code(std::errc::no_such_file_or_directory);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::make_error_code(std::errc::no_child_process);
  }
  return {};
}

}  // namespace velmora::platform
