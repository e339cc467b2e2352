#pragma once
// Shared text documents at the relay: its own CRDT copy of each, who has it open, the slots
// the copies take, and the updates passed between the editors. Documents live outside the
// room, behind locks of their own: the table's lock for the paths, subscribers and slots, and
// each document's lock for its content. The session runs each open and update as a job on the
// blocking pool, in the lane of its path (so one document's work keeps its order), while the
// sender's reader waits; what a document sends is handed to `DocOutput` with the document's
// lock held, so a `DocState` and the updates after it reach an opener in the document's order.
//
// The documents' heap, as ycrdt counts it with the relay's own records, stays within
// `max_docs_heap_bytes`; the places (slots) and the heap are shared fairly (fair_share.hpp), so
// that no one person can keep the others from opening or changing documents.
//
// Locks: a document's lock, then the table's lock; the table's lock is never held while a
// document's lock is taken, and neither is held together with the room lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "proto/messages.hpp"
#include "relay/envelope.hpp"
#include "relay/fair_share.hpp"
#include "textdoc/doc_limits.hpp"

namespace ycrdt {
struct Doc;
}

namespace velmora {

/// Most documents that hold content at once (each takes a slot); an editor's open of a new
/// path past that frees the slot of the document nobody has had open for longest, or is
/// refused when every one is open.
inline constexpr std::size_t max_docs = 1024;
/// Most documents one peer may have open at once, 528: what is left of `max_docs` once every
/// other person's kept share (16) is set aside (the viewer's opens of documents without content,
/// which take no slot, count here). Past its kept share, a peer's open that takes a slot, or
/// keeps a closed document's, goes only while the others' unused shares stay free.
inline constexpr std::size_t max_docs_open_per_peer = most_for_one(max_docs);
/// Most heap the shared documents may take together, as ycrdt counts each one's
/// (`doc_heap_bytes`) with the relay's records of it: with a scene log's bound beside it and a
/// message in flight per connection, the host stays well under a GiB. Every person is kept a
/// share (6 MiB) for the documents it has open, and one person's open documents may take at
/// most about half. A growth that would pass it first drops documents nobody has open, those
/// closed longest ago first, and is refused when that isn't enough.
inline constexpr std::uint64_t max_docs_heap_bytes = 384ull * 1024 * 1024;
/// Most work one update may take, in units of about one conflict-scan step (`ycrdt`'s
/// `UpdateCost::work`): about a tenth of a second on one core. An ordinary edit costs tens to
/// thousands of units, the whole local copy sent after a reconnection about five per struct.
inline constexpr std::uint64_t max_doc_update_work = 8 * 1024 * 1024;

/// The relay's copy of one shared text document and who has it open.
struct SharedDoc {
  /// Guards the content: `doc`, `filled` and the size bookkeeping.
  std::mutex mutex;
  std::unique_ptr<ycrdt::Doc> doc;  ///< one root text "text"; none until the copy is filled
  /// Filled from the first editor's text or by an accepted update; until then only viewers
  /// have opened it and the copy is empty.
  bool filled = false;
  std::uint64_t measured_bytes = 0;  ///< the whole-state encoding's size when last encoded
  std::uint64_t growth_since = 0;    ///< growth bounds of the updates accepted since then
  std::uint64_t heap_measured = 0;   ///< the copy's heap when last measured
  std::uint64_t heap_since = 0;      ///< heap bounds of the updates accepted since then

