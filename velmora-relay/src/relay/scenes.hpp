#pragma once
// Scenes at the relay: who follows each scene, the numbered operation log that lets an editor
// resume, and the snapshot hand-over by which an opener gets the scene from another editor.
// Every function runs under the room lock and returns envelopes for the caller to route.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "proto/messages.hpp"
#include "relay/envelope.hpp"
#include "relay/fair_share.hpp"
#include "relay/room.hpp"

namespace velmora {

/// Largest scene operation kept and passed on.
inline constexpr std::size_t max_scene_op_bytes = 4 * 1024 * 1024;
/// Largest live-data or note payload passed on.
inline constexpr std::size_t max_scene_live_bytes = 16 * 1024;
/// Largest snapshot passed on.
inline constexpr std::size_t max_snapshot_bytes = 12 * 1024 * 1024;
/// Most scenes that hold a slot: each scene an editor opened or changed takes one. An editor's
/// open of a new path past that frees the slot of the scene nobody has had open for longest, or
/// is refused when every one is open; a viewer's open of a scene nobody may edit takes none.
inline constexpr std::size_t max_scenes = 1024;
/// Most scenes one peer may follow or wait for at once, 528: what is left of `max_scenes` once
/// every other person's kept share (16) is set aside. Past its kept share, a peer's open that
/// takes a slot, or keeps a closed scene's, goes only while the others' unused shares stay free
/// (fair_share.hpp).
inline constexpr std::size_t max_scenes_open_per_peer = most_for_one(max_scenes);
/// Most operations a scene's log keeps.
inline constexpr std::size_t max_scene_log_entries = 20000;
/// Most operation bytes a scene's log keeps.
inline constexpr std::uint64_t max_scene_log_bytes = 64ull * 1024 * 1024;
// All scenes' logs together: `max_scene_logs_bytes` (room.hpp).

/// Opens a scene for the sender: resumes from `since`, starts fresh when nobody provides it, or
/// asks a provider for a snapshot. Bad paths are ignored; an open past the sender's limit or of
/// a scene that needs a slot when none can be freed is answered with `NotAllowed`.
Envelopes open_scene(Room& room, std::uint16_t sender, const client::SceneOpen& message);

/// Numbers, logs and echoes a scene operation to every subscriber, the sender included; a
/// `Viewer` is told "viewers can't change scenes", and an editor whose scene has no slot (it was
/// promoted since opening it) and can't get one is told why.
Envelopes add_scene_op(Room& room, std::uint16_t sender, client::SceneOp& message);

/// Passes live data to the other subscribers on the newest-per-key lane (not from viewers).
Envelopes pass_scene_live(Room& room, std::uint16_t sender, client::SceneLive& message);

/// Passes a note to the other subscribers in order (viewers may send notes).
Envelopes pass_scene_note(Room& room, std::uint16_t sender, client::SceneNote& message);

/// Hands a provider's snapshot to the peer that waits for it, with the operations logged since.
Envelopes hand_over_snapshot(Room& room, std::uint16_t sender, client::Snapshot& message);

/// Takes the peer out of one scene (its subscription or its wait) and passes on the snapshot
/// requests it was to answer. A scene nobody has open any more drops its log; one without a
/// slot goes, one with a slot waits until its slot is wanted.
Envelopes leave_scene(Room& room, std::uint16_t peer, const std::string& path);

/// Gives a still-waiting snapshot request to another provider, or opens the scene without one.
Envelopes retry_snapshot_request(Room& room, const std::string& path, std::uint32_t req);

/// The refusal texts: every slot is in use; the peer has too many scenes open; the slots left
/// are kept for the others, refusing an open or a change.
std::string too_many_scenes_reason();
std::string too_many_open_scenes_reason();
std::string scenes_kept_for_others_reason(const std::string& path, std::size_t open);
std::string scene_change_kept_for_others_reason(const std::string& path, std::size_t open);

/// The subscriber asked for snapshots: the lowest id that can edit, else the lowest id.
std::optional<std::uint16_t> choose_provider(const Room& room,
                                             const std::set<std::uint16_t>& subscribers);

}  // namespace velmora
