// LAN discovery: what a datagram becomes, the list kept from beacons with its "lan" events, and
// a real host found in a network namespace of the test's own, then joined with its invite link.

#include "net/lan_discovery.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <thread>

#include "base/rfc4648.hpp"
#include "crypto/host_key.hpp"
#include "proto/beacon.hpp"
#include "support/net_harness.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using namespace std::chrono_literals;
using testing::NetClient;

LanBeacon beacon(std::uint16_t version = PROTOCOL_VERSION) {
  LanBeacon b;
  b.version = version;
  b.name = "Game";
  b.port = 47777;
  b.key = generate_host_keypair().public_key;
  b.people = 3;
  b.asks = false;
  return b;
}

// The beacon's bytes cut after the version, so that the rest doesn't decode.
Bytes version_only(std::uint16_t version) {
  Bytes bytes = encode_lan_beacon(beacon(version));
  bytes.resize(BEACON_MAGIC.size() + (version < 128 ? 1 : 2));
  return bytes;
}

const std::string newer =
    "This session runs a newer Velmora (protocol 10) than yours (9). "
    "Update the Velmora plugin to join.";
const std::string older =
    "This session runs an older Velmora (protocol 8) than yours (9). "
    "Ask the host to update Velmora.";

TEST(LanEntry, BeaconsBecomeEntriesAndOtherDatagramsNothing) {
  const LanBeacon current = beacon();
  const std::string key = base64url_encode(current.key);
  const std::string fingerprint = host_key_fingerprint(current.key);
  const LanBeacon next = beacon(10);
  struct Case {
    const char* name;
    Bytes datagram;
    std::optional<LanSession> entry;
  };
  Bytes other_magic = encode_lan_beacon(current);
  other_magic[0] = 'X';
  Bytes broken = encode_lan_beacon(current);
  broken.resize(broken.size() - 3);
  const Case cases[] = {
      {"this version", encode_lan_beacon(current),
       LanSession{"Game", "10.1.2.3:47777", key, fingerprint, 3, false, ""}},
      {"a newer version that decodes", encode_lan_beacon(next),
       LanSession{"Game", "10.1.2.3:47777", base64url_encode(next.key),
                  host_key_fingerprint(next.key), 3, false, newer}},
      {"a newer version that doesn't decode", version_only(10),
       LanSession{"A session at 10.1.2.3", "10.1.2.3", "", "", 0, true, newer}},
      {"an older version that doesn't decode", version_only(8),
       LanSession{"A session at 10.1.2.3", "10.1.2.3", "", "", 0, true, older}},
      {"this version, cut short", broken, std::nullopt},
      {"another magic", other_magic, std::nullopt},
      {"four bytes", Bytes{'V', 'L', 'M', 'R'}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lan_entry(c.datagram, "10.1.2.3"), c.entry);
  }
}

// Sends datagrams to the discovery port on this computer.
struct BeaconSender {
  net::io_context io;
  net::ip::udp::socket socket{io, net::ip::udp::v4()};
  std::uint16_t port;
  explicit BeaconSender(std::uint16_t port) : port(port) {}
  void send(const Bytes& datagram) {
    socket.send_to(net::buffer(datagram), {net::ip::address_v4::loopback(), port});
  }
};

std::uint16_t free_udp_port() {
  net::io_context io;
  net::ip::udp::socket socket(io, {net::ip::address_v4::loopback(), 0});
  return socket.local_endpoint().port();
}

// Whether something listens on the UDP port: the discovery socket, which shares its port, keeps
// a socket that doesn't from binding it.
bool udp_port_taken(std::uint16_t port) {
  net::io_context io;
  net::ip::udp::socket socket(io, net::ip::udp::v4());
  boost::system::error_code ec;
  socket.bind({net::ip::address_v4::any(), port}, ec);
  return ec == net::error::address_in_use;
}

std::vector<std::vector<LanSession>> lan_lists(const NetClient& client) {
  std::vector<std::vector<LanSession>> lists;
  for (const auto& event : client.events) {
    if (const auto* lan = std::get_if<net_event::Lan>(&event)) lists.push_back(lan->sessions);
  }
  return lists;
}

