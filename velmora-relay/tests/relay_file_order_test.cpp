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

TEST(SharedFileOrder, AnUploadWhoseContentLandedSinceTheCountItsSenderNamesWasTakenBefore) {
  // Bob's old connection heard a count; then its saves of a.txt and b.txt landed, and it heard
  // nothing more. Ann changes a.txt over his save, makes c.txt, and deletes and makes d.txt again.
  // Back in a new place, Bob sends his changes again behind a resume mark that names the count.
  // The host tells him it took a.txt's and b.txt's contents before (nothing crossed them: its
  // copies stay); his c.txt crossed Ann's; a deletion is never told taken before.
  ShareHarness s;
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) s.project.write(name, "agreed");
  s.start();
  Joined ann = s.relay.must_join("Ann");
  std::uint64_t heard = 0;
  {
    Joined bob = s.relay.must_join("Bob");
    server::Pong answer;
    (void)drain_ping(s.relay, bob, order_mark_bit | 1, &answer);
    heard = answer.t & order_count_mask;
    s.upload(bob, "a.txt", "Bob's a");
    s.upload(bob, "b.txt", "Bob's b");
    (void)drain(s.relay, bob);
  }
  s.upload(ann, "a.txt", "Ann's a, over Bob's");
  s.upload(ann, "c.txt", "Ann's c");
  ASSERT_TRUE(s.relay.send(ann, client::DeleteFile{"d.txt"}));
  s.upload(ann, "d.txt", "Ann's d");
  (void)drain(s.relay, ann);

  Joined bob = s.relay.must_join("Bob");
  (void)drain_ping(s.relay, bob, order_mark_bit | order_count_bit | heard);
  s.upload(bob, "a.txt", "Bob's a");
  s.upload(bob, "b.txt", "Bob's b");
  s.upload(bob, "c.txt", "Bob's c");
  ASSERT_TRUE(s.relay.send(bob, client::DeleteFile{"d.txt"}));
  const std::string taken(taken_before_reason), crossed(changed_on_host_reason);
  EXPECT_EQ(only<server::FileRefused>(drain(s.relay, bob)),
            (std::vector<server::FileRefused>{
                {"a.txt", taken}, {"b.txt", taken}, {"c.txt", crossed}, {"d.txt", crossed}}));
  EXPECT_EQ(s.project.read("a.txt"), "Ann's a, over Bob's");
  EXPECT_EQ(s.project.read("b.txt"), "Bob's b");
  EXPECT_EQ(s.project.read("c.txt"), "Ann's c");
  EXPECT_EQ(s.project.read("d.txt"), "Ann's d");
}

// An editor whose connection went dead sends again, on its comeback, what may never have arrived.
// The relay tells a lost send from one that crossed a change by the old connection's last mark:
// a path nobody else changed after it takes the send; one changed after it keeps that change.
TEST(SharedFileOrder, AComebackIsCheckedAgainstTheOldConnectionsLastMark) {
  struct Case {
    const char* name;
    bool closed;       ///< the old connection was shut, not only silent
    bool resume_mark;  ///< the comeback names the old count in a resume mark before it sends
  };
  for (const Case& c : {Case{"silent, sent before any mark", false, false},
                        Case{"closed, sent before any mark", true, false},
                        Case{"closed, sent behind a resume mark", true, true}}) {
    SCOPED_TRACE(c.name);
    ShareHarness s;
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) s.project.write(name, "old");
    s.start();
    Joined ann = s.relay.must_join("Ann");
    std::optional<Joined> bob = s.relay.must_join("Bob");
    std::uint64_t marks = 0;
    server::Pong answer;
    (void)drain_ping(s.relay, *bob, order_mark_bit | ++marks, &answer);
    const std::uint64_t heard = answer.t & order_count_mask;
    // After Bob's last mark: his own change of c.txt lands, and Ann changes b.txt.
    s.upload(*bob, "c.txt", "Bob's c");
    (void)drain(s.relay, *bob);
    s.upload(ann, "b.txt", "Ann's b");
    (void)drain(s.relay, ann);

    auto again = s.relay.request("Bob");
    again.resume = bob->resume;
    if (c.closed) {
      bob.reset();  // shut without a close message, as a lost connection is
      ASSERT_TRUE(s.relay.eventually([&] { return s.relay.people() == 1; }));
    }
    auto back = s.relay.join(again);
    ASSERT_TRUE(back) << describe(back.error());
    ASSERT_TRUE(back->resumed);
    if (c.resume_mark) (void)drain_ping(s.relay, *back, order_mark_bit | order_count_bit | heard);
    // What may have been lost goes again: only the path someone else changed keeps that change;
    // Bob's own landing of c.txt, from his old connection, stays his.
    ASSERT_TRUE(s.relay.send(*back, client::DeleteFile{"a.txt"}));
    ASSERT_TRUE(s.relay.send(*back, client::DeleteFile{"b.txt"}));
    s.upload(*back, "c.txt", "Bob's c, again");
    EXPECT_EQ(only<server::FileRefused>(drain(s.relay, *back)),
              (std::vector<server::FileRefused>{{"b.txt", std::string(changed_on_host_reason)}}));
    EXPECT_FALSE(s.project.exists("a.txt"));
    EXPECT_EQ(s.project.read("b.txt"), "Ann's b");
    EXPECT_EQ(s.project.read("c.txt"), "Bob's c, again");

    // Having heard of Ann's change through a mark, Bob's deletion stands; a fresh join with no
    // token starts unchecked, as any editor before its first mark.
    (void)drain_ping(s.relay, *back, order_mark_bit | ++marks);
    ASSERT_TRUE(s.relay.send(*back, client::DeleteFile{"b.txt"}));
    EXPECT_TRUE(only<server::FileRefused>(drain(s.relay, *back)).empty());
    EXPECT_FALSE(s.project.exists("b.txt"));
    s.upload(ann, "d.txt", "Ann's d");
    (void)drain(s.relay, ann);
    Joined fresh = s.relay.must_join("Bob");
    ASSERT_TRUE(s.relay.send(fresh, client::DeleteFile{"d.txt"}));
    EXPECT_TRUE(only<server::FileRefused>(drain(s.relay, fresh)).empty());
    EXPECT_FALSE(s.project.exists("d.txt"));
  }
}

}  // namespace
}  // namespace velmora::testing
