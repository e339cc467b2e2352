// Treats arbitrary bytes as a Yjs v1 update from a peer: decode, re-encode, and apply it to an
// empty document, to one with text and to an editor's text document. After every apply each
// text's length must equal its visible items, `text_string` must equal a walk of the items, an
// update that fails must leave the document as it was, and the editor's shadow must equal the
// document; the whole state must then decode and apply. Applied within limits, as the relay
// applies updates, the whole state may grow by no more than the update's growth bound (its
// conflict scans are checked against their bound inside `apply_update`) and must end as an
// unlimited apply leaves it; with no work allowed, an update that needs some changes nothing.
// Asked before it changes anything, `admit` sees the bounds of every update that then applies,
// the heap grows by no more than their memory bound, and an update it refuses changes nothing
// and applies as before when offered again. Reading it takes no more of the heap (as the
// sanitizer's allocator reports it) than the bound `admit_reading` is asked with before it is
// decoded, besides its admitted growth; an update refused its reading (by `admit_reading`, or by
// a limit just below that bound) changes nothing, and a limit at the bound lets it be read. The
// state vector read from the bytes alone is what a fresh document holds once the update is applied
// with nothing waiting. Split within a limit drawn from the input, the pieces keep to it, each
// integrates whole in order, and together they give the whole update's state vector, deletions and
// text lengths. (Origins that contradict each other place items by integration order, as in the
// reference, so a copy's text is only compared when the input came from a real document.)
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <sanitizer/allocator_interface.h>

#include "base/fatal.hpp"
#include "textdoc/text_doc.hpp"
#include "ycrdt/allocation.hpp"
#include "ycrdt/delete_set.hpp"
#include "ycrdt/heap.hpp"
#include "ycrdt/lib0.hpp"
#include "ycrdt/text.hpp"
#include "ycrdt/transaction.hpp"
#include "ycrdt/update_split.hpp"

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

// An update that `admit` refuses changes nothing, and offered again with room applies as the
// admitted one did.
void check_not_admitted(std::span<const std::uint8_t> bytes, bool admitted,
                        const std::vector<std::uint8_t>& admitted_state) {
  auto refused = doc_with_text(true);
  const auto before = ycrdt::encode_state_as_update(*refused);
  bool asked = false;
  auto result = velmora::apply_doc_update(
      *refused, bytes, ycrdt::UpdateLimits{UINT64_MAX, UINT64_MAX, [&](const ycrdt::UpdateCost&) {
                                             asked = true;
                                             return false;
                                           }});
  if (result) velmora::fatal("an update that admit refused was applied");
  if (asked != admitted) velmora::fatal("admit was asked about a different update");
  if (asked != (result.error() == ycrdt::Error::NotAdmitted)) {
    velmora::fatal("a refusal by admit gave another error, or another refusal NotAdmitted");
  }
  if (ycrdt::encode_state_as_update(*refused) != before) {
    velmora::fatal("an update that admit refused changed the document");
  }
  if (!asked) return;
  if (!velmora::apply_doc_update(*refused, bytes, ycrdt::UpdateLimits{})) {
    velmora::fatal("an update refused by admit does not apply when offered again");
  }
  if (ycrdt::encode_state_as_update(*refused) != admitted_state) {
    velmora::fatal("an update refused by admit applies differently when offered again");
  }
}

void check_bounded(std::span<const std::uint8_t> bytes) {
  auto bounded = doc_with_text(true);
  auto plain = doc_with_text(true);
  const auto before = ycrdt::encode_state_as_update(*bounded);
  const std::uint64_t heap_before = ycrdt::doc_heap_bytes(*bounded);
  std::optional<ycrdt::UpdateCost> asked;
  auto applied = velmora::apply_doc_update(
      *bounded, bytes,
      ycrdt::UpdateLimits{UINT64_MAX, UINT64_MAX, [&](const ycrdt::UpdateCost& cost) {
                            asked = cost;
                            return true;
                          }});
  const bool plain_applied = velmora::apply_doc_update(*plain, bytes);
  if (applied.has_value() != plain_applied) velmora::fatal("limits changed whether it applies");
  const auto after = ycrdt::encode_state_as_update(*bounded);
  if (after != ycrdt::encode_state_as_update(*plain)) velmora::fatal("limits changed the result");
  if (applied.has_value() != asked.has_value()) {
    velmora::fatal("admit was not asked about an applied update, or one it let in failed");
  }
  if (applied && (applied->work != asked->work || applied->growth != asked->growth ||
                  applied->memory != asked->memory || applied->scans != asked->scans)) {
    velmora::fatal("admit was asked with other bounds than the update's");
  }
  if (applied && after.size() > before.size() + applied->growth) {
    velmora::fatal("the whole state grew past the update's growth bound");
  }
  if (applied && ycrdt::doc_heap_bytes(*bounded) > heap_before + applied->memory) {
    velmora::fatal("the heap grew past the update's memory bound");
  }
  check_not_admitted(bytes, applied.has_value(), after);
  if (!applied || applied->work == 0) return;
  auto refused = doc_with_text(true);
  if (velmora::apply_doc_update(*refused, bytes, ycrdt::UpdateLimits{0, UINT64_MAX})) {
    velmora::fatal("an update past the work limit was applied");
  }
  if (ycrdt::encode_state_as_update(*refused) != before) {
    velmora::fatal("an update past the work limit changed the document");
  }
}

