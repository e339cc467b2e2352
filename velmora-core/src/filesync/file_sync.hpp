#pragma once
// Keeping a joined editor's project folder equal to the folder the host shares. One FileSync per
// connection: it never touches the network. Each operation takes what arrived and returns the
// client messages to send; uploads and deletions of local changes wait in its outgoing queue and
// are handed out one message at a time, an upload's pieces read from disk only as they are
// taken. Everything meant for the editor's script is queued as a FileSyncEvent.
//
// A driver calls, from one thread: filesync_new, then sends ListFiles; for each file message
// from the relay, and each Pong of an order mark, filesync_handle_message; for the user's
// confirmation filesync_confirm; every 1.5 s filesync_scan_and_send; as it ends
// filesync_settle_set_aside with `all`; now and then filesync_ask_again_stalled and
// filesync_retry_missed (each of these gives messages to send); after each of these
// filesync_next_send until it gives nothing (or as far as the connection keeps up); and
// take_file_events to pass the events on.
//
// Uploads and deletions go out in runs, each behind an order mark: order.hpp states the order
// rule that tells a crossing from a later change.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "client/open_paths.hpp"
#include "files/backup.hpp"
#include "files/file_hash.hpp"
#include "files/project_file.hpp"
#include "files/scan.hpp"
#include "files/written_file.hpp"
#include "proto/messages.hpp"

