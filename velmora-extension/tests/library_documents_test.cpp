// Scripts past what one message carries, shared by two editors of the built libvelmora.so through
// the real velmora-host: changed while a connection was away, opened alone and by both at once,
// and refused, with the reason shown to the person and the script, when past what the relay
// keeps.

#include <gtest/gtest.h>

#include "support/large_script.hpp"
#include "support/live_library.hpp"
#include "support/net_harness.hpp"
#include "textdoc/doc_limits.hpp"

namespace {

namespace fake = velmora::testing::fake;
using namespace std::chrono_literals;
using gdext::Dictionary;
using gdext::Value;
using velmora::max_doc_bytes;
using velmora::max_doc_state_bytes;
using velmora::testing::EditorClient;
using velmora::testing::field;
using velmora::testing::is;
using velmora::testing::large_script;
using velmora::testing::LiveLibraryTest;
using velmora::testing::text;

constexpr std::size_t mib = 1024 * 1024;

// Two editors, Ann and Bob, joined to one host from this computer (both owners).
class LargeScriptTest : public LiveLibraryTest {
 protected:
  void SetUp() override {
    LiveLibraryTest::SetUp();
    host_.emplace(root_.path(), root_.path() / "Game");
    home_.emplace(root_.path() / "editor");
    start();
    ann = make_client();
    bob = make_client();
    join(ann, "Ann");
    join(bob, "Bob");
  }

  void join(EditorClient& editor, const std::string& name) {
    EXPECT_EQ(editor.call("join_local",
                          {Value(host_->port), Value(host_->link()), Value(name), Value(false)}),
              Value(""));
    ASSERT_TRUE(editor.wait_status("connected"));
  }

