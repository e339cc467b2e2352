/*
 * Describes the VelmoraClient class to the engine: its construction and destruction hooks, its
 * method table and its PRESENCE_STRIDE constant. Each instance method is wrapped in const_call or
 * mutable_call, which try to lock the instance's calls mutex, shared or exclusive, without ever
 * waiting. A call that can't get the lock prints one error and returns a default Value instead of
 * running. Static methods take no instance and run unwrapped. The record is built once, on the
 * first call of velmora_client_class, and the same object is returned afterwards.
 */
#include "lib/client_class.hpp"

#include <mutex>
#include <shared_mutex>

#include "client/presence.hpp"
#include "gdext/print.hpp"
#include "lib/client_methods.hpp"

namespace velmora {
namespace {

using gdext::Args;
using gdext::MethodKind;
using gdext::Type;
using gdext::Value;
using Body = Value (*)(VelmoraClient&, Args);

// Both wrappers use this; the overlapping call is dropped, not retried.
void report_overlap() {
  gdext::print_error(
      "Velmora: a VelmoraClient call overlapped another call on the same instance and was "
      "abandoned");
}

// A const method runs beside other const calls, never beside a mutable one.
template <Body F>
Value const_call(void* self, Args args) {
  // self is the pointer create_client returned for this instance.
  auto& client = *static_cast<VelmoraClient*>(self);
  // try_to_lock never blocks: the shared lock succeeds beside other const calls and fails only
  // while a mutable call, such as poll, holds the exclusive lock.
  std::shared_lock lock(client.calls, std::try_to_lock);
  if (!lock.owns_lock()) {
    report_overlap();
    return Value();  // the declared result type's default
  }
  // Parameters arrive as Args in the order the table declares them.
  return F(client, args);
}

// A mutable method runs alone.
template <Body F>
Value mutable_call(void* self, Args args) {
  auto& client = *static_cast<VelmoraClient*>(self);
  // Fails if any other call, const or mutable, holds the mutex in either mode; for example, a
  // doc_local made while a doc_text is running is abandoned.
  std::unique_lock lock(client.calls, std::try_to_lock);
  if (!lock.owns_lock()) {
    report_overlap();
    return Value();
  }
  return F(client, args);
}

// Engine constructor hook; the instance is returned even when its networking failed to start.
void* create_client() {
  return client_init();
}
// Engine destructor hook; the pointer must be one that create_client returned.
void destroy_client(void* instance) {
  client_free(static_cast<VelmoraClient*>(instance));
}

// Short aliases for the table below; nothing marks a method that returns no value.
constexpr Type S = Type::String;
constexpr Type I = Type::Int;
constexpr Type B = Type::Bool;
constexpr auto Static = MethodKind::Static;
constexpr auto Const = MethodKind::Const;
constexpr auto Mutable = MethodKind::Mutable;
constexpr std::optional<Type> nothing = std::nullopt;

namespace m = methods;

// The methods in the order scripts and the editor's class list see them.
std::vector<gdext::MethodDesc> client_methods() {
  // Each entry is name, parameters as (name, type) pairs, result type or nothing, kind, and body.
  // Mutable entries (poll and the doc_ methods that change a document or the binding) run alone,
  // while doc_paths, doc_is_ready and doc_text are Const like the session methods and may run
  // together. The Static entries, version and fingerprint, take no lock.
  return {
      {"version", {}, S, Static, m::version},
      {"is_ready", {}, B, Const, const_call<m::is_ready>},
      {"join_link",
       {{"link", S}, {"name", S}, {"use_google", B}},
       S,
       Const,
       const_call<m::join_link>},
      {"join_local",
       {{"port", I}, {"link", S}, {"name", S}, {"use_google", B}},
       S,
       Const,
       const_call<m::join_local>},
      {"join_addr",
       {{"addr", S}, {"key", S}, {"name", S}, {"use_google", B}},
       S,
       Const,
       const_call<m::join_addr>},
      {"debug_drop", {{"secs", I}}, nothing, Const, const_call<m::debug_drop>},
      {"leave", {}, nothing, Const, const_call<m::leave>},
      {"me", {}, I, Const, const_call<m::me>},
      {"scene_open", {{"path", S}}, B, Const, const_call<m::scene_open>},
      {"scene_reopen", {{"path", S}, {"since", I}}, B, Const, const_call<m::scene_reopen>},
      {"scene_close", {{"path", S}}, B, Const, const_call<m::scene_close>},
      {"scene_op",
       {{"path", S}, {"id", I}, {"op", Type::PackedByteArray}},
       B,
       Const,
       const_call<m::scene_op>},
      {"scene_live",
       {{"path", S}, {"data", Type::PackedByteArray}},
       B,
       Const,
       const_call<m::scene_live>},
      {"scene_note",
       {{"path", S}, {"data", Type::PackedByteArray}},
       B,
       Const,
       const_call<m::scene_note>},
      {"scene_snapshot",
       {{"path", S}, {"req", I}, {"seq", I}, {"data", Type::PackedByteArray}},
       B,
       Const,
       const_call<m::scene_snapshot>},
      {"my_role", {}, S, Const, const_call<m::my_role>},
      {"answer_request",
       {{"request", I}, {"accept", B}, {"role", S}, {"always", B}},
       B,
       Const,
       const_call<m::answer_request>},
      {"set_role", {{"peer", I}, {"role", S}}, B, Const, const_call<m::set_role>},
      {"remove_peer", {{"peer", I}, {"ban", B}}, B, Const, const_call<m::remove_peer>},
      {"unblock", {{"email", S}}, B, Const, const_call<m::unblock>},
      {"net_stats", {}, Type::Dictionary, Const, const_call<m::net_stats>},
      {"poll", {}, Type::Array, Mutable, mutable_call<m::poll>},
      {"set_project_root", {{"root", S}}, nothing, Const, const_call<m::set_project_root>},
      {"files_confirm", {}, nothing, Const, const_call<m::files_confirm>},
      {"doc_open", {{"path", S}, {"text", S}}, B, Mutable, mutable_call<m::doc_open>},
      {"doc_close", {{"path", S}}, nothing, Mutable, mutable_call<m::doc_close>},
      {"doc_paths", {}, Type::PackedStringArray, Const, const_call<m::doc_paths>},
      {"doc_is_ready", {{"path", S}}, B, Const, const_call<m::doc_is_ready>},
      {"doc_bind", {{"path", S}}, nothing, Mutable, mutable_call<m::doc_bind>},
      {"doc_text", {{"path", S}}, S, Const, const_call<m::doc_text>},
      {"doc_local",
       {{"path", S}, {"text", S}, {"caret_line", I}, {"caret_col", I}},
       B,
       Mutable,
       mutable_call<m::doc_local>},
      {"doc_undo", {{"path", S}}, B, Mutable, mutable_call<m::doc_undo>},
      {"doc_redo", {{"path", S}}, B, Mutable, mutable_call<m::doc_redo>},
      {"doc_break_undo", {{"path", S}}, nothing, Mutable, mutable_call<m::doc_break_undo>},
      {"doc_take_edits", {{"path", S}}, Type::Array, Mutable, mutable_call<m::doc_take_edits>},
      {"set_presence",
       {{"flat", Type::PackedFloat32Array}},
       nothing,
       Const,
       const_call<m::set_presence>},
      {"set_status",
       {{"screen", S},
        {"scene", S},
        {"selection", Type::PackedStringArray},
        {"script", S},
        {"editing", S}},
       nothing,
       Const,
       const_call<m::set_status>},
      {"remote_presence", {}, Type::PackedFloat32Array, Const, const_call<m::remote_presence>},
      {"fetch_host_key", {{"addr", S}}, nothing, Const, const_call<m::fetch_host_key>},
      {"start_discovery", {}, nothing, Const, const_call<m::start_discovery>},
      {"start_inbox", {}, nothing, Const, const_call<m::start_inbox>},
      {"recent", {}, Type::Array, Const, const_call<m::recent>},
      {"forget_recent", {{"link", S}}, nothing, Const, const_call<m::forget_recent>},
      {"google_available", {}, B, Const, const_call<m::google_available>},
      {"google_state", {}, Type::Dictionary, Const, const_call<m::google_state>},
      {"google_sign_in", {}, nothing, Const, const_call<m::google_sign_in>},
      {"google_sign_out", {}, nothing, Const, const_call<m::google_sign_out>},
      {"fingerprint", {{"key", S}}, S, Static, m::fingerprint},
  };
}

}  // namespace

const gdext::ClassDesc& velmora_client_class() {
  // Function-local static: built on the first call, with C++ guaranteeing a single initialisation
  // even when first calls are concurrent, and kept for the program's life.
  static const gdext::ClassDesc desc{
      "VelmoraClient",
      "RefCounted",
      true,  // a tool class: instances made in the editor run there
      create_client,
      destroy_client,
      client_methods(),
      {{"PRESENCE_STRIDE", static_cast<std::int64_t>(presence_stride)}},
  };
  // The engine may keep this reference; it stays valid until the program ends.
  return desc;
}

}  // namespace velmora
