#pragma once
// The bodies of VelmoraClient's scripting methods, on plain values; client_class.cpp registers
// them in the class's method order.

#include "gdext/value.hpp"
#include "lib/client.hpp"

namespace velmora::methods {

using gdext::Args;
using gdext::Value;

// The answer of the join methods on an instance without a network side.
inline constexpr const char* not_ready = "not ready";

// Static methods: no instance.
Value version(void*, Args);
Value fingerprint(void*, Args args);

// Session, messages and identity.
Value is_ready(VelmoraClient& client, Args);
Value join_link(VelmoraClient& client, Args args);
Value join_local(VelmoraClient& client, Args args);
Value join_addr(VelmoraClient& client, Args args);
Value debug_drop(VelmoraClient& client, Args args);
Value leave(VelmoraClient& client, Args);
Value me(VelmoraClient& client, Args);
Value scene_open(VelmoraClient& client, Args args);
Value scene_reopen(VelmoraClient& client, Args args);
Value scene_close(VelmoraClient& client, Args args);
Value scene_op(VelmoraClient& client, Args args);
Value scene_live(VelmoraClient& client, Args args);
Value scene_note(VelmoraClient& client, Args args);
Value scene_snapshot(VelmoraClient& client, Args args);
Value my_role(VelmoraClient& client, Args);
Value answer_request(VelmoraClient& client, Args args);
Value set_role(VelmoraClient& client, Args args);
Value remove_peer(VelmoraClient& client, Args args);
Value unblock(VelmoraClient& client, Args args);
Value net_stats(VelmoraClient& client, Args);
Value poll(VelmoraClient& client, Args);
Value set_project_root(VelmoraClient& client, Args args);
Value files_confirm(VelmoraClient& client, Args);

// Shared documents.
Value doc_open(VelmoraClient& client, Args args);
Value doc_close(VelmoraClient& client, Args args);
Value doc_paths(VelmoraClient& client, Args);
Value doc_is_ready(VelmoraClient& client, Args args);
Value doc_bind(VelmoraClient& client, Args args);
Value doc_text(VelmoraClient& client, Args args);
Value doc_local(VelmoraClient& client, Args args);
Value doc_undo(VelmoraClient& client, Args args);
Value doc_redo(VelmoraClient& client, Args args);
Value doc_break_undo(VelmoraClient& client, Args args);
Value doc_take_edits(VelmoraClient& client, Args args);

// Presence, discovery, inbox, host key, recent sessions, Google.
Value set_presence(VelmoraClient& client, Args args);
Value set_status(VelmoraClient& client, Args args);
Value remote_presence(VelmoraClient& client, Args);
Value fetch_host_key(VelmoraClient& client, Args args);
Value start_discovery(VelmoraClient& client, Args);
Value start_inbox(VelmoraClient& client, Args);
Value recent(VelmoraClient& client, Args);
Value forget_recent(VelmoraClient& client, Args args);
Value google_available(VelmoraClient& client, Args);
Value google_state(VelmoraClient& client, Args);
Value google_sign_in(VelmoraClient& client, Args);
Value google_sign_out(VelmoraClient& client, Args);

/// The Array of edit Dictionaries that doc_take_edits gives.
gdext::Array edits_to_array(const std::vector<EditorEdit>& edits);
/// The "doc_ready" or "doc_resynced" Dictionary that poll() gives for a delivery.
gdext::Dictionary notice_to_dictionary(const DocNotice& notice);

}  // namespace velmora::methods