// What this thread holds of the heap, as the sanitizer's allocator reports each block, counted
// as `read_heap_bound` counts allocations, while `on`.
struct HeapCount {
  bool on = false;
  std::int64_t now = 0;
  std::int64_t peak = 0;
};
thread_local HeapCount heap_count;

void count_malloc(const volatile void*, std::size_t size) {
  if (!heap_count.on) return;
  heap_count.now += static_cast<std::int64_t>(ycrdt::allocation_bytes(size));
  heap_count.peak = std::max(heap_count.peak, heap_count.now);
}

void count_free(const volatile void* p) {
  if (!heap_count.on || p == nullptr) return;
  heap_count.now -= static_cast<std::int64_t>(
      ycrdt::allocation_bytes(__sanitizer_get_allocated_size(const_cast<const void*>(p))));
}

// Refused by the holder, or by a reading limit just below its bound, reading the update changes
// nothing; at its bound the limit lets it be read.
void check_reading_refused(std::span<const std::uint8_t> bytes, std::uint64_t bound) {
  struct Way {
    ycrdt::UpdateLimits limits;
    std::optional<ycrdt::Error> error;
  };
  const Way ways[] = {
      {{UINT64_MAX, UINT64_MAX, {}, [](std::uint64_t) { return false; }},
       ycrdt::Error::NotAdmitted},
      {{UINT64_MAX, UINT64_MAX, {}, {}, bound - 1}, ycrdt::Error::TooCostlyToRead},
      {{UINT64_MAX, UINT64_MAX, {}, {}, bound}, std::nullopt},
  };
  for (const Way& way : ways) {
    auto doc = doc_with_text(true);
    const auto before = ycrdt::encode_state_as_update(*doc);
    ycrdt::Transaction t(*doc);
    auto result = ycrdt::apply_update_bytes(t, bytes, way.limits);
    ycrdt::commit(t);
    if (!way.error) {
      if (!result && result.error() == ycrdt::Error::TooCostlyToRead) {
        velmora::fatal("an update within its reading limit was refused");
      }
      continue;
    }
    if (result || result.error() != *way.error) {
      velmora::fatal("an update refused its reading was refused otherwise or not at all");
    }
    if (ycrdt::encode_state_as_update(*doc) != before) {
      velmora::fatal("an update refused its reading changed the document");
    }
  }
}

// Reading the update into a document with text, within the relay's work limit: until its growth
// is admitted the heap holds no more than the reading bound `admit_reading` is asked with (asked
// of every update that decodes), and no more than that and the admitted growth until it has been
// applied; refused its reading, it changes nothing.
void check_reading(std::span<const std::uint8_t> bytes) {
  static const int installed = __sanitizer_install_malloc_and_free_hooks(count_malloc, count_free);
  (void)installed;
  auto doc = doc_with_text(true);
  std::optional<std::uint64_t> bound;
  std::optional<std::int64_t> peak_at_admit;
  std::uint64_t memory = 0;
  const ycrdt::UpdateLimits limits{8 * 1024 * 1024, UINT64_MAX,
                                   [&](const ycrdt::UpdateCost& cost) {
                                     peak_at_admit = heap_count.peak;
                                     memory = cost.memory;
                                     return true;
                                   },
                                   [&](std::uint64_t reading) {
                                     bound = reading;
                                     return true;
                                   }};
  heap_count = HeapCount{true, 0, 0};
  {
    ycrdt::Transaction t(*doc);
    (void)ycrdt::apply_update_bytes(t, bytes, limits);
  }
  const HeapCount counted = heap_count;
  heap_count.on = false;
  if (!bound) velmora::fatal("admit_reading was not asked about an update that decodes");
  // The transaction alone copies the document's state vector.
  if (counted.peak <= 0) velmora::fatal("the heap count saw no allocation");
  if (peak_at_admit && *peak_at_admit > static_cast<std::int64_t>(*bound)) {
    velmora::fatal("reading took more of the heap than its bound before its growth was admitted");
  }
  if (counted.peak > static_cast<std::int64_t>(*bound + memory)) {
    velmora::fatal("reading took more of the heap than its bound and its growth");
  }
  check_reading_refused(bytes, *bound);
}

