/*
 * Tests the session protocol's message codecs. It checks exact byte layouts for chosen server and
 * client messages and rejection of malformed input with the expected DecodeErrorKind. It also runs
 * full round trips of every variant from the shared samples, decoding and encoding into reused
 * storage, and the debug text and names. The round trips require each encoding to begin with its
 * variant index, to ignore trailing bytes, and to fail when cut.
 */
#include "proto/messages.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/proto_bytes.hpp"
#include "support/proto_samples.hpp"

namespace velmora {
namespace {

using Kind = DecodeErrorKind;
using namespace testing;

// Ann's peer record is id 1, the length 3 with "Ann", and the colour 0xE8590C as the varint 8C B2
// A1 07, followed by via, the absent email, verified and role. Byte 9 is via and byte 12 is role,
// the two bytes that RejectsMalformedInput overwrites.
const Bytes ann_peer_bytes = {0x01, 0x03, 0x41, 0x6E, 0x6E, 0x8C, 0xB2,
                              0xA1, 0x07, 0x01, 0x00, 0x00, 0x01};

PeerInfo ann() {
  return {1, "Ann", 0xE8590C, Via::Lan, std::nullopt, false, Role::Editor};
}

// Each case is checked both ways: the encoding must match the bytes, and decoding those bytes must
// give the message back. Pong 300 is 0x18 followed by 300 as a varint, 44 + 2·128 → AC 02. An
// absent optional is one 0x00 byte, and a present one is 0x01 followed by the value, as the file
// and scene cases show.
TEST(ServerMessageEncode, MatchesDocumentedBytes) {
  const std::string full = "session is full (32 people)";
  const Bytes zero_hash(32, 0x00);
  const struct {
    const char* name;
    ServerMessage message;
    Bytes expected;
  } cases[] = {
      {"pong 300", server::Pong{300}, {0x18, 0xAC, 0x02}},
      {"peer left 5", server::PeerLeft{5}, {0x05, 0x05}},
      {"denied full", server::Denied{full}, concat({{0x01, 0x1B}, text_bytes(full)})},
      {"welcome alone", server::Welcome{1, {ann()}, {}, false},
       concat({{0x00, 0x01, 0x01}, ann_peer_bytes, Bytes(16, 0x00), {0x00}})},
      {"peer joined", server::PeerJoined{ann()}, concat({{0x03}, ann_peer_bytes})},
      {"file deleted", server::FileChanged{"a.gd", 0, std::nullopt},
       concat({{0x16, 0x04}, text_bytes("a.gd"), {0x00, 0x00}})},
      {"file changed", server::FileChanged{"a.gd", 2, FileEntry{"a.gd", 0, {}}},
       concat({{0x16, 0x04},
               text_bytes("a.gd"),
               {0x02, 0x01, 0x04},
               text_bytes("a.gd"),
               {0x00},
               zero_hash})},
      {"scene ready without snapshot", server::SceneReady{"res://a", 300, std::nullopt, true},
       concat({{0x0C, 0x07}, text_bytes("res://a"), {0xAC, 0x02, 0x00, 0x01}})},
      {"files list empty", server::FilesList{{}, {}}, concat({{0x12}, Bytes(16, 0x00), {0x00}})},
      {"requests empty", server::Requests{}, {0x06, 0x00}},
      {"blocked empty", server::Blocked{}, {0x07, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_server_message(c.message), c.expected);
    auto decoded = decode_server_message(c.expected);
    ASSERT_TRUE(decoded) << describe(decoded.error());
    EXPECT_EQ(*decoded, c.message);
  }
}

// A bare Join is the index plus four zero bytes: no proof, an empty name and two absent options.
// SetRole writes peer 65535 as a three-byte varint before the role.
TEST(ClientMessageEncode, MatchesDocumentedBytes) {
  const Bytes path = concat({{0x07}, text_bytes("res://a")});
  const Key32 proof = testing::filled<32>(0);
  const Token16 resume = testing::filled<16>(0);
  const struct {
    const char* name;
    ClientMessage message;
    Bytes expected;
  } cases[] = {
      {"leave", client::Leave{}, {0x15}},
      {"list files", client::ListFiles{}, {0x0C}},
      {"ping 1", client::Ping{1}, {0x14, 0x01}},
      {"bare join", client::Join{}, {0x00, 0x00, 0x00, 0x00, 0x00}},
      {"answer request",
       client::AnswerRequest{7, true, Role::Admin, false},
       {0x10, 0x07, 0x01, 0x02, 0x00}},
      {"set role", client::SetRole{65535, Role::Viewer}, {0x11, 0xFF, 0xFF, 0x03, 0x00}},
      {"scene open fresh", client::SceneOpen{"res://a", std::nullopt},
       concat({{0x06}, path, {0x00}})},
      {"scene open since 0", client::SceneOpen{"res://a", 0}, concat({{0x06}, path, {0x01, 0x00}})},
      {"join with proof", client::Join{proof, "A", std::nullopt, resume},
       concat({{0x00, 0x01},
               Bytes(proof.begin(), proof.end()),
               {0x01, 0x41, 0x00, 0x01},
               Bytes(resume.begin(), resume.end())})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_client_message(c.message), c.expected);
    auto decoded = decode_client_message(c.expected);
    ASSERT_TRUE(decoded) << describe(decoded.error());
    EXPECT_EQ(*decoded, c.message);
  }
}

struct BadCase {
  const char* name;
  Bytes input;
  Kind expected;
};

// N is deduced from the array reference, so a case table of any length can be passed. An ASSERT
// failure returns from this helper and skips the remaining cases.
template <std::size_t N, class Decode>
void expect_rejected(const BadCase (&cases)[N], Decode decode) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode(c.input);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind, c.expected);
  }
}

