// A change the host refuses only because its editor was made a Viewer goes up once the host makes
// that editor an Editor again, through the real velmora-host; and files_sent comes only for a
// change the host took.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/editors_on_host.hpp"
#include "support/stall_proxy.hpp"

namespace velmora::files_role_test {
namespace {

namespace fs = std::filesystem;
using testing::backup_tree;
using testing::events_of;
using testing::file_text;
using testing::NetClient;
using testing::write_text;

struct ChangesAndRoles : testing::EditorsOnHost {
  // Joins `client` with the host's key through `port`, asking; the host lets it in as an Editor
  // (a joiner from this computer with the link would be an owner, whose role stays).
  void join_asking(NetClient& client, const fs::path& dir, std::uint16_t port, const char* name) {
    set_project_root(*client.handle, dir.string());
    const std::size_t from = client.events.size();
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(join_addr(*client.handle, addr, host->key_text(), name, false), std::nullopt);
    ASSERT_TRUE(client.wait_status(SessionState::Pending, std::nullopt, from));
    ASSERT_TRUE(host->command("accept 1", "ANSWERED 1"));
    ASSERT_TRUE(testing::wait_until([&] {
      client.pump();
      return !events_of<sync_event::Synced>(client, from).empty();
    }));
  }

  // Ann's peer number, from her welcome.
  static std::uint16_t peer_of(const NetClient& client) {
    std::uint16_t you = 0;
    for (const auto& event : client.events) {
      if (const auto* welcome = std::get_if<net_event::Welcome>(&event)) you = welcome->you;
    }
    return you;
  }

  // Whether the files events from `from` on hold a files_sent for `path`, and where the first is.
  static std::optional<std::size_t> sent_at(const NetClient& client, const std::string& path,
                                            std::size_t from = 0) {
    for (std::size_t i = from; i < client.events.size(); ++i) {
      const auto* files = std::get_if<net_event::Files>(&client.events[i]);
      const auto* sent = files ? std::get_if<sync_event::Sent>(&files->event) : nullptr;
      if (sent && sent->path == path) return i;
    }
    return std::nullopt;
  }
};

TEST_F(ChangesAndRoles, AChangeRefusedForTheRoleGoesUpOnceTheRoleAllowsItAgain) {
  // Ann's save and her deletion reach the host only after the host made her a Viewer (her path
  // was silent meanwhile): both are refused for the role, and nothing was told sent. Made an
  // Editor again, she sends both again and the host takes them; files_sent comes then.
  write_text(game / "old.txt", "old\n");
  testing::StallProxy proxy(host->port);
  NetClient ann(testing::test_settings(root.path() / "ann"));
  NetClient bo(testing::test_settings(root.path() / "bo"));
  join_asking(ann, ann_dir, proxy.port(), "Ann");
  join(bo, bo_dir, host->port, "Bo");
  save_and_hear_back(ann, root.path() / "ann", ann_dir, "warm_up.txt");
  ASSERT_TRUE(all_equal({&ann, &bo}, {ann_dir, bo_dir}));
  const std::uint16_t peer = peer_of(ann);
  ASSERT_NE(peer, 0);

  proxy.stall();
  const std::size_t from = ann.events.size();
  const std::string content(256 * 1024, 'b');
  write_text(ann_dir / "big.bin", content);
  ASSERT_TRUE(handed_out(ann, root.path() / "ann", ann_dir, "big.bin", content));
  ASSERT_TRUE(host->command(fmt::format("role {} viewer", peer), fmt::format("ANSWERED {}", peer)));
  proxy.resume();
  ASSERT_TRUE(testing::wait_until([&] {
    ann.pump();
    return testing::notes_of(ann, from) ==
           std::vector<std::string>{"the host didn't take big.bin: viewers can't change files"};
  }));
  EXPECT_FALSE(fs::exists(game / "big.bin"));
  EXPECT_FALSE(sent_at(ann, "big.bin").has_value());

  // While a Viewer she deletes old.txt: nothing goes.
  fs::remove(ann_dir / "old.txt");
  const std::size_t promoted = ann.events.size();
  ASSERT_TRUE(host->command(fmt::format("role {} editor", peer), fmt::format("ANSWERED {}", peer)));
  ASSERT_TRUE(testing::wait_until([&] {
    ann.pump();
    return fs::exists(game / "big.bin") && file_text(game / "big.bin") == content &&
           !fs::exists(game / "old.txt") && sent_at(ann, "big.bin", promoted).has_value();
  }));
  ASSERT_TRUE(all_equal({&ann, &bo}, {ann_dir, bo_dir}));
  EXPECT_EQ(testing::notes_of(ann, promoted), std::vector<std::string>{});
  EXPECT_TRUE(backup_tree(ann_dir).empty());
}

}  // namespace
}  // namespace velmora::files_role_test
