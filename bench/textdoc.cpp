// Replays a sequential editing trace through the text CRDT, one transaction per trace
// transaction, then encodes the whole state and decodes it into a fresh document.
// Prints one JSON line; times are the best of three runs.

#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ycrdt/text.hpp"
#include "ycrdt/transaction.hpp"

namespace {

struct Patch {
  uint64_t pos;
  uint64_t del;
  std::string ins;
};

struct Trace {
  std::string start;
  std::string end;
  std::vector<std::vector<Patch>> txns;
};

bool gunzip(const char* path, std::string& out) {
  gzFile f = gzopen(path, "rb");
  if (!f) return false;
  char buf[1 << 16];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, n);
  gzclose(f);
  return true;
}

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

// Reads the trace with a streaming parser, so that a document tree of the whole file never
// exists and the peak memory measured is the CRDT's, not the JSON library's.
struct TraceReader : nlohmann::json::json_sax_t {
  Trace& trace;
  std::string last_key;
  bool in_patches = false;
  bool in_patch = false;
  std::vector<uint64_t> numbers;
  std::string ins;

  explicit TraceReader(Trace& t) : trace(t) {}
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t v) override { return number(static_cast<uint64_t>(v)); }
  bool number_unsigned(number_unsigned_t v) override { return number(v); }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool number(uint64_t v) {
    if (in_patch) numbers.push_back(v);
    return true;
  }
  bool string(string_t& v) override {
    if (in_patch) {
      ins = std::move(v);
    } else if (last_key == "startContent") {
      trace.start = std::move(v);
    } else if (last_key == "endContent") {
      trace.end = std::move(v);
    }
    return true;
  }
  bool key(string_t& k) override {
    last_key = k;
    return true;
  }
  bool start_object(std::size_t) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override {
    if (in_patches) {
      in_patch = true;
      numbers.clear();
      ins.clear();
    } else if (last_key == "patches") {
      in_patches = true;
      trace.txns.emplace_back();
    }
    return true;
  }
  bool end_array() override {
    if (in_patch) {
      in_patch = false;
      if (numbers.size() == 2)
        trace.txns.back().push_back({numbers[0], numbers[1], std::move(ins)});
    } else if (in_patches) {
      in_patches = false;
      last_key.clear();
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

// Trace positions count code points; the text API counts bytes. Converting against a mirror
// of the text happens before timing starts.
bool load(const std::string& raw, Trace& t) {
  TraceReader reader(t);
  if (!nlohmann::json::sax_parse(raw, &reader)) return false;
  std::string text = t.start;
  uint64_t cp = 0, byte = 0;
  auto to_byte = [&](uint64_t target) {
    while (cp < target && byte <= text.size()) {
      ++byte;
      while (byte < text.size() && is_continuation(text[byte])) ++byte;
      ++cp;
    }
    while (cp > target) {
      --byte;
      while (byte > 0 && is_continuation(text[byte])) --byte;
      --cp;
    }
    return byte;
  };
  for (auto& patches : t.txns) {
    for (auto& p : patches) {
      uint64_t from = to_byte(p.pos);
      uint64_t to = to_byte(p.pos + p.del);
      to_byte(p.pos);
      if (to > text.size()) return false;  // positions of a concurrent trace
      text.replace(from, to - from, p.ins);
      p.pos = from;
      p.del = to - from;
    }
  }
  return text == t.end;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string path =
      argc > 1 ? argv[1]
               : std::string(VELMORA_TESTDATA_DIR) + "/editing-traces/automerge-paper.json.gz";
  std::string raw;
  if (!gunzip(path.c_str(), raw)) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  Trace trace;
  if (!load(raw, trace)) {
    std::fprintf(stderr, "%s is not a sequential trace that reaches its end content\n",
                 path.c_str());
    return 1;
  }
  raw.clear();
  raw.shrink_to_fit();
  double replay = 1e300, encode = 1e300, decode = 1e300;
  size_t update_bytes = 0;
  bool ok = true;
  for (int run = 0; run < 3; ++run) {
    auto start = std::chrono::steady_clock::now();
    auto doc = ycrdt::doc_new(1);
    auto text = ycrdt::get_text(*doc, "text");
    if (!trace.start.empty()) {
      ycrdt::Transaction t(*doc);
      ok = ok && ycrdt::text_insert(t, text, 0, trace.start).has_value();
    }
    for (const auto& patches : trace.txns) {
      ycrdt::Transaction t(*doc);
      for (const auto& p : patches) {
        if (p.del > 0) ok = ok && ycrdt::text_remove(t, text, p.pos, p.del).has_value();
        if (!p.ins.empty()) ok = ok && ycrdt::text_insert(t, text, p.pos, p.ins).has_value();
      }
    }
    replay = std::min(replay, ms_since(start));
    ok = ok && ycrdt::text_string(text) == trace.end;

    start = std::chrono::steady_clock::now();
    auto update = ycrdt::encode_state_as_update(*doc);
    encode = std::min(encode, ms_since(start));
    update_bytes = update.size();

    start = std::chrono::steady_clock::now();
    auto copy = ycrdt::doc_new(2);
    {
      ycrdt::Transaction t(*copy);
      ok = ok && ycrdt::apply_update_bytes(t, update).has_value();
    }
    decode = std::min(decode, ms_since(start));
    ok = ok && ycrdt::text_string(ycrdt::get_text(*copy, "text")) == trace.end;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf(
      "{\"impl\":\"velmora\",\"replay_ms\":%.1f,\"encode_ms\":%.2f,\"decode_ms\":%.2f,"
      "\"update_bytes\":%zu,\"peak_rss_kb\":%ld,\"ok\":%s}\n",
      replay, encode, decode, update_bytes, usage.ru_maxrss, ok ? "true" : "false");
  return ok ? 0 : 1;
}