TEST(LanDiscovery, ListsSessionsOncePerChangeAndForgetsSilentOnes) {
  testing::TempDir root;
  auto settings = testing::test_settings(root.path());
  settings.lan_port = free_udp_port();
  settings.second = 200ms;  // the 2 s tick and the 7 s expiry count these seconds
  NetClient client(settings);
  start_discovery(*client.handle);
  start_discovery(*client.handle);  // a second start changes nothing
  ASSERT_TRUE(testing::wait_until([&] { return udp_port_taken(settings.lan_port); }));
  BeaconSender sender(settings.lan_port);
  LanBeacon a = beacon();
  LanBeacon b = beacon();
  b.port = 47778;
  sender.send(encode_lan_beacon(a));
  sender.send(encode_lan_beacon(b));
  const auto b_heard = std::chrono::steady_clock::now();
  sender.send(Bytes{'n', 'o', 'i', 's', 'e'});
  ASSERT_TRUE(testing::wait_until([&] {
    client.pump();
    return !lan_lists(client).empty();
  }));
  auto lists = lan_lists(client);
  ASSERT_EQ(lists.size(), 1u);
  ASSERT_EQ(lists[0].size(), 2u);  // two relays on one computer: two entries, by address
  EXPECT_EQ(lists[0][0].addr, "127.0.0.1:47777");
  EXPECT_EQ(lists[0][1].addr, "127.0.0.1:47778");

  // Unchanged beacons give no event; a change gives one at the next tick.
  sender.send(encode_lan_beacon(a));
  a.people = 4;
  sender.send(encode_lan_beacon(a));
  ASSERT_TRUE(testing::wait_until([&] {
    client.pump();
    return lan_lists(client).size() == 2;
  }));
  EXPECT_EQ(lan_lists(client)[1][0].people, 4);

  // Kept beaconing, `a` stays; `b`, silent since its first beacon, leaves after 7 to 9 seconds
  // (a real second more is for a loaded machine's late tick).
  const auto second = settings.second;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        sender.send(encode_lan_beacon(a));
        std::this_thread::sleep_for(second / 2);
        client.pump();
        return lan_lists(client).size() == 3;
      },
      20s));
  const auto gone_after = std::chrono::steady_clock::now() - b_heard;
  EXPECT_GE(gone_after, 7 * second);
  EXPECT_LE(gone_after, 9 * second + 1s);
  ASSERT_EQ(lan_lists(client)[2].size(), 1u);
  EXPECT_EQ(lan_lists(client)[2][0].addr, "127.0.0.1:47777");
}

TEST(LanDiscovery, TheListIsBounded) {
  testing::TempDir root;
  auto settings = testing::test_settings(root.path());
  settings.lan_port = free_udp_port();
  settings.second = 200ms;  // the list is looked at every 2 of these seconds
  NetClient client(settings);
  start_discovery(*client.handle);
  ASSERT_TRUE(testing::wait_until([&] { return udp_port_taken(settings.lan_port); }));
  BeaconSender sender(settings.lan_port);
  LanBeacon b = beacon();
  for (int port = 1; port <= static_cast<int>(max_lan_sessions) + 20; ++port) {
    b.port = static_cast<std::uint16_t>(port);
    sender.send(encode_lan_beacon(b));
  }
  ASSERT_TRUE(testing::wait_until([&] {
    client.pump();
    return !lan_lists(client).empty() && lan_lists(client).back().size() >= max_lan_sessions;
  }));
  EXPECT_EQ(lan_lists(client).back().size(), max_lan_sessions);
}

TEST(LanDiscovery, FindsARealHostAndJoinsItByLink) {
  testing::NetNamespace netns;
  if (!netns.ok) GTEST_SKIP() << "needs root and `ip netns`";
  testing::TempDir root;
  testing::HostRun host(root.path(), root.path() / "Game", {}, &netns);
  auto invite = host.process->wait_line("INVITE ");
  ASSERT_TRUE(invite) << host.process->out;
  NetClient client(testing::test_settings(root.path() / "editor"), &netns);
  start_discovery(*client.handle);
  auto heard = client.wait_event(
      [](const NetEvent& e) {
        const auto* lan = std::get_if<net_event::Lan>(&e);
        return lan && !lan->sessions.empty();
      },
      0, 10s);
  ASSERT_TRUE(heard);
  const auto& session = std::get<net_event::Lan>(client.events[*heard]).sessions.at(0);
  EXPECT_EQ(session.name, "Game");
  EXPECT_TRUE(session.addr.ends_with(":" + std::to_string(host.port))) << session.addr;
  EXPECT_TRUE(session.addr.starts_with("10.")) << session.addr;
  EXPECT_EQ(session.key, host.key_text());
  EXPECT_TRUE(session.asks);
  EXPECT_EQ(session.problem, "");

  // The link names the namespace's addresses: a LAN join, asked about, then remembered.
  const std::string link = invite->substr(7);
  ASSERT_EQ(join_link(*client.handle, "  " + link + "\n", "Ann", false), std::nullopt);
  ASSERT_TRUE(client.wait_status(SessionState::Pending));
  EXPECT_TRUE(host.command("accept 1", "ANSWERED 1"));
  ASSERT_TRUE(client.wait_status(SessionState::Connected));
  auto people = client.wait_event(
      [](const NetEvent& e) {
        const auto* lan = std::get_if<net_event::Lan>(&e);
        return lan && !lan->sessions.empty() && lan->sessions[0].people == 1;
      },
      *heard, 10s);
  EXPECT_TRUE(people);
  auto remembered = recent(*client.handle);
  ASSERT_EQ(remembered.size(), 1u);
  EXPECT_EQ(remembered[0].name, "Game");
  EXPECT_EQ(remembered[0].link, link);
}

}  // namespace
}  // namespace velmora
