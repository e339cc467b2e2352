// Order marks and the changes in flight: the order rule (order.hpp) as kept here.

#include <iterator>
#include <utility>

#include "filesync/decide.hpp"
#include "filesync/steps.hpp"

namespace velmora {
namespace {

bool mark_on_its_way(const FileSync& sync) {
  return sync.marks.returned != sync.marks.sent;
}

// Whether the last mark back is this connection's resume mark: what goes now is checked against
// the count it names.
bool behind_resume_mark(const FileSync& sync) {
  return sync.marks.resume != 0 && sync.marks.returned == sync.marks.resume;
}

bool takes_host_changes(const FileSync& sync) {
  return sync.state == FileSyncState::InitialSync || sync.state == FileSyncState::InStep;
}

void append(std::vector<ClientMessage>& out, std::vector<ClientMessage> more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// The note for a change of `path` sent here and a host change that crossed it, the host's kept.
void note_crossed(FileSync& sync, const std::string& path, const SendInFlight& send,
                  bool host_has_file) {
  if (!send.content) {
    tell(sync, file_note(NoteKind::DeletionCrossed, path));
  } else if (host_has_file) {
    tell(sync, file_note(NoteKind::ChangeCrossed, path));
  } else {
    tell(sync, file_note(NoteKind::ChangeCrossedByDeletion, path));
  }
}

// The host refused `send` because of `change`, made there after the last mark this editor heard
// back before it: the host keeps its change. A local copy that is still the content sent goes to
// the backup folder with a note before the host's change replaces it; a copy changed since is
// backed up and told as any local change the host's replaces.
std::vector<ClientMessage> take_crossing(FileSync& sync, const SendInFlight& send,
                                         const server::FileChanged& change) {
  const std::string& path = change.path;
  if (!send.content) {
    if (change.entry) note_crossed(sync, path, send, true);
    return take_host_change(sync, change);
  }
  const auto local = is_open(sync, path) ? std::nullopt : local_file_state(sync, path);
  const bool host_has_it = change.entry && local && change.entry->hash == local->hash;
  if (local && local->hash == *send.content && !host_has_it) {
    if (copy_to_backup(sync, path)) {
      sync.known[path] = local->hash;  // kept: the host's change replaces it as agreed
      note_crossed(sync, path, send, change.entry.has_value());
    } else {
      sync.known.erase(path);  // the replacement backs it up, or holds it back with a note
    }
  }
  return take_host_change(sync, change);
}

// Whether `content` (none: no file) of `path` is the earlier connection's last word on it, sent
// without hearing whether it landed. Only the last: someone may have put back a content it sent
// before that one, and a change going over such a revert would undo it.
bool sent_by_earlier(const FileSync& sync, const std::string& path,
                     const std::optional<Hash32>& content) {
  if (!sync.earlier || !sync.earlier->unsettled.contains(path)) return false;
  auto last = sync.earlier->known.find(path);
  return content ==
         (last == sync.earlier->known.end() ? std::nullopt : std::optional<Hash32>(last->second));
}

// The host refused a change sent behind the resume mark in a new place because the path changed
// after the count the mark named, and what it holds is the earlier connection's own send: that
// send landed, and the host counts it as anyone's here. Nobody else's change is in the way, so
// the host's copy is agreed as it is and the change goes again behind the next mark, as any.
void take_own_landing(FileSync& sync, const std::string& path, const SendInFlight& send) {
  sync.unsettled.erase(path);
  if (send.host_before) {
    sync.known[path] = send.host_before->hash;
    sync.host_files[path] = *send.host_before;
  } else {
    sync.known.erase(path);
    sync.host_files.erase(path);
  }
}

}  // namespace

bool goes_on_from_heard_order(const FileSync& sync) {
  return sync.earlier && sync.earlier->heard && sync.session &&
         sync.earlier->heard->session == *sync.session;
}

bool wait_for_outcome(FileSync& sync, const server::FileChanged& change) {
  sync.marks.heard_at[change.path] = sync.marks.sent;
  if (!mark_on_its_way(sync)) {
    // Heard after the last mark came back: a new mark tells how far the host's changes were
    // heard of, so that what this editor remembers of them (for a change it makes before its next
    // connection) doesn't lag behind.
    sync.marks.heard.insert(change.path);
    sync.marks.due = true;
  }
  auto flight = sync.in_flight.find(change.path);
  if (flight == sync.in_flight.end()) return false;
  if (flight->second.local_only) {
    if (change.entry) note_crossed(sync, change.path, flight->second, true);
    sync.in_flight.erase(flight);
    return false;
  }
  flight->second.meanwhile = change;
  return true;
}

std::vector<ClientMessage> take_mark(FileSync& sync, const server::Pong& pong) {
  // The relay answers the marks in the order they were sent: this is the oldest on its way.
  if (!is_order_mark(pong.t) || !mark_on_its_way(sync)) return {};
  const std::uint64_t mark = ++sync.marks.returned;
  if (mark == sync.marks.resume) {
    // What this connection's list and the downloads it brought were heard with goes to the host
    // in the next mark, whatever waits: the memory's count then covers them.
    sync.marks.due = true;
  } else if ((pong.t & order_count_bit) != 0) {
    sync.marks.landings = pong.t & order_count_mask;
    sync.marks.counted = mark;
  }
  std::vector<std::pair<std::string, SendInFlight>> landed;
  for (auto it = sync.in_flight.begin(); it != sync.in_flight.end();) {
    if (it->second.mark == 0 || it->second.mark > mark) {
      ++it;
      continue;
    }
    landed.emplace_back(it->first, std::move(it->second));
    it = sync.in_flight.erase(it);
  }
  std::vector<ClientMessage> out;
  for (auto& [path, send] : landed) {
    // The host holds what was sent, unless a change queued since is still to go.
    if (!send.local_only && !sync.queued.contains(path)) sync.unsettled.erase(path);
    if (send.content && send.complete) {
      sync.events.emplace_back(std::in_place_type<sync_event::Sent>, path);
    }
    if (send.meanwhile && takes_host_changes(sync)) {
      append(out, take_host_change(sync, *send.meanwhile));
    }
  }
  return out;
}

std::vector<ClientMessage> take_refusal_in_flight(FileSync& sync,
                                                  const server::FileRefused& refused) {
  auto flight = sync.in_flight.find(refused.path);
  if (flight == sync.in_flight.end() || flight->second.local_only) {
    tell(sync, file_note(NoteKind::NotTaken, refused.path, refused.reason));
    return {};
  }
  SendInFlight send = std::move(flight->second);
  sync.in_flight.erase(flight);
  // The host dropped the upload: its further pieces would only be refused again.
  if (sync.uploading && sync.uploading->change.path == refused.path) sync.uploading.reset();
  const std::optional<Hash32> host_content =
      send.host_before ? std::optional<Hash32>(send.host_before->hash) : std::nullopt;
  PathView view;
  view.moment = Moment::Refusal;
  view.refused = refused.reason == changed_on_host_reason ? RefusedFor::ChangedOnHost
                 : refused.reason == taken_before_reason  ? RefusedFor::TakenBefore
                                                          : RefusedFor::Itself;
  view.upload = send.content.has_value();
  view.heard_meanwhile = send.meanwhile.has_value();
  view.behind_resume = send.after_resume;
  view.host_holds_own_send =
      !sync.resumed_place && sent_by_earlier(sync, refused.path, host_content);
  view.taking_host_changes = takes_host_changes(sync);
  const PathDecision decision = decide_path(view);
  const server::FileChanged host_change =
      send.meanwhile ? *send.meanwhile : server::FileChanged{refused.path, 0, send.host_before};
  switch (decision.verdict) {
    case Verdict::AgreeSent:
      // This content landed after the last count this editor heard (a send an earlier connection
      // never heard back about), and the host holds it or a change made over it.
      sync.known[refused.path] = *send.content;
      if (!view.taking_host_changes) return {};
      return take_host_change(sync, host_change);
    case Verdict::OwnLanding:
      take_own_landing(sync, refused.path, send);
      return {};
    case Verdict::Crossed:
      return take_crossing(sync, send, host_change);
    default:
      tell(sync, file_note(NoteKind::NotTaken, refused.path, refused.reason));
      take_refusal(sync, refused.path, send, refused.reason);
      return {};
  }
}

void start_send(FileSync& sync, const std::string& path, std::optional<Hash32> content,
                std::optional<FileEntry> host_before) {
  const bool deletion = !content.has_value();
  const bool after_resume = behind_resume_mark(sync);
  sync.in_flight[path] = SendInFlight{std::move(content),     deletion, false, after_resume,
                                      std::move(host_before), 0,        {}};
  sync.marks.due = true;
}

void give_up_send(FileSync& sync, const std::string& path) {
  auto flight = sync.in_flight.find(path);
  if (flight == sync.in_flight.end()) return;
  auto meanwhile = std::move(flight->second.meanwhile);
  sync.in_flight.erase(flight);
  if (meanwhile && takes_host_changes(sync)) {
    append(sync.requests_waiting, take_host_change(sync, *meanwhile));
  }
}

void note_local_deletion(FileSync& sync, const std::string& path) {
  if (sync.in_flight.contains(path)) return;
  sync.in_flight[path] = SendInFlight{std::nullopt, true, true, false, std::nullopt, 0, {}};
  sync.marks.due = true;
}

bool next_mark(FileSync& sync, ClientMessage& out) {
  if (mark_on_its_way(sync) || sync.uploading) return false;
  if (!sync.marks.due && sync.outgoing.empty()) return false;
  // The changes made while away go behind a resume mark naming what the earlier connection
  // heard back (the host checks them against every change since, even one made and undone): the
  // first mark of such a connection is one, and so is a later one that a change made while away
  // waits for. Every other mark tells the host how far this connection has heard.
  const bool resume =
      goes_on_from_heard_order(sync) &&
      (sync.marks.sent == 0 || (!sync.outgoing.empty() && sync.outgoing.front().made_while_away));
  const std::uint64_t mark = ++sync.marks.sent;
  for (auto& [path, send] : sync.in_flight) {
    if (send.complete && send.mark == 0) send.mark = mark;
  }
  sync.marks.due = false;
  sync.marks.heard.clear();
  out = client::Ping{order_mark_bit | (mark & order_count_mask)};
  if (resume) {
    sync.marks.resume = mark;
    out = client::Ping{order_mark_bit | order_count_bit |
                       (sync.earlier->heard->landings & order_count_mask)};
  }
  return true;
}

bool may_hand_out(const FileSync& sync, const OutgoingChange& change) {
  if (sync.marks.sent == 0 || mark_on_its_way(sync) || sync.marks.heard.contains(change.path)) {
    return false;
  }
  // A change made while away goes right behind a resume mark; any other was made knowing this
  // connection's list or a download it brought, which the resume mark doesn't name: the host
  // would take it for one made without those changes.
  return change.made_while_away == behind_resume_mark(sync);
}

}  // namespace velmora