  // Under the table's lock:
  std::set<std::uint16_t> subscribers;
  bool holds_slot = false;       ///< once an editor opened or changed it
  std::uint32_t users = 0;       ///< jobs working on it; it isn't dropped under them
  std::uint64_t idle_since = 0;  ///< the table's count when its last subscriber left
  std::uint64_t held_bytes = 0;  ///< the heap it counts for: as last measured, plus bounds since
};

/// The shared documents by path, the slots they take and the heap they hold.
struct DocTable {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<SharedDoc>> docs;
  std::map<std::uint16_t, std::size_t> open_by_peer;
  std::size_t slots_taken = 0;
  std::uint64_t idle_count = 0;  ///< orders documents nobody has open, oldest first
  std::uint64_t held_bytes = 0;  ///< the documents' `held_bytes` together
  /// The heap that reading updates takes while they are read (decoded, their cost bounded and
  /// integrated), by their senders: it counts within the bound as the documents do.
  std::map<std::uint16_t, std::uint64_t> reading_by_peer;
  std::uint64_t reading_bytes = 0;  ///< `reading_by_peer` together
  /// The bound of `held_bytes` and `reading_bytes` together; tests lower it.
  std::uint64_t heap_budget = max_docs_heap_bytes;
};

/// Who sends a document message: its peer id, its role when the message was taken, and whether
/// its session still runs (asked with the table's lock held before a subscription is added, so
/// that a peer that has gone is never left subscribed).
struct DocSender {
  std::uint16_t peer = 0;
  Role role = Role::Viewer;
  std::function<bool()> present = [] { return true; };
};

/// Where document work hands what it sends; called with the document's lock held.
using DocOutput = std::function<void(Envelopes)>;

/// Opens a document for the sender and sends it the relay's whole copy (`DocState`) (the limits
/// on documents and their messages are in textdoc/doc_limits.hpp). The first editor's open of a
/// path fills the copy from its text; a `Viewer` may not write, so its open of a new path makes
/// an empty copy without a slot, which the first editor's open fills (the viewers get that as an
/// update). Bad paths are dropped; a text past `max_doc_bytes`, and an open past the sender's or
/// the table's limit, its fair share of the slots, or the heap, are answered with `NotAllowed`.
void open_document(DocTable& table, const DocSender& sender, client::DocOpen& message,
                   const DocOutput& deliver);

/// Applies an update to the relay's copy, within the work, size and heap limits above, and
/// passes it to the other subscribers; the copy then counts as filled, so no later open replaces
/// it. Before it is decoded, the heap reading it takes (ycrdt's `read_heap_bound`) is counted for
/// its sender within the documents' heap, fairly, until it is applied or refused: an update whose
/// reading would take more than one person may ever hold is refused at once, having made
/// nothing. Updates from non-subscribers or that don't apply are dropped; one from a viewer (a
/// "res://" path), past `max_doc_bytes` or past a limit changes nothing and its sender is told
/// why with `NotAllowed`, naming the document.
void update_document(DocTable& table, const DocSender& sender, client::DocUpdate& message,
                     const DocOutput& deliver);

/// Ends the sender's subscription. A copy nobody has open stays until its slot is wanted for a
/// new path; one without content goes at once.
void close_document(DocTable& table, std::uint16_t peer, const std::string& path);

/// Ends every subscription of a peer that left.
void leave_documents(DocTable& table, std::uint16_t peer);

/// The paths of the documents the table holds, in order.
std::vector<std::string> document_paths(DocTable& table);

/// The heap the table counts for its documents and the updates being read.
std::uint64_t documents_heap_bytes(DocTable& table);

/// The relay's copy of one document as a v1 update, as an open would get it; none when the table
/// doesn't hold the path.
std::optional<std::vector<std::uint8_t>> document_state(DocTable& table, const std::string& path);

/// The refusal texts.
std::string too_many_docs_reason();
std::string too_many_open_docs_reason();
std::string docs_kept_for_others_reason(const std::string& path, std::size_t open);
std::string doc_change_kept_for_others_reason(const std::string& path, std::size_t open);
std::string no_heap_to_open_reason(const std::string& path, std::uint64_t budget);
std::string no_heap_to_change_reason(const std::string& path, std::uint64_t budget);
std::string too_costly_update_reason(const std::string& path);
std::string too_costly_to_read_reason(const std::string& path, std::uint64_t budget);
std::string too_large_change_reason(const std::string& path);
std::string too_large_open_text_reason(const std::string& path);

}  // namespace velmora
