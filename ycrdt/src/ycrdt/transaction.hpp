#pragma once
// Transactions: every change happens inside one; committing fires observers and squashes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ycrdt/delete_set.hpp"
#include "ycrdt/doc.hpp"
#include "ycrdt/state_vector.hpp"

namespace ycrdt {

/// A read-write transaction on one document; commits when committed or destroyed.
struct Transaction {
  Doc* doc;
  std::optional<std::string> origin;
  StateVector before_state;
  DeleteSet delete_set;          // deleted in this transaction
  std::vector<Id> split_ids;     // right halves of items split here, to squash later
  std::vector<Branch*> changed;  // types whose content changed
  std::vector<Id> pair_cuts;     // right halves of earlier items cut inside a surrogate pair
  uint64_t scan_steps = 0;       // items the conflict scans and the walks along map entries passed
  bool local = true;             // false while applying a remote update
  bool committed = false;

  Transaction(Doc& d, std::optional<std::string> origin = std::nullopt);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
};

/// Fires observers, collects deleted content, squashes structs and emits the update.
void commit(Transaction& t);
/// Records that a type changed in this transaction.
void mark_changed(Transaction& t, Branch* branch);
/// The state vector of the document now.
StateVector after_state(const Transaction& t);
/// True when the id was inserted in this transaction.
bool inserted_here(const Transaction& t, Id id);
/// True when an item that existed before the transaction was cut at the id inside a
/// surrogate pair (the unit before the id and the id itself both became U+FFFD).
bool pair_cut_at(const Transaction& t, Id id);
/// The transaction's own v1 update: its new structs and its deletions.
std::vector<uint8_t> encode_transaction_update(const Transaction& t);

}  // namespace ycrdt
