#pragma once
// Edits for the script editor, in lines and character columns, and the conversions behind them.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ycrdt/text.hpp"

namespace velmora {

/// One edit for the script editor; a list is applied in order, each against the previous result.
struct EditorEdit {
  /// Insert `text` at the position.
  struct Insert {
    std::string text;
    uint32_t line = 0;
    uint32_t col = 0;
    friend bool operator==(const Insert&, const Insert&) = default;
  };
  /// Delete from the first position up to, not including, the second.
  struct Delete {
    uint32_t from_line = 0;
    uint32_t from_col = 0;
    uint32_t to_line = 0;
    uint32_t to_col = 0;
    friend bool operator==(const Delete&, const Delete&) = default;
  };
  std::variant<Insert, Delete> value;
  friend bool operator==(const EditorEdit&, const EditorEdit&) = default;
};

/// Line and column (characters) of a line and column pair.
struct LineCol {
  uint32_t line = 0;
  uint32_t col = 0;
  friend bool operator==(const LineCol&, const LineCol&) = default;
};

/// Byte offset of a line and column; a line past the last gives the text's end, a column past
/// the line's end gives the line's end.
uint64_t line_col_to_offset(std::string_view text, uint32_t line, uint32_t col);
/// Line ('\n'-separated) and column (characters) of a byte offset; an offset past the end or
/// inside a character is taken back to the character boundary before it.
LineCol offset_to_line_col(std::string_view text, uint64_t offset);
/// Makes room for `size` bytes in a shadow, twice that when it has to move: the shadow of a long
/// script then moves to a new buffer (whose pages the system must first supply) once in many
/// edits, not on the first edits after it was filled.
void make_shadow_room(std::string& shadow, size_t size);
/// Applies a text delta to the shadow and appends the matching editor edits.
void delta_to_edits(const std::vector<ycrdt::DeltaOp>& delta, std::string& shadow,
                    std::vector<EditorEdit>& edits);

/// True when the byte offset is 0, the end, or the start of a UTF-8 character.
bool is_char_boundary(std::string_view s, uint64_t i);
/// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

}  // namespace velmora
