/*
 * Shared helpers for host tests: they redirect HOME and the config folder, read and poll files
 * against a deadline scaled by hang_limit, build host states on a caller's io_context, make
 * network namespaces when run as root, and drive a velmora-host child through pipes. HostProcess
 * keeps all output read so far in out and err. send_line returns the length of out before a
 * command, and wait_line searches only past that offset, so a reply is matched only in output
 * collected after the command. The remaining helpers pull values out of banner text, key files and
 * join links.
 */
#include "host_harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/rfc4648.hpp"
#include "host/host_files.hpp"
#include "relay/policy.hpp"
#include "support/hang_limit.hpp"

namespace velmora::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The value is copied, so it survives later setenv calls.
std::optional<std::string> get_env(const char* name) {
  if (const char* v = std::getenv(name)) return v;
  return std::nullopt;
}

// A variable that was unset before is removed again rather than set to an empty value.
void restore_env(const char* name, const std::optional<std::string>& value) {
  if (value)
    setenv(name, value->c_str(), 1);
  else
    unsetenv(name);
}

// Runs through the shell with all output discarded; success means exit status 0.
bool run_quiet(const std::string& command) {
  return std::system((command + " > /dev/null 2>&1").c_str()) == 0;
}

}  // namespace

// The old values are saved before they are overwritten so the destructor can restore them; these
// settings are process-wide, so they apply to every thread.
ConfigHome::ConfigHome(const fs::path& root)
    : old_home(get_env("HOME")), old_xdg(get_env("XDG_CONFIG_HOME")) {
  setenv("HOME", root.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
}

ConfigHome::~ConfigHome() {
  restore_env("HOME", old_home);
  restore_env("XDG_CONFIG_HOME", old_xdg);
}

// Reads the whole file as bytes; nullopt only when it cannot be opened.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls every 20 ms. At the deadline done is checked once more, so a condition met during the last
// sleep still counts.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + hang_limit(limit);
  while (!done()) {
    if (Clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Returns the last text read even when done never accepted it, so callers must check the text
// themselves.
std::optional<std::string> wait_file(const fs::path& path,
                                     const std::function<bool(const std::string&)>& done) {
  std::optional<std::string> text;
  wait_until([&] {
    text = read_file(path);
    return text && done(*text);
  });
  return text;
}

std::optional<std::string> saved_settings_text(HostState& state) {
  // Pending settings writes are flushed first, within 20 s, so the text includes every change made
  // so far.
  EXPECT_TRUE(flush_session_settings(state, Clock::now() + std::chrono::seconds(20)));
  auto path = session_file_path(state.project_dir, "json");
  if (!path) return std::nullopt;
  return read_file(*path);
}

std::deque<std::string> activity_log(const HostState& state) {
  return state.read_status([](const HostStatus& status) { return status.log; });
}

void set_lan_addresses(HostState& state, std::vector<std::string> addresses) {
  state.change_status([&](HostStatus& status) { status.lan_addresses = std::move(addresses); });
}

std::shared_ptr<HostState> make_host_state(const std::string& session_name,
                                           const std::string& project_dir,
                                           boost::asio::io_context& io) {
  auto secret = *load_or_create_session_secret(project_dir, false);
  // The settings file is written on the blocking pool: every change a test made is on disk
  // before its state goes, so no write outlives the test's folders or its HOME.
  auto state =
      std::shared_ptr<HostState>(new HostState(secret, HostSettings{}), [](HostState* gone) {
        (void)flush_session_settings(*gone, Clock::now() + std::chrono::seconds(20));
        delete gone;
      });
  auto keys = generate_host_keypair();
  state->session_name = session_name;
  state->project_dir = project_dir;
  state->host_public_key = keys.public_key;
  // The relay uses the given io's executor, so the caller must run that io.
  state->relay = relay_new(session_name, secret, keys, io.get_executor());
  apply_session_policy(*state->relay, policy_settings(SessionFile{}), false, false);
  save_rule_changes(state, SessionFile{});
  return state;
}

NetNamespace::NetNamespace() {
  // Only root can create namespaces; for other users name stays empty and the destructor does
  // nothing.
  if (geteuid() != 0) return;
  static std::atomic<int> counter{0};
  int n = counter++;
  int pid = static_cast<int>(getpid());
  name = "vmhost-" + std::to_string(pid) + "-" + std::to_string(n);
  // A subnet of its own per test process, so that namespaces never share addresses.
  std::string net =
      "10." + std::to_string(100 + pid % 100) + "." + std::to_string((pid / 100 + n) % 250);
  address_a = net + ".1";
  address_b = net + ".2";
  std::string in = "ip netns exec " + name + " ";
  // Both ends of the veth pair stay inside the one namespace, on the same /24. The && chain stops
  // at the first failing command, and ok records whether every command ran.
  ok = run_quiet("ip netns add " + name) && run_quiet(in + "ip link set lo up") &&
       run_quiet(in + "ip link add va type veth peer name vb") &&
       run_quiet(in + "ip addr add " + address_a + "/24 dev va") &&
       run_quiet(in + "ip addr add " + address_b + "/24 dev vb") &&
       run_quiet(in + "ip link set va up") && run_quiet(in + "ip link set vb up") &&
       run_quiet(in + "ip route add default dev va");
}

NetNamespace::~NetNamespace() {
  if (!name.empty()) run_quiet("ip netns del " + name);
}

void NetNamespace::run_inside(const std::function<void()>& make) const {
  // setns changes only the calling thread's namespace, so a new thread enters it and runs make
  // there while the test thread stays outside; make is skipped if open or setns fails.
  std::thread([&] {
    int fd = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && setns(fd, CLONE_NEWNET) == 0) make();
    if (fd >= 0) close(fd);
  }).join();
}

fs::path host_binary() {
  return fs::path(VELMORA_BIN_DIR) / "velmora-host";
}

std::vector<std::string> lan_args(const fs::path& project, const std::vector<std::string>& extra) {
  // Extra arguments come after the defaults, so with last-wins parsing they can override port and
  // mode.
  std::vector<std::string> all{"--project", project.string(), "--port", "0", "--mode", "lan"};
  all.insert(all.end(), extra.begin(), extra.end());
  return all;
}

HostRunFixture::HostRunFixture(const std::string& project_name)
    : project(root.path() / project_name), config(root.path() / "config" / "Velmora") {
  fs::create_directories(project);
}

std::vector<std::string> HostRunFixture::args(const std::vector<std::string>& extra) const {
  return lan_args(project, extra);
}

fs::path HostRunFixture::session_file(const std::string& kind) const {
  // ConfigHome is held only for this lookup, so the path is computed under the fixture's root
  // using the project's canonical path.
  ConfigHome home(root.path());
  return *session_file_path(fs::canonical(project).string(), kind);
}

std::string port_from_banner(const std::string& out) {
  // Example: for output containing "Game" on port 51234, the text is found at the quote, skipped
  // by its 10 characters, and the port is read up to the next comma, giving "51234"; the result is
  // empty when the phrase is missing.
  auto at = out.find("\" on port ");
  return at == std::string::npos ? "" : out.substr(at + 10, out.find(',', at) - at - 10);
}

std::string public_key_text(const fs::path& key_file) {
  // The first 32 bytes are skipped and the rest is base64url-encoded; a shorter or missing file
  // gives an empty string.
  auto bytes = read_file(key_file).value_or("");
  if (bytes.size() < 32) return "";
  return base64url_encode(
      {reinterpret_cast<const std::uint8_t*>(bytes.data()) + 32, bytes.size() - 32});
}

HostProcess::HostProcess(const std::vector<std::string>& args, const fs::path& config_root,
                         const NetNamespace* netns, std::vector<std::string> extra_env,
                         const std::optional<fs::path>& program) {
  int in[2], outp[2], errp[2];
  // Every pipe end is close-on-exec, so none leaks into the child; dup2 onto 0, 1 and 2 clears
  // that flag for the copies the child keeps.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(outp, O_CLOEXEC) != 0 || pipe2(errp, O_CLOEXEC) != 0) {
    return;
  }
  std::vector<std::string> argv;
  // In a namespace the program runs through ip netns exec, falling back to /sbin/ip where
  // /usr/sbin/ip is absent.
  if (netns) argv = {"/usr/sbin/ip", "netns", "exec", netns->name};
  if (netns && !fs::exists(argv[0])) argv[0] = "/sbin/ip";
  argv.push_back(program.value_or(host_binary()).string());
  argv.insert(argv.end(), args.begin(), args.end());
  // The environment is built from scratch, so the child sees only these entries, the forwarded
  // variables and extra_env; HOME and the config folder point under config_root.
  std::vector<std::string> env{"HOME=" + config_root.string(),
                               "XDG_CONFIG_HOME=" + (config_root / "config").string(),
                               "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "NO_COLOR=1"};
  // A sanitizer run's settings (suppressions and the GL driver's threads among them) and the
  // fonts the tests draw with hold for the program too.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS",
                           "LP_NUM_THREADS", "FONTCONFIG_FILE"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(outp[1], 1);
    dup2(errp[1], 2);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    // execve does no PATH search, so cargv[0] must be a full path. On failure, _exit(127) ends the
    // child without running the parent's exit handlers.
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  // The parent must close the child's write ends, or reads would never see end-of-file after the
  // child exits.
  close(in[0]);
  close(outp[1]);
  close(errp[1]);
  in_fd = in[1];
  out_fd = outp[0];
  err_fd = errp[0];
}

HostProcess::~HostProcess() {
  // A child whose exit was never collected is killed and reaped, so no child process outlives the
  // test.
  if (pid > 0 && !exit_status) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  for (int fd : {in_fd, out_fd, err_fd}) {
    if (fd >= 0) close(fd);
  }
}

void HostProcess::write_input(const std::string& text) {
  if (in_fd >= 0) (void)!write(in_fd, text.data(), text.size());
}

std::size_t HostProcess::send_line(const std::string& line) {
  // The offset is taken before writing, so a reply to this line can only appear after it.
  auto before = out.size();
  write_input(line + "\n");
  return before;
}

std::optional<std::string> HostProcess::reply_to(const std::string& line,
                                                 const std::string& prefix) {
  return wait_line(prefix, send_line(line));
}

void HostProcess::close_input() {
  // Closing stdin gives the host end-of-file on its input.
  if (in_fd >= 0) close(in_fd);
  in_fd = -1;
}

void HostProcess::pump(std::chrono::milliseconds wait) {
  // Closed pipes are stored as -1, which poll ignores. A read of 0 is end-of-file: that pipe is
  // closed and marked -1, which is how the wait loops learn output has ended. POLLHUP is included
  // so end-of-file is seen.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  if (poll(fds, 2, static_cast<int>(wait.count())) <= 0) return;
  char buffer[4096];
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
    ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) (i == 0 ? out : err).append(buffer, static_cast<std::size_t>(n));
    if (n == 0) {
      close(fds[i].fd);
      (i == 0 ? out_fd : err_fd) = -1;
    }
  }
}

