#include "relay/documents.hpp"

#include "files/path_rules.hpp"
#include "relay/fan_out.hpp"
#include "textdoc/text_doc.hpp"

namespace velmora {

namespace {

// Fills a copy that only viewers have opened with the first editor's text; the viewers get the
// text as an update from that editor. Nobody could change the copy before, so it is empty.
void seed_document(Envelopes& out, SharedDoc& shared, std::uint16_t editor,
                   const client::DocOpen& message) {
  shared.doc = text_doc_from_string(message.text);
  shared.seeded = true;
  if (shared.subscribers.empty()) return;
  fan_out(out, shared.subscribers, editor, Lane::ordered(),
          server::DocUpdate{message.path, editor, encode_text_doc(*shared.doc)});
}

}  // namespace

Envelopes open_document(Room& room, std::uint16_t sender, client::DocOpen& message) {
  if (!is_res_path(message.path) || message.text.size() > max_doc_bytes) return {};
  const bool editor = can_edit(peer_role(room, sender));
  auto found = room.docs.find(message.path);
  if (found == room.docs.end()) {
    if (room.docs.size() >= max_docs) return {};
    // A viewer may not write: its open makes an empty, unseeded copy that the first editor's
    // open fills.
    SharedDoc created;
    created.doc = text_doc_from_string(editor ? std::string_view(message.text) : "");
    created.seeded = editor;
    found = room.docs.emplace(message.path, std::move(created)).first;
  }
  SharedDoc& shared = found->second;
  Envelopes out;
  if (!shared.seeded && editor) seed_document(out, shared, sender, message);
  shared.subscribers.insert(sender);
  out.push_back(ordered(server::DocState{std::move(message.path), encode_text_doc(*shared.doc)},
                        Route::to(sender)));
  return out;
}

Envelopes update_document(Room& room, std::uint16_t sender, client::DocUpdate& message) {
  if (message.update.size() > max_doc_bytes || !can_edit(peer_role(room, sender))) return {};
  auto found = room.docs.find(message.path);
  if (found == room.docs.end()) return {};
  SharedDoc& shared = found->second;
  if (!shared.subscribers.contains(sender)) return {};
  if (!apply_doc_update(*shared.doc, message.update)) return {};
  // A copy that an accepted update changed holds text somebody has: the next editor's open
  // must not replace it (a viewer promoted to editor may be the one that filled it).
  shared.seeded = true;
  Envelopes out;
  fan_out(out, shared.subscribers, sender, Lane::ordered(),
          server::DocUpdate{std::move(message.path), sender, std::move(message.update)});
  return out;
}

Envelopes close_document(Room& room, std::uint16_t sender, const client::DocClose& message) {
  auto found = room.docs.find(message.path);
  if (found != room.docs.end()) found->second.subscribers.erase(sender);
  return {};
}

}  // namespace velmora