  std::optional<velmora::testing::HostRun> host_;
  std::optional<velmora::testing::ConfigHome> home_;
  EditorClient ann;
  EditorClient bob;
};

// Opens the script and waits until its shared copy is loaded; whether that equals the text.
std::optional<bool> open_ready(EditorClient& editor, const std::string& path,
                               const std::string& script) {
  const std::size_t from = editor.events.size();
  EXPECT_EQ(editor.call("doc_open", {Value(path), Value(script)}), Value(true));
  auto ready = editor.wait(
      [&](const Dictionary& e) { return is(e, "doc_ready") && field(e, "path") == Value(path); },
      from);
  if (!ready) return std::nullopt;
  editor.call("doc_bind", {Value(path)});
  return field(editor.events[*ready], "seeded") == Value(true);
}

// Waits for a refusal with `reason`, and checks that the person saw it too.
bool refused_and_shown(EditorClient& editor, const std::string& reason, std::size_t from) {
  auto refused = editor.wait(
      [&](const Dictionary& e) {
        return is(e, "not_allowed") && field(e, "message") == Value(reason);
      },
      from);
  if (!refused) return false;
  for (const auto& line : fake::editor().printed) {
    if (line.kind == "error" && line.text == "Velmora: " + reason) return true;
  }
  ADD_FAILURE() << "not shown: " << reason;
  return false;
}

void expect_no_refusal(const EditorClient& editor) {
  for (const Dictionary& event : editor.events) {
    EXPECT_FALSE(is(event, "not_allowed")) << text(field(event, "message"));
  }
}

// A script opened at 3 MiB, to which 2.2 MB is pasted; Ann's connection drops, she adds a line
// while it is away and types one more once back: Bob gets both, and both copies stay alike.
TEST_F(LargeScriptTest, EditsOfALargeScriptMadeWhileAwayReachTheOthers) {
  const std::string path = "res://big.gd";
  const std::string opened = large_script(3 * mib, "a");
  EXPECT_EQ(open_ready(ann, path, opened), true);
  EXPECT_EQ(open_ready(bob, path, opened), true);
  const std::string pasted = opened + large_script(2200000, "p");
  EXPECT_EQ(ann.call("doc_local", {Value(path), Value(pasted), Value(-1), Value(-1)}), Value(true));
  ASSERT_TRUE(bob.wait_text(path, pasted));

  const std::size_t from = ann.events.size();
  ann.call("debug_drop", {Value(1)});
  ASSERT_TRUE(ann.wait_status("reconnecting", from));
  const std::string away = pasted + "# added while away\n";
  EXPECT_EQ(ann.call("doc_local", {Value(path), Value(away), Value(-1), Value(-1)}), Value(true));
  auto welcome = ann.wait(
      [](const Dictionary& e) { return is(e, "welcome") && field(e, "resumed") == Value(true); },
      from);
  ASSERT_TRUE(welcome);
  ASSERT_TRUE(ann.wait_type("doc_resynced", *welcome));
  const std::string back = away + "# typed once back\n";
  EXPECT_EQ(ann.call("doc_local", {Value(path), Value(back), Value(-1), Value(-1)}), Value(true));
  EXPECT_TRUE(bob.wait_text(path, back));
  EXPECT_TRUE(text(ann.call("doc_text", {Value(path)})) == back);
  expect_no_refusal(ann);
  expect_no_refusal(bob);
  EXPECT_EQ(fake::editor().printed.size(), 0u);
}

// First opens of scripts past one message: 5 MiB by one editor, then the other; 10 MiB by both
// at once (the text is held once); 17 MiB, past what the relay keeps, refused and shown.
TEST_F(LargeScriptTest, LargeScriptsOpenWholeOrAreRefusedWithTheReasonShown) {
  const std::string five = large_script(5 * mib, "f");
  EXPECT_EQ(open_ready(bob, "res://five.gd", five), true);
  EXPECT_EQ(open_ready(ann, "res://five.gd", five), true);
  EXPECT_TRUE(text(ann.call("doc_text", {Value("res://five.gd")})) == five);

  // Both open before either hears of the other's open; each fills the copy (new, or begun by the
  // other's fill), and a line typed after it shows that neither filling doubled the text.
  const std::string path = "res://ten.gd";
  const std::string ten = large_script(10 * mib, "t");
  EXPECT_EQ(ann.call("doc_open", {Value(path), Value(ten)}), Value(true));
  EXPECT_EQ(bob.call("doc_open", {Value(path), Value(ten)}), Value(true));
  for (EditorClient* editor : {&ann, &bob}) {
    ASSERT_TRUE(editor->wait([&](const Dictionary& e) {
      return is(e, "doc_ready") && field(e, "path") == Value(path) &&
             field(e, "seeded") == Value(true);
    }));
    editor->call("doc_bind", {Value(path)});
  }
  const std::string typed = ten + "# one more\n";
  EXPECT_EQ(ann.call("doc_local", {Value(path), Value(typed), Value(-1), Value(-1)}), Value(true));
  EXPECT_TRUE(bob.wait_text(path, typed));
  EXPECT_TRUE(text(ann.call("doc_text", {Value(path)})) == typed);
  expect_no_refusal(ann);
  expect_no_refusal(bob);

  // Past what the relay keeps: the open is refused and the document closed.
  std::size_t from = ann.events.size();
  EXPECT_EQ(ann.call("doc_open", {Value("res://huge.gd"), Value(large_script(17 * mib, "h"))}),
            Value(true));
  EXPECT_TRUE(
      refused_and_shown(ann, "res://huge.gd is too large to open (over 16776192 bytes)", from));
  EXPECT_EQ(ann.call("doc_is_ready", {Value("res://huge.gd")}), Value(false));
  EXPECT_EQ(std::get<gdext::Strings>(ann.call("doc_paths").data).size(), 2u);
}

// Changes within one message each that grow a script opened at 3 MiB: those that keep it within
// what the relay keeps reach Bob; the one that could take it past is refused by the relay,
// reaches Ann and her script, and Bob sees none of it.
TEST_F(LargeScriptTest, AGrowthPastWhatTheRelayKeepsIsRefusedAndShown) {
  const std::string path = "res://grow.gd";
  std::string script = large_script(3 * mib, "a");
  EXPECT_EQ(open_ready(ann, path, script), true);
  EXPECT_EQ(open_ready(bob, path, script), true);
  const std::size_t step = max_doc_bytes - 200 * 1024;
  for (const char* mark : {"g", "h", "i"}) {
    script += large_script(step, mark);
    EXPECT_EQ(ann.call("doc_local", {Value(path), Value(script), Value(-1), Value(-1)}),
              Value(true));
    ASSERT_TRUE(bob.wait_text(path, script)) << mark;
  }
  expect_no_refusal(ann);

  const std::size_t from = ann.events.size();
  ASSERT_GT(script.size() + step, max_doc_state_bytes);
  const std::string past = script + large_script(step, "x");
  EXPECT_EQ(ann.call("doc_local", {Value(path), Value(past), Value(-1), Value(-1)}), Value(true));
  EXPECT_TRUE(refused_and_shown(
      ann, "res://grow.gd wasn't changed: the document could grow past 16776192 bytes", from));
  EXPECT_TRUE(text(bob.call("doc_text", {Value(path)})) == script);
}

}  // namespace
