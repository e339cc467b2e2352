// Roles changed while people work, with the built libvelmora.so and the real velmora-host, as a
// host and the people in a session would. What must hold:
// - an editor made a viewer while typing loses nothing in silence: every change after the role
//   changed is refused and said so, and her copy (and what her script editor shows) goes back
//   to the shared text that the others have;
// - a person whose connection dropped a moment ago can be removed or blocked, by the host or by
//   an admin from their editor, and then has to ask again rather than come back in their place.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>
#include <thread>

#include "client/connection.hpp"
#include "links/invite_link.hpp"
#include "support/editor_text.hpp"
#include "support/hang_limit.hpp"
#include "support/live_library.hpp"
#include "support/net_harness.hpp"
#include "textdoc/doc_limits.hpp"

namespace {

namespace net = boost::asio;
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

  // Waits until the host's latest people line shows `name`, or no longer shows it.
  bool people_show(const std::string& name, bool shown) {
    return host->process->wait_output([&](const std::string& out) {
      auto lines = velmora::testing::lines_starting(out, "PEOPLE ");
      return !lines.empty() && (lines.back().find(name + "#") != std::string::npos) == shown;
    });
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

// One connection of a person who joins without a link: it joins (or is turned away), records
// how, and drops when told to.
struct Visit {
  struct Outcome {
    std::optional<std::string> refused;  // why it didn't join
    std::uint16_t you = 0;
    velmora::Token16 resume{};
    bool resumed = false;
  };

  Visit(velmora::JoinRequest request) {
    auto asked = std::make_shared<std::promise<void>>();
    asked_ = asked->get_future();
    request.on_pending = [asked](const std::string&) {
      try {
        asked->set_value();
      } catch (const std::future_error&) {  // asked again
      }
    };
    net::co_spawn(io_, run(std::move(request)), net::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Visit() {
    io_.stop();  // a join still undecided ends here
    if (thread_.joinable()) thread_.join();
  }

  // Whether the host was asked to let this connection in.
  bool asked() {
    return asked_.wait_for(velmora::testing::hang_limit(20s)) == std::future_status::ready;
  }
  // How the join ended; none while it is undecided past the limit.
  std::optional<Outcome> outcome() {
    if (outcome_.wait_for(velmora::testing::hang_limit(20s)) != std::future_status::ready) {
      return std::nullopt;
    }
    return outcome_.get();
  }
  // Closes the joined connection, as a dropped network does.
  void drop() {
    net::post(io_, [this] { release_.cancel(); });
    if (thread_.joinable()) thread_.join();
  }

 private:
  net::awaitable<void> run(velmora::JoinRequest request) {
    auto joined = co_await velmora::connect_session(std::move(request));
    Outcome outcome;
    if (!joined) {
      outcome.refused = joined.error().detail;
      done_.set_value(outcome);
      co_return;
    }
    outcome.you = joined->you;
    outcome.resume = joined->resume;
    outcome.resumed = joined->resumed;
    done_.set_value(outcome);
    co_await release_.async_wait(net::as_tuple(net::use_awaitable));
    co_await velmora::close_connection(joined->sender);
  }

  net::io_context io_;
  net::steady_timer release_{io_, net::steady_timer::time_point::max()};
  std::promise<Outcome> done_;
  std::future<Outcome> outcome_ = done_.get_future();
  std::future<void> asked_;
  std::thread thread_;
};

// Carl and Bob drop for a moment. The host blocks Carl, and Ann, an admin, removes Bob from her
// editor, while both are away: each comes back asking, not in their place, and the host decides.
TEST_F(RolesOnHostTest, PeopleAwayAMomentCanBeRemovedOrBlockedAndMustAskAgain) {
  EditorClient ann = make_client();
  join(ann, "Ann", 1, "admin");
  velmora::JoinRequest request;
  request.url = "ws://" + address() + "/";
  request.host_key = *velmora::decode_key32(host->key_text());
  auto first = [&](const std::string& name, std::uint32_t id) {
    request.name = name;
    auto visit = std::make_unique<Visit>(request);
    EXPECT_TRUE(visit->asked());
    accept(id);
    return visit;
  };
  auto bob = first("Bob", 2);
  auto carl = first("Carl", 3);
  auto bob_in = bob->outcome();
  auto carl_in = carl->outcome();
  ASSERT_TRUE(bob_in && !bob_in->refused && carl_in && !carl_in->refused);
  ASSERT_TRUE(people_show("Carl", true));

  bob->drop();
  carl->drop();
  ASSERT_TRUE(people_show("Carl", false));
  ASSERT_TRUE(people_show("Bob", false));
  const std::string carl_id = std::to_string(carl_in->you);
  EXPECT_TRUE(host->command("block " + carl_id, "ANSWERED " + carl_id));
  const std::size_t from = ann.events.size();
  EXPECT_EQ(ann.call("remove_peer", {Value(bob_in->you), Value(false)}), Value(true));
  // Her messages are taken in order: the refusal of the one after says the removal was done.
  EXPECT_EQ(ann.call("remove_peer", {Value(999), Value(false)}), Value(true));
  auto refused = ann.wait([](const Dictionary& e) { return is(e, "not_allowed"); }, from);
  ASSERT_TRUE(refused);
  EXPECT_EQ(field(ann.events[*refused], "message"), Value("they already left"));

  // Back with their tokens, each is asked for like anyone new; the host turns both away.
  std::uint32_t next_request = 4;
  for (auto [name, token] :
       {std::pair{"Carl", carl_in->resume}, std::pair{"Bob", bob_in->resume}}) {
    SCOPED_TRACE(name);
    request.name = name;
    request.resume = token;
    Visit back(request);
    ASSERT_TRUE(back.asked());
    const std::string id = std::to_string(next_request++);
    ASSERT_TRUE(host->process->wait_line("REQUEST " + id + " "));
    EXPECT_TRUE(host->command("decline " + id, "ANSWERED " + id));
    auto outcome = back.outcome();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->refused.value_or("joined"), "your request was declined");
  }
}

}  // namespace
