/*
 * Tests the handshake and LAN discovery codecs: the byte layouts of client and server hellos, the
 * text shown when protocol versions differ, and the beacon's layout, decoding and quick peek at
 * its magic and version. Expected bytes are built with concat and text_bytes, so each case spells
 * out the wire field by field.
 */
#include <gtest/gtest.h>

#include <string>

#include "proto/beacon.hpp"
#include "proto/hello.hpp"
#include "support/proto_bytes.hpp"

namespace velmora {
namespace {

using Kind = DecodeErrorKind;
using namespace testing;

// The session's version is named first, and "newer" or "older" comes from comparing it with the
// local version.
const std::string newer_9_8 =
    "This session runs a newer Velmora (protocol 9) than yours (8). Update the Velmora plugin to "
    "join.";
const std::string older_9_10 =
    "This session runs an older Velmora (protocol 9) than yours (10). Ask the host to update "
    "Velmora.";

// Version 9 fits in one byte, followed by the length 0x12 (18) and the 18 bytes of the name, so 1
// + 1 + 18 = 20.
TEST(Hello, ClientHelloIsTwentyBytes) {
  ClientHello hello{PROTOCOL_VERSION, std::string(client_software_name)};
  Bytes bytes = encode_client_hello(hello);
  EXPECT_EQ(bytes, concat({{0x09, 0x12}, text_bytes("godot-plugin 0.1.0")}));
  EXPECT_EQ(bytes.size(), 20u);
  auto decoded = decode_client_hello(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, hello);
}

// Versions are varints of seven-bit groups. FF FF 03 is 127 + 127·128 + 3·16384 = 65535, and a
// last group of 04 would go past u16 and give BadVarint. Bytes after the client name are ignored.
TEST(Hello, DecodesEdgeCases) {
  const struct {
    const char* name;
    Bytes input;
    std::optional<ClientHello> expected;
    std::optional<Kind> error;
  } cases[] = {
      {"version 65535", {0xFF, 0xFF, 0x03, 0x00}, ClientHello{65535, ""}, {}},
      {"empty client", {0x09, 0x00}, ClientHello{9, ""}, {}},
      {"trailing bytes", {0x09, 0x01, 0x61, 0xDE, 0xAD}, ClientHello{9, "a"}, {}},
      {"version past u16", {0xFF, 0xFF, 0x04, 0x00}, {}, Kind::BadVarint},
      {"empty", {}, {}, Kind::EndOfInput},
      {"client cut", {0x09, 0x05, 0x61}, {}, Kind::EndOfInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_client_hello(c.input);
    if (c.error) {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().kind, *c.error);
    } else {
      ASSERT_TRUE(decoded) << describe(decoded.error());
      EXPECT_EQ(*decoded, *c.expected);
    }
  }
  // A client at 65535 talking to a session at 9 is told that the session is older.
  auto old = decode_client_hello(Bytes{0xFF, 0xFF, 0x03, 0x00});
  ASSERT_TRUE(old);
  EXPECT_EQ(version_mismatch_message(PROTOCOL_VERSION, old->version),
            "This session runs an older Velmora (protocol 9) than yours (65535). Ask the host to "
            "update Velmora.");
}

// The layout is the version, the name length and text, the accept bool, then the reason string,
// which is empty here.
TEST(Hello, ServerHelloRoundTripsAndChecksItsBool) {
  ServerHello accept{PROTOCOL_VERSION, "Game", true, ""};
  Bytes bytes = encode_server_hello(accept);
  EXPECT_EQ(bytes, concat({{0x09, 0x04}, text_bytes("Game"), {0x01, 0x00}}));
  auto decoded = decode_server_hello(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, accept);

  ServerHello refuse{PROTOCOL_VERSION, "Game", false, "session is full (32 people)"};
  auto refused = decode_server_hello(encode_server_hello(refuse));
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, refuse);

  expect_every_cut_ends_early(bytes, decode_server_hello);

