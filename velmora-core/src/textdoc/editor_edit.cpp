#include "textdoc/editor_edit.hpp"

#include <algorithm>
#include <cstring>

#include "base/utf8.hpp"

namespace velmora {
namespace {

constexpr uint64_t high_bits = 0x8080808080808080ULL;
constexpr uint64_t low_seven = 0x7f7f7f7f7f7f7f7fULL;

// The number of bytes of `w` with their top bit set, when no other bit is set: each such byte
// becomes 1 and the multiplication adds them all up in the top byte (without a popcount
// instruction, which the baseline target lacks).
uint64_t count_top_bits(uint64_t w) {
  return ((w >> 7) * 0x0101010101010101ULL) >> 56;
}

uint64_t load_word(const char* p) {
  uint64_t w = 0;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Characters (bytes that aren't UTF-8 continuation bytes), eight bytes at a time: a
// continuation byte has its top bit set and the next one clear.
uint32_t count_chars(std::string_view s) {
  uint64_t n = 0;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w = load_word(s.data() + i);
    n += 8 - count_top_bits(w & ~(w << 1) & high_bits);
  }
  for (; i < s.size(); ++i) n += (static_cast<unsigned char>(s[i]) & 0xc0) != 0x80;
  return static_cast<uint32_t>(n);
}

// Line breaks, eight bytes at a time: a byte equal to '\n' becomes zero after the exclusive or,
// and only zero bytes keep their top bit clear through the addition and the or.
uint32_t count_newlines(std::string_view s) {
  constexpr uint64_t newlines = 0x0a0a0a0a0a0a0a0aULL;
  uint64_t n = 0;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t x = load_word(s.data() + i) ^ newlines;
    n += count_top_bits(~(((x & low_seven) + low_seven) | x | low_seven));
  }
  for (; i < s.size(); ++i) n += s[i] == '\n';
  return static_cast<uint32_t>(n);
}

// The position `span` further on from `from`, where span starts at `from`.
LineCol advance(LineCol from, std::string_view span) {
  uint32_t breaks = count_newlines(span);
  if (breaks == 0) return {from.line, from.col + count_chars(span)};
  return {from.line + breaks, count_chars(span.substr(span.rfind('\n') + 1))};
}

size_t char_len(unsigned char lead) {
  return lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
}

}  // namespace

void make_shadow_room(std::string& shadow, size_t size) {
  if (size > shadow.capacity()) shadow.reserve(2 * size);
}

bool is_char_boundary(std::string_view s, uint64_t i) {
  return i == 0 || i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xc0) != 0x80;
}

std::string to_valid_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    const size_t start = i;
    if (next_code_point(s, i)) {
      out.append(s.substr(start, i - start));
      continue;
    }
    // One replacement for a bad lead byte and the continuation bytes that follow it.
    out += "\xEF\xBF\xBD";
    i = start + 1;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) ++i;
  }
  return out;
}

uint64_t line_col_to_offset(std::string_view text, uint32_t line, uint32_t col) {
  size_t start = 0;
  for (uint32_t i = 0; i < line; ++i) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return text.size();
    start = nl + 1;
  }
  size_t end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  size_t at = start;
  for (uint32_t c = 0; c < col && at < end; ++c) {
    at = std::min(end, at + char_len(static_cast<unsigned char>(text[at])));
  }
  return at;
}

LineCol offset_to_line_col(std::string_view text, uint64_t offset) {
  offset = std::min<uint64_t>(offset, text.size());
  while (!is_char_boundary(text, offset)) --offset;
  std::string_view before = text.substr(0, offset);
  uint32_t line = count_newlines(before);
  size_t nl = before.rfind('\n');
  size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  return {line, count_chars(before.substr(line_start))};
}

void delta_to_edits(const std::vector<ycrdt::DeltaOp>& delta, std::string& shadow,
                    std::vector<EditorEdit>& edits) {
  uint64_t pos = 0;
  for (const auto& op : delta) {
    switch (op.kind) {
      case ycrdt::DeltaKind::Retain:
        pos += op.len;
        break;
      case ycrdt::DeltaKind::Delete: {
        pos = std::min<uint64_t>(pos, shadow.size());
        uint64_t end = std::min<uint64_t>(pos + op.len, shadow.size());
        LineCol from = offset_to_line_col(shadow, pos);
        // The end is counted on from the start, not from the text's start again.
        LineCol to = is_char_boundary(shadow, pos) && is_char_boundary(shadow, end)
                         ? advance(from, std::string_view(shadow).substr(pos, end - pos))
                         : offset_to_line_col(shadow, end);
        shadow.erase(pos, end - pos);
        edits.push_back({EditorEdit::Delete{from.line, from.col, to.line, to.col}});
        break;
      }
      case ycrdt::DeltaKind::Insert: {
        pos = std::min<uint64_t>(pos, shadow.size());
        LineCol at = offset_to_line_col(shadow, pos);
        make_shadow_room(shadow, shadow.size() + op.text.size());
        shadow.insert(pos, op.text);
        edits.push_back({EditorEdit::Insert{op.text, at.line, at.col}});
        pos += op.text.size();
        break;
      }
    }
  }
}

}  // namespace velmora