// 0x16 is not a client index. Five groups ending in 0x10 encode 2^32, which is refused as a varint
// before it is treated as an index. Nine FF groups followed by 02 overflow 64 bits.
TEST(ClientMessageDecode, RejectsMalformedInput) {
  const BadCase cases[] = {
      {"empty", {}, Kind::EndOfInput},
      {"index 22", {0x16}, Kind::InvalidValue},
      {"index 2^32", {0x80, 0x80, 0x80, 0x80, 0x10}, Kind::BadVarint},
      {"role 4", {0x10, 0x07, 0x01, 0x04, 0x00}, Kind::InvalidValue},
      {"accept 2", {0x10, 0x07, 0x02, 0x02, 0x00}, Kind::BadBool},
      {"peer past u16", {0x11, 0xFF, 0xFF, 0x04, 0x00}, Kind::BadVarint},
      {"update longer than message", concat({{0x04, 0x01}, text_bytes("p"), {0x10, 0x01, 0x02}}),
       Kind::EndOfInput},
      {"join proof tag 2", {0x00, 0x02}, Kind::BadOption},
      {"join name bad utf-8", {0x00, 0x00, 0x02, 0xC3, 0x28, 0x00, 0x00}, Kind::BadUtf8},
      {"join token tag 2", {0x00, 0x00, 0x00, 0x02}, Kind::BadOption},
      {"ping past u64", concat({{0x14}, Bytes(9, 0xFF), {0x02}}), Kind::BadVarint},
  };
  expect_rejected(cases, decode_client_message);
}