  // Byte 6 is the accept flag: 2 bytes of version and length plus the 4 of "Game" come before it.
  // Any value other than 0 or 1 there is BadBool.
  bytes[6] = 0x02;
  auto bad = decode_server_hello(bytes);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, Kind::BadBool);
}

TEST(VersionMismatch, NamesSessionVersionFirst) {
  EXPECT_EQ(version_mismatch_message(9, 8), newer_9_8);
  EXPECT_EQ(version_mismatch_message(9, 10), older_9_10);
  EXPECT_EQ(version_mismatch_message(9, 9), std::nullopt);
  EXPECT_EQ(version_mismatch_message(0, 0), std::nullopt);
}

LanBeacon game_beacon() {
  LanBeacon beacon;
  beacon.name = "Game";
  beacon.port = 47777;
  for (std::size_t i = 0; i < beacon.key.size(); ++i) beacon.key[i] = static_cast<std::uint8_t>(i);
  return beacon;
}

// The layout is magic "VLMR", the version, the name, port 47777 as a varint, the 32-byte key, then
// people and asks. 47777 = 33 + 117·128 + 2·16384 gives A1 F5 02, and the total is 4+1+5+3+32+2 =
// 47.
TEST(LanBeacon, MatchesDocumentedLayout) {
  LanBeacon beacon = game_beacon();
  Bytes bytes = encode_lan_beacon(beacon);
  Bytes expected = concat({text_bytes("VLMR"),
                           {0x09, 0x04},
                           text_bytes("Game"),
                           {0xA1, 0xF5, 0x02},
                           Bytes(beacon.key.begin(), beacon.key.end()),
                           {0x00, 0x00}});
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(bytes.size(), 47u);

  // Nine more name bytes give 56, because people 2 and asks true still take one byte each and the
  // length stays one byte.
  beacon.name = "Thirteen byte";
  beacon.people = 2;
  beacon.asks = true;
  EXPECT_EQ(encode_lan_beacon(beacon).size(), 56u);
}

TEST(LanBeacon, RoundTripsIgnoresTrailingBytesAndFailsWhenCut) {
  LanBeacon beacon = game_beacon();
  // people 65535 makes that varint three bytes long, so the cut check also covers a longer field.
  beacon.people = 65535;
  beacon.asks = true;
  Bytes bytes = encode_lan_beacon(beacon);
  Bytes padded = concat({bytes, {0x01, 0x02}});
  auto decoded = decode_lan_beacon(padded);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, beacon);
  expect_every_cut_ends_early(bytes, decode_lan_beacon);
}

// The peek needs the exact four-byte magic, matched case-sensitively, followed by a complete
// version varint that fits u16. Nothing after the version is needed, as the "version 10 alone"
// case shows.
TEST(LanBeacon, PeekRecognisesMagicAndVersion) {
  const struct {
    const char* name;
    Bytes input;
    std::optional<std::uint16_t> expected;
  } cases[] = {
      {"version 10 alone", concat({text_bytes("VLMR"), {0x0A}}), 10},
      {"version 9 with rest", encode_lan_beacon(game_beacon()), 9},
      {"version 65535", concat({text_bytes("VLMR"), {0xFF, 0xFF, 0x03}}), 65535},
      {"version cut", concat({text_bytes("VLMR"), {0x80}}), std::nullopt},
      {"version past u16", concat({text_bytes("VLMR"), {0xFF, 0xFF, 0x04}}), std::nullopt},
      {"magic only", text_bytes("VLMR"), std::nullopt},
      {"short", text_bytes("VLM"), std::nullopt},
      {"empty", {}, std::nullopt},
      {"lower case magic", concat({text_bytes("vlmr"), {0x09}}), std::nullopt},
      {"first byte differs", concat({text_bytes("XLMR"), {0x09}}), std::nullopt},
      {"second byte differs", concat({text_bytes("VXMR"), {0x09}}), std::nullopt},
      {"third byte differs", concat({text_bytes("VLXR"), {0x09}}), std::nullopt},
      {"fourth byte differs", concat({text_bytes("VLMX"), {0x09}}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(peek_beacon_version(c.input), c.expected);
  }
}

}  // namespace
}  // namespace velmora
