/*
 * Runs the relay's shared scenes: opening, closing, operations, live and note traffic, and
 * snapshot hand-over between peers. Each scene keeps a sequence counter and a bounded log of
 * recent operations. An opener catches up from that log when it reaches their `since`; otherwise
 * an existing subscriber is asked for a snapshot, and with no subscriber the opener starts fresh.
 * Scenes opened or changed by editors hold one of `max_scenes` slots. A slot stays with a scene
 * after everyone leaves and is reclaimed from the idle scene left longest ago. The per-peer counts
 * in `scenes_open` and the room-wide `scene_log_bytes` must move in step with each scene's
 * membership and log.
 */
#include "relay/scenes.hpp"

#include <string_view>

#include <fmt/format.h>

#include "files/path_rules.hpp"
#include "relay/fan_out.hpp"

namespace velmora {

namespace {

SceneState* find_scene(Room& room, const std::string& path) {
  auto found = room.scenes.find(path);
  return found == room.scenes.end() ? nullptr : &found->second;
}

// The next snapshot request number: 0 is never used, so the counter wraps to 1.
std::uint32_t take_snapshot_request(Room& room) {
  const std::uint32_t req = room.next_snapshot_request;
  // At `UINT32_MAX` the counter goes back to 1, skipping 0.
  room.next_snapshot_request = req == UINT32_MAX ? 1 : req + 1;
  return req;
}

// Every logged operation after `base`, oldest first, to one peer.
void send_log_after(Envelopes& out, const std::string& path, const SceneState& scene,
                    std::uint64_t base, std::uint16_t peer) {
  for (const LoggedOp& op : scene.log) {
    // Operations at or below `base` are already in what the peer holds.
    if (op.seq <= base) continue;
    out.push_back(ordered(server::SceneOp{path, op.seq, op.from, op.id, op.op}, Route::to(peer)));
  }
}

void clear_log(Room& room, SceneState& scene) {
  // The room-wide total drops by this scene's bytes before they are zeroed, keeping the two sums
  // in step.
  room.scene_log_bytes -= scene.log_bytes;
  scene.log.clear();
  scene.log_bytes = 0;
}

void drop_oldest_op(Room& room, SceneState& scene) {
  // The front operation's size leaves both the scene's and the room's byte counts.
  scene.log_bytes -= scene.log.front().op.size();
  room.scene_log_bytes -= scene.log.front().op.size();
  scene.log.pop_front();
}

// Whether an opener holding `since` can catch up from the log alone.
bool log_reaches(const SceneState& scene, std::uint64_t since) {
  // For example, with `seq` 10 and the log starting at 6, a `since` of 5 reaches (6 <= 6) and
  // operations 6 to 10 are sent, while a `since` of 4 needs a snapshot.
  return since < scene.seq && !scene.log.empty() && scene.log.front().seq <= since + 1;
}

void ask_for_snapshot(Envelopes& out, Room& room, SceneState& scene, const std::string& path,
                      std::uint16_t opener, std::uint16_t provider) {
  const std::uint32_t req = take_snapshot_request(room);
  // Only one request per opener is kept; a new one replaces the earlier entry for that opener.
  scene.waiting[opener] = SnapshotRequest{req, provider};
  out.push_back(ordered(server::SnapshotWanted{path, req}, Route::to(provider)));
}

bool is_idle(const SceneState& scene) {
  return scene.subscribers.empty() && scene.waiting.empty();
}

// The scene nobody has had open for longest among those that hold a slot; none when every slot
// belongs to a scene in use.
auto oldest_idle_scene(Room& room) {
  auto oldest = room.scenes.end();
  for (auto it = room.scenes.begin(); it != room.scenes.end(); ++it) {
    const SceneState& scene = it->second;
    if (!scene.holds_slot || !is_idle(scene)) continue;
    // The lowest `idle_since` is the scene that went idle first, since each departure takes the
    // next value of `scene_idle_count`.
    if (oldest == room.scenes.end() || scene.idle_since < oldest->second.idle_since) oldest = it;
  }
  return oldest;
}

// Whether a slot is free, or can be freed by dropping a scene nobody has open.
bool scene_slot_available(Room& room) {
  // With every slot counted, the request can still succeed when an idle slot-holding scene can be
  // dropped.
  return room.scene_slots < max_scenes || oldest_idle_scene(room) != room.scenes.end();
}

// A slot for a scene that takes one (one must be available), freeing the slot of the scene
// nobody has had open for longest when all are taken.
void take_scene_slot(Room& room) {
  if (room.scene_slots < max_scenes) {
    ++room.scene_slots;
    return;
  }
  // This erases a slot-holding scene, so `scene_slots` stays the same as the slot changes hands.
  room.scenes.erase(oldest_idle_scene(room));  // its slot passes to the new scene
}

// The slots of scenes someone has open or waits for, which can't be freed.
std::uint64_t scene_slots_in_use(const Room& room) {
  std::uint64_t used = 0;
  // Idle scenes still hold a slot but aren't counted, because they can be reclaimed.
  for (const auto& [path, scene] : room.scenes) used += scene.holds_slot && !is_idle(scene);
  return used;
}

// Why a peer may not take a slot, or keep a closed scene's from going, if it may not: none can
// be freed, or the ones left are kept for the others, told as the `outcome` that didn't happen.
std::optional<std::string> slot_refusal(Room& room, std::uint16_t peer, const std::string& path,
                                        bool takes_slot, std::string_view outcome) {
  if (takes_slot && !scene_slot_available(room)) return too_many_scenes_reason();
  // The fairness check weighs the peer's open count against the slots in use, with one more slot
  // wanted.
  if (!fair_to_take(max_scenes, scene_slots_in_use(room), 1, room.scenes_open, peer)) {
    return kept_for_others_reason(path, outcome, room.scenes_open[peer], "scenes");
  }
  return std::nullopt;
}

Envelopes refuse(std::uint16_t peer, std::string reason) {
  return {ordered(server::NotAllowed{std::move(reason)}, Route::to(peer))};
}

void trim_log(Room& room, SceneState& scene) {
  while (scene.log.size() > max_scene_log_entries ||
         (scene.log_bytes > max_scene_log_bytes && !scene.log.empty())) {
    drop_oldest_op(room, scene);
  }
  // The room's logs together: the largest gives up its oldest operations first.
  while (room.scene_log_bytes > room.scene_logs_budget) {
    SceneState* largest = nullptr;
    for (auto& [path, other] : room.scenes) {
      // Scenes are compared by bytes, and ties keep the first in path order.
      if (!largest || other.log_bytes > largest->log_bytes) largest = &other;
    }
    // The loop stops when even the largest log is empty, so it always ends.
    if (!largest || largest->log.empty()) return;
    drop_oldest_op(room, *largest);
  }
}

}  // namespace

std::optional<std::uint16_t> choose_provider(const Room& room,
                                             const std::set<std::uint16_t>& subscribers) {
  std::optional<std::uint16_t> fallback;
  for (std::uint16_t peer : subscribers) {
    // The first subscriber, in ascending id, who may edit is preferred; otherwise the lowest-id
    // subscriber serves.
    if (can_edit(peer_role(room, peer))) return peer;
    if (!fallback) fallback = peer;
  }
  return fallback;
}

Envelopes open_scene(Room& room, std::uint16_t sender, const client::SceneOpen& message) {
  const std::string& path = message.path;
  // Paths that fail `is_res_path` are ignored with no answer.
  if (!is_res_path(path)) return {};
  const SceneState* known = find_scene(room, path);
  const bool inside =
      known && (known->subscribers.contains(sender) || known->waiting.contains(sender));
  auto open = room.scenes_open.find(sender);
  const std::size_t count = open == room.scenes_open.end() ? 0 : open->second;
  // Reopening a scene the peer already has doesn't count against the per-peer limit.
  if (!inside && count >= max_scenes_open_per_peer) {
    return refuse(sender, too_many_open_scenes_reason());
  }
  const bool editor = can_edit(peer_role(room, sender));
  // Only an editor opening a scene that holds no slot takes a new one. A viewer's open never takes
  // one.
  const bool takes_slot = editor && !(known && known->holds_slot);
  // Reopening an idle slot-holding scene also goes through the slot rules, since it stops the
  // scene from being reclaimed.
  const bool keeps_closed = known && known->holds_slot && is_idle(*known);
  if (!inside && (takes_slot || keeps_closed)) {
    if (auto refusal = slot_refusal(room, sender, path, takes_slot, "opened")) {
      return refuse(sender, std::move(*refusal));
    }
  }
  // The scene dropped to free a slot holds a slot, while `path` doesn't, so it can't be the scene
  // being opened.
  if (takes_slot) take_scene_slot(room);
  // Leaving first turns a reopen into a fresh join and keeps `scenes_open` balanced with the
  // increment below. It may also erase the scene or clear its log.
  Envelopes out = leave_scene(room, sender, path);
  std::optional<std::uint16_t> provider;
  if (auto* existing = find_scene(room, path))
    provider = choose_provider(room, existing->subscribers);
  SceneState& scene = room.scenes[path];
  if (editor) scene.holds_slot = true;
  ++room.scenes_open[sender];
  const std::optional<std::uint64_t> since = message.since;
  // An opener already at `seq` resumes even with no one else there. Catching up from the log needs
  // a provider, because a scene nobody holds has its log cleared.
  const bool resume =
      (since && *since == scene.seq) || (provider && since && log_reaches(scene, *since));
  if (resume) {
    scene.subscribers.insert(sender);
    out.push_back(
        ordered(server::SceneReady{path, scene.seq, std::nullopt, true}, Route::to(sender)));
    send_log_after(out, path, scene, *since, sender);
  } else if (!provider) {
    // With nobody holding the scene, the log is dropped and the opener starts at the current `seq`
    // with no snapshot.
    clear_log(room, scene);
    scene.subscribers.insert(sender);
    out.push_back(
        ordered(server::SceneReady{path, scene.seq, std::nullopt, false}, Route::to(sender)));
  } else {
    // The opener waits, neither subscribed nor ready, until the provider answers or leaves.
    ask_for_snapshot(out, room, scene, path, sender, *provider);
  }
  return out;
}

Envelopes add_scene_op(Room& room, std::uint16_t sender, client::SceneOp& message) {
  // Oversized operations are dropped silently, before the role check.
  if (message.op.size() > max_scene_op_bytes) return {};
  if (!can_edit(peer_role(room, sender))) {
    return {ordered(server::NotAllowed{"viewers can't change scenes"}, Route::to(sender))};
  }
  SceneState* scene = find_scene(room, message.path);
  // Operations on a scene the sender hasn't fully joined are ignored.
  if (!scene || !scene->subscribers.contains(sender)) return {};
  // A scene that only viewers had opened takes a slot once an editor (promoted since) changes it.
  if (!scene->holds_slot) {
    if (auto refusal = slot_refusal(room, sender, message.path, true, "changed")) {
      return refuse(sender, std::move(*refusal));
    }
    take_scene_slot(room);
    scene->holds_slot = true;
  }
  // The sequence number is taken before logging, so the log entry and the fan-out carry the same
  // `seq`.
  scene->seq += 1;
  scene->log_bytes += message.op.size();
  room.scene_log_bytes += message.op.size();
  scene->log.push_back(LoggedOp{scene->seq, message.id, sender, message.op});
  // Trimming can drop this scene's oldest operations or another scene's, whichever log is largest.
  trim_log(room, *scene);
  Envelopes out;
  // No peer is passed to exclude, so the sender gets its own operation back with its `seq`.
  fan_out(out, scene->subscribers, std::nullopt, Lane::ordered(),
          server::SceneOp{std::move(message.path), scene->seq, sender, message.id,
                          std::move(message.op)});
  return out;
}

Envelopes pass_scene_live(Room& room, std::uint16_t sender, client::SceneLive& message) {
  if (message.data.size() > max_scene_live_bytes) return {};
  SceneState* scene = find_scene(room, message.path);
  // Live data from a viewer or a non-subscriber is dropped.
  if (!scene || !scene->subscribers.contains(sender) || !can_edit(peer_role(room, sender)))
    return {};
  Envelopes out;
  // Each sender's live data gets its own latest-value lane key.
  fan_out(out, scene->subscribers, sender, Lane::latest(scene_live_key(sender)),
          server::SceneLive{std::move(message.path), sender, std::move(message.data)});
  return out;
}

Envelopes pass_scene_note(Room& room, std::uint16_t sender, client::SceneNote& message) {
  if (message.data.size() > max_scene_live_bytes) return {};
  SceneState* scene = find_scene(room, message.path);
  // Notes, unlike live data, are passed on from viewers too.
  if (!scene || !scene->subscribers.contains(sender)) return {};
  Envelopes out;
  fan_out(out, scene->subscribers, sender, Lane::ordered(),
          server::SceneNote{std::move(message.path), sender, std::move(message.data)});
  return out;
}

Envelopes hand_over_snapshot(Room& room, std::uint16_t sender, client::Snapshot& message) {
  if (message.data.size() > max_snapshot_bytes) return {};
  SceneState* scene = find_scene(room, message.path);
  if (!scene || scene->waiting.empty()) return {};
  auto match = scene->waiting.begin();
  // A snapshot counts only when both the request number and the asked provider match.
  while (match != scene->waiting.end() &&
         !(match->second.req == message.req && match->second.provider == sender)) {
    ++match;
  }
  if (match == scene->waiting.end()) return {};
  const std::uint16_t waiter = match->first;
  scene->waiting.erase(match);
  scene->subscribers.insert(waiter);
  // The base is capped at the scene's `seq`, so the waiter never starts ahead of the log.
  // Operations after the base are then sent from the log.
  const std::uint64_t base = std::min(message.seq, scene->seq);
  Envelopes out;
  out.push_back(ordered(server::SceneReady{message.path, base, std::move(message.data), false},
                        Route::to(waiter)));
  send_log_after(out, message.path, *scene, base, waiter);
  return out;
}

Envelopes leave_scene(Room& room, std::uint16_t peer, const std::string& path) {
  SceneState* scene = find_scene(room, path);
  if (!scene) return {};
  // Both sets are erased, so a peer that was waiting and not subscribed also counts as leaving.
  const bool was_in = scene->subscribers.erase(peer) + scene->waiting.erase(peer) > 0;
  if (was_in && --room.scenes_open[peer] == 0) room.scenes_open.erase(peer);
  std::vector<std::uint32_t> orphaned;
  for (const auto& [waiter, request] : scene->waiting) {
    // Requests this peer was to answer are collected first, because retrying them changes
    // `waiting` during the loop.
    if (request.provider == peer) orphaned.push_back(request.req);
  }
  Envelopes out;
  for (std::uint32_t req : orphaned) {
    for (auto& envelope : retry_snapshot_request(room, path, req))
      out.push_back(std::move(envelope));
  }
  // A scene emptied by this leave loses its log. A slot-holding scene is kept and stamped for
  // reclaiming; any other scene is erased.
  if (was_in && scene->subscribers.empty() && scene->waiting.empty()) {
    clear_log(room, *scene);
    if (scene->holds_slot) {
      scene->idle_since = ++room.scene_idle_count;
    } else {
      room.scenes.erase(path);
    }
  }
  return out;
}

Envelopes retry_snapshot_request(Room& room, const std::string& path, std::uint32_t req) {
  SceneState* scene = find_scene(room, path);
  if (!scene) return {};
  auto match = scene->waiting.begin();
  while (match != scene->waiting.end() && match->second.req != req) ++match;
  if (match == scene->waiting.end()) return {};
  const std::uint16_t waiter = match->first;
  const std::uint16_t failed = match->second.provider;
  scene->waiting.erase(match);
  std::optional<std::uint16_t> next;
  // The first subscriber other than the failed provider, in ascending id, is asked next, whatever
  // its role.
  for (std::uint16_t peer : scene->subscribers) {
    if (peer != failed) {
      next = peer;
      break;
    }
  }
  Envelopes out;
  if (!next) {
    // With nobody left to ask, the waiter joins at the current `seq` with no snapshot.
    scene->subscribers.insert(waiter);
    out.push_back(
        ordered(server::SceneReady{path, scene->seq, std::nullopt, false}, Route::to(waiter)));
  } else {
    ask_for_snapshot(out, room, *scene, path, waiter, *next);
  }
  return out;
}

std::string too_many_scenes_reason() {
  return fmt::format("too many shared scenes are in use ({})", max_scenes);
}

std::string too_many_open_scenes_reason() {
  return fmt::format("you have too many scenes open ({})", max_scenes_open_per_peer);
}

std::string scenes_kept_for_others_reason(const std::string& path, std::size_t open) {
  return kept_for_others_reason(path, "opened", open, "scenes");
}

std::string scene_change_kept_for_others_reason(const std::string& path, std::size_t open) {
  return kept_for_others_reason(path, "changed", open, "scenes");
}

}  // namespace velmora