TEST(ServerMessageDecode, RejectsMalformedInput) {
  // Setting via to 3 at byte 9 and role to 4 at byte 12 puts both out of range, so decoding gives
  // InvalidValue rather than a peer with a wrong field.
  Bytes peer_via_3 = ann_peer_bytes;
  peer_via_3[9] = 0x03;
  Bytes peer_role_4 = ann_peer_bytes;
  peer_role_4[12] = 0x04;
  // The roster count FF FF FF FF 0F is 2^32−1 with no entries behind it, so decoding ends as
  // EndOfInput. The last case's file entry has only 31 of its 32 hash bytes.
  const BadCase cases[] = {
      {"empty", {}, Kind::EndOfInput},
      {"index 25", {0x19}, Kind::InvalidValue},
      {"index 127", {0x7F}, Kind::InvalidValue},
      {"peer via 3", concat({{0x03}, peer_via_3}), Kind::InvalidValue},
      {"peer role 4", concat({{0x03}, peer_role_4}), Kind::InvalidValue},
      {"roster count past input", {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, Kind::EndOfInput},
      {"blocked bad utf-8 second", {0x07, 0x02, 0x01, 0x61, 0x01, 0xFF}, Kind::BadUtf8},
      {"snapshot tag 2", concat({{0x0C, 0x01}, text_bytes("p"), {0x00, 0x02}}), Kind::BadOption},
      {"scene ready resumed 2", concat({{0x0C, 0x01}, text_bytes("p"), {0x00, 0x00, 0x02}}),
       Kind::BadBool},
      {"file entry cut hash", concat({{0x12}, Bytes(16, 0), {0x01, 0x00, 0x00}, Bytes(31, 0)}),
       Kind::EndOfInput},
  };
  expect_rejected(cases, decode_server_message);
}

// The groups 80 ×5 followed by 20 give 0x20·2^35 = 2^40 entries. The test expects only EndOfInput
// from the one byte left.
TEST(ServerMessageDecode, FalseListCountReservesNoMoreThanInputBacks) {
  // A Requests list claiming 2^40 entries in a tiny input fails cleanly.
  Bytes input{0x06, 0x80, 0x80, 0x80, 0x80, 0x80, 0x20, 0x01};
  auto decoded = decode_server_message(input);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().kind, Kind::EndOfInput);
}

// seen collects variant indices, so a sample list that skips a variant fails at the end. Each
// first byte must equal the index, and appending three junk bytes must not change the decoded
// result.
template <class Message, class Encode, class Decode>
void check_round_trips(const std::vector<Message>& messages, Encode encode, Decode decode) {
  std::set<std::size_t> seen;
  for (const Message& message : messages) {
    seen.insert(message.index());
    SCOPED_TRACE("variant " + std::to_string(message.index()));
    Bytes bytes = encode(message);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes[0], message.index());  // every index fits in one byte

    auto decoded = decode(ByteSpan(bytes));
    ASSERT_TRUE(decoded) << describe(decoded.error());
    EXPECT_EQ(*decoded, message);

    Bytes padded = bytes;
    padded.insert(padded.end(), {0xFF, 0x00, 0x13});
    auto with_trailing = decode(ByteSpan(padded));
    ASSERT_TRUE(with_trailing);
    EXPECT_EQ(*with_trailing, message);

    expect_every_cut_ends_early(bytes, decode);
  }
  EXPECT_EQ(seen.size(), std::variant_size_v<Message>) << "a variant has no sample";
}

TEST(ServerMessageCodec, EveryVariantRoundTripsAndFailsWhenCut) {
  check_round_trips(testing::server_messages(), encode_server_message, decode_server_message);
}

TEST(ClientMessageCodec, EveryVariantRoundTripsAndFailsWhenCut) {
  check_round_trips(testing::client_messages(), encode_client_message, decode_client_message);
}

