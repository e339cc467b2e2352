/*
 * Decodes text into code-point units that keep stray bytes as they are, then maps, tests or
 * filters those units and re-encodes them with append_utf8. Case data comes from included tables:
 * lower_pairs, searched by upper-case code point, and two lists of inclusive ranges. Every lookup
 * is a binary search, so each table must stay sorted by its first field.
 */
#include "google/unicode_text.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/utf8.hpp"

namespace velmora::google {
namespace {

struct LowerPair {
  char32_t upper;
  char32_t lower;
};
struct CodeRange {
  char32_t first;
  char32_t last;
};

#include "google/unicode_tables.inc"

template <std::size_t N>
bool in_ranges(const CodeRange (&ranges)[N], char32_t c) {
  // upper_bound finds the first range starting after c, and c is inside only when the range before
  // it ends at or after c. With ranges 10-20 and 30-40, c = 25 lands before 30-40, the previous
  // range ends at 20, so the result is false.
  auto it = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                             [](char32_t value, const CodeRange& r) { return value < r.first; });
  return it != std::begin(ranges) && c <= std::prev(it)->last;
}

char32_t simple_lower(char32_t c) {
  auto it = std::lower_bound(std::begin(lower_pairs), std::end(lower_pairs), c,
                             [](const LowerPair& p, char32_t value) { return p.upper < value; });
  // A code point absent from the table is its own lower case.
  return it != std::end(lower_pairs) && it->upper == c ? it->lower : c;
}

bool is_cased(char32_t c) {
  return in_ranges(cased_ranges, c);
}
bool is_case_ignorable(char32_t c) {
  return in_ranges(case_ignorable_ranges, c);
}

// The text as code points; a byte that isn't UTF-8 stays a byte of its own (marked by `raw`).
struct Unit {
  char32_t c;
  bool raw;
};
std::vector<Unit> decode(std::string_view text) {
  std::vector<Unit> units;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (auto c = next_code_point(text, pos)) {
      units.push_back({*c, false});
    } else {
      // A byte that doesn't begin a valid sequence is kept alone, and the scan resumes at the next
      // byte.
      units.push_back({static_cast<unsigned char>(text[pos++]), true});
    }
  }
  return units;
}

// Final_Sigma: a cased letter comes before (skipping case-ignorable ones) and none after.
bool is_final_sigma(const std::vector<Unit>& units, std::size_t at) {
  // Raw bytes are neither cased nor ignorable, so a raw byte next to a sigma ends the search on
  // that side.
  auto cased_on = [&](std::size_t i) { return !units[i].raw && is_cased(units[i].c); };
  auto ignorable = [&](std::size_t i) { return !units[i].raw && is_case_ignorable(units[i].c); };
  std::size_t i = at;
  while (i > 0 && ignorable(i - 1)) --i;
  if (i == 0 || !cased_on(i - 1)) return false;
  std::size_t j = at + 1;
  while (j < units.size() && ignorable(j)) ++j;
  // In "ΟΔΟΣ" the last Σ has a cased Ο before it and nothing after, so it becomes ς; a Σ followed
  // by a letter becomes σ.
  return j == units.size() || !cased_on(j);
}

bool is_control(char32_t c) {
  // Raw bytes never reach this test, so stray bytes 0x80-0x9F are not counted as C1 controls.
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

void append_utf8(std::string& out, char32_t c) {
  // Encodes by range: one byte below 0x80, two below 0x800, three below 0x10000, four otherwise.
  // For example, U+03C3 gives 0xCF 0x83.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string unicode_lowercase(std::string_view text) {
  auto units = decode(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const Unit& u = units[i];
    if (u.raw) {
      out += static_cast<char>(u.c);
    } else if (u.c == U'\u0130') {
      // U+0130 lowers to two code points, 'i' followed by a combining dot above, so the output can
      // grow past the reserved size.
      out += "i\u0307";
    } else if (u.c == U'\u03A3') {
      append_utf8(out, is_final_sigma(units, i) ? U'\u03C2' : U'\u03C3');
    } else {
      append_utf8(out, simple_lower(u.c));
    }
  }
  return out;
}

bool has_control_characters(std::string_view text) {
  for (const Unit& u : decode(text)) {
    if (!u.raw && is_control(u.c)) return true;
  }
  return false;
}

std::string without_control_characters(std::string_view text) {
  std::string out;
  for (const Unit& u : decode(text)) {
    if (u.raw) {
      // Raw bytes pass through unchanged, so invalid UTF-8 stays as it was rather than being
      // dropped.
      out += static_cast<char>(u.c);
    } else if (!is_control(u.c)) {
      append_utf8(out, u.c);
    }
  }
  return out;
}

}  // namespace velmora::google
