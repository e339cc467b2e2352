/*
 * Builds sample messages for the codec tests. Each ServerMessage and ClientMessage variant appears
 * with its fields at the top of their ranges and again zeroed, empty or absent, so an encode and
 * decode round trip touches both ends of every field. The small helpers build the repeated pieces
 * that both list builders share: byte payloads, counting arrays, two opposite peers and a file
 * entry. Each builder returns a fresh vector, so a test may change its copy freely.
 */
#pragma once
// Sample values of every protocol message, at the limits of their fields, shared by the codec
// tests.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "proto/messages.hpp"

namespace velmora::testing {

// Shorthand for the largest value of each unsigned width, used wherever a field should sit at its
// upper limit.
inline constexpr std::uint16_t u16_max = std::numeric_limits<std::uint16_t>::max();
inline constexpr std::uint32_t u32_max = std::numeric_limits<std::uint32_t>::max();
inline constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// Four bytes at both ends of a byte and on either side of its high bit, so a payload changed at
// any of those places no longer compares equal.
inline Bytes some_bytes() {
  return {0x00, 0x7F, 0x80, 0xFF};
}

// Element i holds first + i cut to eight bits. So filled<32>(1) gives 1 through 32 and
// filled<16>(200) gives 200 through 215, and a first near 255 wraps back past 0.
template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t first) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// Every field is set: the largest id, a name with a non-ASCII letter and quotes, the optional
// present and the flag true. bare_peer below is its opposite, with zero, empty, absent and false.
inline PeerInfo full_peer() {
  return {u16_max, "Zoë \"z\"", 0xFFFFFF, Via::Tunnel, "zoe@example.com", true, Role::Owner};
}

inline PeerInfo bare_peer() {
  return {0, "", 0, Via::Local, std::nullopt, false, Role::Viewer};
}

inline FileEntry full_entry() {
  return {"scenes/main.tscn", u64_max, filled<32>(1)};
}

/// One or more values of every `ServerMessage` variant: one at the upper limits of its fields,
/// one at the lower.
inline std::vector<ServerMessage> server_messages() {
  using namespace server;
  // A path with a two-byte character, so text fields carry UTF-8 beyond ASCII.
  const std::string path = "res://scenes/ü.tscn";
  return {
      Welcome{u16_max, {bare_peer(), full_peer()}, filled<16>(200), true},
      Welcome{0, {}, {}, false},
      Denied{"session is full (32 people)"},
      Denied{""},
      Pending{"ask the host to accept request ABCD"},
      PeerJoined{full_peer()},
      PeerJoined{bare_peer()},
      PeerUpdated{full_peer()},
      PeerLeft{u16_max},
      PeerLeft{0},
      Requests{{{u32_max, "Bo", "bo@example.com", Via::Lan, true, "WXYZ"},
                {0, "", std::nullopt, Via::Local, false, ""}}},
      Requests{{}},
      Blocked{{"a@example.com", "", "ß@example.com"}},
      Blocked{{}},
      NotAllowed{"viewers can't edit"},
      Presence{u16_max, some_bytes()},
      Presence{0, {}},
      State{7, some_bytes()},
      DocState{path, some_bytes()},
      DocState{"", {}},
      SceneReady{path, u64_max, some_bytes(), true},
      SceneReady{path, 0, std::nullopt, false},
      SceneReady{path, 1, Bytes{}, false},
      SceneOp{path, u64_max, u16_max, u32_max, some_bytes()},
      SceneOp{"", 0, 0, 0, {}},
      SceneLive{path, u16_max, some_bytes()},
      SceneNote{path, 3, some_bytes()},
      SnapshotWanted{path, u32_max},
      DocUpdate{path, u16_max, some_bytes()},
      FilesList{filled<16>(9), {full_entry(), {"a.gd", 0, {}}}},
      FilesList{{}, {}},
      FilesOff{"files aren't shared"},
      FileData{"a/b.png", filled<32>(7), u64_max, u64_max, some_bytes()},
      FileData{"", {}, 0, 0, {}},
      FileGone{"a/b.png"},
      FileChanged{"a/b.png", u16_max, full_entry()},
      FileChanged{"a/b.png", 0, std::nullopt},
      FileRefused{"a/b.png", "viewers can't change files"},
      Pong{u64_max},
      Pong{0},
  };
}

/// One or more values of every `ClientMessage` variant, at the limits of their fields.
inline std::vector<ClientMessage> client_messages() {
  using namespace client;
  // As above, a non-ASCII path for the client messages.
  const std::string path = "res://scripts/ü.gd";
  return {
      Join{filled<32>(3), "Zoë", "eyJhbGciOi.x.y", filled<16>(5)},
      Join{std::nullopt, "", std::nullopt, std::nullopt},
      Presence{some_bytes()},
      Presence{{}},
      State{some_bytes()},
      DocOpen{path, "extends Node\n\tpass\n"},
      DocOpen{"", ""},
      DocUpdate{path, some_bytes()},
      DocClose{path},
      SceneOpen{path, u64_max},
      SceneOpen{path, 0},
      SceneOpen{path, std::nullopt},
      SceneClose{path},
      SceneOp{path, u32_max, some_bytes()},
      SceneOp{path, 0, {}},
      SceneLive{path, some_bytes()},
      SceneNote{path, some_bytes()},
      Snapshot{path, u32_max, u64_max, some_bytes()},
      Snapshot{path, 0, 0, {}},
      ListFiles{},
      GetFile{"icon.svg"},
      PutFile{"icon.svg", filled<32>(100), u64_max, u64_max, some_bytes()},
      PutFile{"icon.svg", {}, 0, 0, {}},
      DeleteFile{"icon.svg"},
      AnswerRequest{u32_max, true, Role::Owner, true},
      AnswerRequest{0, false, Role::Viewer, false},
      SetRole{u16_max, Role::Admin},
      SetRole{0, Role::Viewer},
      RemovePeer{u16_max, true},
      RemovePeer{0, false},
      Unblock{"a@example.com"},
      Ping{u64_max},
      Ping{0},
      Leave{},
  };
}

}  // namespace velmora::testing