bool HostProcess::wait_output(const std::function<bool(const std::string&)>& done,
                              std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + hang_limit(limit);
  while (!done(out)) {
    // The wait stops early once both pipes are closed, since no more output can arrive.
    if (Clock::now() >= deadline || (out_fd < 0 && err_fd < 0)) return done(out);
    pump(std::chrono::milliseconds(20));
  }
  return true;
}

std::optional<std::string> HostProcess::wait_line(const std::string& prefix, std::size_t from,
                                                  std::chrono::milliseconds limit) {
  std::optional<std::string> found;
  wait_output(
      [&](const std::string& text) {
        // from is clamped to the text length, and the first matching line after it wins.
        auto lines = lines_starting(text.substr(std::min(from, text.size())), prefix);
        // Only complete lines count.
        if (!lines.empty()) found = lines.front();
        return found.has_value();
      },
      limit);
  return found;
}

bool HostProcess::running() {
  if (exit_status) return false;
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) != pid) return true;
  // A death by signal maps to 128 plus the signal, so SIGKILL (9) gives 137.
  exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

void HostProcess::signal(int number) {
  kill(pid, number);
}

int HostProcess::wait_exit(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + hang_limit(limit);
  while (!exit_status) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // Past the deadline the child is killed and the result is -1.
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      exit_status = -1;
      break;
    }
    pump(std::chrono::milliseconds(20));
  }
  // Trailing output is collected for up to 50 ms after the exit.
  drain(std::chrono::milliseconds(50));
  return *exit_status;
}

void HostProcess::drain(std::chrono::milliseconds period) {
  auto deadline = Clock::now() + period;
  // Reads until both pipes are closed or the period runs out.
  while (Clock::now() < deadline && (out_fd >= 0 || err_fd >= 0))
    pump(std::chrono::milliseconds(10));
}

std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Text after the last line feed is not returned, so a half-written line never matches.
  for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    auto line = text.substr(start, end - start);
    if (line.starts_with(prefix)) out.push_back(line);
    start = end + 1;
  }
  return out;
}

std::string link_value(const std::string& link, const std::string& key) {
  for (char sep : {'?', '&', '#'}) {
    auto at = link.find(std::string(1, sep) + key + "=");
    if (at == std::string::npos) continue;
    auto begin = at + key.size() + 2;
    auto end = link.find_first_of("&#", begin);
    return link.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  }
  return "";
}

}  // namespace velmora::testing
