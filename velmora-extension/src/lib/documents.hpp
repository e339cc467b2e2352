#pragma once
// The shared text documents one instance has open: the document methods of the scripting class
// and how the documents follow the session (status and welcome events, deliveries from the
// relay). Everything here runs on the editor's main thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/session_link.hpp"
#include "textdoc/doc_limits.hpp"
#include "textdoc/text_doc.hpp"

namespace velmora {

/// One open shared document.
struct DocEntry {
  std::string text;  // the text given to doc_open, until the shared copy is loaded (one past
                     // max_doc_bytes, which the relay never got, as long as the document is open)
  TextDoc doc;
  bool ready = false;       // the shared copy is loaded
  bool resync = false;      // a resumed welcome re-opened it; the next state is merged
  std::uint32_t opens = 1;  // DocOpens sent on this connection whose state hasn't come yet
  bool sent = false;        // a change of this editor went out since the copy was last loaded
  bool reloading = false;   // opened again to take back changes the relay may have refused
};

/// The document map, the path the script editor shows, and the changes of this editor that
/// weren't sent because the relay couldn't keep them, for the script ("not_allowed").
struct Documents {
  std::string bound;
  std::unordered_map<std::string, DocEntry> docs;
  std::vector<std::string> refused;  ///< each names its document and why
};

/// Opens a shared document: true at once when the path is already open; false when the path is
/// not a "res://" path, there is no session link or the session takes no message (nothing is
/// kept then). Otherwise sends DocOpen, marks the path open and keeps it waiting. A text past
/// `max_doc_bytes` isn't sent: should the relay's copy be new, the editor fills it when it
/// arrives (`deliver_doc_state`).
bool doc_open(Documents& docs, SessionLink* link, const std::string& path, const std::string& text);
/// Closes a document (nothing when it isn't open): drops it, unmarks the path and sends
/// DocClose. The bound path stays.
void doc_close(Documents& docs, SessionLink* link, const std::string& path);
/// The open paths, in map order.
std::vector<std::string> doc_paths(const Documents& docs);
/// True when the path is open and its shared copy is loaded.
bool doc_is_ready(const Documents& docs, const std::string& path);
/// Makes `path` the bound document and drops the queued edits of every other document.
void doc_bind(Documents& docs, const std::string& path);
/// The document's text as the editor should show it; empty when not open or still waiting.
std::string doc_text(Documents& docs, const std::string& path);
/// Reports the editor's whole text (with the caret when both caret values are 0 or more); false
/// when the path isn't open and ready or the text is unchanged. Sends what the change queued.
/// An editor that may only watch (`Viewer`) changes nothing: a text that differs from the
/// document's is refused (`Documents::refused`), and the editor gets the edits that turn it back.
bool doc_local(Documents& docs, SessionLink* link, const std::string& path, const std::string& text,
               std::int64_t caret_line, std::int64_t caret_col);
/// Undoes (or redoes) one step of the editor's own changes; false when the path isn't open and
/// ready or there was nothing to do, and refused (false) for an editor that may only watch.
/// Sends what the step queued.
bool doc_undo(Documents& docs, SessionLink* link, const std::string& path);
bool doc_redo(Documents& docs, SessionLink* link, const std::string& path);
/// Ends the document's current undo step; nothing when the path isn't open.
void doc_break_undo(Documents& docs, const std::string& path);
/// Takes the document's queued editor edits; none when the path isn't open.
std::vector<EditorEdit> doc_take_edits(Documents& docs, const std::string& path);
/// Sends the document's queued local updates, oldest first, as DocUpdate (dropped while the
/// session takes no message); keeps them queued without a session link. An update past
/// `max_doc_bytes` goes as several (`send_doc_change`).
void flush_doc_updates(Documents& docs, SessionLink* link, const std::string& path);
/// Sends one change of a document as DocUpdate: whole when it is within `max_doc_bytes` (the
/// relay takes or refuses it whole), otherwise cut into several updates within it that apply in
/// order, and then only when `grown_to()`, the document's size with the change, stays within
/// `max_doc_state_bytes`; a change that doesn't go is refused here (`Documents::refused`).
/// Stops when the session takes no message; false when the change didn't go whole.
bool send_doc_change(Documents& docs, SessionLink& link, const std::string& path,
                     std::vector<std::uint8_t> update,
                     const std::function<std::uint64_t()>& grown_to);

/// Closes every document without DocClose (a session that ended, or a welcome that didn't
/// resume): unmarks each path and drops every entry. The bound path stays.
void close_all_docs(Documents& docs, SessionLink* link);
/// Opens every document again after a resumed welcome: sends DocOpen, drops the updates queued
/// meanwhile and marks the ready ones for a merge. A ready document is opened without its text,
/// which the relay never needs (the merge sends what its copy lacks); a waiting one with the text
/// given to doc_open, unless that is past `max_doc_bytes`.
void reopen_all_docs(Documents& docs, SessionLink* link);

/// For an editor that may only watch now (its role changed): every ready document to which it
/// sent changes since its copy was loaded is opened again and waits for the relay's copy, which
/// replaces it. The relay takes a person's messages in order, so that copy holds what it took of
/// those changes and none of what it refused for the role. Nothing for an editor that may change
/// documents.
void reopen_docs_for_viewer(Documents& docs, SessionLink* link);

/// What a delivery tells the script: a loaded shared copy ("doc_ready", with whether it equals
/// the text given to doc_open) or a merged one ("doc_resynced").
struct DocNotice {
  enum class Kind { Ready, Resynced };
  Kind kind = Kind::Ready;
  std::string path;
  bool seeded = false;
  friend bool operator==(const DocNotice&, const DocNotice&) = default;
};

/// The outcome of one delivery: a notice for the script, an error line for the engine's output,
/// or neither (a delivery for a closed document is dropped).
struct DeliveryOutcome {
  std::optional<DocNotice> notice;
  std::optional<std::string> error;
};

/// Applies one change from the relay to a ready document (a waiting one ignores it); the error
/// line when it doesn't apply. Drops the edits it queued unless the document is bound.
DeliveryOutcome deliver_doc_update(Documents& docs, const std::string& path,
                                   std::span<const std::uint8_t> update);
/// Applies the relay's whole shared copy: merged into a resyncing document (what the copy lacks
/// of it then goes back, `send_doc_change`) unless the editor may only watch, otherwise loaded
/// into a fresh document that replaces the entry's ("seeded" when the editor already shows its
/// text). A copy answering an open that a later open followed is skipped: the later one's
/// answer holds all the earlier did, and the editor's changes up to it. A copy that doesn't load
/// leaves the entry as it was. A copy the relay made new for an editor that opened without its
/// text, or one holding only the first part of another editor's fill of the same text, is filled
/// with that text (`seed_update`), what it lacks sent as updates; a text past what the relay keeps
/// closes the document instead, refused.
DeliveryOutcome deliver_doc_state(Documents& docs, SessionLink* link, const std::string& path,
                                  std::span<const std::uint8_t> state);

}  // namespace velmora
