#include "textdoc/editor_edit.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace velmora {
namespace {

uint32_t count_chars(std::string_view s) {
  uint32_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return n;
}

size_t char_len(unsigned char lead) {
  return lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
}

}  // namespace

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
  auto line = static_cast<uint32_t>(std::count(before.begin(), before.end(), '\n'));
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
        LineCol to = offset_to_line_col(shadow, end);
        shadow.erase(pos, end - pos);
        edits.push_back({EditorEdit::Delete{from.line, from.col, to.line, to.col}});
        break;
      }
      case ycrdt::DeltaKind::Insert: {
        pos = std::min<uint64_t>(pos, shadow.size());
        LineCol at = offset_to_line_col(shadow, pos);
        shadow.insert(pos, op.text);
        edits.push_back({EditorEdit::Insert{op.text, at.line, at.col}});
        pos += op.text.size();
        break;
      }
    }
  }
}

}  // namespace velmora
