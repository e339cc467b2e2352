// Who wins for one path, as the one decision tells it: every case a comeback's plan and a refused
// change meet, in one table.

#include <gtest/gtest.h>

#include "filesync/decide.hpp"

namespace velmora {
namespace {

// Builds a hash whose first byte is n and whose other bytes are zero. That is enough to tell the
// three contents below apart by equality.
Hash32 content(std::uint8_t n) {
  Hash32 hash{};
  hash[0] = n;
  return hash;
}

// one is the content both sides agreed on; mine and theirs stand for a different content made here
// and on the host.
const Hash32 one = content(1), mine = content(2), theirs = content(3);

// One row of the table: a label shown on failure, the view handed to decide_path, and the decision
// it has to return.
struct Case {
  const char* name;
  PathView view;
  PathDecision expected;
};

// Builds the view of a comeback from the local, agreed and host hashes. An empty optional means
// the path is absent on that side. Every other field keeps PathView's default.
PathView comeback(std::optional<Hash32> local, std::optional<Hash32> agreed,
                  std::optional<Hash32> host) {
  PathView view;
  view.local = local;
  view.agreed = agreed;
  view.host = host;
  return view;
}

// Takes the view by value, applies the change to that copy and returns it. A base view can then be
// varied inline in the table without naming a variable.
template <class F>
PathView with(PathView view, F change) {
  change(view);
  return view;
}

// A refusal view: the moment is Refusal, with the reason the host gave and whether the refused
// change was an upload. False stands for a deletion.
PathView refusal(RefusedFor why, bool upload) {
  PathView view;
  view.moment = Moment::Refusal;
  view.refused = why;
  view.upload = upload;
  return view;
}

// A decision with no note, acted on now, that doesn't mark the local content as agreed.
PathDecision plain(Verdict verdict) {
  return PathDecision{verdict, std::nullopt, NoteWhen::Now, false};
}

// A decision that carries a note of the given kind and tells when to give it. It doesn't mark the
// local content as agreed either.
PathDecision noted(Verdict verdict, NoteKind note, NoteWhen when) {
  return PathDecision{verdict, note, when, false};
}

TEST(FileSyncDecision, EveryCaseOfAComebackAndARefusal) {
  const auto none = std::nullopt;
  // These lambdas describe an earlier send whose outcome never came. Each marks the path
  // unsettled; the later ones add heard_order, host_from_before_send, or both.
  const auto sent = [](PathView& v) { v.unsettled = true; };
  const auto heard = [](PathView& v) {
    v.unsettled = true;
    v.heard_order = true;
  };
  const auto from_before = [](PathView& v) {
    v.unsettled = true;
    v.host_from_before_send = true;
  };
  const auto from_before_heard = [](PathView& v) {
    v.unsettled = true;
    v.host_from_before_send = true;
    v.heard_order = true;
  };
  const Case cases[] = {
      // A comeback: what changed on one side only.
      {"nothing changed", comeback(one, one, one), plain(Verdict::Agree)},
      {"changed here", comeback(mine, one, one), plain(Verdict::Agree)},
      {"deleted here", comeback(none, one, one), plain(Verdict::Agree)},
      {"same change on both", comeback(mine, one, mine), plain(Verdict::Agree)},
      {"changed on the host", comeback(one, one, theirs),
       PathDecision{Verdict::TakeHosts, std::nullopt, NoteWhen::Now, true}},
      {"made on the host", comeback(none, none, theirs), plain(Verdict::TakeHosts)},
      {"deleted on the host", comeback(one, one, none), plain(Verdict::TakeHosts)},
      {"made here", comeback(mine, none, none), plain(Verdict::KeepLocal)},
      // A crossing while away: the host's side wins, this editor's work is backed up and told.
      {"changed on both", comeback(mine, one, theirs),
       noted(Verdict::TakeHosts, NoteKind::ChangeReplaced, NoteWhen::OnceBackedUp)},
      {"deleted here, changed on the host", comeback(none, one, theirs),
       noted(Verdict::TakeHosts, NoteKind::DeletionUndone, NoteWhen::Now)},
      {"changed here, deleted on the host", comeback(mine, one, none),
       noted(Verdict::TakeHosts, NoteKind::ChangeDeleted, NoteWhen::OnceBackedUp)},
      {"a copy held back, not on the host",
       with(comeback(mine, none, none), [](PathView& v) { v.held = true; }),
       noted(Verdict::TakeHosts, NoteKind::ChangeDeleted, NoteWhen::OnceBackedUp)},
      // A type swap: a folder here in a file's place, or a file in a changed folder's place.
      {"a folder where the host's changed file goes",
       with(comeback(none, one, theirs), [](PathView& v) { v.folder_here = true; }),
       plain(Verdict::TakeHosts)},
      {"a file where the host's changed folder goes",
       with(comeback(none, one, one), [](PathView& v) { v.under_changed_host_folder = true; }),
       plain(Verdict::TakeHosts)},
      // The last word of the earlier connection: a send whose outcome never came.
      {"sent, the host changed it since", with(comeback(mine, mine, theirs), sent),
       noted(Verdict::TakeHosts, NoteKind::ChangeReplaced, NoteWhen::OnceBackedUp)},
      {"sent, the host changed it since, order heard", with(comeback(mine, mine, theirs), heard),
       plain(Verdict::SendAgain)},
      {"sent, the host holds what it held before (a revert or a lost send)",
       with(comeback(mine, mine, one), from_before),
       noted(Verdict::TakeHosts, NoteKind::SendNotSeen, NoteWhen::OnceBackedUp)},
      {"sent, the host holds what it held before, order heard",
       with(comeback(mine, mine, one), from_before_heard), plain(Verdict::SendAgain)},
      {"a deletion sent, the host still holds the file",
       with(comeback(none, none, one), from_before),
       noted(Verdict::TakeHosts, NoteKind::DeletionUndone, NoteWhen::Now)},
      {"made and sent, not on the host", with(comeback(mine, mine, none), from_before),
       noted(Verdict::TakeHosts, NoteKind::MadeNotOnHost, NoteWhen::OnceBackedUp)},
      {"made and sent, not on the host, order heard",
       with(comeback(mine, mine, none), from_before_heard), plain(Verdict::SendAgain)},
      {"sent, the host deleted it since, order heard", with(comeback(mine, mine, none), heard),
       plain(Verdict::SendAgain)},
      // A refusal.
      {"a change refused for itself", refusal(RefusedFor::Itself, true),
       noted(Verdict::NotTaken, NoteKind::NotTaken, NoteWhen::Now)},
      {"a change the host refused across one heard meanwhile",
       with(refusal(RefusedFor::ChangedOnHost, true),
            [](PathView& v) { v.heard_meanwhile = true; }),
       plain(Verdict::Crossed)},
      {"a deletion across a change heard meanwhile",
       with(refusal(RefusedFor::ChangedOnHost, false),
            [](PathView& v) { v.heard_meanwhile = true; }),
       plain(Verdict::Crossed)},
      {"a change made while away, refused behind the resume mark",
       with(refusal(RefusedFor::ChangedOnHost, true), [](PathView& v) { v.behind_resume = true; }),
       plain(Verdict::Crossed)},
      {"behind the resume mark, refused for itself",
       with(refusal(RefusedFor::Itself, true), [](PathView& v) { v.behind_resume = true; }),
       noted(Verdict::NotTaken, NoteKind::NotTaken, NoteWhen::Now)},
      {"behind the resume mark, the host holds its own send (a new place)",
       with(refusal(RefusedFor::ChangedOnHost, true),
            [](PathView& v) {
              // behind_resume together with host_holds_own_send turns a ChangedOnHost refusal into
              // OwnLanding, where behind_resume alone gives Crossed.
              v.behind_resume = true;
              v.host_holds_own_send = true;
            }),
       plain(Verdict::OwnLanding)},
      {"refused for a change not heard of here", refusal(RefusedFor::ChangedOnHost, true),
       noted(Verdict::NotTaken, NoteKind::NotTaken, NoteWhen::Now)},
      {"the content landed before", refusal(RefusedFor::TakenBefore, true),
       plain(Verdict::AgreeSent)},
      {"crossed while no host change is taken (waiting for a confirmation)",
       with(refusal(RefusedFor::ChangedOnHost, true),
            [](PathView& v) {
              // heard_meanwhile alone would make this refusal Crossed. With taking_host_changes
              // false it is reported as NotTaken instead, with a note given now.
              v.heard_meanwhile = true;
              v.taking_host_changes = false;
            }),
       noted(Verdict::NotTaken, NoteKind::NotTaken, NoteWhen::Now)},
  };
  // Each row is checked on its own, and SCOPED_TRACE puts the row's name on any failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PathDecision got = decide_path(c.view);
    // Verdicts are compared as ints, so EXPECT_EQ can print them on failure without a printer for
    // the enum.
    EXPECT_EQ(static_cast<int>(got.verdict), static_cast<int>(c.expected.verdict));
    EXPECT_EQ(got.note.has_value(), c.expected.note.has_value());
    // Notes are compared by the text file_note gives for the same path, so two kinds that read the
    // same would pass as equal. When only one side has a note, the line above already fails.
    if (got.note && c.expected.note) {
      EXPECT_EQ(note_text(file_note(*got.note, "a.txt")),
                note_text(file_note(*c.expected.note, "a.txt")));
    }
    EXPECT_EQ(got.when, c.expected.when);
    // Only the "changed on the host" row expects local_is_agreed to be true; every other row is
    // built with false.
    EXPECT_EQ(got.local_is_agreed, c.expected.local_is_agreed);
  }
}

}  // namespace
}  // namespace velmora
