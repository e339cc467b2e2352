/*
 * Gives every protocol record a compile-time table of its display name and its fields, each a name
 * paired with a member pointer, in wire order. The encoders, decoders and debug writers in
 * beacon.cpp, hello.cpp and messages.cpp include this header and call encode_value, decode_value
 * and debug_value, which walk these tables. Moving, adding or dropping a field here therefore
 * changes the bytes on the wire for both sides. The R alias inside each specialisation is what
 * lets a field be written as &R::name.
 */
#pragma once
// The wire layout of every protocol record: its name and its fields in wire order. Reading,
// writing and the debug text all follow these tables. Internal to proto/.

#include "proto/beacon.hpp"
#include "proto/hello.hpp"
#include "proto/messages.hpp"
#include "proto/record_codec.hpp"
#include "proto/records.hpp"

// Declares the layout of record TYPE, shown as NAME, with the given fields.
#define VELMORA_LAYOUT(TYPE, NAME, ...)                                       \
  template <>                                                                 \
  struct LayoutOf<TYPE> {                                                     \
    using R = TYPE;                                                           \
    static constexpr auto value = layout<R>(NAME __VA_OPT__(, ) __VA_ARGS__); \
  }

namespace velmora {

// PeerInfo is encoded with this layout wherever Welcome's roster, PeerJoined or PeerUpdated
// carries one, so a change here reaches all three messages.
VELMORA_LAYOUT(PeerInfo, "PeerInfo", field("id", &R::id), field("name", &R::name),
               field("color", &R::color), field("via", &R::via), field("email", &R::email),
               field("verified", &R::verified), field("role", &R::role));
// RequestInfo reaches admins only inside the list of a Requests message.
VELMORA_LAYOUT(RequestInfo, "RequestInfo", field("id", &R::id), field("name", &R::name),
               field("email", &R::email), field("via", &R::via), field("has_link", &R::has_link),
               field("code", &R::code));
// FileEntry is shared by the list in FilesList and the optional entry in FileChanged.
VELMORA_LAYOUT(FileEntry, "FileEntry", field("path", &R::path), field("size", &R::size),
               field("hash", &R::hash));

// version stays the first field of both hellos, so its position does not depend on anything that
// follows it.
VELMORA_LAYOUT(ClientHello, "ClientHello", field("version", &R::version),
               field("client", &R::client));
VELMORA_LAYOUT(ServerHello, "ServerHello", field("version", &R::version),
               field("session", &R::session), field("ok", &R::ok), field("reason", &R::reason));
// magic and version must stay the first two fields, because peek_beacon_version reads the magic
// bytes and then a u16 varint straight from the datagram without using this table.
// decode_lan_beacon reads the magic but does not check it.
VELMORA_LAYOUT(LanBeacon, "LanBeacon", field("magic", &R::magic), field("version", &R::version),
               field("name", &R::name), field("port", &R::port), field("key", &R::key),
               field("people", &R::people), field("asks", &R::asks));

// Relay to editor, in index order.
VELMORA_LAYOUT(server::Welcome, "Welcome", field("you", &R::you), field("roster", &R::roster),
               field("resume", &R::resume), field("resumed", &R::resumed));
VELMORA_LAYOUT(server::Denied, "Denied", field("reason", &R::reason));
VELMORA_LAYOUT(server::Pending, "Pending", field("message", &R::message));
// PeerJoined and PeerUpdated have the same single field, so on the wire they differ only by
// variant index, 3 and 4.
VELMORA_LAYOUT(server::PeerJoined, "PeerJoined", field("", &R::peer));
VELMORA_LAYOUT(server::PeerUpdated, "PeerUpdated", field("", &R::peer));
VELMORA_LAYOUT(server::PeerLeft, "PeerLeft", field("id", &R::id));
// Requests and Blocked each wrap one list under an empty field name, and that list is the whole
// payload.
VELMORA_LAYOUT(server::Requests, "Requests", field("", &R::requests));
VELMORA_LAYOUT(server::Blocked, "Blocked", field("", &R::emails));
VELMORA_LAYOUT(server::NotAllowed, "NotAllowed", field("reason", &R::reason));
// The relay-side Presence and State put the sender id before the opaque bytes; the editor-side
// records below carry only the bytes.
VELMORA_LAYOUT(server::Presence, "Presence", field("from", &R::from), field("data", &R::data));
VELMORA_LAYOUT(server::State, "State", field("from", &R::from), field("data", &R::data));
VELMORA_LAYOUT(server::DocState, "DocState", field("path", &R::path), field("update", &R::update));
// snapshot is optional, so on the wire it has a leading byte of 0 or 1, and any other value is a
// BadOption error.
VELMORA_LAYOUT(server::SceneReady, "SceneReady", field("path", &R::path), field("seq", &R::seq),
               field("snapshot", &R::snapshot), field("resumed", &R::resumed));
VELMORA_LAYOUT(server::SceneOp, "SceneOp", field("path", &R::path), field("seq", &R::seq),
               field("from", &R::from), field("id", &R::id), field("op", &R::op));
VELMORA_LAYOUT(server::SceneLive, "SceneLive", field("path", &R::path), field("from", &R::from),
               field("data", &R::data));
VELMORA_LAYOUT(server::SceneNote, "SceneNote", field("path", &R::path), field("from", &R::from),
               field("data", &R::data));
VELMORA_LAYOUT(server::SnapshotWanted, "SnapshotWanted", field("path", &R::path),
               field("req", &R::req));
VELMORA_LAYOUT(server::DocUpdate, "DocUpdate", field("path", &R::path), field("from", &R::from),
               field("update", &R::update));
VELMORA_LAYOUT(server::FilesList, "FilesList", field("tag", &R::tag), field("files", &R::files));
VELMORA_LAYOUT(server::FilesOff, "FilesOff", field("reason", &R::reason));
// FileData and PutFile list the same five fields in the same order, as PutFile's declaration says;
// change both of them together.
VELMORA_LAYOUT(server::FileData, "FileData", field("path", &R::path), field("hash", &R::hash),
               field("offset", &R::offset), field("total", &R::total), field("data", &R::data));
VELMORA_LAYOUT(server::FileGone, "FileGone", field("path", &R::path));
VELMORA_LAYOUT(server::FileChanged, "FileChanged", field("path", &R::path), field("from", &R::from),
               field("entry", &R::entry));
VELMORA_LAYOUT(server::FileRefused, "FileRefused", field("path", &R::path),
               field("reason", &R::reason));
// Pong's t is the ping's value echoed back with its order-mark bits included, so it stays a full
// u64.
VELMORA_LAYOUT(server::Pong, "Pong", field("t", &R::t));

// Editor to relay, in index order.
VELMORA_LAYOUT(client::Join, "Join", field("auth", &R::auth), field("name", &R::name),
               field("id_token", &R::id_token), field("resume", &R::resume));
VELMORA_LAYOUT(client::Presence, "Presence", field("data", &R::data));
VELMORA_LAYOUT(client::State, "State", field("data", &R::data));
VELMORA_LAYOUT(client::DocOpen, "DocOpen", field("path", &R::path), field("text", &R::text));
VELMORA_LAYOUT(client::DocUpdate, "DocUpdate", field("path", &R::path),
               field("update", &R::update));
VELMORA_LAYOUT(client::DocClose, "DocClose", field("path", &R::path));
// since is optional; it is present only when the editor reopens a scene and already holds
// operations up to that sequence number.
VELMORA_LAYOUT(client::SceneOpen, "SceneOpen", field("path", &R::path), field("since", &R::since));
VELMORA_LAYOUT(client::SceneClose, "SceneClose", field("path", &R::path));
VELMORA_LAYOUT(client::SceneOp, "SceneOp", field("path", &R::path), field("id", &R::id),
               field("op", &R::op));
VELMORA_LAYOUT(client::SceneLive, "SceneLive", field("path", &R::path), field("data", &R::data));
VELMORA_LAYOUT(client::SceneNote, "SceneNote", field("path", &R::path), field("data", &R::data));
// Snapshot answers SnapshotWanted, and the two are matched by path and req.
VELMORA_LAYOUT(client::Snapshot, "Snapshot", field("path", &R::path), field("req", &R::req),
               field("seq", &R::seq), field("data", &R::data));
// For a field-less record the macro's __VA_OPT__ drops the trailing comma, so ListFiles, and Leave
// below, encode as nothing but their variant index.
VELMORA_LAYOUT(client::ListFiles, "ListFiles");
VELMORA_LAYOUT(client::GetFile, "GetFile", field("path", &R::path));
VELMORA_LAYOUT(client::PutFile, "PutFile", field("path", &R::path), field("hash", &R::hash),
               field("offset", &R::offset), field("total", &R::total), field("data", &R::data));
VELMORA_LAYOUT(client::DeleteFile, "DeleteFile", field("path", &R::path));
VELMORA_LAYOUT(client::AnswerRequest, "AnswerRequest", field("request", &R::request),
               field("accept", &R::accept), field("role", &R::role), field("always", &R::always));
VELMORA_LAYOUT(client::SetRole, "SetRole", field("peer", &R::peer), field("role", &R::role));
VELMORA_LAYOUT(client::RemovePeer, "RemovePeer", field("peer", &R::peer), field("ban", &R::ban));
VELMORA_LAYOUT(client::Unblock, "Unblock", field("email", &R::email));
// t is sent as it is, so order_mark_bit and order_count_bit travel in it unchanged.
VELMORA_LAYOUT(client::Ping, "Ping", field("t", &R::t));
VELMORA_LAYOUT(client::Leave, "Leave");

}  // namespace velmora

#undef VELMORA_LAYOUT
