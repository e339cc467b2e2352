// How the open documents follow the session: closing and re-opening them on status and welcome
// events, and applying the relay's deliveries.

#include <utility>

#include "lib/documents.hpp"
#include "ycrdt/update_split.hpp"

namespace velmora {
namespace {

// Edits are fetched only for the bound document; any other document's are dropped.
void drop_edits_unless_bound(const Documents& docs, const std::string& path, DocEntry& entry) {
  if (path != docs.bound) (void)take_editor_edits(entry.doc);
}

// Sends what the relay's copy (`relay_has`, in `relay_bytes` bytes) lacks of `doc`.
void send_missing(Documents& docs, SessionLink& link, const std::string& path, const TextDoc& doc,
                  const ycrdt::StateVector& relay_has, std::size_t relay_bytes) {
  std::vector<std::uint8_t> missing = encode_text_doc_since(doc, relay_has);
  const std::uint64_t grown_to = relay_bytes + missing.size();
  (void)send_doc_change(docs, link, path, std::move(missing), [grown_to] { return grown_to; });
}

DeliveryOutcome merge_state(Documents& docs, SessionLink* link, const std::string& path,
                            DocEntry& entry, std::span<const std::uint8_t> state) {
  DeliveryOutcome outcome;
  entry.resync = false;
  // What the relay's copy holds; one that doesn't decode is taken to hold nothing.
  auto read = ycrdt::update_state_vector(state);
  const ycrdt::StateVector relay_has = read ? *read : ycrdt::StateVector{};
  if (!apply_remote_update(entry.doc, state)) {
    outcome.error = "Velmora: couldn't merge the shared copy of " + path;
  }
  drop_edits_unless_bound(docs, path, entry);
  // What the relay's copy lacks goes back: the changes made here while away.
  if (link) send_missing(docs, *link, path, entry.doc, relay_has, state.size());
  outcome.notice = DocNotice{DocNotice::Kind::Resynced, path, false};
  return outcome;
}

// Loading the shared copy is neither an edit for the editor nor a change to send.
void drop_queues(TextDoc& doc) {
  (void)take_editor_edits(doc);
  (void)take_outgoing_updates(doc);
}

// Whether the relay's copy holds nothing but a first part of this text's fill: another editor
// that opened the same text at about the same time is filling the copy (the fill's client comes
// from the text, so both fills are the same items), and its later updates may not have reached
// the relay yet. A copy the relay made new holds none of it.
bool holds_only_fill(const ycrdt::StateVector& held, std::span<const uint8_t> seed) {
  if (held.clocks.empty()) return true;
  auto fill = ycrdt::update_state_vector(seed);
  if (!fill) return false;
  for (const auto& [client, clock] : held.clocks) {
    if (clock > ycrdt::state_of(*fill, client)) return false;
  }
  return true;
}

// A copy the relay made new, or one holding the first part of the same fill, for an editor that
// opened without its text, which the relay didn't take in one message: the editor fills it now
// and sends what the relay's copy lacks of the fill (any other copy is loaded as it is). False when
// the text is more than the relay keeps: the document is then closed, refused.
bool fill_copy(Documents& docs, SessionLink& link, const std::string& path, TextDoc& fresh,
               std::span<const std::uint8_t> state) {
  const ycrdt::StateVector relay_has = ycrdt::doc_state_vector(*fresh.doc);
  std::vector<std::uint8_t> seed = seed_update(docs.docs.at(path).text);
  if (!holds_only_fill(relay_has, seed)) return true;
  if (seed.size() > max_doc_state_bytes) {
    docs.refused.push_back(too_large_to_open_reason(path));
    doc_close(docs, &link, path);
    return false;
  }
  (void)apply_remote_update(fresh, seed);
  drop_queues(fresh);
  send_missing(docs, link, path, fresh, relay_has, state.size());
  return true;
}

// The copy may need this editor's fill: its text wasn't sent with the open, and the copy's text
// is a shorter start of it (empty, or the first part of a fill).
bool may_need_fill(const DocEntry& entry, TextDoc& fresh, SessionLink* link) {
  if (entry.text.size() <= max_doc_bytes || !link || link->is_viewer()) return false;
  const std::string held = shadow_text(fresh);
  return held.size() < entry.text.size() && entry.text.starts_with(held);
}

// Whether the editor already shows the fresh copy's text, having shown `old`'s and taken all
// its edits.
bool shows_already(TextDoc& old, TextDoc& fresh) {
  return take_editor_edits(old).empty() && shadow_text(old) == shadow_text(fresh);
}

DeliveryOutcome load_state(Documents& docs, SessionLink* link, const std::string& path,
                           DocEntry& entry, std::span<const std::uint8_t> state) {
  DeliveryOutcome outcome;
  TextDoc fresh = text_doc_new();
  if (!apply_remote_update(fresh, state)) {
    outcome.error = "Velmora: couldn't load the shared copy of " + path;
    return outcome;
  }
  drop_queues(fresh);
  entry.sent = false;  // the fill below counts as sent
  if (may_need_fill(entry, fresh, link) && !fill_copy(docs, *link, path, fresh, state)) {
    return outcome;
  }
  // A copy that replaces one the editor showed is compared with what it shows; a first one with
  // the text given to doc_open.
  const bool replacing = entry.ready || entry.reloading;
  bool seeded = replacing ? shows_already(entry.doc, fresh) : shadow_text(fresh) == entry.text;
  // The old document goes when `old` does, after the entry holds the fresh one.
  TextDoc old = std::exchange(entry.doc, std::move(fresh));
  entry.ready = true;
  entry.resync = false;
  entry.reloading = false;
  // A text the relay didn't take in one message stays: should a copy the relay made new come
  // again (the open sent again across a reconnection and answered before the first copy was
  // filled), it is filled again, alike, so that the relay adds nothing.
  if (entry.text.size() <= max_doc_bytes) entry.text.clear();
  outcome.notice = DocNotice{DocNotice::Kind::Ready, path, seeded};
  return outcome;
}

}  // namespace

void close_all_docs(Documents& docs, SessionLink* link) {
  if (link) {
    for (const auto& [path, entry] : docs.docs) link->set_path_open(path, false);
  }
  docs.docs.clear();
}

void reopen_all_docs(Documents& docs, SessionLink* link) {
  for (auto& [path, entry] : docs.docs) {
    std::string text =
        entry.ready || entry.text.size() > max_doc_bytes ? std::string() : entry.text;
    entry.resync = entry.ready;
    entry.opens = 1;  // the earlier connection's opens are answered nowhere now
    (void)take_outgoing_updates(entry.doc);
    if (link) (void)link->send(client::DocOpen{path, std::move(text)});
  }
}

void reopen_docs_for_viewer(Documents& docs, SessionLink* link) {
  if (!link || !link->is_viewer()) return;
  for (auto& [path, entry] : docs.docs) {
    if (!entry.ready || !entry.sent) continue;
    entry.ready = false;
    entry.resync = false;
    entry.reloading = true;
    entry.sent = false;
    (void)take_outgoing_updates(entry.doc);
    if (link->send(client::DocOpen{path, std::string()})) ++entry.opens;
  }
}

DeliveryOutcome deliver_doc_update(Documents& docs, const std::string& path,
                                   std::span<const std::uint8_t> update) {
  DeliveryOutcome outcome;
  auto found = docs.docs.find(path);
  if (found == docs.docs.end()) return outcome;
  DocEntry& entry = found->second;
  if (entry.ready && !apply_remote_update(entry.doc, update)) {
    outcome.error = "Velmora: a change to " + path + " couldn't be applied";
  }
  drop_edits_unless_bound(docs, path, entry);
  return outcome;
}

DeliveryOutcome deliver_doc_state(Documents& docs, SessionLink* link, const std::string& path,
                                  std::span<const std::uint8_t> state) {
  auto found = docs.docs.find(path);
  if (found == docs.docs.end()) return DeliveryOutcome{};
  DocEntry& entry = found->second;
  // The answer of a later open is on its way.
  if (entry.opens > 1) {
    --entry.opens;
    return DeliveryOutcome{};
  }
  entry.opens = 0;
  // What an editor that may only watch changed while away can't go back: its copy is replaced.
  const bool watching = link && link->is_viewer();
  if (entry.resync && !watching) return merge_state(docs, link, path, entry, state);
  return load_state(docs, link, path, entry, state);
}

}  // namespace velmora
