#include "editing_trace.hpp"

#include <zlib.h>

#include <nlohmann/json.hpp>

namespace velmora::testing {
namespace {

bool gunzip(const std::string& path, std::string& out) {
  gzFile f = gzopen(path.c_str(), "rb");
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
// exists and the peak memory a benchmark measures is the CRDT's, not the JSON library's.
// Patches keep their code-point positions until `to_byte_offsets` converts them.
struct TraceReader : nlohmann::json::json_sax_t {
  EditingTrace& trace;
  std::string last_key;
  bool in_patches = false;
  bool in_patch = false;
  std::vector<uint64_t> numbers;
  std::string ins;

  explicit TraceReader(EditingTrace& t) : trace(t) {}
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

// Converts code-point positions to byte offsets against a mirror of the text, scanning from the
// last converted position (edits cluster, so scans stay short). False when a patch runs past the
// text (positions of a concurrent trace) or the patches do not reach the end content.
bool to_byte_offsets(EditingTrace& t) {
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
      if (to > text.size()) return false;
      text.replace(from, to - from, p.ins);
      p.pos = from;
      p.del = to - from;
    }
  }
  return text == t.end;
}

}  // namespace

std::string describe(TraceError error) {
  switch (error) {
    case TraceError::Unreadable:
      return "the trace file cannot be read";
    case TraceError::Malformed:
      return "the file is not the JSON of an editing trace";
    case TraceError::NotSequential:
      return "the trace is not sequential or does not reach its end content";
  }
  return "unknown trace error";
}

velmora::Result<EditingTrace, TraceError> load_editing_trace(const std::string& path) {
  EditingTrace trace;
  {
    std::string raw;
    if (!gunzip(path, raw)) return velmora::unexpected(TraceError::Unreadable);
    TraceReader reader(trace);
    if (!nlohmann::json::sax_parse(raw, &reader)) return velmora::unexpected(TraceError::Malformed);
  }
  if (!to_byte_offsets(trace)) return velmora::unexpected(TraceError::NotSequential);
  return trace;
}

}  // namespace velmora::testing
