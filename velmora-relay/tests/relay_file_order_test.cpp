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
  auto mark = [&] { return drain_ping(s.relay, bob, order_mark_bit | ++marks); };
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

TEST(SharedFileOrder, ChangesAfterAResumeMarkAreCheckedAgainstTheCountItNames) {
  // Bob's editor heard back a count at its last mark, then its connection ended; it made a
  // change meanwhile. Ann changes the file and changes it back. Bob's new connection names that
  // count: his change, made without Ann's two, is refused; a path nobody changed since goes.
  ShareHarness s;
  s.project.write("a.txt", "agreed");
  s.project.write("b.txt", "agreed");
  s.start();
  Joined ann = s.relay.must_join("Ann");
  std::uint64_t heard = 0;
  {
    Joined bob = s.relay.must_join("Bob");
    server::Pong answer;
    (void)drain_ping(s.relay, bob, order_mark_bit | 1, &answer);
    ASSERT_NE(answer.t & order_count_bit, 0u);  // the relay tells its count
    heard = answer.t & order_count_mask;
  }
  s.upload(ann, "a.txt", "Ann's");
  s.upload(ann, "a.txt", "agreed");
  (void)drain(s.relay, ann);
  ASSERT_EQ(s.project.read("a.txt"), "agreed");

  Joined bob = s.relay.must_join("Bob");
  server::Pong answer;
  (void)drain_ping(s.relay, bob, order_mark_bit | order_count_bit | heard, &answer);
  EXPECT_EQ(answer.t & order_count_mask, heard + 2);
  s.upload(bob, "a.txt", "Bob's, made while away");
  s.upload(bob, "b.txt", "Bob's b, made while away");
  EXPECT_EQ(only<server::FileRefused>(drain(s.relay, bob)),
            (std::vector<server::FileRefused>{{"a.txt", std::string(changed_on_host_reason)}}));
  EXPECT_EQ(s.project.read("a.txt"), "agreed");
  EXPECT_EQ(s.project.read("b.txt"), "Bob's b, made while away");
  // A count beyond the relay's names nothing it told: taken as its own count.
  (void)drain_ping(s.relay, bob, order_mark_bit | order_count_bit | (heard + 1000));
  s.upload(bob, "a.txt", "Bob's, knowing Ann's");
  EXPECT_TRUE(only<server::FileRefused>(drain(s.relay, bob)).empty());
}

}  // namespace
}  // namespace velmora::testing
