/*
 * Checks the host's LAN helpers. Adapter addresses are filtered down to private IPv4
 * "address:port" strings, and the machine's own list must come out sorted. A beacon must mirror
 * the session's name, port, key and head count, and whether joiners are asked for approval follows
 * the relay's admission switches.
 */
#include "host/lan.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace velmora {
namespace {

platform::AdapterAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  platform::AdapterAddress address;
  address.adapter = "eth";
  address.ipv4 = true;
  address.bytes = {a, b, c, d};
  return address;
}

TEST(LanAddresses, KeepsOnlyPrivateIpv4InOrder) {
  // v6 never sets ipv4 and must be dropped.
  platform::AdapterAddress v6;
  v6.bytes = {0xfe, 0x80};
  std::vector<platform::AdapterAddress> adapters{
      v4(192, 168, 1, 9), v4(10, 0, 0, 5),    v4(172, 20, 1, 1), v4(172, 32, 0, 1),
      v4(172, 15, 0, 1),  v4(169, 254, 3, 4), v4(127, 0, 0, 1),  v6,
      v4(172, 16, 0, 1),  v4(172, 31, 9, 9),  v4(192, 169, 0, 1)};
  // 172.32 and 172.15 fall outside 172.16–172.31, 169.254 and 127 are link-local and loopback, and
  // 192.169 is not 192.168. Survivors keep their input order.
  EXPECT_EQ(keep_private_ipv4(adapters, 47777),
            (std::vector<std::string>{"192.168.1.9:47777", "10.0.0.5:47777", "172.20.1.1:47777",
                                      "172.16.0.1:47777", "172.31.9.9:47777"}));
}

TEST(LanAddresses, ThisComputersListIsSortedAsTextWithoutDuplicates) {
  // This computer's adapters vary, so only properties are checked. On a sorted list, adjacent_find
  // catches any duplicate.
  auto list = lan_addresses(47777);
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
  EXPECT_EQ(std::adjacent_find(list.begin(), list.end()), list.end());
  for (const auto& entry : list) EXPECT_TRUE(entry.ends_with(":47777")) << entry;
}

TEST(LanBeaconContent, ReflectsTheSession) {
  auto state = std::make_shared<HostState>(Key32{}, HostSettings{});
  auto keys = generate_host_keypair();
  state->session_name = "Game";
  state->host_public_key = keys.public_key;
  boost::asio::io_context io;
  // The io_context is never run; the beacon is read synchronously.
  state->relay = relay_new("Game", {}, keys, io.get_executor());
  SessionFile settings;
  settings.require_approval = true;
  // require_approval makes the beacon ask; turning both admission switches off clears it.
  apply_session_policy(*state->relay, policy_settings(settings), false, false);
  auto beacon = current_beacon(*state, 47777);
  EXPECT_EQ(beacon.name, "Game");
  EXPECT_EQ(beacon.port, 47777);
  EXPECT_EQ(beacon.key, keys.public_key);
  EXPECT_EQ(beacon.people, 0);
  EXPECT_TRUE(beacon.asks);
  set_admission_switches(*state->relay, false, false);
  EXPECT_FALSE(current_beacon(*state, 47777).asks);
}

}  // namespace
}  // namespace velmora
