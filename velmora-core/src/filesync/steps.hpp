#pragma once
// The steps of file synchronisation that its source files share; only filesync/*.cpp
// include this.

#include <string>
#include <string_view>
#include <vector>

#include "filesync/file_sync.hpp"
#include "filesync/notes.hpp"
#include "filesync/order.hpp"

namespace velmora {

/// Queues a note for the user, as worded already.
void queue_note(FileSync& sync, std::string message);

/// Queues `note` for the user.
void tell(FileSync& sync, const FileNote& note);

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

/// Queues the note of a failure to land the host's change of `note.path`, unless the same failure
/// was told last for it (a try again that fails as before says nothing new).
void note_failure(FileSync& sync, const FileNote& note);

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

/// A change of `path` here or on the host: refused uploads of it, of files inside it, or of a
/// file in whose place it stood, may go up again.
void release_refused(FileSync& sync, std::string_view path);

/// Drops every queued change and the upload in progress.
void drop_outgoing(FileSync& sync);

/// Takes `path` out of the outgoing queue; an upload of it under way is given up.
void unqueue(FileSync& sync, const std::string& path);

}  // namespace velmora