// Applies an update to a fresh document; false when it fails or leaves structs waiting.
bool applies_whole(ycrdt::Doc& doc, std::span<const std::uint8_t> bytes) {
  ycrdt::Transaction t(doc, std::string("remote"));
  return ycrdt::apply_update_bytes(t, bytes).has_value() && doc.pending.empty();
}

void check_state_vector(std::span<const std::uint8_t> bytes) {
  auto read = ycrdt::update_state_vector(bytes);
  if (!read) velmora::fatal("an update that decodes gives no state vector");
  auto doc = ycrdt::doc_new(79);
  if (applies_whole(*doc, bytes) && ycrdt::doc_state_vector(*doc) != *read) {
    velmora::fatal("the state vector read from the update differs from the applied one");
  }
}

// What a document holds regardless of the order its items were integrated in.
struct Held {
  ycrdt::StateVector sv;
  std::vector<std::uint8_t> deletions;
  std::map<std::string, std::uint64_t> text_lengths;

  friend bool operator==(const Held&, const Held&) = default;
};

Held held(const ycrdt::Doc& doc) {
  Held h{ycrdt::doc_state_vector(doc), {}, {}};
  auto state = ycrdt::decode_update(ycrdt::encode_state_as_update(doc));
  if (!state) velmora::fatal("whole state does not decode");
  ycrdt::Lib0Encoder e;
  ycrdt::write_delete_set(e, state->ds);
  h.deletions = std::move(e.buf);
  for (const auto& [name, root] : doc.roots) h.text_lengths[name] = root->text_len;
  return h;
}

std::uint32_t drawn_from(std::span<const std::uint8_t> bytes) {
  std::uint32_t drawn = 2166136261u;
  for (std::uint8_t b : bytes) drawn = (drawn ^ b) * 16777619u;
  return drawn;
}

// Splits `update` within `limit`: the pieces keep to it and, applied in order to a fresh
// document, each integrates whole and together they hold what the whole update gives.
void check_pieces(std::span<const std::uint8_t> update, std::size_t limit) {
  auto pieces = ycrdt::split_update(update, limit);
  if (!pieces) {
    if (update.size() <= limit) velmora::fatal("an update within the limit was not split");
    if (ycrdt::describe(pieces.error()).empty()) velmora::fatal("split error without text");
    return;
  }
  if (update.size() <= limit &&
      *pieces != std::vector<std::vector<std::uint8_t>>{{update.begin(), update.end()}}) {
    velmora::fatal("an update within the limit did not come back as it was");
  }
  auto whole = ycrdt::doc_new(80);
  if (!applies_whole(*whole, update) || !ycrdt::is_empty(whole->pending_ds)) return;
  auto split = ycrdt::doc_new(81);
  for (const auto& piece : *pieces) {
    if (piece.size() > limit) velmora::fatal("a piece is larger than the limit");
    if (!applies_whole(*split, piece)) velmora::fatal("a piece does not integrate whole");
    check_texts(*split);
  }
  if (!ycrdt::is_empty(split->pending_ds)) velmora::fatal("deletions of the pieces wait");
  if (held(*split) != held(*whole)) velmora::fatal("the pieces give other than the whole update");
}

// The update itself, within a limit from 64 bytes to its size (at most 4096) drawn from its
// bytes; and, as most inputs are shorter than the smallest limit, the whole state of a document
// with a long text in several items after the update, within a limit from 256 bytes to its size.
void check_split(std::span<const std::uint8_t> bytes) {
  const std::uint32_t drawn = drawn_from(bytes);
  check_pieces(bytes,
               std::min<std::size_t>(64 + drawn % std::max<std::size_t>(bytes.size(), 1), 4096));
  auto doc = doc_with_text(true);
  {
    ycrdt::Transaction t(*doc);
    std::string text;
    for (int i = 0; i < 40; ++i) text += "ab😀中é𝄞 \n";
    if (!ycrdt::text_insert(t, ycrdt::get_text(*doc, "text"), 3, text)) {
      velmora::fatal("insert into a text");
    }
  }
  if (!applies_whole(*doc, bytes)) return;
  const auto state = ycrdt::encode_state_as_update(*doc);
  // An update that deletes the long text may leave less than the smallest limit.
  const std::size_t room = std::max<std::size_t>(state.size(), ycrdt::min_split_bytes + 1);
  check_pieces(state, ycrdt::min_split_bytes + drawn % (room - ycrdt::min_split_bytes));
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
  check_reading(bytes);
  check_text_doc(bytes);
  check_state_vector(bytes);
  check_split(bytes);
  return 0;
}
