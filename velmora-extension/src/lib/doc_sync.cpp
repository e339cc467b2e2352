// How the open documents follow the session: closing and re-opening them on status and welcome
// events, and applying the relay's deliveries.

#include <utility>

#include "lib/documents.hpp"

namespace velmora {
namespace {

// Edits are fetched only for the bound document; any other document's are dropped.
void drop_edits_unless_bound(const Documents& docs, const std::string& path, DocEntry& entry) {
  if (path != docs.bound) (void)take_editor_edits(entry.doc);
}

DeliveryOutcome merge_state(Documents& docs, SessionLink* link, const std::string& path,
                            DocEntry& entry, std::span<const std::uint8_t> state) {
  DeliveryOutcome outcome;
  entry.resync = false;
  if (!apply_remote_update(entry.doc, state)) {
    outcome.error = "Velmora: couldn't merge the shared copy of " + path;
  }
  drop_edits_unless_bound(docs, path, entry);
  // The whole local document goes back, so the relay gets what changed here while away.
  if (link) (void)link->send(client::DocUpdate{path, encode_text_doc(entry.doc)});
  outcome.notice = DocNotice{DocNotice::Kind::Resynced, path, false};
  return outcome;
}

DeliveryOutcome load_state(const std::string& path, DocEntry& entry,
                           std::span<const std::uint8_t> state) {
  DeliveryOutcome outcome;
  TextDoc fresh = text_doc_new();
  if (!apply_remote_update(fresh, state)) {
    outcome.error = "Velmora: couldn't load the shared copy of " + path;
    return outcome;
  }
  // Loading the shared copy is neither an edit for the editor nor a change to send.
  (void)take_editor_edits(fresh);
  (void)take_outgoing_updates(fresh);
  bool seeded = shadow_text(fresh) == entry.text;
  // The old document goes when `old` does, after the entry holds the fresh one.
  TextDoc old = std::exchange(entry.doc, std::move(fresh));
  entry.ready = true;
  entry.text.clear();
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
    std::string text = entry.ready ? shadow_text(entry.doc) : entry.text;
    entry.resync = entry.ready;
    (void)take_outgoing_updates(entry.doc);
    if (link) (void)link->send(client::DocOpen{path, std::move(text)});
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
  if (entry.resync) return merge_state(docs, link, path, entry, state);
  return load_state(path, entry, state);
}

}  // namespace velmora
