#pragma once
// A CRDT document: its client id, store, root types, pending updates and observers.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ycrdt/block_store.hpp"
#include "ycrdt/delete_set.hpp"
#include "ycrdt/item.hpp"
#include "ycrdt/state_vector.hpp"
#include "ycrdt/update.hpp"

namespace ycrdt {

struct Transaction;

/// Receives the v1 update of every committed transaction that changed the document.
using UpdateObserver = std::function<void(Transaction&, const std::vector<uint8_t>&)>;
/// Runs after a transaction's type observers, before its structs are merged.
using AfterTransactionHook = std::function<void(Transaction&)>;

/// One replica of a shared document.
struct Doc {
  uint64_t client_id = 0;
  std::string guid;  // the document's random id (as the reference makes one for every document)
  bool gc = true;    // drop the content of deleted items that nothing keeps
  BlockStore store;
  std::map<std::string, std::unique_ptr<Branch>> roots;
  std::map<uint64_t, std::vector<StructRef>> pending;  // structs waiting for their dependencies
  std::map<uint64_t, uint64_t> pending_missing;        // the lowest missing clock per client
  DeleteSet pending_ds;                                // deletions of structs not yet received
  uint64_t map_keys = 0;  // keys its types' maps were given, at least as many as they hold
  std::vector<std::pair<std::string, UpdateObserver>> update_observers;
  std::vector<std::pair<std::string, AfterTransactionHook>> after_transaction;
  Transaction* active = nullptr;
  // Lives exactly as long as the document, so that what outlives it (an undo manager) can tell.
  std::shared_ptr<const bool> alive = std::make_shared<const bool>(true);
};

/// A new empty document with a random 32-bit client id (as the reference picks them).
std::unique_ptr<Doc> doc_new();
/// A new empty document with the given client id.
std::unique_ptr<Doc> doc_new(uint64_t client_id);
/// The root type of that name, made empty when missing.
Branch& get_or_insert_root(Doc& doc, const std::string& name);
/// The document's state vector.
StateVector doc_state_vector(const Doc& doc);
/// Everything the document holds beyond `since` (pending structs and deletions included),
/// as one v1 update.
std::vector<uint8_t> encode_state_as_update(const Doc& doc, const StateVector& since = {});
/// Subscribes to v1 updates under a key (replacing a subscription with the same key).
void observe_updates(Doc& doc, const std::string& key, UpdateObserver fn);
/// Removes the update subscription with that key.
void unobserve_updates(Doc& doc, const std::string& key);
/// True when structs or deletions wait for missing dependencies.
bool has_pending(const Doc& doc);

/// Applies one decoded update in the transaction; integrates what it can, keeps what lacks
/// dependencies pending, and reports a struct that refers to something impossible.
Result<void> apply_update(Transaction& t, Update update);
/// Decodes and applies one v1 update; bytes that don't decode leave the document untouched.
Result<void> apply_update_bytes(Transaction& t, std::span<const uint8_t> bytes);

/// Upper bounds of what applying one update costs, worked out before anything changes.
struct UpdateCost {
  /// Work in units of about one conflict-scan step: the items its conflict scans may pass, each
  /// struct looked up or linked, each cut with the struct pointers it moves, and each item its
  /// deletions visit.
  uint64_t work = 0;
  /// The part of `work` that the conflict scans may pass.
  uint64_t scans = 0;
  /// Bytes the document's whole-state encoding (`encode_state_as_update`) may grow by.
  uint64_t growth = 0;
  /// Heap bytes the document may grow by (as `doc_heap_bytes` counts them, heap.hpp).
  uint64_t memory = 0;
};

/// What one update may cost at most.
struct UpdateLimits {
  uint64_t max_work = UINT64_MAX;
  uint64_t max_growth = UINT64_MAX;
  /// Asked with the bounds once they are within the limits above, before anything changes, so
  /// that a holder of many documents can take the memory from a budget of its own; false
  /// refuses the update. None takes every update.
  std::function<bool(const UpdateCost&)> admit;
  /// Asked by `apply_update_bytes` before it decodes anything, with the most heap that reading
  /// the update takes (read_bound.hpp: decoding it, bounding its cost and the lists integration
  /// keeps while it runs), which is given back once the update is applied or refused; false
  /// refuses the update having made nothing of it. None reads every update.
  std::function<bool(uint64_t)> admit_reading = {};
  /// Most heap reading one update may take: past it, `apply_update_bytes` refuses the update
  /// (`Error::TooCostlyToRead`) without asking, having stopped counting where it passed it.
  uint64_t max_reading = UINT64_MAX;
};

/// Applies one decoded update as `apply_update` does, once its cost is bounded: an update whose
/// work bound passes `max_work` (`Error::TooCostly`), whose growth bound passes `max_growth`
/// (`Error::TooLarge`) or that `admit` refuses (`Error::NotAdmitted`) is refused before anything
/// changes, and so is one that refers to something impossible. Gives the bounds of an applied
/// update.
Result<UpdateCost> apply_update(Transaction& t, Update update, const UpdateLimits& limits);
/// Decodes and applies one v1 update within `limits`, once what reading it takes is within
/// `max_reading` (`Error::TooCostlyToRead`) and `admit_reading` took it (`Error::NotAdmitted`);
/// refused bytes change nothing.
Result<UpdateCost> apply_update_bytes(Transaction& t, std::span<const uint8_t> bytes,
                                      const UpdateLimits& limits);

}  // namespace ycrdt
