// Treats arbitrary bytes as a Yjs v1 update from a peer: decode, re-encode, and apply it to an
// empty document, to one with text and to an editor's text document. After every apply each
// text's length must equal its visible items, `text_string` must equal a walk of the items, an
// update that fails must leave the document as it was, and the editor's shadow must equal the
// document; the whole state must then decode and apply. Applied within limits, as the relay
// applies updates, the whole state may grow by no more than the update's growth bound (its
// conflict scans are checked against their bound inside `apply_update`) and must end as an
// unlimited apply leaves it; with no work allowed, an update that needs some changes nothing.
// (Origins that contradict each other place items by integration order, as in the reference,
// so a copy's text is only compared when the input came from a real document.)
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/fatal.hpp"
#include "textdoc/text_doc.hpp"
#include "ycrdt/text.hpp"
#include "ycrdt/transaction.hpp"

namespace {

// The visible text of a type, read straight from its items.
std::string walk_items(const ycrdt::Branch& b) {
  std::string out;
  for (const ycrdt::Item* p = b.start; p; p = p->right) {
    if (!p->deleted && !p->gc && p->content.kind == ycrdt::ContentKind::String) {
      out += ycrdt::content_text(p->content);
    }
  }
  return out;
}

void check_texts(ycrdt::Doc& doc) {
  for (auto& [name, root] : doc.roots) {
    std::string walked = walk_items(*root);
    if (root->text_len != walked.size()) velmora::fatal("text length differs from its items");
    if (ycrdt::text_string(ycrdt::get_text(doc, name)) != walked) {
      velmora::fatal("text_string differs from the items");
    }
  }
}

std::unique_ptr<ycrdt::Doc> doc_with_text(bool with_text) {
  auto doc = ycrdt::doc_new(77);
  if (with_text) {
    ycrdt::Transaction t(*doc);
    if (!ycrdt::text_insert(t, ycrdt::get_text(*doc, "text"), 0, "héllo 😀")) {
      velmora::fatal("insert into an empty text");
    }
  }
  return doc;
}

void check_applied(std::span<const std::uint8_t> bytes, bool with_text) {
  auto doc = doc_with_text(with_text);
  auto before = ycrdt::encode_state_as_update(*doc);
  bool applied = false;
  {
    ycrdt::Transaction t(*doc, std::string("remote"));
    applied = ycrdt::apply_update_bytes(t, bytes).has_value();
  }
  check_texts(*doc);
  if (!applied && ycrdt::encode_state_as_update(*doc) != before) {
    velmora::fatal("a failed update changed the document");
  }
  auto state = ycrdt::encode_state_as_update(*doc);
  auto copy = ycrdt::doc_new(78);
  if (!ycrdt::decode_update(state)) velmora::fatal("whole state does not decode");
  {
    ycrdt::Transaction t(*copy);
    (void)ycrdt::apply_update_bytes(t, state);
  }
  check_texts(*copy);
}

void check_bounded(std::span<const std::uint8_t> bytes) {
  auto bounded = doc_with_text(true);
  auto plain = doc_with_text(true);
  const auto before = ycrdt::encode_state_as_update(*bounded);
  auto applied = velmora::apply_doc_update(*bounded, bytes, ycrdt::UpdateLimits{});
  const bool plain_applied = velmora::apply_doc_update(*plain, bytes);
  if (applied.has_value() != plain_applied) velmora::fatal("limits changed whether it applies");
  const auto after = ycrdt::encode_state_as_update(*bounded);
  if (after != ycrdt::encode_state_as_update(*plain)) velmora::fatal("limits changed the result");
  if (applied && after.size() > before.size() + applied->growth) {
    velmora::fatal("the whole state grew past the update's growth bound");
  }
  if (!applied || applied->work == 0) return;
  auto refused = doc_with_text(true);
  if (velmora::apply_doc_update(*refused, bytes, ycrdt::UpdateLimits{0, UINT64_MAX})) {
    velmora::fatal("an update past the work limit was applied");
  }
  if (ycrdt::encode_state_as_update(*refused) != before) {
    velmora::fatal("an update past the work limit changed the document");
  }
}

// An editor's document that already shows a text receives the update, then the user types.
void check_text_doc(std::span<const std::uint8_t> bytes) {
  auto td = velmora::text_doc_new();
  velmora::apply_local_text(td, "héllo 😀\nwörld");
  (void)velmora::apply_remote_update(td, bytes);
  std::string shown = velmora::shadow_text(td);
  if (shown != ycrdt::text_string(td.text)) velmora::fatal("shadow differs from the document");
  velmora::apply_local_text(td, "x" + shown + "😀");
  if (velmora::shadow_text(td) != ycrdt::text_string(td.text)) {
    velmora::fatal("shadow differs from the document after typing");
  }
  check_texts(*td.doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  auto decoded = ycrdt::decode_update(bytes);
  if (!decoded) {
    if (ycrdt::describe(decoded.error()).empty()) velmora::fatal("decode error without text");
    return 0;
  }
  auto encoded = ycrdt::encode_update(*decoded);
  auto again = ycrdt::decode_update(encoded);
  if (!again || ycrdt::encode_update(*again) != encoded) {
    velmora::fatal("re-encoded update decodes differently");
  }
  check_applied(bytes, false);
  check_applied(bytes, true);
  check_bounded(bytes);
  check_text_doc(bytes);
  return 0;
}
