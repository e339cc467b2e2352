#include "textdoc/text_doc.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/fatal.hpp"
#include "base/utf8.hpp"
#include "ycrdt/transaction.hpp"

namespace velmora {
namespace {

// Transaction origins: the editor's own changes and changes from the relay.
const std::string local_origin = "local";
const std::string remote_origin = "remote";
// The text type every shared document holds.
const std::string root_name = "text";

bool has_origin(const ycrdt::Transaction& t, const std::string& origin) {
  return t.origin && *t.origin == origin;
}

// Bytes compared at once by the scans below before they go byte by byte.
constexpr uint64_t scan_chunk = 64;

// The number of leading bytes, at most `limit`, on which a and b agree.
uint64_t common_prefix(std::string_view a, std::string_view b, uint64_t limit) {
  uint64_t p = 0;
  while (p + scan_chunk <= limit && std::memcmp(a.data() + p, b.data() + p, scan_chunk) == 0) {
    p += scan_chunk;
  }
  while (p < limit && a[p] == b[p]) ++p;
  return p;
}

// The number of trailing bytes, at most `limit`, on which a and b agree.
uint64_t common_suffix(std::string_view a, std::string_view b, uint64_t limit) {
  uint64_t s = 0;
  while (s + scan_chunk <= limit &&
         std::memcmp(a.data() + a.size() - s - scan_chunk, b.data() + b.size() - s - scan_chunk,
                     scan_chunk) == 0) {
    s += scan_chunk;
  }
  while (s < limit && a[a.size() - 1 - s] == b[b.size() - 1 - s]) ++s;
  return s;
}

// First u in [from, limit) where u and u + len are character boundaries of s; limit if none.
uint64_t first_boundary_pair(std::string_view s, uint64_t from, uint64_t limit, uint64_t len) {
  for (uint64_t u = from; u < limit; ++u) {
    if (is_char_boundary(s, u) && is_char_boundary(s, u + len)) return u;
  }
  return limit;
}

// Whether every transaction compares the whole shadow with the document's text. Debug and fuzz
// builds always do; other builds do when VELMORA_CHECK_SHADOW is set to a value other than "0"
// (the test programs set it), and otherwise compare the lengths only, so that a remote change
// costs what it changes rather than the length of the text.
bool check_whole_shadow() {
#if !defined(NDEBUG) || defined(YCRDT_CHECK_INVARIANTS)
  return true;
#else
  static const bool on = [] {
    const char* value = std::getenv("VELMORA_CHECK_SHADOW");
    return value != nullptr && *value != '\0' && std::string_view(value) != "0";
  }();
  return on;
#endif
}

// The shadow disagrees with the document: the editor is told to replace all it shows (the
// shadow, once it has applied the queued edits) with the document's text.
void resync_shadow(TextDocState& state, const ycrdt::Text& text) {
  std::string now = ycrdt::text_string(text);
  LineCol end = offset_to_line_col(state.shadow, state.shadow.size());
  if (!state.shadow.empty()) state.edits.push_back({EditorEdit::Delete{0, 0, end.line, end.col}});
  if (!now.empty()) state.edits.push_back({EditorEdit::Insert{now, 0, 0}});
  state.shadow = std::move(now);
}

// A client id drawn from the text: its FNV-1a hash, folded to the 32 bits the reference's ids
// take. Two different texts get the same id about once in four billion.
std::uint32_t client_of(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325;
  for (unsigned char c : text) hash = (hash ^ c) * 0x100000001b3;
  return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

// Inserts valid UTF-8 text into a new document's root text, in one transaction without origin.
void fill_empty_doc(ycrdt::Doc& doc, const std::string& text) {
  ycrdt::Text root = ycrdt::get_text(doc, root_name);
  if (text.empty()) return;
  ycrdt::Transaction t(doc);
  if (!ycrdt::text_insert(t, root, 0, text)) fatal("insert into an empty text");
}

}  // namespace

LocalChange plan_local_change(std::string_view old_text, std::string_view new_text,
                              std::optional<uint64_t> caret) {
  uint64_t n = old_text.size();
  uint64_t l = new_text.size();
  uint64_t shorter = std::min(n, l);
  uint64_t p = common_prefix(old_text, new_text, shorter);
  while (p > 0 && !(is_char_boundary(old_text, p) && is_char_boundary(new_text, p))) --p;
  uint64_t s = common_suffix(old_text, new_text, shorter - p);
  while (s > 0 && !(is_char_boundary(old_text, n - s) && is_char_boundary(new_text, l - s))) --s;
  uint64_t del = n - s - p;
  uint64_t ins = l - s - p;
  uint64_t at = p;
  if (caret && (del == 0 || ins == 0)) {
    // Inside a run of repeated characters several places give the same text; the caret says
    // which one the user edited.
    uint64_t o = common_suffix(old_text, new_text, shorter);
    if (del == 0) {
      uint64_t lo = n > o ? n - o : 0;
      uint64_t hint = *caret > ins ? *caret - ins : 0;
      at = std::min(std::max(hint, lo), p);
      if (at < p) at = first_boundary_pair(new_text, at, p, ins);
    } else {
      uint64_t lo = l > o ? l - o : 0;
      at = std::min(std::max(*caret, lo), p);
      if (at < p) at = first_boundary_pair(old_text, at, p, del);
    }
  }
  return {at, del, std::string(new_text.substr(at, ins))};
}

TextDoc text_doc_new() {
  TextDoc td;
  td.doc = ycrdt::doc_new();
  td.text = ycrdt::get_text(*td.doc, root_name);
  td.state = std::make_shared<SharedTextDocState>();
  auto state = td.state;
  ycrdt::observe_updates(*td.doc, "out",
                         [state](ycrdt::Transaction& t, const std::vector<uint8_t>& update) {
                           if (has_origin(t, remote_origin)) return;
                           std::lock_guard lock(state->mutex);
                           state->state.outgoing.push_back(update);
                         });
  if (td.doc->update_observers.empty()) fatal("fresh document");
  ycrdt::Text text = td.text;
  ycrdt::observe_text(td.text, "edits", [state, text](ycrdt::Transaction& t, ycrdt::Branch&) {
    if (has_origin(t, local_origin)) return;
    auto delta = ycrdt::text_delta(t, text);
    std::lock_guard lock(state->mutex);
    delta_to_edits(delta, state->state.shadow, state->state.edits);
    const std::string& shadow = state->state.shadow;
    bool same = check_whole_shadow() ? ycrdt::text_equals(text, shadow)
                                     : ycrdt::text_len(text) == shadow.size();
    if (!same) resync_shadow(state->state, text);
  });
  td.undo = ycrdt::undo_manager_new(*td.doc, *td.text.branch, {{local_origin}, 500, {}});
  return td;
}

bool apply_local_text(TextDoc& td, std::string_view text, std::optional<uint64_t> caret) {
  // Valid text is used as given; only text that isn't UTF-8 is copied to be mended.
  std::string mended;
  if (!is_valid_utf8(text)) {
    mended = to_valid_utf8(text);
    text = mended;
  }
  if (caret) caret = std::min<uint64_t>(*caret, text.size());
  // The change is planned against the shadow under the lock (no transaction runs meanwhile:
  // the observers run only inside this thread's commits), so the shadow isn't copied.
  LocalChange change;
  uint64_t old_size = 0;
  {
    std::lock_guard lock(td.state->mutex);
    const std::string& old = td.state->state.shadow;
    if (old == text) return false;
    old_size = old.size();
    change = plan_local_change(old, text, caret);
  }
  bool applied = false;
  if (ycrdt::text_len(td.text) == old_size) {
    ycrdt::Transaction t(*td.doc, local_origin);
    applied = (change.del == 0 || ycrdt::text_remove(t, td.text, change.at, change.del)) &&
              (change.ins.empty() || ycrdt::text_insert(t, td.text, change.at, change.ins));
  }
  std::lock_guard lock(td.state->mutex);
  make_shadow_room(td.state->state.shadow, text.size());
  td.state->state.shadow.assign(text);
  // The shadow was out of step with the document: the editor gets the document's text back.
  if (!applied || ycrdt::text_len(td.text) != td.state->state.shadow.size()) {
    resync_shadow(td.state->state, td.text);
  }
  return true;
}

bool take_back_local_text(TextDoc& td, std::string_view text) {
  std::string mended;
  if (!is_valid_utf8(text)) {
    mended = to_valid_utf8(text);
    text = mended;
  }
  std::lock_guard lock(td.state->mutex);
  TextDocState& state = td.state->state;
  if (state.shadow == text) return false;
  // The one change from what the editor shows back to the shadow, placed in the editor's text.
  const LocalChange back = plan_local_change(text, state.shadow, std::nullopt);
  const LineCol at = offset_to_line_col(text, back.at);
  if (back.del > 0) {
    const LineCol to = offset_to_line_col(text, back.at + back.del);
    state.edits.push_back({EditorEdit::Delete{at.line, at.col, to.line, to.col}});
  }
  if (!back.ins.empty()) state.edits.push_back({EditorEdit::Insert{back.ins, at.line, at.col}});
  return true;
}

bool apply_remote_update(TextDoc& td, std::span<const uint8_t> update) {
  auto decoded = ycrdt::decode_update(update);
  if (!decoded) return false;
  ycrdt::Transaction t(*td.doc, remote_origin);
  auto applied = ycrdt::apply_update(t, std::move(*decoded));
  ycrdt::commit(t);
  return applied.has_value();
}

std::vector<EditorEdit> take_editor_edits(TextDoc& td) {
  std::lock_guard lock(td.state->mutex);
  return std::exchange(td.state->state.edits, {});
}

std::vector<std::vector<uint8_t>> take_outgoing_updates(TextDoc& td) {
  std::lock_guard lock(td.state->mutex);
  return std::exchange(td.state->state.outgoing, {});
}

std::string shadow_text(TextDoc& td) {
  std::lock_guard lock(td.state->mutex);
  return td.state->state.shadow;
}

std::vector<uint8_t> encode_text_doc(const TextDoc& td) {
  return encode_text_doc(*td.doc);
}

std::vector<uint8_t> encode_text_doc_since(const TextDoc& td, const ycrdt::StateVector& since) {
  return ycrdt::encode_state_as_update(*td.doc, since);
}

bool text_doc_undo(TextDoc& td) {
  return td.undo && ycrdt::undo(*td.undo);
}

bool text_doc_redo(TextDoc& td) {
  return td.undo && ycrdt::redo(*td.undo);
}

void text_doc_break_undo(TextDoc& td) {
  if (td.undo) ycrdt::stop_capturing(*td.undo);
}

bool apply_doc_update(ycrdt::Doc& doc, std::span<const uint8_t> update) {
  auto decoded = ycrdt::decode_update(update);
  if (!decoded) return false;
  ycrdt::Transaction t(doc);
  return ycrdt::apply_update(t, std::move(*decoded)).has_value();
}

ycrdt::Result<ycrdt::UpdateCost> apply_doc_update(ycrdt::Doc& doc, std::span<const uint8_t> update,
                                                  const ycrdt::UpdateLimits& limits) {
  ycrdt::Transaction t(doc);
  return ycrdt::apply_update_bytes(t, update, limits);
}

std::vector<uint8_t> encode_text_doc(const ycrdt::Doc& doc) {
  return ycrdt::encode_state_as_update(doc);
}

std::unique_ptr<ycrdt::Doc> text_doc_from_string(std::string_view text) {
  auto doc = ycrdt::doc_new();
  fill_empty_doc(*doc, to_valid_utf8(text));
  return doc;
}

std::vector<uint8_t> seed_update(std::string_view text) {
  const std::string valid = to_valid_utf8(text);
  auto doc = ycrdt::doc_new(client_of(valid));
  fill_empty_doc(*doc, valid);
  return ycrdt::encode_state_as_update(*doc);
}

}  // namespace velmora
