#pragma once
// Undo and redo of the changes that tracked transaction origins made to one type.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ycrdt/delete_set.hpp"
#include "ycrdt/doc.hpp"

namespace ycrdt {

/// One undo or redo step: what it inserted and what it deleted.
struct StackItem {
  DeleteSet insertions;
  DeleteSet deletions;
};

/// Settings of an undo manager.
struct UndoOptions {
  std::set<std::string> tracked_origins;
  uint64_t capture_timeout_ms = 500;  // changes closer than this join one step
  std::function<uint64_t()> now_ms;   // the clock; wall-clock milliseconds when empty
};

/// Undo and redo stacks over one type; owned by its creator, unregistered when destroyed. The
/// manager and its document may be destroyed in either order.
struct UndoManager {
  Doc* doc = nullptr;
  std::weak_ptr<const bool> doc_alive;
  Branch* scope = nullptr;
  UndoOptions options;
  std::string origin;  // the origin of its own undo and redo transactions
  std::vector<StackItem> undo_stack;
  std::vector<StackItem> redo_stack;
  bool undoing = false;
  bool redoing = false;
  uint64_t last_change = 0;
  ~UndoManager();
};

/// Makes an undo manager over the type; it tracks its own origin besides the given ones.
std::unique_ptr<UndoManager> undo_manager_new(Doc& doc, Branch& scope, UndoOptions options);
/// Reverts the newest undo step; true when a step changed the document.
bool undo(UndoManager& um);
/// Re-applies the newest undone step; true when a step changed the document.
bool redo(UndoManager& um);
/// Ends the current step: the next tracked change starts a new one.
void stop_capturing(UndoManager& um);

}  // namespace ycrdt
