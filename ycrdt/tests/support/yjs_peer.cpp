/*
 * Runs the reference replica as a child `node` process on the driver script and talks to it one
 * JSON line at a time over two pipes. The constructor forks and connects the child's stdin and
 * stdout to the pipes, and the destructor closes both streams and then reaps the child. `call`
 * writes one request, reads one newline-ended answer and turns an answer that is not ok into a
 * test failure. `load_update` is two calls in a fixed order, and the hex helpers carry update
 * bytes inside the JSON.
 */
#include "yjs_peer.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmora::testing {

YjsPeer::YjsPeer() {
  signal(SIGPIPE, SIG_IGN);  // a driver that died shows up as a failed call, not a killed test
  int in[2];
  int out[2];
  // If either pipe fails, the streams stay null and pid stays -1, so `call` reports a failure and
  // the destructor skips the wait.
  if (pipe(in) != 0 || pipe(out) != 0) return;
  std::string root = VELMORA_SOURCE_ROOT;
  std::string script = root + "/ycrdt/tests/yjs_driver.js";
  pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // The child must drop the parent's ends, or the driver would never see end of input when the
    // parent closes `to_node`.
    close(in[1]);
    close(out[0]);
    execlp("node", "node", script.c_str(), root.c_str(), static_cast<char*>(nullptr));
    // If exec fails, `_exit` keeps the forked copy from running the test program's exit handlers;
    // the parent then reads end of file and `call` reports that the driver ended.
    _exit(127);
  }
  // Without closing `out[1]` here, a dead driver would leave a writer open and reads would block
  // instead of ending.
  close(in[0]);
  close(out[1]);
  to_node = fdopen(in[1], "w");
  from_node = fdopen(out[0], "r");
}

YjsPeer::~YjsPeer() {
  if (to_node) fclose(to_node);  // the driver ends at the end of its input
  if (from_node) fclose(from_node);
  // This blocks until the driver has exited after seeing its input close.
  if (pid > 0) waitpid(pid, nullptr, 0);
}

nlohmann::json call(YjsPeer& peer, nlohmann::json request) {
  std::string line = request.dump() + "\n";
  if (!peer.to_node || fputs(line.c_str(), peer.to_node) < 0 || fflush(peer.to_node) != 0) {
    ADD_FAILURE() << "cannot reach the yjs driver";
    return nlohmann::json::object();
  }
  std::string answer;
  char buf[65536];
  // Each `fgets` takes at most 65535 characters, so a long hex answer arrives in several chunks;
  // reading stops at the first newline, so every answer must be exactly one line.
  while (fgets(buf, sizeof buf, peer.from_node)) {
    answer += buf;
    if (!answer.empty() && answer.back() == '\n') break;
  }
  if (answer.empty()) {
    ADD_FAILURE() << "the yjs driver ended (is node_modules installed?)";
    return nlohmann::json::object();
  }
  auto json = nlohmann::json::parse(answer);
  // A missing "ok" counts as false; the answer is still returned so callers can read its other
  // fields.
  if (!json.value("ok", false)) ADD_FAILURE() << "yjs driver: " << json.value("error", "");
  return json;
}

void load_update(YjsPeer& peer, const std::string& doc, const std::vector<uint8_t>& update) {
  // The document must be made before the update is applied to it.
  call(peer, {{"op", "new"}, {"doc", doc}});
  call(peer, {{"op", "apply"}, {"doc", doc}, {"update", to_hex(update)}});
}

// Each byte gives two digits, high nibble first: {0x0a, 0xff} becomes "0aff".
std::string to_hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  // Pairs are read while two characters remain, so an odd trailing digit is dropped: "abc" gives
  // {0xab}.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace velmora::testing
