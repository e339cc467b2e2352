// Whether a host change crossed a change this editor sent is told by order, never by a clock: a
// host change announced before the order mark after the send comes back either crossed it (the
// host refused the send and kept its own: the local copy goes to the backup folder, with a note)
// or came after it (taken as any later change); one announced after the mark always came after.
// Turns taken one after the other are no conflicts: no note, no backup.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "filesync/memory.hpp"
#include "support/file_sync_fixture.hpp"

namespace velmora {
namespace {

using namespace testing;
namespace fs = std::filesystem;

const std::string path = "a.txt";

// Saves `content` of a.txt here (none: deletes it) and hands the change out; its mark stays on
// its way.
void send_own(SyncFolder& folder, const std::optional<std::string>& content) {
  if (content) {
    folder.write(path, *content);
  } else {
    fs::remove(folder.root() / path);
  }
  filesync_scan_and_send(folder.sync);
  const auto sent = folder.outgoing();
  ASSERT_EQ(content ? uploads(sent) : deletions(sent), std::vector<std::string>{path});
  ASSERT_TRUE(folder.mark_on_its_way.has_value());
  folder.events();
}

server::FileChanged host_change(const std::optional<std::string>& content,
                                const std::string& at = path) {
  if (!content) return server::FileChanged{at, 2, std::nullopt};
  return server::FileChanged{at, 2, entry_of(at, *content)};
}

void deliver_asked(SyncFolder& folder, const std::vector<std::string>& asked,
                   const std::map<std::string, std::string>& host) {
  for (const auto& file : asked) {
    auto content = host.find(file);
    if (content == host.end()) {
      filesync_handle_message(folder.sync, server::FileGone{file});
    } else {
      folder.deliver(file, content->second);
    }
  }
}

// When another editor's change of a.txt reaches this editor, against the outcome of its own.
enum class Came {
  AfterTheMark,          ///< the send's mark came back first: the host had taken the send
  BeforeTheMarkLater,    ///< before the mark, and the host took the send: the change came after it
  BeforeTheMarkCrossed,  ///< before the mark, and the host refused the send: the two crossed
};

struct OrderCase {
  const char* name;
  std::optional<std::string> own;   ///< this editor's change (none: its deletion)
  std::optional<std::string> host;  ///< the other editor's (none: a deletion)
  Came came;
  std::string backup;               ///< what this editor's backup folder keeps ("" none)
  std::optional<std::string> note;  ///< the one note, if any
};

TEST(FileSyncOrder, AHostChangeCrossesAnOwnSendOnlyWhenTheHostRefusedTheSend) {
  const std::string crossed_change =
      "a.txt was changed here and on the host at about the same time; the host's copy is kept "
      "and yours is in the backup folder";
  const std::string crossed_deletion =
      "a.txt was changed here and deleted on the host at about the same time; yours is in the "
      "backup folder";
  const std::string deletion_crossed =
      "a.txt was deleted here and changed on the host at about the same time; the host's copy is "
      "kept";
  const OrderCase cases[] = {
      {"edited, then edited there", "mine", "theirs", Came::AfterTheMark, "", std::nullopt},
      {"edited, edited there after it", "mine", "theirs", Came::BeforeTheMarkLater, "",
       std::nullopt},
      {"edited, edited there across it", "mine", "theirs", Came::BeforeTheMarkCrossed, "mine",
       crossed_change},
      {"edited, then deleted there", "mine", std::nullopt, Came::AfterTheMark, "", std::nullopt},
      {"edited, deleted there after it", "mine", std::nullopt, Came::BeforeTheMarkLater, "",
       std::nullopt},
      {"edited, deleted there across it", "mine", std::nullopt, Came::BeforeTheMarkCrossed, "mine",
       crossed_deletion},
      {"deleted, then made again there", std::nullopt, "theirs", Came::AfterTheMark, "",
       std::nullopt},
      {"deleted, made again there after it", std::nullopt, "theirs", Came::BeforeTheMarkLater, "",
       std::nullopt},
      {"deleted, edited there across it", std::nullopt, "theirs", Came::BeforeTheMarkCrossed, "",
       deletion_crossed},
      {"deleted, deleted there too", std::nullopt, std::nullopt, Came::BeforeTheMarkLater, "",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFolder folder;
    folder.agree({{path, "one"}, {"other.txt", "same"}});
    send_own(folder, c.own);
    std::vector<ClientMessage> asked;
    auto take = [&](std::vector<ClientMessage> more) {
      asked.insert(asked.end(), more.begin(), more.end());
    };
    if (c.came == Came::AfterTheMark) take(folder.land());
    take(filesync_handle_message(folder.sync, host_change(c.host)));
    // Until the outcome is known the local copy stays as it is.
    if (c.came != Came::AfterTheMark) {
      EXPECT_EQ(folder.exists(path), c.own.has_value());
    }
    if (c.came == Came::BeforeTheMarkCrossed) take(folder.refuse(path));
    take(folder.land());
    std::map<std::string, std::string> host_files;
    if (c.host) host_files[path] = *c.host;
    deliver_asked(folder, requested(asked), host_files);

    EXPECT_EQ(folder.exists(path), c.host.has_value());
    if (c.host) {
      EXPECT_EQ(folder.read(path), *c.host);
    }
    EXPECT_EQ(folder.backup_of(path), c.backup);
    EXPECT_EQ(folder.notes(),
              c.note ? std::vector<std::string>{*c.note} : std::vector<std::string>{});
    // What the host holds is agreed: nothing goes up or is asked again.
    EXPECT_TRUE(filesync_scan_and_send(folder.sync).empty());
    EXPECT_TRUE(folder.outgoing().empty());
    EXPECT_TRUE(folder.sync.in_flight.empty());
  }
}

TEST(FileSyncOrder, EveryHostChangeBeforeTheOutcomeWaitsForItAndTheLatestIsTheHosts) {
  // This editor's upload waits on a silent path while others delete the file and make it again;
  // when the path comes back the host refuses the upload (both came after the last mark this
  // editor heard back) or, had they come after it, takes it before them.
  for (const bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "the upload crossed them" : "they came after the upload");
    SyncFolder folder;
    folder.agree({{path, "one"}});
    send_own(folder, "mine");
    std::vector<ClientMessage> asked;
    for (const auto& change :
         {host_change(std::nullopt), host_change("earlier"), host_change("theirs")}) {
      auto more = filesync_handle_message(folder.sync, change);
      asked.insert(asked.end(), more.begin(), more.end());
    }
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(folder.read(path), "mine");
    if (refused) asked = folder.refuse(path);
    auto more = folder.land();
    asked.insert(asked.end(), more.begin(), more.end());
    ASSERT_EQ(requested(asked), std::vector<std::string>{path});
    folder.deliver(path, "theirs");
    EXPECT_EQ(folder.read(path), "theirs");
    EXPECT_EQ(folder.backup_of(path), refused ? "mine" : "");
    EXPECT_EQ(folder.notes().size(), refused ? 1u : 0u);
  }
}

TEST(FileSyncOrder, ASaveMadeWhileAHostChangeWaitsForTheOutcomeDoesNotGoOverIt) {
  // The person saves again after the host's change arrived, before the outcome of the first
  // send: that save was made without the host's change, so it doesn't go up; once the host's
  // change is taken, it goes to the backup folder with a note.
  SyncFolder folder;
  folder.agree({{path, "one"}});
  send_own(folder, "mine");
  EXPECT_TRUE(filesync_handle_message(folder.sync, host_change("theirs")).empty());
  folder.write(path, "mine again");
  filesync_scan_and_send(folder.sync);
  EXPECT_TRUE(folder.outgoing().empty());
  auto asked = folder.refuse(path);
  ASSERT_EQ(requested(asked), std::vector<std::string>{path});
  folder.deliver(path, "theirs");
  EXPECT_EQ(folder.read(path), "theirs");
  EXPECT_EQ(folder.backup_of(path), "mine again");
  EXPECT_EQ(folder.notes(), std::vector<std::string>{"a.txt was changed here and on the host; the "
                                                     "host's copy is kept and yours is in the "
                                                     "backup folder"});
  EXPECT_TRUE(filesync_scan_and_send(folder.sync).empty());
  EXPECT_TRUE(folder.outgoing().empty());
}

TEST(FileSyncOrder, TurnsTakenOneAfterTheOtherAreNoConflicts) {
  // This editor and another take turns on a.txt, each changing it once the other's change has
  // arrived: five rounds, then the other deletes it, and a file made here is renamed there.
  SyncFolder folder;
  folder.agree({{path, "v0"}, {"notes/b.txt", "b"}});
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE(round);
    send_own(folder, "mine " + std::to_string(round));
    folder.land();
    const std::string theirs = "theirs " + std::to_string(round);
    deliver_asked(folder, requested(filesync_handle_message(folder.sync, host_change(theirs))),
                  {{path, theirs}});
    EXPECT_EQ(folder.read(path), theirs);
  }
  filesync_handle_message(folder.sync, host_change(std::nullopt));
  EXPECT_FALSE(folder.exists(path));
  filesync_handle_message(folder.sync, host_change(std::nullopt, "notes/b.txt"));
  deliver_asked(folder,
                requested(filesync_handle_message(folder.sync, host_change("b", "art/b.txt"))),
                {{"art/b.txt", "b"}});
  EXPECT_TRUE(folder.notes().empty());
  EXPECT_FALSE(folder.sync.backup_dir.has_value());
  EXPECT_EQ(tree_of(folder.root()), (std::map<std::string, std::string>{{"art/b.txt", "b"}}));
  // Nothing the others changed or deleted goes up again.
  EXPECT_TRUE(filesync_scan_and_send(folder.sync).empty());
  EXPECT_TRUE(folder.outgoing().empty());
}

TEST(FileSyncOrder, ADeletionMadeWhileTheHostsChangeIsOnItsWayIsToldUndone) {
  // The person deletes the agreed copy after the host announced its change of it and before
  // that change arrived: it comes back, and the person is told.
  SyncFolder folder;
  folder.agree({{path, "one"}});
  ASSERT_EQ(requested(filesync_handle_message(folder.sync, host_change("theirs"))),
            std::vector<std::string>{path});
  fs::remove(folder.root() / path);
  folder.deliver(path, "theirs");
  EXPECT_EQ(folder.read(path), "theirs");
  EXPECT_EQ(folder.notes(),
            std::vector<std::string>{
                "a.txt was deleted here and changed on the host; the host's copy is kept"});
  EXPECT_TRUE(filesync_scan_and_send(folder.sync).empty());
  EXPECT_TRUE(folder.outgoing().empty());
}

// A change of a.txt sent before the connection ended; whether its mark came back, whether the
// editor was restarted, what the host lists at the next connection and, where the change goes
// again, how the host answers it.
struct ComebackCase {
  const char* name;
  bool mark_back;
  bool restart;
  std::optional<std::string> host;  ///< none: the host deleted it
  std::optional<std::string_view> answer;
  std::string backup;
  std::optional<std::string> note;
};

TEST(FileSyncOrder, ASendWhoseOutcomeCameIsSettledAcrossAConnectionAndARestart) {
  // A send whose outcome never came, where the host now holds another content or none, goes
  // again: the host took its content before and the change there came after it (the host's copy
  // comes down, no note), or it never arrived and the change crossed it (told, and backed up).
  const std::string crossed_changed =
      "a.txt was changed here and on the host at about the same time; the host's copy is kept and "
      "yours is in the backup folder";
  const std::string crossed_deleted =
      "a.txt was changed here and deleted on the host at about the same time; yours is in the "
      "backup folder";
  const ComebackCase cases[] = {
      {"landed, then changed there", true, false, "theirs", std::nullopt, "", std::nullopt},
      {"landed, then changed there; restarted", true, true, "theirs", std::nullopt, "",
       std::nullopt},
      // A removal of the plan keeps a copy in the backup folder; nothing to tell.
      {"landed, then deleted there; restarted", true, true, std::nullopt, std::nullopt, "mine",
       std::nullopt},
      {"outcome unknown, landed, then changed there", false, false, "theirs", taken_before_reason,
       "", std::nullopt},
      {"outcome unknown, crossed a change; restarted", false, true, "theirs",
       changed_on_host_reason, "mine", crossed_changed},
      {"outcome unknown, landed, then deleted there; restarted", false, true, std::nullopt,
       taken_before_reason, "", std::nullopt},
      {"outcome unknown, crossed a deletion; restarted", false, true, std::nullopt,
       changed_on_host_reason, "mine", crossed_deleted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFolder folder;
    folder.agree({{path, "one"}, {"other.txt", "same"}});
    send_own(folder, "mine");
    if (c.mark_back) folder.land();
    auto memory = filesync_memory(folder.sync);
    ASSERT_TRUE(memory.has_value());
    if (c.restart) {
      const Key32 host_key{};
      memory = decode_file_memory(encode_file_memory(host_key, folder.root(), *memory), host_key,
                                  folder.root());
      ASSERT_TRUE(memory.has_value());
    }
    folder.sync = filesync_resume(folder.root(), folder.open, std::move(*memory));
    std::vector<FileEntry> listed{entry_of("other.txt", "same")};
    std::map<std::string, std::string> host_files;
    if (c.host) {
      listed.push_back(entry_of(path, *c.host));
      host_files[path] = *c.host;
    }
    deliver_asked(folder, requested(folder.list(listed)), host_files);
    ASSERT_EQ(folder.sync.state, FileSyncState::InStep);
    filesync_scan_and_send(folder.sync);
    const auto sent = folder.outgoing();
    EXPECT_EQ(uploads(sent),
              c.answer ? std::vector<std::string>{path} : std::vector<std::string>{});
    if (c.answer) {
      deliver_asked(folder, requested(folder.refuse(path, std::string(*c.answer))), host_files);
    }
    EXPECT_EQ(folder.exists(path), c.host.has_value());
    if (c.host) {
      EXPECT_EQ(folder.read(path), *c.host);
    }
    EXPECT_EQ(folder.backup_of(path), c.backup);
    EXPECT_EQ(folder.notes(),
              c.note ? std::vector<std::string>{*c.note} : std::vector<std::string>{});
    filesync_scan_and_send(folder.sync);
    EXPECT_TRUE(folder.outgoing().empty());
  }
}

TEST(FileSyncOrder, ChangesStillWaitingToGoWhenTheConnectionEndsGoUpAtTheNext) {
  // Changes wait behind a mark on its way (a path gone silent holds it back) when the
  // connection ends. Those never handed out never reached the host: the next connection sends
  // them as changes made here (a file made, a deletion). The save whose outcome never came, where
  // the host holds the content from before it, goes again too; all of them behind the resume mark,
  // for the host to tell a lost send from a crossing.
  SyncFolder folder;
  folder.agree({{path, "one"}, {"other.txt", "same"}, {"gone.txt", "old"}});
  send_own(folder, "mine");  // its mark stays on its way
  folder.write(path, "mine again");
  folder.write("new.txt", "made here");
  fs::remove(folder.root() / "gone.txt");
  filesync_scan_and_send(folder.sync);
  ClientMessage out;
  EXPECT_FALSE(filesync_next_send(folder.sync, out));
  folder.reconnect();
  const std::vector<FileEntry> host{entry_of(path, "one"), entry_of("other.txt", "same"),
                                    entry_of("gone.txt", "old")};
  EXPECT_TRUE(requested(folder.list(host)).empty());
  ASSERT_EQ(folder.sync.state, FileSyncState::InStep);
  EXPECT_EQ(folder.read(path), "mine again");
  EXPECT_EQ(folder.read("new.txt"), "made here");
  EXPECT_FALSE(folder.exists("gone.txt"));
  EXPECT_TRUE(folder.notes().empty());
  filesync_scan_and_send(folder.sync);
  const auto sent = folder.outgoing();
  EXPECT_EQ(uploads(sent), (std::vector<std::string>{path, "new.txt"}));
  EXPECT_EQ(deletions(sent), std::vector<std::string>{"gone.txt"});
  EXPECT_TRUE(folder.sync.in_flight.at(path).after_resume);
}

// The host refuses b.txt's change made while away, "made while away", having changed b.txt and
// changed it back to "one": the host's copy comes down, and the change is told as a crossing and
// kept in the backup folder.
void refuse_made_while_away(SyncFolder& folder) {
  const auto asked = folder.refuse("b.txt");
  ASSERT_EQ(requested(asked), std::vector<std::string>{"b.txt"});
  folder.deliver("b.txt", "one");
  EXPECT_EQ(folder.read("b.txt"), "one");
  EXPECT_EQ(folder.backup_of("b.txt"), "made while away");
  EXPECT_EQ(folder.notes(), std::vector<std::string>{"b.txt was changed here and on the host at "
                                                     "about the same time; the host's copy is "
                                                     "kept and yours is in the backup folder"});
}

TEST(FileSyncOrder, ChangesMadeWhileAwayGoBehindAResumeMarkThatNamesWhatWasHeard) {
  // The last mark of a connection was answered with the host's count of landed changes, 7. While
  // the connection is down, b.txt is changed here; on the host it is changed and changed back,
  // so the next list shows it as agreed. The next connection's first changes go behind a mark
  // that names 7: the host refuses the change of b.txt, and its copy is kept.
  SyncFolder folder;
  folder.agree({{path, "one"}, {"b.txt", "one"}});
  send_own(folder, "mine");
  folder.landings = 7;
  folder.land();
  folder.reconnect();
  folder.write("b.txt", "made while away");
  folder.list({entry_of(path, "mine"), entry_of("b.txt", "one")});
  ASSERT_EQ(folder.sync.state, FileSyncState::InStep);
  folder.landings = 9;
  filesync_scan_and_send(folder.sync);
  ClientMessage out;
  ASSERT_TRUE(filesync_next_send(folder.sync, out));
  EXPECT_EQ(std::get<client::Ping>(out).t, order_mark_bit | order_count_bit | 7);
  folder.mark_on_its_way = folder.sync.marks.sent;
  EXPECT_EQ(uploads(folder.outgoing()), std::vector<std::string>{"b.txt"});
  ASSERT_NO_FATAL_FAILURE(refuse_made_while_away(folder));
  // A change made since goes behind a mark as any: it names nothing, and its answer tells 9.
  folder.land();
  EXPECT_EQ(folder.sync.marks.landings, std::optional<std::uint64_t>(9));
  folder.write("b.txt", "made later");
  filesync_scan_and_send(folder.sync);
  EXPECT_EQ(uploads(folder.outgoing()), std::vector<std::string>{"b.txt"});
  EXPECT_EQ(folder.last_mark & order_count_bit, 0u);
  auto memory = filesync_memory(folder.sync);
  ASSERT_TRUE(memory.has_value());
  EXPECT_EQ(memory->heard, (HeardLandings{Token16{}, 9}));
}

TEST(FileSyncOrder, AChangeMadeAfterTheHostsVersionArrivedHereGoesBehindAFreshMark) {
  // While this editor was away someone changed b.txt; the comeback's plan brings their version.
  // A mark follows the resume mark's answer whatever else waits, so the host (and the memory's
  // count) know this connection heard of that version. The person then edits or deletes b.txt:
  // made knowing that version, the change goes behind that mark, not behind the resume mark,
  // which names only what the earlier connection heard and would have the host refuse it as
  // crossing a change made meanwhile. A change made while away, c.txt, goes behind the resume
  // mark.
  struct Case {
    const char* name;
    std::optional<std::string> own;  ///< the change of b.txt (none: its deletion)
    bool away;                       ///< c.txt was changed while away
  };
  const Case cases[] = {
      {"edited", "mine after", false},
      {"deleted", std::nullopt, false},
      {"edited, after a change made while away", "mine after", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFolder folder;
    folder.agree({{path, "one"}, {"b.txt", "one"}, {"c.txt", "one"}});
    folder.landings = 7;
    send_own(folder, "mine");
    folder.land();
    folder.reconnect();
    if (c.away) folder.write("c.txt", "made while away");
    const auto asked = folder.list(
        {entry_of(path, "mine"), entry_of("b.txt", "theirs"), entry_of("c.txt", "one")});
    ASSERT_EQ(requested(asked), std::vector<std::string>{"b.txt"});
    folder.deliver("b.txt", "theirs");
    ASSERT_EQ(folder.sync.state, FileSyncState::InStep);
    folder.landings = 9;
    filesync_scan_and_send(folder.sync);
    ClientMessage out;
    ASSERT_TRUE(filesync_next_send(folder.sync, out));
    ASSERT_EQ(std::get<client::Ping>(out).t, order_mark_bit | order_count_bit | 7);
    folder.mark_on_its_way = folder.sync.marks.sent;
    if (c.away) {
      EXPECT_EQ(uploads(folder.outgoing()), std::vector<std::string>{"c.txt"});
      EXPECT_TRUE(folder.sync.in_flight.at("c.txt").after_resume);
    } else {
      folder.land();
      ASSERT_TRUE(filesync_next_send(folder.sync, out));
      const auto* fresh = std::get_if<client::Ping>(&out);
      ASSERT_NE(fresh, nullptr);
      EXPECT_EQ(fresh->t & order_count_bit, 0u);
      folder.mark_on_its_way = folder.sync.marks.sent;
    }
    folder.land();
    EXPECT_FALSE(filesync_next_send(folder.sync, out));
    EXPECT_EQ(folder.sync.marks.landings, std::optional<std::uint64_t>(9));

    if (c.own) {
      folder.write("b.txt", *c.own);
    } else {
      fs::remove(folder.root() / "b.txt");
    }
    filesync_scan_and_send(folder.sync);
    const auto sent = folder.outgoing();
    EXPECT_EQ(c.own ? uploads(sent) : deletions(sent), std::vector<std::string>{"b.txt"});
    EXPECT_FALSE(folder.sync.in_flight.at("b.txt").after_resume);
    folder.land();
    EXPECT_TRUE(folder.sync.in_flight.empty());
    EXPECT_TRUE(folder.notes().empty());
    EXPECT_EQ(folder.backup_of("b.txt"), "");
  }
}

TEST(FileSyncOrder, AChangeMadeAfterADownloadThatOutlivesItsConnectionGoesBehindAFreshMark) {
  // At a comeback b.txt comes down (changed on the host while away) and c.txt, changed while
  // away, is still being written. The connection ends before either change goes, whether the
  // mark after the resume mark came back or not. The next connection sends c.txt behind a resume
  // mark naming the count heard before the first absence, and b.txt's edit, made knowing the
  // version that came down, behind a mark as any: the host takes it.
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "the mark after the resume mark came back" : "it never came back");
    SyncFolder folder;
    folder.agree({{path, "one"}, {"b.txt", "one"}, {"c.txt", "one"}});
    folder.landings = 7;
    send_own(folder, "mine");
    folder.land();
    folder.reconnect();
    folder.write("c.txt", "made while away", std::chrono::milliseconds(0));
    folder.sync.quiet = std::chrono::hours(1);
    deliver_asked(folder,
                  requested(folder.list({entry_of(path, "mine"), entry_of("b.txt", "theirs"),
                                         entry_of("c.txt", "one")})),
                  {{"b.txt", "theirs"}});
    ASSERT_EQ(folder.sync.state, FileSyncState::InStep);
    folder.landings = 9;
    ClientMessage out;
    ASSERT_TRUE(filesync_next_send(folder.sync, out));  // the resume mark
    folder.mark_on_its_way = folder.sync.marks.sent;
    folder.land();
    ASSERT_TRUE(filesync_next_send(folder.sync, out));  // the mark after it
    folder.mark_on_its_way = folder.sync.marks.sent;
    if (answered) folder.land();
    folder.write("b.txt", "mine after", std::chrono::milliseconds(0));
    filesync_scan_and_send(folder.sync);
    EXPECT_TRUE(folder.outgoing().empty());  // nothing is quiet yet

    auto memory = filesync_memory(folder.sync);
    ASSERT_TRUE(memory.has_value());
    EXPECT_EQ(memory->heard, (HeardLandings{Token16{}, 7}));  // c.txt still waits for it
    EXPECT_TRUE(memory->heard_after.contains("b.txt"));
    folder.sync = filesync_resume(folder.root(), folder.open, std::move(*memory));
    folder.mark_on_its_way.reset();
    fs::last_write_time(folder.root() / "b.txt", fs::file_time_type::clock::now() - 1min);
    fs::last_write_time(folder.root() / "c.txt", fs::file_time_type::clock::now() - 1min);
    EXPECT_TRUE(requested(folder.list({entry_of(path, "mine"), entry_of("b.txt", "theirs"),
                                       entry_of("c.txt", "one")}))
                    .empty());
    ASSERT_EQ(folder.sync.state, FileSyncState::InStep);
    filesync_scan_and_send(folder.sync);
    std::vector<std::pair<std::string, bool>> sends;  // path, behind a resume mark
    while (filesync_next_send(folder.sync, out)) {
      if (const auto* ping = std::get_if<client::Ping>(&out)) {
        filesync_handle_message(folder.sync, server::Pong{ping->t | order_count_bit});
      } else if (const auto* put = std::get_if<client::PutFile>(&out)) {
        sends.emplace_back(put->path, folder.sync.in_flight.at(put->path).after_resume);
      }
    }
    EXPECT_EQ(sends,
              (std::vector<std::pair<std::string, bool>>{{"b.txt", false}, {"c.txt", true}}));
    EXPECT_TRUE(folder.notes().empty());
  }
}

TEST(FileSyncOrder, ChangesGoAfterAMarkCameBackAndOneOfAPathHeardOfSinceNeedsANewMark) {
  SyncFolder folder;
  folder.agree({{path, "one"}, {"b.txt", "one"}});
  auto next = [&] {
    ClientMessage out;
    return filesync_next_send(folder.sync, out) ? std::optional<ClientMessage>(out) : std::nullopt;
  };
  auto mark_of = [](const std::optional<ClientMessage>& message) -> std::optional<std::uint64_t> {
    const auto* ping = message ? std::get_if<client::Ping>(&*message) : nullptr;
    if (ping == nullptr || !is_order_mark(ping->t)) return std::nullopt;
    return ping->t;
  };
  auto pong = [&](std::uint64_t t) { filesync_handle_message(folder.sync, server::Pong{t}); };

  // The first change waits for a mark: the host must know what this editor had heard of.
  folder.write(path, "mine");
  filesync_scan_and_send(folder.sync);
  const auto first = mark_of(next());
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(next().has_value());
  pong(*first);
  EXPECT_TRUE(std::holds_alternative<client::PutFile>(*next()));
  const auto after = mark_of(next());  // the run's mark
  ASSERT_TRUE(after.has_value());
  // A change made meanwhile waits for that mark; a latency ping's pong doesn't count.
  folder.write("b.txt", "mine");
  filesync_scan_and_send(folder.sync);
  EXPECT_FALSE(next().has_value());
  pong(*after & ~order_mark_bit);
  EXPECT_FALSE(next().has_value());
  pong(*after);
  EXPECT_TRUE(std::holds_alternative<client::PutFile>(*next()));
  const auto third = mark_of(next());
  ASSERT_TRUE(third.has_value());
  pong(*third);
  EXPECT_TRUE(folder.sync.in_flight.empty());

  // The host's change of b.txt arrives after that mark; the person saves b.txt again over it.
  // Its send needs a new mark, so that the host knows this editor had heard of that change.
  filesync_handle_message(folder.sync, host_change("theirs", "b.txt"));
  folder.deliver("b.txt", "theirs");
  folder.write("b.txt", "mine again");
  filesync_scan_and_send(folder.sync);
  const auto fresh = mark_of(next());
  ASSERT_TRUE(fresh.has_value());
  EXPECT_FALSE(next().has_value());
  pong(*fresh);
  EXPECT_TRUE(std::holds_alternative<client::PutFile>(*next()));
  EXPECT_TRUE(folder.notes().empty());
}

TEST(FileSyncOrder, AChangeStillQueuedWhenTheHostsArrivesDoesNotGoOverIt) {
  // The change waits behind a mark (a large upload's pieces are still going out before it) when
  // the other editor's change of the same file arrives: it was made without it, so the host's
  // copy is kept, the local change goes to the backup folder, and the change never goes up.
  struct Case {
    const char* name;
    std::optional<std::string> own;
    std::string backup;
    std::string note;
  };
  const Case cases[] = {
      {"an upload", "mine", "mine",
       "a.txt was changed here and on the host; the host's copy is kept and yours is in the "
       "backup folder"},
      {"a deletion", std::nullopt, "",
       "a.txt was deleted here and changed on the host; the host's copy is kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFolder folder;
    folder.agree({{path, "one"}, {"big.bin", "one"}});
    folder.write("big.bin", std::string(3 << 20, 'x'));
    filesync_scan_and_send(folder.sync);
    ClientMessage out;
    ASSERT_TRUE(filesync_next_send(folder.sync, out));  // the first mark
    filesync_handle_message(folder.sync, server::Pong{std::get<client::Ping>(out).t});
    ASSERT_TRUE(filesync_next_send(folder.sync, out));  // big.bin's first piece
    if (c.own) {
      folder.write(path, *c.own);
    } else {
      fs::remove(folder.root() / path);
    }
    filesync_scan_and_send(folder.sync);
    const auto asked = filesync_handle_message(folder.sync, host_change("theirs"));
    deliver_asked(folder, requested(asked), {{path, "theirs"}});
    const auto rest = folder.outgoing();
    EXPECT_TRUE(uploads(rest).empty());
    EXPECT_TRUE(deletions(rest).empty());
    EXPECT_EQ(folder.read(path), "theirs");
    EXPECT_EQ(folder.backup_of(path), c.backup);
    EXPECT_EQ(folder.notes(), std::vector<std::string>{c.note});
  }
}

// A save of a.txt "mine", a deletion of gone.txt and, with `made`, a file new.txt made here go
// out; the connection dies before any outcome comes, and the next connection (`resumed` into the
// earlier one's place or not) lists the host of the sharing `tag` as it was before them and comes
// in step.
void lose_sends_and_come_back(SyncFolder& folder, bool made, bool resumed, Token16 tag = {}) {
  folder.agree({{path, "one"}, {"gone.txt", "old"}});
  folder.landings = 7;
  send_own(folder, "two");
  folder.land();
  folder.write(path, "mine");
  fs::remove(folder.root() / "gone.txt");
  if (made) folder.write("new.txt", "made here");
  filesync_scan_and_send(folder.sync);
  const auto sent = folder.outgoing();
  const std::vector<std::string> made_here =
      made ? std::vector<std::string>{path, "new.txt"} : std::vector<std::string>{path};
  ASSERT_EQ(uploads(sent), made_here);
  folder.events();
  folder.reconnect();
  folder.sync.resumed_place = resumed;
  const auto asked = folder.list({entry_of(path, "two"), entry_of("gone.txt", "old")}, tag);
  deliver_asked(folder, requested(asked), {{path, "two"}, {"gone.txt", "old"}});
  ASSERT_EQ(folder.sync.state, FileSyncState::InStep);
}

TEST(FileSyncOrder, SendsWhoseOutcomeNeverCameGoAgainAtTheComebackAndTheHostDecides) {
  // A save of a.txt, a deletion of gone.txt and a file made here go out; the connection dies
  // before any outcome comes, and the next list shows the host as it was before them. Back in its
  // place (a resumed welcome) or in a new one (the editor was restarted), the editor sends them
  // again behind its resume mark, and the host tells a lost send (taken: no note, no backup) from
  // one that crossed a change made meanwhile (refused: the host's copy is kept, told as a
  // crossing). A list of another sharing (the host was restarted) can't tell the two apart: the
  // host's copy is kept with a note, and nothing goes again.
  enum class Outcome { Taken, Refused, AnotherSharing };
  struct Case {
    const char* name;
    bool resumed;
    Outcome outcome;
    std::string a;       ///< a.txt afterwards
    std::string backup;  ///< a.txt in the backup folder ("" none)
    bool gone_back;      ///< gone.txt came back
    bool new_here;       ///< new.txt is still here
    std::size_t notes;
  };
  const Case cases[] = {
      {"resumed, lost on the way", true, Outcome::Taken, "mine", "", false, true, 0},
      {"resumed, crossed changes made meanwhile", true, Outcome::Refused, "two", "mine", true, true,
       2},
      {"a new place, lost on the way", false, Outcome::Taken, "mine", "", false, true, 0},
      {"a new place, crossed changes made meanwhile", false, Outcome::Refused, "two", "mine", true,
       true, 2},
      {"another sharing", false, Outcome::AnotherSharing, "two", "mine", true, false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFolder folder;
    const Token16 tag = c.outcome == Outcome::AnotherSharing ? Token16{1} : Token16{};
    ASSERT_NO_FATAL_FAILURE(lose_sends_and_come_back(folder, true, c.resumed, tag));
    filesync_scan_and_send(folder.sync);
    const auto sent = folder.outgoing();
    if (c.outcome == Outcome::AnotherSharing) {
      EXPECT_TRUE(uploads(sent).empty());
      EXPECT_TRUE(deletions(sent).empty());
      EXPECT_EQ(folder.last_mark & order_count_bit, 0u);
    } else {
      EXPECT_EQ(uploads(sent), (std::vector<std::string>{path, "new.txt"}));
      EXPECT_EQ(deletions(sent), std::vector<std::string>{"gone.txt"});
    }
    if (c.outcome == Outcome::Taken) folder.land();
    if (c.outcome == Outcome::Refused) {
      deliver_asked(folder, requested(folder.refuse(path)), {{path, "two"}});
      deliver_asked(folder, requested(folder.refuse("gone.txt")), {{"gone.txt", "old"}});
    }
    EXPECT_EQ(folder.read(path), c.a);
    EXPECT_EQ(folder.exists("gone.txt"), c.gone_back);
    EXPECT_EQ(folder.exists("new.txt"), c.new_here);
    EXPECT_EQ(folder.backup_of(path), c.backup);
    EXPECT_EQ(folder.notes().size(), c.notes);
  }
}

TEST(FileSyncOrder, InANewPlaceTheEarlierConnectionsOwnLandingIsNoCrossing) {
  // The earlier connection's save of a.txt and of b.txt landed, but their mark never came back;
  // then a.txt was saved again and b.txt deleted here, and the editor was restarted. In its new
  // place the host counts those landings as anyone's and refuses the changes sent behind the
  // resume mark; the copies it holds are this editor's own, so nothing crossed: no note, no
  // backup, and the changes go again behind the next mark.
  SyncFolder folder;
  folder.agree({{path, "one"}, {"b.txt", "one"}});
  folder.landings = 7;
  send_own(folder, "two");
  folder.land();
  folder.write(path, "three");
  folder.write("b.txt", "b two");
  filesync_scan_and_send(folder.sync);
  ASSERT_EQ(uploads(folder.outgoing()), (std::vector<std::string>{path, "b.txt"}));
  folder.write(path, "mine");
  fs::remove(folder.root() / "b.txt");
  folder.reconnect();
  folder.list({entry_of(path, "three"), entry_of("b.txt", "b two")});
  ASSERT_EQ(folder.sync.state, FileSyncState::InStep);
  filesync_scan_and_send(folder.sync);
  auto sent = folder.outgoing();
  ASSERT_EQ(uploads(sent), std::vector<std::string>{path});
  ASSERT_EQ(deletions(sent), std::vector<std::string>{"b.txt"});
  EXPECT_TRUE(requested(folder.refuse(path)).empty());
  EXPECT_TRUE(requested(folder.refuse("b.txt")).empty());
  EXPECT_EQ(folder.read(path), "mine");
  EXPECT_FALSE(folder.exists("b.txt"));
  EXPECT_EQ(folder.backup_of(path), "");
  EXPECT_TRUE(folder.notes().empty());
  folder.landings = 9;
  folder.land();
  filesync_scan_and_send(folder.sync);
  sent = folder.outgoing();
  EXPECT_EQ(uploads(sent), std::vector<std::string>{path});
  EXPECT_EQ(deletions(sent), std::vector<std::string>{"b.txt"});
  EXPECT_EQ(folder.last_mark & order_count_bit, 0u);
  folder.land();
  EXPECT_TRUE(folder.sync.in_flight.empty());
  EXPECT_TRUE(folder.notes().empty());
}

TEST(FileSyncOrder, InANewPlaceARevertToAnEarlierSendOfItsOwnIsACrossing) {
  // The earlier connection sent "two", then "three" before the mark after "two" came back; the
  // connection died with "three" on its way. Meanwhile someone changed a.txt and put "two" back.
  // In a new place the host refuses "three", sent again behind the resume mark: the copy it holds
  // is one this editor sent once, but not its last word, so it is someone's revert, and kept.
  SyncFolder folder;
  folder.agree({{path, "one"}, {"b.txt", "one"}});
  folder.landings = 7;
  send_own(folder, "two");
  folder.write(path, "three");
  filesync_scan_and_send(folder.sync);
  ASSERT_EQ(uploads(folder.outgoing()), std::vector<std::string>{path});
  folder.reconnect();
  deliver_asked(folder, requested(folder.list({entry_of(path, "two"), entry_of("b.txt", "one")})),
                {});
  ASSERT_EQ(folder.sync.state, FileSyncState::InStep);
  filesync_scan_and_send(folder.sync);
  ASSERT_EQ(uploads(folder.outgoing()), std::vector<std::string>{path});
  deliver_asked(folder, requested(folder.refuse(path)), {{path, "two"}});
  EXPECT_EQ(folder.read(path), "two");
  EXPECT_EQ(folder.backup_of(path), "three");
  EXPECT_EQ(folder.notes(), std::vector<std::string>{"a.txt was changed here and on the host at "
                                                     "about the same time; the host's copy is "
                                                     "kept and yours is in the backup folder"});
  filesync_scan_and_send(folder.sync);
  EXPECT_TRUE(folder.outgoing().empty());
}

// The `t` of an order mark handed out, or a failure naming what went instead.
std::uint64_t ping_of(const ClientMessage& out) {
  const auto* ping = std::get_if<client::Ping>(&out);
  EXPECT_NE(ping, nullptr) << "not a mark: message " << out.index();
  return ping ? ping->t : 0;
}

TEST(FileSyncOrder, AChangeMadeWhileAwayGoesBehindAResumeMarkThoughOtherMarksWentFirst) {
  // While the first synchronisation runs, the host announces a change of c.txt, and b.txt,
  // changed while away, is still being written: a mark goes after the resume mark's answer all
  // the same (it tells the host how far this connection heard). Once b.txt is quiet, its change
  // goes behind a resume mark of its own and is checked against what it names: the host refuses
  // it, having changed b.txt and changed it back.
  SyncFolder folder;
  folder.agree({{path, "one"}, {"b.txt", "one"}, {"c.txt", "one"}});
  send_own(folder, "mine");
  folder.landings = 7;
  folder.land();
  folder.reconnect();
  folder.write("b.txt", "made while away");
  const auto quiet = folder.sync.quiet;
  folder.sync.quiet = std::chrono::hours(1);
  folder.list({entry_of(path, "mine"), entry_of("b.txt", "one"), entry_of("c.txt", "one")});
  ASSERT_EQ(folder.sync.state, FileSyncState::InStep);
  ClientMessage out;
  ASSERT_TRUE(filesync_next_send(folder.sync, out));
  ASSERT_EQ(ping_of(out), order_mark_bit | order_count_bit | 7);
  filesync_handle_message(folder.sync, server::Pong{order_mark_bit | order_count_bit | 9});
  deliver_asked(folder,
                requested(filesync_handle_message(folder.sync, host_change("theirs", "c.txt"))),
                {{"c.txt", "theirs"}});
  filesync_scan_and_send(folder.sync);  // b.txt is still being written: it stays back
  ASSERT_TRUE(filesync_next_send(folder.sync, out));
  ASSERT_EQ(ping_of(out) & order_count_bit, 0u);
  filesync_handle_message(folder.sync, server::Pong{order_mark_bit | order_count_bit | 10});
  EXPECT_FALSE(filesync_next_send(folder.sync, out));
  EXPECT_EQ(folder.sync.marks.landings, std::optional<std::uint64_t>(10));
  folder.sync.quiet = quiet;
  filesync_scan_and_send(folder.sync);
  ASSERT_TRUE(filesync_next_send(folder.sync, out));
  ASSERT_EQ(ping_of(out), order_mark_bit | order_count_bit | 7);
  filesync_handle_message(folder.sync, server::Pong{order_mark_bit | order_count_bit | 10});
  EXPECT_EQ(folder.sync.marks.landings, std::optional<std::uint64_t>(10));
  ASSERT_TRUE(filesync_next_send(folder.sync, out));
  ASSERT_TRUE(std::holds_alternative<client::PutFile>(out));
  EXPECT_EQ(std::get<client::PutFile>(out).path, "b.txt");
  ASSERT_TRUE(filesync_next_send(folder.sync, out));  // the run's mark
  folder.mark_on_its_way = folder.sync.marks.sent;
  ASSERT_NO_FATAL_FAILURE(refuse_made_while_away(folder));
  // From then on a host change sends a mark as before.
  folder.land();
  filesync_handle_message(folder.sync, host_change("theirs again", "c.txt"));
  ASSERT_TRUE(filesync_next_send(folder.sync, out));
  EXPECT_TRUE(std::holds_alternative<client::Ping>(out));
}

TEST(FileSyncOrder, ASendAgainBehindAResumeMarkRefusedForAnotherReasonIsNoCrossing) {
  // A save and a deletion lost with a dead connection go again behind the resume mark, and the
  // host refuses them for a reason of its own, not for a change of the path: nobody changed the
  // host's copy, so neither is told as a crossing and nothing goes to the backup folder. The save
  // stays here, a change of this editor's that the host doesn't hold.
  const char* const reasons[] = {
      "the host is stopping",
      "too many uploads at once; wait for one to finish",
      "couldn't back up the host's copy: No space left on device",
      "file too big",
  };
  for (const char* reason : reasons) {
    SCOPED_TRACE(reason);
    SyncFolder folder;
    ASSERT_NO_FATAL_FAILURE(lose_sends_and_come_back(folder, false, true));
    filesync_scan_and_send(folder.sync);
    const auto sent = folder.outgoing();
    ASSERT_EQ(uploads(sent), std::vector<std::string>{path});
    ASSERT_EQ(deletions(sent), std::vector<std::string>{"gone.txt"});
    EXPECT_TRUE(requested(folder.refuse(path, reason)).empty());
    EXPECT_TRUE(requested(folder.refuse("gone.txt", reason)).empty());
    EXPECT_EQ(folder.read(path), "mine");
    EXPECT_EQ(folder.backup_of(path), "");
    EXPECT_EQ(folder.notes(),
              (std::vector<std::string>{fmt::format("the host didn't take a.txt: {}", reason),
                                        fmt::format("the host didn't take gone.txt: {}", reason)}));
    // Not agreed: a later list or connection finds it changed here.
    auto agreed = folder.sync.known.find(path);
    EXPECT_TRUE(agreed == folder.sync.known.end() || agreed->second != hash_of("mine"));
  }
}

}  // namespace
}  // namespace velmora
