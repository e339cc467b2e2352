// Runs the real velmora-host program inside a private network namespace that has 10.x
// addresses, so that it has LAN addresses, invite links and a place to broadcast its beacon.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fstream>

#include "base/rfc4648.hpp"
#include "links/invite_link.hpp"
#include "proto/beacon.hpp"
#include "support/host_harness.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets a fresh network namespace, made in SetUp so that a failed setup skips the test
// instead of failing it.
struct NetnsFixture : testing::HostRunFixture {
  NetnsFixture() : HostRunFixture("Game") {}
  std::unique_ptr<testing::NetNamespace> netns;

  void SetUp() override {
    netns = std::make_unique<testing::NetNamespace>();
    if (!netns->ok) GTEST_SKIP() << "needs root and `ip netns`";
  }
  std::string secret_text() {
    // The raw secret file encoded as base64url, which is the form the invite's k value takes.
    auto bytes = *testing::read_file(session_file("secret"));
    return base64url_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  }
};

TEST_F(NetnsFixture, HeadlessReportsTheInviteAndNewLinkReplacesIt) {
  auto link_file = root.path() / "link.txt";
  auto status_file = root.path() / "status.txt";
  testing::HostProcess host(
      args({"--headless", "--link-file", link_file.string(), "--local-file", status_file.string()}),
      root.path(), netns.get());
  auto invite = host.wait_line("INVITE ");
  ASSERT_TRUE(invite) << host.out << host.err;
  auto link = invite->substr(7);
  auto port = testing::port_from_banner(host.out);
  // The link's pk value has to match the saved host key.
  EXPECT_EQ(testing::link_value(link, "pk"), testing::public_key_text(config / "host_key.bin"));
  EXPECT_EQ(testing::link_value(link, "k"), secret_text());
  auto parsed = parse_invite_link(link);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->n, "Game");
  EXPECT_FALSE(parsed->t);
  // Both namespace addresses with the host's port; the link lists them sorted, hence min before
  // max.
  auto a = netns->address_a + ":" + port, b = netns->address_b + ":" + port;
  EXPECT_EQ(parsed->l, (std::vector<std::string>{std::min(a, b), std::max(a, b)}));

  // wait_file polls until the predicate holds and returns the text it last read.
  auto link_text = testing::wait_file(link_file, [&](const std::string& t) { return t == link; });
  EXPECT_EQ(link_text, link);
  // 11 is the length of ", host key "; the fingerprint is the 12 characters that follow it.
  auto fingerprint_start = host.out.find(", host key ") + 11;
  auto fingerprint = host.out.substr(fingerprint_start, 12);
  // The status file holds the port, then the link, then tab-separated fields ending with the same
  // fingerprint the banner printed.
  auto expected_status =
      port + "\n" + link + "\ninternet\toff\t\nlan\t2\nask\ttrue\nkey\t" + fingerprint + "\n";
  EXPECT_EQ(
      testing::wait_file(status_file, [&](const std::string& t) { return t == expected_status; }),
      expected_status);
  // No temporary file is left next to the status file once it has been written.
  EXPECT_FALSE(fs::exists(root.path() / "status.tmp"));
  EXPECT_TRUE(testing::lines_starting(host.out, "PEOPLE").empty());  // nobody has joined

  // newlink makes the host print NEWLINK and then a second INVITE line after the returned
  // position.
  auto before = host.send_line("newlink");
  ASSERT_TRUE(host.wait_line("NEWLINK", before));
  auto renewed = host.wait_line("INVITE ", before);
  ASSERT_TRUE(renewed);
  auto new_link = renewed->substr(7);
  EXPECT_NE(new_link, link);
  // The new k equals the secret file again, so the renewed secret was saved before the link was
  // printed.
  EXPECT_EQ(testing::link_value(new_link, "k"), secret_text());
  EXPECT_EQ(testing::wait_file(link_file, [&](const std::string& t) { return t == new_link; }),
            new_link);
  EXPECT_TRUE(
      testing::wait_file(
          status_file, [&](const std::string& t) { return t.find(new_link) != std::string::npos; })
          .value_or("")
          .find(new_link) != std::string::npos);

  host.signal(SIGINT);
  EXPECT_EQ(host.wait_exit(), 0);
  // Exactly two invites over the whole run: the first one and the renewed one.
  EXPECT_EQ(testing::lines_starting(host.out, "INVITE ").size(), 2u);
}

