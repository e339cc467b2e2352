#pragma once
// A shared text document for the editor: local diffs in, CRDT updates out, remote updates in,
// editor edits out, and undo of the editor's own changes.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "textdoc/editor_edit.hpp"
#include "ycrdt/doc.hpp"
#include "ycrdt/text.hpp"
#include "ycrdt/undo_manager.hpp"

namespace velmora {

/// What the editor is known to show and what waits to be taken.
struct TextDocState {
  std::string shadow;
  std::vector<EditorEdit> edits;
  std::vector<std::vector<uint8_t>> outgoing;
};

/// `TextDocState` behind the one mutex that the document's observers share with the owner.
struct SharedTextDocState {
  std::mutex mutex;
  TextDocState state;
};

/// One open shared document. Not safe for concurrent use: one thread at a time calls these
/// functions on it (in the extension, the editor's main thread). The observers run inside that
/// thread's commits; `state`'s mutex orders their writes with the owner's reads and takes.
struct TextDoc {
  std::unique_ptr<ycrdt::Doc> doc;
  ycrdt::Text text;
  std::unique_ptr<ycrdt::UndoManager> undo;
  std::shared_ptr<SharedTextDocState> state;
};

/// A new, empty document with its observers and undo manager.
TextDoc text_doc_new();
/// Makes the document's text equal to `text` in one "local" transaction; false (and nothing
/// queued) when it already is. `caret` is the byte offset of the caret after the change.
bool apply_local_text(TextDoc& doc, std::string_view text, std::optional<uint64_t> caret = {});
/// The editor shows `text`, a change of it that isn't taken: queues the editor edits that turn
/// it back into the document's text, and changes nothing else. False (nothing queued) when it
/// already is the document's text. Text that isn't UTF-8 is taken as `apply_local_text` takes it.
bool take_back_local_text(TextDoc& doc, std::string_view text);
/// Applies one v1 update with origin "remote"; false when it doesn't decode (nothing changes)
/// or when applying reported an error (what was integrated stays).
bool apply_remote_update(TextDoc& doc, std::span<const uint8_t> update);
/// Takes the queued editor edits.
std::vector<EditorEdit> take_editor_edits(TextDoc& doc);
/// Takes the queued updates of local changes, undo and redo.
std::vector<std::vector<uint8_t>> take_outgoing_updates(TextDoc& doc);
/// A copy of the text the editor is known to show.
std::string shadow_text(TextDoc& doc);
/// The whole document as one v1 update.
std::vector<uint8_t> encode_text_doc(const TextDoc& doc);
/// What the document holds beyond `since` (another copy's state vector) as one v1 update, with
/// every deleted range: what that copy lacks of this one.
std::vector<uint8_t> encode_text_doc_since(const TextDoc& doc, const ycrdt::StateVector& since);
/// Undoes one step of the editor's own changes; true when a step was applied.
bool text_doc_undo(TextDoc& doc);
/// Redoes one undone step; true when a step was applied.
bool text_doc_redo(TextDoc& doc);
/// Ends the current undo step so the next local change starts a new one.
void text_doc_break_undo(TextDoc& doc);

/// Where one local change goes: remove `del` bytes at `at`, then insert `ins` there.
struct LocalChange {
  uint64_t at = 0;
  uint64_t del = 0;
  std::string ins;
  friend bool operator==(const LocalChange&, const LocalChange&) = default;
};

/// The single change that turns `old_text` into `new_text`, placed by the caret when given.
LocalChange plan_local_change(std::string_view old_text, std::string_view new_text,
                              std::optional<uint64_t> caret);

/// Applies one v1 update to a relay copy in a transaction without origin; false when the bytes
/// don't decode (the document is untouched) or applying reports an error.
bool apply_doc_update(ycrdt::Doc& doc, std::span<const uint8_t> update);
/// Applies one v1 update to a relay copy as above, within `limits`: bytes that don't decode, an
/// update that refers to something impossible and one past a limit (`TooCostly`, `TooLarge`,
/// or refused by `admit_reading` before it is decoded, or by `admit`: `NotAdmitted`) leave the
/// copy untouched. Gives the update's cost bounds.
ycrdt::Result<ycrdt::UpdateCost> apply_doc_update(ycrdt::Doc& doc, std::span<const uint8_t> update,
                                                  const ycrdt::UpdateLimits& limits);
/// A relay copy's whole state as one v1 update.
std::vector<uint8_t> encode_text_doc(const ycrdt::Doc& doc);
/// A new document whose root text "text" holds the text (invalid UTF-8 becomes U+FFFD).
std::unique_ptr<ycrdt::Doc> text_doc_from_string(std::string_view text);
/// The update that makes an empty document hold the text, as `text_doc_from_string` would, with
/// a client id drawn from the text: every editor makes the same update from the same text, so
/// two editors that fill one empty shared document with the same text add it once.
std::vector<uint8_t> seed_update(std::string_view text);

}  // namespace velmora
