// Text documents as values: moved, replaced and kept in containers, each frees only what it owns
// (run under AddressSanitizer to see a use after free), and a moved-from one is safe.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "textdoc/text_doc.hpp"
#include "ycrdt/text.hpp"

namespace {

// A document that has text, an undo step and queued updates.
velmora::TextDoc used_doc(const std::string& text) {
  auto td = velmora::text_doc_new();
  velmora::apply_local_text(td, text);
  return td;
}

// The document still works as a whole: typing, undo and its updates.
void expect_working(velmora::TextDoc& td, const std::string& text) {
  EXPECT_EQ(velmora::shadow_text(td), text);
  velmora::text_doc_break_undo(td);
  ASSERT_TRUE(velmora::apply_local_text(td, text + "!"));
  EXPECT_TRUE(velmora::text_doc_undo(td));
  EXPECT_EQ(velmora::shadow_text(td), text);
  EXPECT_EQ(ycrdt::text_string(td.text), text);
  EXPECT_FALSE(velmora::take_outgoing_updates(td).empty());
}

TEST(TextDocLifetime, ReplacingALiveDocumentFreesOnlyTheOldOne) {
  auto a = used_doc("first");
  a = used_doc("second");
  expect_working(a, "second");
}

TEST(TextDocLifetime, MovedFromDocumentIsSafe) {
  auto a = used_doc("text");
  velmora::TextDoc b = std::move(a);
  expect_working(b, "text");
  // Undo on what was left behind does nothing; destroying it frees nothing of b's.
  EXPECT_FALSE(velmora::text_doc_undo(a));
  EXPECT_FALSE(velmora::text_doc_redo(a));
  velmora::text_doc_break_undo(a);
}

TEST(TextDocLifetime, ContainersMoveTheirDocuments) {
  std::vector<velmora::TextDoc> docs;
  for (int i = 0; i < 20; ++i) docs.push_back(used_doc("doc " + std::to_string(i)));
  docs.erase(docs.begin() + 3);
  for (size_t i = 0; i < docs.size(); ++i) {
    SCOPED_TRACE(i);
    expect_working(docs[i], "doc " + std::to_string(i < 3 ? i : i + 1));
  }
  std::map<std::string, velmora::TextDoc> open;
  open["res://a.gd"] = used_doc("one");
  open["res://a.gd"] = used_doc("two");
  open.emplace("res://b.gd", used_doc("three"));
  expect_working(open.at("res://a.gd"), "two");
  expect_working(open.at("res://b.gd"), "three");
}

}  // namespace