TEST_F(NetnsFixture, UnwritableLinkFileEndsTheSession) {
  // The "missing" folder is never created, so writing the link file fails.
  auto link_file = root.path() / "missing" / "link.txt";
  testing::HostProcess host(args({"--headless", "--link-file", link_file.string()}), root.path(),
                            netns.get());
  EXPECT_EQ(host.wait_exit(), 1);
  // The cause is printed under "Caused by:" after the path.
  EXPECT_TRUE(host.err.starts_with("Error: couldn't write " + link_file.string() +
                                   "\n\nCaused by:\n    No such file or directory\n"))
      << host.err;
}

TEST_F(NetnsFixture, EditorModeKeepsTheStatusFile) {
  auto status_file = root.path() / "status";
  testing::HostProcess host(args({"--editor", "--local-file", status_file.string()}), root.path(),
                            netns.get());
  // Editor mode takes its commands on standard input and rewrites the status file after each
  // change.
  auto first = testing::wait_file(status_file, [](const std::string& t) { return !t.empty(); });
  ASSERT_TRUE(first);
  EXPECT_NE(first->find("\ninternet\toff\t\nlan\t2\nask\ttrue\n"), std::string::npos) << *first;
  host.write_input("ask off\n");
  auto changed = testing::wait_file(status_file, [](const std::string& t) {
    return t.find("\nask\tfalse\n") != std::string::npos;
  });
  EXPECT_NE(changed.value_or("").find("\nask\tfalse\n"), std::string::npos);
  host.write_input("newlink\n");
  auto renewed =
      testing::wait_file(status_file, [&](const std::string& t) { return t != *changed; });
  EXPECT_NE(renewed, changed);
  host.close_input();
  EXPECT_EQ(host.wait_exit(), 0);
  // Nothing goes to standard output in editor mode.
  EXPECT_EQ(host.out, "");
}

TEST_F(NetnsFixture, BeaconAnnouncesTheSession) {
  boost::asio::io_context io;
  std::optional<boost::asio::ip::udp::socket> listener;
  // The listener is made inside the namespace so that it hears the host's broadcast there;
  // reuse_address lets it share beacon_port.
  netns->run_inside([&] {
    listener.emplace(io, boost::asio::ip::udp::v4());
    listener->set_option(boost::asio::socket_base::reuse_address(true));
    listener->bind({boost::asio::ip::address_v4::any(), beacon_port});
  });
  ASSERT_TRUE(listener && listener->is_open());
  testing::HostProcess host(
      args({"--headless", "--name", "Beacon test", "--mode", "internet", "--offline"}), root.path(),
      netns.get());
  ASSERT_TRUE(host.wait_output(
      [](const std::string& o) { return o.find(" on port ") != std::string::npos; }));
  auto port = testing::port_from_banner(host.out);

  std::array<std::uint8_t, 1500> buffer{};
  boost::asio::ip::udp::endpoint sender;
  std::size_t got = 0;
  listener->async_receive_from(boost::asio::buffer(buffer), sender,
                               [&](auto ec, std::size_t n) { got = ec ? 0 : n; });
  // Bounds the wait for a beacon to 5 seconds; got stays 0 if none arrives.
  io.run_for(5s);
  ASSERT_GT(got, 0u);
  auto beacon = decode_lan_beacon({buffer.data(), got});
  ASSERT_TRUE(beacon);
  EXPECT_EQ(beacon->magic, BEACON_MAGIC);
  EXPECT_EQ(beacon->version, PROTOCOL_VERSION);
  EXPECT_EQ(beacon->name, "Beacon test");
  EXPECT_EQ(std::to_string(beacon->port), port);
  EXPECT_EQ(base64url_encode(beacon->key), testing::public_key_text(config / "host_key.bin"));
  // Nobody has joined, so the count is 0.
  EXPECT_EQ(beacon->people, 0);
  EXPECT_TRUE(beacon->asks);
  host.signal(SIGTERM);
  // SIGTERM also ends a headless host with status 0.
  EXPECT_EQ(host.wait_exit(), 0);
}

}  // namespace
}  // namespace velmora