// Every pair of samples is tried: decoding into a message that already holds another variant must
// leave exactly the new message, with nothing of the held one.
TEST(ServerMessageCodec, DecodingOverAHeldMessageLeavesNothingOfIt) {
  const auto samples = testing::server_messages();
  for (const auto& held : samples) {
    for (const auto& next : samples) {
      SCOPED_TRACE(std::to_string(held.index()) + " then " + std::to_string(next.index()));
      ServerMessage out = held;
      const Bytes bytes = encode_server_message(next);
      ASSERT_TRUE(decode_server_message_into(bytes, out));
      EXPECT_EQ(out, next);
    }
  }
  // A piece decoded over a larger one keeps its buffer.
  ServerMessage out = server::FileData{"a.bin", {}, 0, 8, Bytes(64, 1)};
  const std::uint8_t* buffer = std::get<server::FileData>(out).data.data();
  const Bytes bytes = encode_server_message(server::FileData{"b.bin", {}, 4, 8, Bytes(4, 2)});
  ASSERT_TRUE(decode_server_message_into(bytes, out));
  EXPECT_EQ(std::get<server::FileData>(out).data, Bytes(4, 2));
  // The same data pointer shows the 64-byte vector's storage was reused for the 4 new bytes. A cut
  // input then makes decode_server_message_into return false.
  EXPECT_EQ(std::get<server::FileData>(out).data.data(), buffer);
  EXPECT_FALSE(decode_server_message_into(ByteSpan(bytes).first(bytes.size() - 1), out));
}

// out starts as 100 bytes of 0xEE and is reused for every message, so each encode must fully
// replace the old contents, and any leftover byte makes the comparison fail.
TEST(ClientMessageCodec, EncodingIntoABufferGivesTheSameBytes) {
  Bytes out(100, 0xEE);
  for (const auto& message : testing::client_messages()) {
    SCOPED_TRACE("variant " + std::to_string(message.index()));
    encode_client_message_into(message, out);
    EXPECT_EQ(out, encode_client_message(message));
  }
}

TEST(ServerMessageDebug, WritesFieldsLikeDebugText) {
  const struct {
    const char* name;
    ServerMessage message;
    std::string expected;
  } cases[] = {
      {"peer left", server::PeerLeft{4}, "PeerLeft { id: 4 }"},
      {"pong", server::Pong{17}, "Pong { t: 17 }"},
      {"blocked empty", server::Blocked{}, "Blocked([])"},
      {"blocked two", server::Blocked{{"a@b.c", "d"}}, "Blocked([\"a@b.c\", \"d\"])"},
      {"peer joined", server::PeerJoined{ann()},
       "PeerJoined(PeerInfo { id: 1, name: \"Ann\", color: 15227148, via: Lan, email: None, "
       "verified: false, role: Editor })"},
      {"escaped reason", server::Denied{"say \"hi\"\\\n\t\x01\x7f"},
       "Denied { reason: \"say \\\"hi\\\"\\\\\\n\\t\\u{1}\\u{7f}\" }"},
      {"unicode kept", server::Pending{"Zoë → ok"}, "Pending { message: \"Zoë → ok\" }"},
      {"scene ready", server::SceneReady{"res://a", 2, Bytes{1, 255}, false},
       "SceneReady { path: \"res://a\", seq: 2, snapshot: Some([1, 255]), resumed: false }"},
      {"file changed deleted", server::FileChanged{"a", 0, std::nullopt},
       "FileChanged { path: \"a\", from: 0, entry: None }"},
      {"requests", server::Requests{{{3, "Bo", "b@c.d", Via::Tunnel, true, "ABCD"}}},
       "Requests([RequestInfo { id: 3, name: \"Bo\", email: Some(\"b@c.d\"), via: Tunnel, "
       "has_link: true, code: \"ABCD\" }])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(debug_server_message(c.message), c.expected);
  }
}

// A variant without fields prints as its bare name, while Ping shows that a variant with fields
// prints its fields.
TEST(MessageNames, AreTheVariantNames) {
  EXPECT_EQ(server_message_name(server::SnapshotWanted{}), "SnapshotWanted");
  EXPECT_EQ(server_message_name(server::Welcome{}), "Welcome");
  EXPECT_EQ(client_message_name(client::Leave{}), "Leave");
  EXPECT_EQ(debug_client_message(client::ListFiles{}), "ListFiles");
  EXPECT_EQ(debug_client_message(client::Ping{5}), "Ping { t: 5 }");
}

}  // namespace
}  // namespace velmora