namespace velmora {

/// Where the synchronisation of one connection stands.
enum class FileSyncState : std::uint8_t {
  WaitingForList = 0,     ///< ListFiles was sent; the host's list hasn't come yet
  WaitingForConfirm = 1,  ///< a plan waits for the user's confirmation
  InitialSync = 2,        ///< the first plan runs: removals done, downloads outstanding
  InStep = 3,             ///< the folder follows the host; local changes go up
  SameFolder = 4,         ///< the project folder is the host's own shared folder
  Off = 5,                ///< the host doesn't share files
};

/// Where downloads are written before they are checked and moved into place.
inline constexpr std::string_view download_folder_path = ".godot/velmora_tmp";
/// The host's session marker, which tells its own folder apart.
inline constexpr std::string_view session_marker_file = ".godot/velmora_session";
/// Largest piece of an upload (1 MiB).
inline constexpr std::uint64_t max_upload_piece_bytes = 1048576;
/// Most downloads asked for and not yet ended at a time during a plan: the plan's other
/// downloads wait in `FileSync::to_request` and are asked for, in plan order, as earlier ones
/// end. Enough to keep the host busy; few enough that the requests never hold up the pieces.
inline constexpr std::size_t max_requests_in_flight = 256;
/// How often a download that ended damaged, broken or stalled is asked for again at once; after
/// that its local copy is held back and the download waits for the retry of missed changes
/// (`RetryDelays`). A newer version the host announces starts the count again.
inline constexpr std::uint32_t max_download_retries = 3;
/// How long the downloads under way may make no progress before they are asked for again
/// (FileSync::stall_limit): longer than the host waits for a file being written to settle, and
/// than a piece of 1 MiB takes on a link of 17 KB/s.
inline constexpr std::chrono::seconds default_download_stall_limit{60};
/// How long after a host change fails to land here (a download that can't be saved, placed or
/// backed up for, a removal that can't be backed up or made) it is tried again: the wait doubles
/// after each failure, from `first` up to `longest`. Room made on a full disk is used within a
/// minute, and a disk that stays full costs one try a minute.
struct RetryDelays {
  std::chrono::nanoseconds first = std::chrono::seconds(2);
  std::chrono::nanoseconds longest = std::chrono::seconds(60);
};
/// Vanished files at or above this number are deleted for everyone only while they are at most
/// half of the agreed files.
inline constexpr std::size_t vanished_files_guard = 11;
/// With fewer local files than this, the first plan never asks for confirmation.
inline constexpr std::uint64_t confirm_from_local_files = 21;

/// The first plan: the host's files to fetch (in the host's order), local files to remove (in
/// path order).
struct SyncPlan {
  std::vector<FileEntry> downloads;
  std::vector<std::string> removals;
};

namespace sync_event {
/// Progress of the first synchronisation.
struct Progress {
  std::uint64_t done = 0, total = 0, bytes = 0;
  bool operator==(const Progress&) const = default;
};
/// The first plan would replace or remove many files and waits for filesync_confirm.
struct Confirm {
  std::uint64_t replace = 0, remove = 0, local = 0;
  bool operator==(const Confirm&) const = default;
};
/// The first synchronisation ended; `backup` is the folder that received its backups.
struct Synced {
  std::uint64_t downloaded = 0, removed = 0;
  std::optional<std::filesystem::path> backup;
  bool operator==(const Synced&) const = default;
};
/// Files changed on disk by the synchronisation (relative paths, in order).
struct Changed {
  std::vector<std::string> paths;
  bool operator==(const Changed&) const = default;
};
/// A local change was sent to the host, and the host took it.
struct Sent {
  std::string path;
  bool operator==(const Sent&) const = default;
};
/// A message for the user.
struct Note {
  std::string message;
  bool operator==(const Note&) const = default;
};
/// The project folder is the host's own; nothing is copied.
struct SameFolder {
  bool operator==(const SameFolder&) const = default;
};
}  // namespace sync_event

/// What file synchronisation tells the script, in the order it happened.
using FileSyncEvent =
    std::variant<sync_event::Progress, sync_event::Confirm, sync_event::Synced, sync_event::Changed,
                 sync_event::Sent, sync_event::Note, sync_event::SameFolder>;

/// One download whose pieces are arriving; its temporary file is deleted when the entry is
/// dropped, unless it was moved into place.
struct IncomingFile {
  ScopedWrittenFile temp;
  Hash32 hash{};            ///< of the whole file, announced by the first piece
  std::uint64_t total = 0;  ///< announced size
  std::uint64_t received = 0;
  Sha256 digest;  ///< of the bytes written so far
};

/// A local change waiting in the outgoing queue: an upload of `path` with the content the scan
/// saw, or its deletion. Once its last piece is out, an upload's content is this editor's last
/// word on the path (`known`), unsettled (`unsettled`) until the host is seen to hold it.
struct OutgoingChange {
  bool deletion = false;
  std::string path;
  Hash32 hash{};
  std::uint64_t size = 0;
  std::uint64_t modified = 0;  ///< last-write time the scan saw with `hash`
  /// A deletion: the host's entry as last heard when it was queued.
  std::optional<FileEntry> host_before;
  /// Made while the connection was down (the plan found it): it goes behind the resume mark. Any
  /// other change was made knowing this connection's list and what arrived since, so it goes
  /// behind a mark sent after them.
  bool made_while_away = false;
};

/// The upload whose pieces are being handed out.
struct UploadInProgress {
  OutgoingChange change;
  ProjectFile file;
  std::uint64_t offset = 0;
  Sha256 sent;  ///< of the pieces handed out so far
};

/// The note a reconnection's plan has for a local copy it replaces or removes: told once that
/// very copy is in the backup folder, never before (a copy that can't be backed up stays where it
/// is, with the note that says so instead).
struct PlanNote {
  Hash32 copy;  ///< the local content the plan saw
  std::string text;
};

/// A host change of one path that failed to land here, tried again until it lands or the host
/// changes the path again.
struct MissedChange {
  /// When it is tried next; none while a try is under way (a download asked for) or none was
  /// scheduled yet.
  std::optional<std::chrono::steady_clock::time_point> due;
  std::chrono::nanoseconds delay{0};  ///< the last wait; the next is twice as long
  /// The failure told last: the same failure again isn't told again.
  std::string told;
  /// The plan's note of the local copy that a reconnection's first synchronisation meant to
  /// replace or remove and couldn't back up: told once a later try backs that very copy up. A copy
  /// changed since gets the usual note, and so does one a fresh first synchronisation meant to
  /// replace (its end told of the backups made by then).
  std::optional<PlanNote> plan_note;
};

/// The contents the host may hold for one path besides `known`'s, after this editor's uploads and
/// deletions whose arrival wasn't seen (none: no file). A path listed here has a send that isn't
/// settled: its local copy never counts as unchanged until the host's list or a change it
/// announces of the path settles it.
using UnsettledContents = std::vector<std::optional<Hash32>>;

/// A change of one path this editor handed out (an upload from its first piece, or a deletion),
/// until the host tells its outcome: a FileRefused of the path says the host didn't take it; the
/// Pong of the order mark sent after it, with no refusal before, says the host took it. The host
/// handles this editor's messages in order and announces every change in the order it made them,
/// so a change it announces before that Pong was made after the last mark this editor heard back
/// before the send, and either landed after the send (a later change: the host refuses the send
/// of an editor that couldn't have known of a change made since its last mark) or made the host
/// refuse it. Either way the outcome tells which, and the change waits for it.
struct SendInFlight {
  std::optional<Hash32> content;  ///< the content sent; none: a deletion
  bool complete = false;          ///< the upload's last piece (or the deletion) is out
  /// A held-back copy deleted here where the host held no file: nothing went to the host, but
  /// a file made there before the next mark came back may have been on its way meanwhile.
  bool local_only = false;
  /// Handed out behind a resume mark: made knowing only what an earlier connection heard back,
  /// so a refusal for a change of the path (changed_on_host_reason) with no host change announced
  /// meanwhile is a crossing with a change the list of this connection already showed.
  bool after_resume = false;
  /// The host's entry of the path as last heard when the change was handed out (none: no file).
  std::optional<FileEntry> host_before;
  std::uint64_t mark = 0;  ///< the mark handed out after it; 0 until then
  /// The host's latest change of the path announced while the outcome was awaited.
  std::optional<server::FileChanged> meanwhile;
};

/// Order marks (Pings with order_mark_bit set, numbered from 1 and answered in order) and what
/// they tell.
struct OrderMarks {
  std::uint64_t sent = 0;      ///< marks handed out
  std::uint64_t returned = 0;  ///< the latest mark whose Pong came back
  /// The relay's count of landed changes its answer to the latest mark (not a resume mark) told:
  /// every one of them was heard of here. None from a relay that doesn't count.
  std::optional<std::uint64_t> landings;
  std::uint64_t resume = 0;  ///< the number of this connection's latest resume mark; 0: none
  /// Paths the plan found changed here since the earlier connection's memory, whose changes
  /// haven't been queued yet: made knowing what a resume mark names, they go behind one.
  std::set<std::string> made_while_away;
  bool due = false;  ///< changes handed out (or made local-only) since the last mark
  /// Paths whose host version arrived in this connection (a download of its plan, a change
  /// announced), with the number of marks handed out by then: a mark with a higher number told
  /// the host so.
  std::map<std::string, std::uint64_t> heard_at;
  std::uint64_t counted = 0;  ///< the latest mark (not a resume mark) whose answer came back
  /// Paths the host announced a change of after the last mark came back: a send of one goes
  /// only after a new mark, or the host would refuse it as made without knowing that change.
  std::set<std::string> heard;
};

/// The relay's count of landed changes that an editor had heard of, in one sharing (the `tag` of
/// its FilesList): what the changes it made afterwards were made knowing.
struct HeardLandings {
  Token16 session{};
  std::uint64_t landings = 0;
  bool operator==(const HeardLandings&) const = default;
};

/// What one connection's synchronisation leaves to the next connection to the same host: the
/// contents both sides agreed on (every agreed path: a local file outside it was made here),
/// local copies held back, the hash cache, the changes sent whose outcome the host never told
/// (they may or may not have landed), and what was heard of the host's changes: the next
/// connection's first changes, made knowing that much, are checked against it (a resume mark),
/// so that a change the host made and undid meanwhile isn't taken for no change.
struct FileSyncMemory {
  std::map<std::string, Hash32> known;
  std::map<std::string, Hash32> held;
  std::map<std::string, UnsettledContents> unsettled;
  ScanCache hash_cache;
  std::optional<HeardLandings> heard;
  /// Paths whose host version arrived here after the count `heard` names (their download, or the
  /// change announced): a change of one was made knowing more than that count, so it goes behind
  /// a mark sent after the next list, not behind the resume mark.
  std::set<std::string> heard_after;
};

/// A local copy that a download or removal took out of the project holding nothing but the
/// agreed content, so it needs no backup. A program may still have it open and write to it,
/// though: it waits under a name of its own in the download folder, and goes only once it has
/// stayed as it was for a while.
struct SetAside {
  std::string path;              ///< the project path it left
  std::filesystem::path at;      ///< where it waits
  platform::EntryStatus status;  ///< its facts as it began to wait
  Hash32 content;                ///< the agreed content it held
  bool removed = false;          ///< a removal took it, not a download
  std::chrono::steady_clock::time_point since;
};

/// The synchronisation of one connection; used by one thread, no lock of its own.
struct FileSync {
  std::filesystem::path root;
  FileSyncState state = FileSyncState::WaitingForList;
  bool viewer = false;  ///< set through filesync_set_viewer
  /// The connection reached the host at an address of this computer: with an older host's marker
  /// (which names no place), the only sign that the folder may be the host's own.
  bool host_on_this_computer = false;
  /// The sharing this connection synchronises with (the `tag` of the host's list).
  std::optional<Token16> session;
  std::shared_ptr<OpenPaths> open_paths;
  std::map<std::string, Hash32> known;          ///< content this folder and the host agree on
  std::map<std::string, FileEntry> host_files;  ///< the host's list as last heard
  std::map<std::string, Hash32> wanted;         ///< downloads asked for, with the hash expected
  std::map<std::string, IncomingFile> incoming;
  std::map<std::string, std::uint32_t> retry_counts;
  /// GetFile requests of each path not answered yet (each gets one transfer or FileGone).
  std::map<std::string, std::uint32_t> unanswered;
  /// Planned downloads not asked for yet, in plan order (each also in `wanted`).
  std::deque<std::string> to_request;
  /// Local copies left in place by a download that ended without its file, or by a replacement
  /// or removal whose backup couldn't be made; they don't go up as uploads until they change,
  /// and not even then while the host's change of the path is missing (`missed`).
  std::map<std::string, Hash32> held;
  /// Host changes that failed to land here, by path, tried again with back-off (`retry_delays`).
  /// Meanwhile the local copy isn't the agreed one: a change of it never goes up over the host's
  /// (it brings the host's change at once, which backs the local one up with a note).
  std::map<std::string, MissedChange> missed;
  /// Uploads the host refused, by path: not sent again until the file changes or the way may have
  /// cleared (a deletion on it, here or on the host).
  std::map<std::string, Hash32> refused;
  /// The paths in `refused` refused only for the role: they go again once it allows changes.
  std::set<std::string> refused_for_role;
  /// Sent changes of a path that the host may not have taken yet (see UnsettledContents).
  std::map<std::string, UnsettledContents> unsettled;
  /// Changes handed out whose outcome the host hasn't told yet, by path (at most one each: the
  /// next change of a path waits for a mark, which comes back after the outcome).
  std::map<std::string, SendInFlight> in_flight;
  OrderMarks marks;
  /// Requests made while a send was handed out (a host change that waited for an upload given up
  /// midway): filesync_next_send hands them out first.
  std::vector<ClientMessage> requests_waiting;
  ScanCache hash_cache;
  /// Local files the scans leave out although a person would expect them shared (a name the
  /// path rules refuse, too large): each is named in a note once, while it stays so.
  std::set<std::string> told_left_out;
  /// The earlier connection's memory this one started from; its plan sends the local changes
  /// made since and takes the host's where both changed.
  std::optional<FileSyncMemory> earlier;
  /// The relay took this editor back into the place of the connection that left `earlier` (a
  /// resumed welcome): that connection's last order mark and its own landings still count there.
  /// In a new place the host counts that connection's landings as anyone's.
  bool resumed_place = false;
  /// The notes of that plan for the local copies it replaces or removes, each told once its copy
  /// is in the backup folder; a copy saved since gets the usual note instead. Cleared once in
  /// step (a copy whose backup failed keeps its note in `missed`).
  std::map<std::string, PlanNote> plan_notes;
  std::optional<SyncPlan> plan;
  /// The host's latest change of each path announced while the plan waited for confirmation:
  /// taken like any change once the plan runs, since the plan was made from the list before.
  std::map<std::string, server::FileChanged> changed_while_waiting;
  std::optional<std::string> stamp;
  std::optional<std::filesystem::path> backup_dir;
  /// Agreed local copies taken out of the project, waiting to be looked at again.
  std::vector<SetAside> set_aside;
  std::chrono::nanoseconds quiet = std::chrono::milliseconds(1500);
  /// Downloads that make no progress for this long are asked for again.
  std::chrono::nanoseconds stall_limit = default_download_stall_limit;
  /// Waits before a host change that failed to land is tried again.
  RetryDelays retry_delays;
  /// When a download last made progress: a request sent, a piece taken or a FileGone.
  std::chrono::steady_clock::time_point download_activity{};
  std::uint64_t total = 0, done = 0, bytes = 0;
  std::uint64_t downloaded = 0, removed = 0;
  std::string temp_prefix;             ///< "dl-<process id>-"
  platform::UniqueFd download_folder;  ///< ".godot/velmora_tmp", opened at the first download
  std::vector<FileSyncEvent> events;
  std::vector<std::string> changed;
  std::deque<OutgoingChange> outgoing;
  /// The paths waiting in `outgoing` (each at most once), with the content of a queued upload
  /// (none: a deletion), so that a rescan finds them without walking the queue.
  std::unordered_map<std::string, std::optional<Hash32>> queued;
  std::optional<UploadInProgress> uploading;
};

/// A synchronisation of `root` waiting for the host's list. Temporary downloads that an earlier
/// process left in ".godot/velmora_tmp" are deleted first.
FileSync filesync_new(std::filesystem::path root, std::shared_ptr<OpenPaths> open_paths);

/// A synchronisation that goes on from an earlier connection's memory: the same as
/// filesync_new, but its plan keeps what changed locally since the memory was left.
FileSync filesync_resume(std::filesystem::path root, std::shared_ptr<OpenPaths> open_paths,
                         FileSyncMemory memory);

/// What this connection leaves to the next one; none when no plan ran on either (nothing is
/// agreed yet), or in the host's own folder.
std::optional<FileSyncMemory> filesync_memory(FileSync& sync);

/// A copy of what filesync_memory would leave, without the hash cache: for keeping on disk while
/// the connection lasts.
FileSyncMemory filesync_agreement(const FileSync& sync);

/// Takes one of the relay's file messages (FilesList, FilesOff, FileData, FileGone,
/// FileChanged, FileRefused) or the Pong of an order mark (others are ignored) and gives the
/// messages to send. A path that the project may not share is never written or deleted: it is
/// skipped with a note.
std::vector<ClientMessage> filesync_handle_message(FileSync& sync, const ServerMessage& message);

/// When no download has made progress for `stall_limit` up to `now`, asks again for each one
/// under way, for the content the host lists now (a pointless one ends as if gone; a transfer
/// still arriving may finish first); one asked for max_download_retries times already is dropped,
/// its local copy held back, and waits for the retry of missed changes, so the first
/// synchronisation always ends. A try after that wait that stalls too is told. Gives the requests.
std::vector<ClientMessage> filesync_ask_again_stalled(FileSync& sync,
                                                      std::chrono::steady_clock::time_point now);

/// In step, tries again each host change that failed to land and is due at `now`: asks for the
/// content the host lists now, or, where the host holds no file, removes the local copy again.
/// Gives the requests.
std::vector<ClientMessage> filesync_retry_missed(FileSync& sync,
                                                 std::chrono::steady_clock::time_point now);

/// The user confirmed the waiting plan: carries it out and gives its requests. Without a plan,
/// or in another state, nothing happens.
std::vector<ClientMessage> filesync_confirm(FileSync& sync);

/// Records whether the own role is Viewer; becoming one drops the changes not yet sent (they go
/// once it is an editor again, found changed by the rescan), and ceasing to be one lets the
/// changes the host refused for the role go again.
void filesync_set_viewer(FileSync& sync, bool viewer);

/// The periodic rescan (only in step and not as a viewer): queues an upload of each local file
/// changed and quiet for `quiet`, then the deletions of agreed files that are really gone, unless
/// too many are gone at once. Hand the queue out with filesync_next_send. A held-back copy the
/// person deleted isn't deleted on the host: the host's copy is asked for again, with a note;
/// gives those requests.
std::vector<ClientMessage> filesync_scan_and_send(FileSync& sync);

/// The next message into `out`: a request waiting, an upload's next piece (read now, into
/// `out`'s own buffer when it already holds a PutFile), a deletion, or an order mark (after a
/// run of changes, or before one). False when nothing waits, or what waits needs a mark back
/// first.
bool filesync_next_send(FileSync& sync, ClientMessage& out);

/// The waiting events; paths changed on disk since the last call are added first as one
/// Changed event at the end.
std::vector<FileSyncEvent> take_file_events(FileSync& sync);

/// The shareable files of the project folder through the hash cache; a file left out that a
/// person would expect shared is named in a note, once while it stays so.
ScanResult scan_project_files(FileSync& sync);

/// One shareable local file through the hash cache; none when it isn't a readable regular file.
std::optional<ScanCacheEntry> local_file_state(FileSync& sync, std::string_view path);

/// Copies `path` into this connection's backup folder; the error when the copy can't be made.
Result<void, FileError> copy_to_backup(FileSync& sync, const std::string& path);

/// Opens the folder of this connection's backup of `path` before a download or removal takes
/// the local copy out. None, with a note that names the path and the error, when it can't be
/// made: the caller then leaves the copy as it is and holds it back.
std::optional<BackupPlace> open_backup(FileSync& sync, const std::string& path);

/// Looks again at the agreed copies set aside for `quiet` or longer (every one with `all`, as
/// the synchronisation ends): one that still holds its agreed content and hasn't changed since it
/// left is deleted. Any other was written through a handle open on it as it left: it goes to the
/// backup folder, with a note, or stays where it is, with a note that says where.
void filesync_settle_set_aside(FileSync& sync, std::chrono::steady_clock::time_point now,
                               bool all = false);

/// Ends the download of `path` in progress, deleting its temporary file.
void cancel_incoming(FileSync& sync, const std::string& path);

/// Counts the download of `path` as done when it was wanted with exactly `hash`.
void count_download_done(FileSync& sync, const std::string& path, const Hash32& hash);

/// Ends the first synchronisation once nothing is wanted or arriving any more.
void check_initial_sync_done(FileSync& sync);

}  // namespace velmora
