// Roles changed while people work, with the built libvelmora.so and the real velmora-host, as a
// host and the people in a session would. What must hold:
// - an editor made a viewer while typing loses nothing in silence: every change after the role
//   changed is refused and said so, and her copy (and what her script editor shows) goes back
//   to the shared text that the others have.

#include <gtest/gtest.h>

#include "support/editor_text.hpp"
#include "support/live_library.hpp"
#include "support/net_harness.hpp"
#include "textdoc/doc_limits.hpp"

namespace {

using namespace std::chrono_literals;
using gdext::Dictionary;
using gdext::Value;
using velmora::testing::EditorClient;
using velmora::testing::field;
using velmora::testing::is;
using velmora::testing::LiveLibraryTest;
using velmora::testing::text;

// A host whose joiners without a link are asked for, so that the host gives each a role.
class RolesOnHostTest : public LiveLibraryTest {
 protected:
  void SetUp() override {
    LiveLibraryTest::SetUp();
    host.emplace(root_.path(), root_.path() / "Game");
    home.emplace(root_.path() / "editor");
    start();
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(host->port); }

  // Lets the request `id` in as `role` once the host has shown it.
  void accept(std::uint32_t id, const std::string& role = "") {
    ASSERT_TRUE(host->process->wait_line("REQUEST " + std::to_string(id) + " "));
    const std::string line = "accept " + std::to_string(id) + (role.empty() ? "" : " " + role);
    ASSERT_TRUE(host->command(line, "ANSWERED " + std::to_string(id)));
  }

  // Joins the editor without a link; the host lets it in as request `id`.
  void join(EditorClient& editor, const std::string& name, std::uint32_t id,
            const std::string& role = "") {
    EXPECT_EQ(editor.call("join_addr",
                          {Value(address()), Value(host->key_text()), Value(name), Value(false)}),
              Value(""));
    accept(id, role);
    ASSERT_TRUE(editor.wait_status("connected"));
  }

  std::optional<velmora::testing::HostRun> host;
  std::optional<velmora::testing::ConfigHome> home;
};

// A script as one editor's script editor shows it, kept as the editor's script keeps it: typed
// text is reported with doc_local, a copy loaded unseeded replaces it, and the document's edits
// are applied to it.
struct ScriptView {
  EditorClient& editor;
  std::string path;
  std::string shown;
  std::size_t handled = 0;  // the editor's events looked at

  bool type(const std::string& more) {
    shown += more;
    return editor.call("doc_local", {Value(path), Value(shown), Value(-1), Value(-1)}) ==
           Value(true);
  }

  void follow() {
    editor.poll();
    for (; handled < editor.events.size(); ++handled) {
      const Dictionary& e = editor.events[handled];
      if (is(e, "doc_ready") && field(e, "path") == Value(path) &&
          field(e, "seeded") == Value(false)) {
        shown = text(editor.call("doc_text", {Value(path)}));
      }
    }
    Value edits = editor.call("doc_take_edits", {Value(path)});
    shown = velmora::testing::apply_edits(shown, to_edits(std::get<gdext::Array>(edits.data)));
  }

  std::string document() { return text(editor.call("doc_text", {Value(path)})); }

  static std::vector<velmora::EditorEdit> to_edits(const gdext::Array& array) {
    auto number = [](const Dictionary& d, const char* key) {
      return static_cast<std::uint32_t>(std::get<std::int64_t>(field(d, key).data));
    };
    std::vector<velmora::EditorEdit> edits;
    for (const Value& value : array) {
      const auto& d = std::get<Dictionary>(value.data);
      if (field(d, "insert") == Value(true)) {
        edits.push_back({velmora::EditorEdit::Insert{text(field(d, "text")), number(d, "line"),
                                                     number(d, "col")}});
      } else {
        edits.push_back({velmora::EditorEdit::Delete{number(d, "from_line"), number(d, "from_col"),
                                                     number(d, "to_line"), number(d, "to_col")}});
      }
    }
    return edits;
  }
};

// Ann types into a shared script; the host makes her a viewer while she goes on. Whatever her
// keys crossed on the way, she is told, and her copy and her editor end as Bob's.
TEST_F(RolesOnHostTest, ADemotedEditorsTypingIsRefusedAndHerCopyGoesBackToTheSharedOne) {
  EditorClient ann = make_client();
  EditorClient bob = make_client();
  join(ann, "Ann", 1);
  join(bob, "Bob", 2);
  const std::string path = "res://player.gd";
  const std::string opened = "extends Node\n";
  for (EditorClient* editor : {&ann, &bob}) {
    EXPECT_EQ(editor->call("doc_open", {Value(path), Value(opened)}), Value(true));
    ASSERT_TRUE(editor->wait([&](const Dictionary& e) { return is(e, "doc_ready"); }));
    editor->call("doc_bind", {Value(path)});
  }
  ScriptView anns{ann, path, opened};
  ScriptView bobs{bob, path, opened};

  for (int i = 0; i < 10; ++i) EXPECT_TRUE(anns.type("a"));
  const std::string before_demotion = anns.shown;
  ASSERT_TRUE(bob.wait_text(path, before_demotion));

  // She goes on typing while the host's command is on its way, and a few keys after it took.
  const std::string me = std::to_string(std::get<std::int64_t>(ann.call("me").data));
  const std::size_t from = host->process->send_line("role " + me + " viewer");
  bool answered = false;
  for (int i = 0; i < 5000 && !answered; ++i) {
    anns.type("b");
    anns.follow();
    answered = host->process->wait_line("ANSWERED " + me, from, 1ms).has_value();
  }
  ASSERT_TRUE(answered);
  for (int i = 0; i < 3; ++i) anns.type("c");

  // Her copy and her editor end as the shared text, which holds all she typed before.
  ASSERT_TRUE(velmora::testing::wait_until([&] {
    anns.follow();
    bobs.follow();
    return ann.call("my_role") == Value("viewer") &&
           ann.call("doc_is_ready", {Value(path)}) == Value(true) &&
           anns.document() == bobs.document() && anns.shown == anns.document();
  })) << "Ann's copy: "
      << anns.document().size() << " bytes, Bob's: " << bobs.document().size();
  EXPECT_TRUE(bobs.document().starts_with(before_demotion));
  EXPECT_EQ(bobs.shown, bobs.document());
  // She was told, by her editor or by the relay, naming the script.
  EXPECT_TRUE(ann.wait([&](const Dictionary& e) {
    return is(e, "not_allowed") &&
           field(e, "message") == Value(velmora::viewer_change_reason(path));
  }));

  // A viewer's key changes nothing; made an editor again, her typing reaches Bob.
  const std::string shared = bobs.document();
  EXPECT_FALSE(anns.type("d"));
  anns.follow();
  EXPECT_EQ(anns.shown, shared);
  ASSERT_TRUE(host->command("role " + me + " editor", "ANSWERED " + me));
  ASSERT_TRUE(velmora::testing::wait_until([&] {
    ann.poll();
    return ann.call("my_role") == Value("editor");
  }));
  EXPECT_TRUE(anns.type("e"));
  EXPECT_TRUE(bob.wait_text(path, shared + "e"));
}

}  // namespace
