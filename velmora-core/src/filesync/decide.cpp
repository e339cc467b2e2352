#include "filesync/decide.hpp"

namespace velmora {
namespace {

PathDecision verdict(Verdict verdict) {
  return PathDecision{verdict, std::nullopt, NoteWhen::Now, false};
}

PathDecision noted(Verdict verdict, NoteKind note, NoteWhen when) {
  return PathDecision{verdict, note, when, false};
}

// Whether the local copy is the agreed content and no change of it sent is unsettled: only such
// a copy is replaced or removed without a backup and a note.
bool unchanged_here(const PathView& view) {
  return !view.unsettled && view.local == view.agreed;
}

// Whether the local copy is what this editor sent last, not seen to land.
bool is_last_send(const PathView& view) {
  return view.unsettled && view.local && view.local == view.agreed;
}

// A comeback, where the host holds a file of the path.
PathDecision host_file_at_comeback(const PathView& view) {
  if (!view.local && view.under_changed_host_folder) return verdict(Verdict::TakeHosts);
  if (view.local == view.host || view.agreed == view.host) return verdict(Verdict::Agree);
  if (view.host_from_before_send) {
    if (view.heard_order) return verdict(Verdict::SendAgain);
    return view.local ? noted(Verdict::TakeHosts, NoteKind::SendNotSeen, NoteWhen::OnceBackedUp)
                      : noted(Verdict::TakeHosts, NoteKind::DeletionUndone, NoteWhen::Now);
  }
  if (view.local && unchanged_here(view)) {
    return PathDecision{Verdict::TakeHosts, std::nullopt, NoteWhen::Now, true};
  }
  // Sent, and the host changed it since: the send landed and the change came after it, or it was
  // lost and the change crossed it. Sent again, the host tells which.
  if (is_last_send(view) && view.heard_order) return verdict(Verdict::SendAgain);
  if (view.local) {
    return noted(Verdict::TakeHosts, NoteKind::ChangeReplaced, NoteWhen::OnceBackedUp);
  }
  // Deleted here: undone, unless a folder stands in its place (moving it out of the way tells).
  if (!unchanged_here(view) && !view.folder_here) {
    return noted(Verdict::TakeHosts, NoteKind::DeletionUndone, NoteWhen::Now);
  }
  return verdict(Verdict::TakeHosts);
}

// A comeback, where the host holds no file of the path and this folder does.
PathDecision local_file_at_comeback(const PathView& view) {
  // Never agreed (or its deletion was sent): made here. A held copy was never the host's.
  if (!view.agreed && !view.held) return verdict(Verdict::KeepLocal);
  if (view.host_from_before_send) {
    if (view.heard_order) return verdict(Verdict::SendAgain);
    return noted(Verdict::TakeHosts, NoteKind::MadeNotOnHost, NoteWhen::OnceBackedUp);
  }
  if (is_last_send(view) && view.heard_order) return verdict(Verdict::SendAgain);
  if (!unchanged_here(view)) {
    return noted(Verdict::TakeHosts, NoteKind::ChangeDeleted, NoteWhen::OnceBackedUp);
  }
  return verdict(Verdict::TakeHosts);
}

PathDecision refusal(const PathView& view) {
  if (view.upload && view.refused == RefusedFor::TakenBefore) return verdict(Verdict::AgreeSent);
  bool crossed = view.heard_meanwhile;
  if (view.behind_resume && !view.heard_meanwhile && view.refused == RefusedFor::ChangedOnHost) {
    if (view.host_holds_own_send) return verdict(Verdict::OwnLanding);
    // Made before this connection's list, which showed the host's content then.
    crossed = true;
  }
  if (crossed && view.taking_host_changes) return verdict(Verdict::Crossed);
  return noted(Verdict::NotTaken, NoteKind::NotTaken, NoteWhen::Now);
}

}  // namespace

PathDecision decide_path(const PathView& view) {
  if (view.moment == Moment::Refusal) return refusal(view);
  return view.host ? host_file_at_comeback(view) : local_file_at_comeback(view);
}

}  // namespace velmora
