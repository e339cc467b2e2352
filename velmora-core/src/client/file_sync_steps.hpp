#pragma once
// The steps of file synchronisation that its source files share; only client/file_sync*.cpp
// include this.

#include <string>
#include <string_view>
#include <vector>

#include "client/file_sync.hpp"

namespace velmora {

/// Queues a note for the user.
void queue_note(FileSync& sync, std::string message);

/// A path as a note shows it: control characters and bytes that aren't UTF-8 escaped as "\xNN",
/// cut to a readable length.
std::string shown_path(std::string_view path);

/// Queues the note for a path the host sent that the project may not share.
void note_refused_path(FileSync& sync, std::string_view path);

/// Queues the note for a deletion made here that the host's change of `path` undoes.
void note_deletion_undone(FileSync& sync, std::string_view path);

/// True in step, and during a reconnection's first synchronisation: there a local copy that
/// differs from the agreed content, or is gone, was changed here, and a host change of a path this
/// editor sent may have crossed the send.
bool local_changes_are_own(const FileSync& sync);

/// True when the editor has the path open.
bool is_open(const FileSync& sync, std::string_view path);

/// Keeps the local copy of `path`, if any, from going up as an upload while it stays as it is:
/// the download that should have replaced it ended without its file.
void hold_local_copy(FileSync& sync, const std::string& path);

/// Queues the note of a failure to land the host's change of `path`, unless the same failure was
/// told last for it (a try again that fails as before says nothing new).
void note_failure(FileSync& sync, const std::string& path, std::string message);

/// The host's change of `path` failed to land: its local copy (`local`, or the one on disk now)
/// stays, held back, and the next try is scheduled, each wait twice the last. A copy held by an
/// earlier failure stays the one held: a change made since is the person's, which the next
/// rescan finds.
void hold_for_retry(FileSync& sync, const std::string& path,
                    std::optional<Hash32> local = std::nullopt);

/// Whether `local` is the copy of `path` that the first synchronisation meant to replace or
/// remove and whose backup it couldn't make, so that a later replacement or removal of it gets the
/// plan's note (tell_plan_note) rather than one of its own.
bool is_plan_copy(const FileSync& sync, const std::string& path, const Hash32& local);

/// The local copy `local` of `path` is in the backup folder: tells the note a reconnection's plan
/// had for that very copy, once. False when it had none.
bool tell_plan_note(FileSync& sync, const std::string& path, const Hash32& local);

/// Removes the local copy of a file the host deleted, after a backup where it holds a change of
/// its own; one that can't be backed up or removed stays, held back, and is tried again.
void remove_deleted_copy(FileSync& sync, const std::string& path, const ScanCacheEntry& local);

/// Takes the local copy of `path` that `local` describes (looked at) out of the project, with the
/// folders this leaves empty: into the backup folder `backup` where there is one, else set aside
/// as agreed content. A copy saved since stays, held back until the removal is tried again, and so
/// does one that can't be removed. True when it is gone.
bool remove_local_copy(FileSync& sync, const std::string& path, const ScanCacheEntry& local,
                       const std::optional<BackupPlace>& backup);

/// The folder of this connection's backup of `path`, made where missing (the stamp too).
Result<BackupPlace, FileError> backup_place(FileSync& sync, const std::string& path);

/// What a download (`removed` false) or removal took out of the project, now at `from`, with the
/// content `local` that was looked at: into the backup folder `backup` where there is one (false,
/// with a note that says where it stays, when it can't move there), else set aside (true).
bool keep_taken_copy(FileSync& sync, const std::string& path, const std::filesystem::path& from,
                     const ScanCacheEntry& local, const std::optional<BackupPlace>& backup,
                     bool removed);

/// Before a change of `path` is sent: the content agreed so far stays one the host may hold,
/// until the host tells the change's outcome or a later list settles it.
void note_unsettled(FileSync& sync, const std::string& path);

/// A download of `path` found something else of this editor's in its way: a file where one of its
/// folders goes, or a folder where it goes. The host's side is kept: what is in the way goes to the
/// backup folder, with a note. False when nothing of that kind is in the way, or it stays.
bool clear_the_way(FileSync& sync, const std::string& path);

/// A GetFile for `path`, counted until its answer.
ClientMessage request_file(FileSync& sync, const std::string& path);

/// Asks for planned downloads from `to_request` while fewer than max_requests_in_flight are
/// under way; a path that no longer waits for its first request is passed over.
void request_planned(FileSync& sync, std::vector<ClientMessage>& out);

/// The host started answering a request for `path`; true when it was the latest one, whose
/// answer is the content the host has now.
bool take_answer(FileSync& sync, const std::string& path);

/// Counts a download that ended without its file as done and keeps the local copy back.
void give_up_download(FileSync& sync, const std::string& path, const Hash32& hash);

/// The host's list: the same-folder test, then the first plan.
std::vector<ClientMessage> handle_files_list(FileSync& sync, const server::FilesList& list);

/// The host doesn't share files.
void handle_files_off(FileSync& sync, const server::FilesOff& off);

/// One piece of a download.
std::vector<ClientMessage> handle_file_data(FileSync& sync, const server::FileData& piece);

/// The host has no such file to send.
void handle_file_gone(FileSync& sync, const server::FileGone& gone);

/// The host's file was created, changed or deleted.
std::vector<ClientMessage> handle_file_changed(FileSync& sync, const server::FileChanged& change);

/// Takes a host change, in a first synchronisation or in step, as one made after everything this
/// editor sent of the path: the local copy follows it, backed up where it holds a change of its
/// own (a change of the path still queued here is dropped: it was made without this one).
std::vector<ClientMessage> take_host_change(FileSync& sync, const server::FileChanged& change);

/// The host refused the change of `path` sent last, for `reason`. An upload refused isn't agreed:
/// it goes up again once the file changes, once something on its way (a file where its folder
/// should be, a folder where it should be) is deleted here or on the host, or, refused only for
/// the role, once the role allows changes again; so does a deletion refused for the role.
void take_refusal(FileSync& sync, const std::string& path, const SendInFlight& send,
                  std::string_view reason);

// Order marks and the changes in flight (file_sync_marks.cpp).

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
/// its way, no host change of the path was heard of since, and, unless the change was made while
/// away, that mark isn't the resume mark.
bool may_hand_out(const FileSync& sync, const OutgoingChange& change);

/// A change of `path` here or on the host: refused uploads of it, of files inside it, or of a
/// file in whose place it stood, may go up again.
void release_refused(FileSync& sync, std::string_view path);

/// Drops every queued change and the upload in progress.
void drop_outgoing(FileSync& sync);

/// Takes `path` out of the outgoing queue; an upload of it under way is given up.
void unqueue(FileSync& sync, const std::string& path);

}  // namespace velmora
