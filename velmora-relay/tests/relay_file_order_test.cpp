// The order in which changes land in the shared folder, with real clients: an editor that sends
// order marks has heard, before each change it sends, of every change announced before its last
// mark was answered. A change of a path that landed after that mark, by someone else, was made
// without it: the host keeps what landed and refuses the change that crossed it, each time.

#include <gtest/gtest.h>

#include "relay/uploads.hpp"
#include "support/session_helpers.hpp"
#include "support/share_harness.hpp"

namespace velmora::testing {
namespace {

std::vector<std::string> paths_changed(const std::vector<ServerMessage>& messages) {
  std::vector<std::string> paths;
  for (const auto& change : only<server::FileChanged>(messages)) paths.push_back(change.path);
  return paths;
}

TEST(SharedFileOrder, AChangeMadeWithoutHearingOfTheLastLandingOfItsPathIsRefused) {
  ShareHarness s;
  s.project.write("a.txt", "old a");
  s.project.write("b.txt", "old b");
  s.start();
  Joined ann = s.relay.must_join("Ann");
  Joined bob = s.relay.must_join("Bob");
  Joined old = s.relay.must_join("Old");  // an editor that sends no marks is never refused so
  std::uint64_t marks = 0;
  // Bob's order mark; gives what came before its answer.
  auto mark = [&] {
    const std::uint64_t t = order_mark_bit | ++marks;
    EXPECT_TRUE(s.relay.send(bob, client::Ping{t}));
    std::vector<ServerMessage> seen;
    while (true) {
      auto message = s.relay.receive(bob);
      if (!message) throw std::runtime_error(describe(message.error()));
      if (auto* pong = std::get_if<server::Pong>(&*message); pong && pong->t == t) return seen;
      seen.push_back(std::move(*message));
    }
  };
  const server::FileRefused crossed_a{"a.txt", std::string(changed_on_host_reason)};
  const server::FileRefused crossed_b{"b.txt", std::string(changed_on_host_reason)};

  (void)mark();
  // Ann's upload and deletion land after Bob's mark: his changes of those paths crossed them.
  s.upload(ann, "a.txt", "Ann's");
  ASSERT_TRUE(s.relay.send(ann, client::DeleteFile{"b.txt"}));
  (void)drain(s.relay, ann);
  s.upload(bob, "a.txt", "Bob's", 2);
  s.upload(bob, "a.txt", "Bob's, again");
  s.upload(bob, "b.txt", "Bob's b");
  auto told = drain(s.relay, bob);
  EXPECT_EQ(paths_changed(told), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(only<server::FileRefused>(told),
            (std::vector<server::FileRefused>{crossed_a, crossed_a, crossed_b}));
  EXPECT_EQ(s.project.read("a.txt"), "Ann's");
  EXPECT_FALSE(s.project.exists("b.txt"));

  // Answered after Ann's changes, the next mark lets Bob's changes land, his own over his own.
  EXPECT_TRUE(paths_changed(mark()).empty());
  s.upload(bob, "a.txt", "Bob's, over Ann's");
  s.upload(bob, "a.txt", "Bob's, over his own");
  EXPECT_TRUE(only<server::FileRefused>(drain(s.relay, bob)).empty());
  EXPECT_EQ(s.project.read("a.txt"), "Bob's, over his own");

  // A deletion that crosses a change is refused too, and a change on the host's disk counts.
  s.upload(ann, "b.txt", "Ann's b");
  (void)drain(s.relay, ann);
  s.project.write("a.txt", "the host's");
  ASSERT_TRUE(s.relay.eventually([&] {
    auto entry = lookup_shared_file(*s.folder, "a.txt");
    return entry && entry->hash == hash_of("the host's");
  }));
  ASSERT_TRUE(s.relay.send(bob, client::DeleteFile{"b.txt"}));
  s.upload(bob, "a.txt", "Bob's, not having seen the host's");
  told = drain(s.relay, bob);
  EXPECT_EQ(only<server::FileRefused>(told),
            (std::vector<server::FileRefused>{crossed_b, crossed_a}));
  EXPECT_EQ(s.project.read("b.txt"), "Ann's b");
  EXPECT_EQ(s.project.read("a.txt"), "the host's");

  // An editor that sends no marks is taken as before.
  s.upload(old, "a.txt", "Old's");
  EXPECT_TRUE(only<server::FileRefused>(drain(s.relay, old)).empty());
  EXPECT_EQ(s.project.read("a.txt"), "Old's");
  // Nothing refused replaced anything: the host's backups hold only what the landed changes
  // replaced.
  EXPECT_EQ(s.project.backups_of("a.txt"),
            (std::vector<std::string>{"Ann's", "Bob's, over Ann's", "old a", "the host's"}));
}

}  // namespace
}  // namespace velmora::testing
