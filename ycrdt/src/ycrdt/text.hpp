#pragma once
// The shared text: insert, remove and read by UTF-8 byte offsets, and change deltas.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ycrdt/doc.hpp"
#include "ycrdt/error.hpp"
#include "ycrdt/item.hpp"

namespace ycrdt {

/// A handle to a text type of a document.
struct Text {
  Doc* doc = nullptr;
  Branch* branch = nullptr;
};

/// The root text of that name, made empty when missing.
Text get_text(Doc& doc, const std::string& name);
/// Inserts UTF-8 text at a byte offset; an offset past the end or inside a character, or text
/// that isn't UTF-8, is an error and changes nothing.
Result<void> text_insert(Transaction& t, Text text, uint64_t index, std::string_view s);
/// Removes `len` bytes from a byte offset; a range past the end or cutting a character is an
/// error and changes nothing.
Result<void> text_remove(Transaction& t, Text text, uint64_t index, uint64_t len);
/// The visible text (content other than strings is skipped).
std::string text_string(const Text& text);
/// Length of the visible text in UTF-8 bytes.
uint64_t text_len(const Text& text);
/// True when the visible text equals `s` (compared item by item, without a copy).
bool text_equals(const Text& text, std::string_view s);

/// Kinds of delta operations.
enum class DeltaKind { Retain, Insert, Delete };

/// One step of a change: keep, insert (with its text) or delete `len` bytes.
struct DeltaOp {
  DeltaKind kind = DeltaKind::Retain;
  uint64_t len = 0;
  std::string text;
  friend bool operator==(const DeltaOp&, const DeltaOp&) = default;
};

/// What the transaction changed in the text, as a delta over the text before it.
std::vector<DeltaOp> text_delta(const Transaction& t, const Text& text);
/// Subscribes to changes of the text under a key (replacing one with the same key).
void observe_text(Text text, const std::string& key, BranchObserver fn);
/// Removes the text subscription with that key.
void unobserve_text(Text text, const std::string& key);

}  // namespace ycrdt
