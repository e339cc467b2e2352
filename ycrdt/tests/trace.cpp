/*
 * Loads an editing trace from gzip JSON and turns its code-point patches into byte patches. It
 * does this by replaying each patch on a mirror of the text, which keeps a cursor of matching
 * code-point and byte positions so each conversion only walks from the last position. Patches are
 * converted in trace order, so every offset refers to the text as it stands after all earlier
 * patches. If the replay does not end at the trace's end content, the program aborts.
 */
#include "trace.hpp"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace ycrdt_test {
namespace {

std::string gunzip_file(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    std::abort();
  }
  std::string out;
  char buf[1 << 16];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, n);
  gzclose(f);
  return out;
}

// UTF-8 continuation bytes have the form 10xxxxxx.
bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

// Converts code-point positions to byte offsets against a mirror of the text, scanning from the
// last converted position (edits cluster, so scans stay short).
struct Mirror {
  std::string text;
  uint64_t cp = 0;
  uint64_t byte = 0;

  // On "aé😀b" from (0,0), to_byte(2) steps to byte 1 (the start of é) and then to byte 3, because
  // byte 2 is a continuation byte; it returns 3.
  uint64_t to_byte(uint64_t target) {
    while (cp < target) {
      ++byte;
      while (byte < text.size() && is_continuation(text[byte])) ++byte;
      ++cp;
    }
    while (cp > target) {
      // Stepping back lands on a continuation byte, so the loop goes on back to that character's
      // lead byte.
      --byte;
      while (byte > 0 && is_continuation(text[byte])) --byte;
      --cp;
    }
    return byte;
  }
};

}  // namespace

std::string testdata_dir() {
  return VELMORA_TESTDATA_DIR;
}

Trace load_trace(const std::string& path) {
  auto json = nlohmann::json::parse(gunzip_file(path));
  Trace trace;
  trace.start = json.value("startContent", "");
  // Unlike "startContent", a missing "endContent" is not defaulted, so `get` throws.
  trace.end = json["endContent"].get<std::string>();
  Mirror m{trace.start};
  for (const auto& txn : json["txns"]) {
    std::vector<BytePatch> patches;
    for (const auto& p : txn["patches"]) {
      uint64_t pos = p[0].get<uint64_t>();
      uint64_t del = p[1].get<uint64_t>();
      std::string ins = p[2].get<std::string>();
      uint64_t from = m.to_byte(pos);
      uint64_t to = m.to_byte(pos + del);
      // The cursor goes back to `pos` before the edit. Everything at and after `from` changes, and
      // a cursor left at `to` would point into altered bytes.
      m.to_byte(pos);
      m.text.erase(from, to - from);
      m.text.insert(from, ins);
      patches.push_back({from, to - from, std::move(ins)});
    }
    trace.txns.push_back(std::move(patches));
  }
  if (m.text != trace.end) {
    std::fprintf(stderr, "trace %s does not reach its end content\n", path.c_str());
    std::abort();
  }
  return trace;
}

}  // namespace ycrdt_test
