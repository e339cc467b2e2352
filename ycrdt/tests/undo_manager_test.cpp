// Undo and redo: tracked origins, capture timeout, stop_capturing and remote changes.

#include <gtest/gtest.h>

#include "ycrdt/text.hpp"
#include "ycrdt/transaction.hpp"
#include "ycrdt/undo_manager.hpp"

namespace {

using namespace ycrdt;

// Members are initialised in declaration order, so the document exists before the text and the
// manager are made. The manager tracks only origin "local" with a 500 ms capture timeout and reads
// time from `clock_ms`, so tests move time by hand. The manager is destroyed before the document
// unless a test resets them.
struct Fixture {
  std::unique_ptr<Doc> doc = doc_new(1);
  Text text = get_text(*doc, "text");
  uint64_t clock_ms = 1000;
  std::unique_ptr<UndoManager> um =
      undo_manager_new(*doc, *text.branch, {{"local"}, 500, [this] { return clock_ms; }});

  // Each edit is its own transaction, so capture grouping depends only on the clock.
  void insert(uint64_t at, std::string_view s, const char* origin = "local") {
    Transaction t(*doc, std::string(origin));
    ASSERT_TRUE(text_insert(t, text, at, s));
  }
  void remove(uint64_t at, uint64_t len) {
    Transaction t(*doc, std::string("local"));
    ASSERT_TRUE(text_remove(t, text, at, len));
  }
  std::string str() { return text_string(text); }
};

// "ab" lands at 1000 and "cd" at 1100, which is inside 500 ms, so they join one step. "ef" lands
// at 1700, which starts a new step, so two undos empty the text.
TEST(UndoManager, GroupsChangesWithinTheCaptureTimeout) {
  Fixture f;
  f.insert(0, "ab");
  f.clock_ms += 100;
  f.insert(2, "cd");
  f.clock_ms += 600;
  f.insert(4, "ef");
  EXPECT_TRUE(undo(*f.um));
  EXPECT_EQ(f.str(), "abcd");
  EXPECT_TRUE(undo(*f.um));
  EXPECT_EQ(f.str(), "");
  EXPECT_FALSE(undo(*f.um));
  EXPECT_TRUE(redo(*f.um));
  EXPECT_EQ(f.str(), "abcd");
  EXPECT_TRUE(redo(*f.um));
  EXPECT_EQ(f.str(), "abcdef");
  EXPECT_FALSE(redo(*f.um));
}

// Only 100 ms pass, which would normally join the steps, but `stop_capturing` splits them anyway.
TEST(UndoManager, StopCapturingStartsANewStep) {
  Fixture f;
  f.insert(0, "ab");
  stop_capturing(*f.um);
  f.clock_ms += 100;
  f.insert(2, "cd");
  EXPECT_TRUE(undo(*f.um));
  EXPECT_EQ(f.str(), "ab");
}

// Steps at 1000 and 2000 are separate. The "remote" insert is not tracked, so "[" survives every
// undo and redo.
TEST(UndoManager, RestoresDeletedTextAndLeavesUntrackedChanges) {
  Fixture f;
  f.insert(0, "héllo");
  f.clock_ms += 1000;
  f.remove(1, 2);
  f.clock_ms += 1000;
  f.insert(0, "[", "remote");  // not tracked
  EXPECT_EQ(f.str(), "[hllo");
  EXPECT_TRUE(undo(*f.um));
  EXPECT_EQ(f.str(), "[héllo");
  EXPECT_TRUE(undo(*f.um));
  EXPECT_EQ(f.str(), "[");
  EXPECT_TRUE(redo(*f.um));
  EXPECT_TRUE(redo(*f.um));
  EXPECT_EQ(f.str(), "[hllo");
  // Undoing a redone deletion brings the text back again.
  EXPECT_TRUE(undo(*f.um));
  EXPECT_EQ(f.str(), "[héllo");
}

TEST(UndoManager, NewChangeClearsRedo) {
  Fixture f;
  f.insert(0, "ab");
  // After an undo, any new tracked change empties the redo stack.
  EXPECT_TRUE(undo(*f.um));
  f.insert(0, "x");
  EXPECT_FALSE(redo(*f.um));
  EXPECT_EQ(f.str(), "x");
}

}  // namespace

namespace {

// An undo manager and its document may be destroyed in either order (run under
// AddressSanitizer to see a use after free).
TEST(UndoManager, ManagerAndDocumentGoInEitherOrder) {
  for (bool document_first : {true, false}) {
    SCOPED_TRACE(document_first);
    Fixture f;
    f.insert(0, "ab");
    // With `document_first` true the document goes before the manager. Otherwise the manager goes
    // first and the later `doc.reset()` frees the document.
    if (document_first) f.doc.reset();
    f.um.reset();
    f.doc.reset();
  }
}

}  // namespace
