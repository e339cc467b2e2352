/*
 * Turns network events, session counters and the recent-session list into the engine's
 * Dictionaries and Arrays for scripts. event_to_dictionary visits the event variant with
 * ToDictionary. File synchronisation events are passed on to FileEventToDictionary, so their
 * "type" is one of the files_* words and never "files". Every event Dictionary comes from typed(),
 * which puts "type" first and keeps the remaining keys in the order they are written. Every text,
 * including each element of a text list, goes through checked_text, and unsigned 64-bit counters
 * go through number().
 */
#include "lib/event_output.hpp"

#include "base/utf8.hpp"
#include "proto/records.hpp"

namespace velmora {
namespace {

using gdext::Dictionary;
using gdext::Value;

// The validity check comes first so that well-formed text, the usual case, is copied without going
// through repair_utf8.
std::string checked_text(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  return repair_utf8(text);
}

// An absent text becomes the empty String, not a null Value, so a script can't tell a missing
// email from an empty one.
Value optional_text(const std::optional<std::string>& text) {
  return text ? script_text(*text) : Value("");
}

// Each element is checked on its own and keeps its position, so a bad byte in one path doesn't
// affect the others.
Value script_texts(const std::vector<std::string>& texts) {
  gdext::Strings out;
  out.reserve(texts.size());
  for (const std::string& text : texts) out.push_back(checked_text(text));
  return Value(std::move(out));
}

Value via_word(Via via) {
  return Value(via_text(via));
}

Value role_word(Role role) {
  return Value(role_lower_name(role));
}

// Key order here is the order the script sees; an absent email appears as "" and the 0xRRGGBB
// colour becomes a Color.
Value peer_to_dictionary(const PeerInfo& peer) {
  return Value(Dictionary{{"id", Value(peer.id)},
                          {"name", script_text(peer.name)},
                          {"color", Value(script_color(peer.color))},
                          {"via", via_word(peer.via)},
                          {"email", optional_text(peer.email)},
                          {"verified", Value(peer.verified)},
                          {"role", role_word(peer.role)}});
}

// Every LAN field except the two counts is text, so each goes through the UTF-8 check.
Value lan_to_dictionary(const LanSession& lan) {
  return Value(Dictionary{{"name", script_text(lan.name)},
                          {"addr", script_text(lan.addr)},
                          {"key", script_text(lan.key)},
                          {"fingerprint", script_text(lan.fingerprint)},
                          {"people", Value(lan.people)},
                          {"asks", Value(lan.asks)},
                          {"problem", script_text(lan.problem)}});
}

Value request_to_dictionary(const RequestInfo& request) {
  return Value(Dictionary{{"id", Value(request.id)},
                          {"name", script_text(request.name)},
                          {"email", optional_text(request.email)},
                          {"via", via_word(request.via)},
                          {"has_link", Value(request.has_link)},
                          {"code", script_text(request.code)}});
}

// Shared by the peer, LAN session and request lists; an empty vector gives an empty Array, never a
// missing key.
template <class T, class F>
Value array_of(const std::vector<T>& items, F to_value) {
  gdext::Array out;
  out.reserve(items.size());
  for (const T& item : items) out.push_back(to_value(item));
  return Value(std::move(out));
}

// `rest` is taken by value so its entries can be moved rather than copied; reserving size + 1
// leaves room for "type" plus every entry of `rest`.
Dictionary typed(const char* type, Dictionary rest) {
  Dictionary out{{"type", Value(type)}};
  out.reserve(rest.size() + 1);
  for (auto& entry : rest) out.push_back(std::move(entry));
  return out;
}

// Values up to 2^63 - 1 keep their value; larger ones wrap to negative, since the conversion is
// modular from C++20, so 2^63 arrives as -2^63.
Value number(std::uint64_t value) {
  return Value(static_cast<std::int64_t>(value));
}

// One overload per file synchronisation event.
struct FileEventToDictionary {
  Dictionary operator()(const sync_event::Progress& e) const {
    return typed(
        "files_progress",
        {{"done", number(e.done)}, {"total", number(e.total)}, {"bytes", number(e.bytes)}});
  }
  Dictionary operator()(const sync_event::Confirm& e) const {
    return typed(
        "files_confirm",
        {{"replace", number(e.replace)}, {"remove", number(e.remove)}, {"local", number(e.local)}});
  }
  // A sync without a backup reports "backup" as the empty text rather than leaving the key out.
  Dictionary operator()(const sync_event::Synced& e) const {
    return typed("files_synced", {{"downloaded", number(e.downloaded)},
                                  {"removed", number(e.removed)},
                                  {"backup", script_text(e.backup ? e.backup->string() : "")}});
  }
  Dictionary operator()(const sync_event::Changed& e) const {
    return typed("files_changed", {{"paths", script_texts(e.paths)}});
  }
  Dictionary operator()(const sync_event::Sent& e) const {
    return typed("files_sent", {{"path", script_text("res://" + e.path)}});
  }
  Dictionary operator()(const sync_event::Note& e) const {
    return typed("files_note", {{"message", script_text(e.message)}});
  }
  // Only the "type" key is present.
  Dictionary operator()(const sync_event::SameFolder&) const {
    return typed("files_same_folder", {});
  }
};

// One overload per event; a new kind of event doesn't build until it has its Dictionary.
struct ToDictionary {
  Dictionary operator()(const net_event::Status& e) const {
    return typed("status", {{"state", Value(session_state_word(e.state))},
                            {"message", script_text(e.message)},
                            {"session", script_text(e.session)}});
  }
  Dictionary operator()(const net_event::Welcome& e) const {
    return typed("welcome", {{"you", Value(e.you)},
                             {"session", script_text(e.session)},
                             {"resumed", Value(e.resumed)}});
  }
  Dictionary operator()(const net_event::Roster& e) const {
    return typed("roster", {{"peers", array_of(e.peers, peer_to_dictionary)}});
  }
  Dictionary operator()(const net_event::State& e) const {
    return typed("state", {{"id", Value(e.id)},
                           {"screen", script_text(e.state.screen)},
                           {"scene", script_text(e.state.scene)},
                           {"selection", script_texts(e.state.selection)},
                           {"script", script_text(e.state.script)},
                           {"editing", script_text(e.state.editing)}});
  }
  Dictionary operator()(const net_event::Ping& e) const {
    return typed("ping", {{"ms", Value(e.ms)}});
  }
  Dictionary operator()(const net_event::Link& e) const {
    return typed("link", {{"link", script_text(e.link)}});
  }
  Dictionary operator()(const net_event::Lan& e) const {
    return typed("lan", {{"sessions", array_of(e.sessions, lan_to_dictionary)}});
  }
  Dictionary operator()(const net_event::HostKey& e) const {
    return typed("host_key", {{"addr", script_text(e.addr)},
                              {"key", script_text(e.key)},
                              {"fingerprint", script_text(e.fingerprint)},
                              {"error", script_text(e.error)}});
  }
  // Carries nothing but its type.
  Dictionary operator()(const net_event::Google&) const { return typed("google", {}); }
  Dictionary operator()(const net_event::Files& e) const {
    return std::visit(FileEventToDictionary{}, e.event);
  }
  Dictionary operator()(const net_event::Requests& e) const {
    return typed("requests", {{"requests", array_of(e.requests, request_to_dictionary)}});
  }
  Dictionary operator()(const net_event::Blocked& e) const {
    return typed("blocked", {{"emails", script_texts(e.emails)}});
  }
  Dictionary operator()(const net_event::NotAllowed& e) const {
    // The relay's reason is published under "message", matching the other events that carry a
    // message.
    return typed("not_allowed", {{"message", script_text(e.reason)}});
  }
  // Without a snapshot, "snapshot" is an empty byte array. Scripts must therefore read
  // "has_snapshot" to tell a missing snapshot from an empty one.
  Dictionary operator()(const net_event::SceneReady& e) const {
    return typed("scene_ready", {{"path", script_text(e.path)},
                                 {"seq", Value(e.seq)},
                                 {"resumed", Value(e.resumed)},
                                 {"has_snapshot", Value(e.snapshot.has_value())},
                                 {"snapshot", Value(e.snapshot.value_or(Bytes{}))}});
  }
  Dictionary operator()(const net_event::SceneOp& e) const {
    return typed("scene_op", {{"path", script_text(e.path)},
                              {"seq", Value(e.seq)},
                              {"from", Value(e.from)},
                              {"id", Value(e.id)},
                              {"op", Value(e.op)}});
  }
  // Live and note data are passed through as raw bytes; only the path is checked as text.
  Dictionary operator()(const net_event::SceneLive& e) const {
    return typed("scene_live",
                 {{"path", script_text(e.path)}, {"from", Value(e.from)}, {"data", Value(e.data)}});
  }
  Dictionary operator()(const net_event::SceneNote& e) const {
    return typed("scene_note",
                 {{"path", script_text(e.path)}, {"from", Value(e.from)}, {"data", Value(e.data)}});
  }
  Dictionary operator()(const net_event::SnapshotWanted& e) const {
    return typed("snapshot_wanted", {{"path", script_text(e.path)}, {"req", Value(e.req)}});
  }
};

}  // namespace

Value script_text(std::string_view text) {
  return Value(checked_text(text));
}

// Bits above the lowest 24 are ignored and alpha is always 1. For example, 0xFF8000 gives
// Color(1.0, 128/255 ≈ 0.502, 0.0, 1.0).
gdext::Color script_color(std::uint32_t rgb) {
  auto channel = [&](int shift) { return static_cast<float>((rgb >> shift) & 0xFF) / 255.0f; };
  return gdext::Color{channel(16), channel(8), channel(0), 1.0f};
}

// Because every alternative needs an overload, adding an event variant without adding a case to
// ToDictionary stops this call from compiling.
Dictionary event_to_dictionary(const NetEvent& event) {
  return std::visit(ToDictionary{}, event);
}

Dictionary stats_to_dictionary(const NetStats& stats, std::size_t docs,
                               std::chrono::steady_clock::time_point now) {
  // This stays 0 when there is no welcome yet, so "seconds" is never missing.
  std::int64_t seconds = 0;
  if (stats.connected_since) {
    // duration_cast truncates, so 2.9 seconds connected is reported as 2.
    seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now - *stats.connected_since).count();
  }
  return {{"url", script_text(stats.url)},
          {"seconds", Value(seconds)},
          {"ping_ms", Value(stats.ping_ms)},
          {"msgs_in", Value(stats.msgs_in)},
          {"msgs_out", Value(stats.msgs_out)},
          {"bytes_in", Value(stats.bytes_in)},
          {"bytes_out", Value(stats.bytes_out)},
          {"reconnects", Value(stats.reconnects)},
          {"docs", Value(docs)}};
}

// Each entry's last_used is passed through unchanged; only name and link get the UTF-8 check.
gdext::Array recent_to_array(const std::vector<Recent>& list) {
  gdext::Array out;
  out.reserve(list.size());
  for (const Recent& entry : list) {
    out.push_back(Value(Dictionary{{"name", script_text(entry.name)},
                                   {"link", script_text(entry.link)},
                                   {"last_used", Value(entry.last_used)}}));
  }
  return out;
}

}  // namespace velmora
