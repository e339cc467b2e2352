#pragma once
// The order rule of file synchronisation, stated once: whether a change this editor sent and a
// change on the host crossed is told by the order in which the host handles things, never by a
// clock. marks.cpp keeps it; only filesync/*.cpp include this.
//
// - Marks. An order mark is a Ping with order_mark_bit, numbered from 1. The relay handles this
//   editor's messages in order, announces its changes in the order it makes them, and answers a
//   mark after everything it queued for this editor before, with its count of landed changes
//   (order_count_bit). The host refuses a change of a path that someone else changed after the
//   last mark of this editor it handled (changed_on_host_reason): it was made without that change.
// - Runs. Uploads and deletions go in runs, each only once the mark before it is back and no host
//   change of its path was heard of since; a mark follows each run.
// - Outcomes. A FileRefused of a send says the host didn't take it; the answer to the mark after
//   it, with no refusal before, says it did (only then is it told sent). A host change of the path
//   heard before that outcome waits for it: refused, the two crossed (the host's is kept, the
//   local copy goes to the backup folder with a note); taken, the host's came after it and is
//   taken as any later change.
// - Resume marks. The first mark of a connection that goes on from an earlier one to the same
//   sharing names the count that connection heard back (HeardLandings, kept in the memory): the
//   host checks the changes behind it against every change since, even one made and undone. Only
//   the changes the plan found made while away go behind it; a change made after this connection's
//   list, or after a download it brought, waits for a mark sent after them. A mark follows the
//   resume mark's answer whatever waits, so that the count the memory keeps covers the list and
//   its downloads; a change made while away that goes later gets a resume mark of its own.
// - A connection's last word. Sends whose outcome never came stay unsettled (UnsettledContents);
//   the next connection sends them again behind its resume mark and the host tells a lost send
//   from a crossing. In a new place (a restarted editor) only the content the earlier connection
//   sent last counts as its own landing.
// - Content the host took before. A refusal with taken_before_reason: that very content landed
//   after the count named (an earlier connection's send): nothing crossed, and it is agreed.
//
// Where to change what: who wins for a path at a comeback or a refusal, decide_path
// (decide.hpp, one table test); when a change may go and when a mark goes, may_hand_out and
// next_mark; what a mark's answer settles, take_mark; what a refusal does, take_refusal_in_flight;
// which changes a comeback sends behind its resume mark, the plan (plan.cpp: made_while_away) and
// goes_on_from_heard_order; the host's side, the relay's order log (velmora-relay, uploads.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "filesync/file_sync.hpp"

namespace velmora {

/// Whether this connection goes on from an earlier one's memory of the same sharing, with the
/// count of the host's changes that one heard back: its first changes go behind a resume mark
/// naming that count, and the host checks them against every change since.
bool goes_on_from_heard_order(const FileSync& sync);

/// Whether a host change of a path with a change in flight waits for that change's outcome (into
/// its `meanwhile`); a held-back copy's local deletion meets it at once, with a note when the
/// host made a file. Also counts the path as heard of since the last mark.
bool wait_for_outcome(FileSync& sync, const server::FileChanged& change);

/// The Pong of an order mark: every change handed out before that mark and not refused has
/// landed, and the host changes that waited for them are taken. Gives the requests.
std::vector<ClientMessage> take_mark(FileSync& sync, const server::Pong& pong);

/// A refusal of the change of `path` in flight. When a host change waited for it, or it went
/// behind a resume mark and was refused for a change of the path (changed_on_host_reason), the
/// two crossed and the host kept its own: the local copy, where it is the change sent, goes to the
/// backup folder, with a note, and the host's change is taken; unless, in a new place, the host
/// holds what the earlier connection sent itself: then its copy is agreed and the change goes
/// again. Otherwise as take_refusal, with a note. Gives the requests.
std::vector<ClientMessage> take_refusal_in_flight(FileSync& sync,
                                                  const server::FileRefused& refused);

/// A change of `path` is handed out now: its outcome is awaited. `host_before` is the host's
/// entry of the path as last heard before it (none: no file).
void start_send(FileSync& sync, const std::string& path, std::optional<Hash32> content,
                std::optional<FileEntry> host_before);

/// The upload of `path` was given up before its last piece: it never lands, and a host change
/// that waited for it is taken (its requests wait in `requests_waiting`).
void give_up_send(FileSync& sync, const std::string& path);

/// A held-back copy of `path` was deleted here while the host held no file: a file made there
/// meanwhile, announced before the next mark comes back, is told as crossing the deletion.
void note_local_deletion(FileSync& sync, const std::string& path);

/// The order mark into `out` when one may go: after a run of changes (`due`), or before a change
/// of `next_path` that needs one. False when none goes now.
bool next_mark(FileSync& sync, ClientMessage& out);

/// Whether `change` may be handed out now: a mark came back since the last handed out, none is on
/// its way, no host change of the path was heard of since, and that mark is a resume mark exactly
/// when the change was made while away.
bool may_hand_out(const FileSync& sync, const OutgoingChange& change);

}  // namespace velmora
