#pragma once
// What the script editor shows once it has applied a document's editor edits.

#include <cstdint>
#include <string>
#include <vector>

#include "textdoc/editor_edit.hpp"

namespace velmora::testing {

/// `text` after the edits, applied in order as the script editor applies them.
inline std::string apply_edits(std::string text, const std::vector<EditorEdit>& edits) {
  for (const auto& e : edits) {
    if (const auto* ins = std::get_if<EditorEdit::Insert>(&e.value)) {
      text.insert(line_col_to_offset(text, ins->line, ins->col), ins->text);
      continue;
    }
    const auto& del = std::get<EditorEdit::Delete>(e.value);
    std::uint64_t from = line_col_to_offset(text, del.from_line, del.from_col);
    std::uint64_t to = line_col_to_offset(text, del.to_line, del.to_col);
    text.erase(from, to - from);
  }
  return text;
}

}  // namespace velmora::testing
