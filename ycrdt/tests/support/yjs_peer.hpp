#pragma once
// A long-lived node process running yjs_driver.js: the reference replica for interop tests.

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velmora::testing {

/// The driver process; requests and answers are JSON lines.
struct YjsPeer {
  pid_t pid = -1;
  FILE* to_node = nullptr;
  FILE* from_node = nullptr;
  YjsPeer();
  YjsPeer(const YjsPeer&) = delete;
  YjsPeer& operator=(const YjsPeer&) = delete;
  ~YjsPeer();
};

/// Sends one request and returns the answer; a failed answer fails the calling test.
nlohmann::json call(YjsPeer& peer, nlohmann::json request);
/// Makes a new reference document named `doc` and applies `update` to it.
void load_update(YjsPeer& peer, const std::string& doc, const std::vector<uint8_t>& update);
/// Bytes as lower-case hex.
std::string to_hex(const std::vector<uint8_t>& bytes);
/// Hex to bytes.
std::vector<uint8_t> from_hex(const std::string& hex);

}  // namespace velmora::testing
