#include "sync_soak/soak_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <map>
#include <system_error>

#include "files/backup.hpp"

namespace velmora::bench::soak {

namespace fs = std::filesystem;

namespace {

/// Changes of a file shown before and after a lost one.
constexpr std::size_t shown_neighbours = 3;

bool path_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
         c == '/';
}

// What one editor holds at the end, with its notes.
struct Final {
  Tree tree;
  std::vector<Note> notes;
};

struct Snapshot {
  Tree host;
  std::vector<Final> editors;
  /// The backed-up copies of each maker's files, read once each.
  std::map<std::pair<int, std::string>, std::vector<Hash32>> backups;
};

// The backed-up copies of `path` in the backup folder of `maker` (an editor or the host).
const std::vector<Hash32>& backups(const Run& run, Snapshot& snapshot, int maker,
                                   const std::string& path) {
  auto [at, fresh] = snapshot.backups.try_emplace({maker, path});
  if (fresh) {
    const fs::path& root =
        maker == host_maker ? run.host : run.editors[static_cast<std::size_t>(maker)]->dir;
    at->second = backups_of(root / backup_folder_name, path);
  }
  return at->second;
}

Snapshot take_snapshot(Run& run) {
  Snapshot snapshot{tree_of(run.host, &run.trees), {}, {}};
  for (auto& editor : run.editors) {
    Final final{tree_of(editor->dir, &run.trees), {}};
    std::lock_guard lock(editor->mutex);
    final.notes = editor->notes;
    snapshot.editors.push_back(std::move(final));
  }
  return snapshot;
}

// The notes naming `path` given at or after `since` (only those telling that the copy was held
// back with `held`).
std::vector<const Note*> notes_naming(const Final& final, const std::string& path,
                                      Clock::time_point since, bool held = false) {
  std::vector<const Note*> found;
  for (const auto& note : final.notes) {
    if (note.at >= since && names_path(note.message, path) &&
        (!held || tells_held_back(note.message))) {
      found.push_back(&note);
    }
  }
  return found;
}

// The changes of each path, oldest first.
std::map<std::string, std::vector<const Edit*>> changes_by_path(const std::vector<Edit>& edits) {
  std::map<std::string, std::vector<const Edit*>> by_path;
  for (const auto& edit : edits) by_path[edit.path].push_back(&edit);
  for (auto& [path, changes] : by_path) {
    std::stable_sort(changes.begin(), changes.end(),
                     [](const Edit* a, const Edit* b) { return a->at < b->at; });
  }
  return by_path;
}

// Whether an editor's differing copy of `path` is held back: it is a change the editor made
// itself, and a note of that editor given after it names the path and tells it was held back.
bool held_back(const Final& final, std::size_t index, const std::string& path,
               const std::vector<const Edit*>& changes) {
  auto mine = final.tree.find(path);
  if (mine == final.tree.end()) return false;
  std::optional<Clock::time_point> made;
  for (const Edit* edit : changes) {
    if (edit->maker == static_cast<int>(index) && edit->after == mine->second.hash) {
      made = edit->at;
    }
  }
  return made && !notes_naming(final, path, *made, true).empty();
}

std::string maker_name(int maker) {
  return maker == host_maker ? "the host's program" : "editor " + std::to_string(maker);
}

std::string held_text(const Tree& tree, const std::string& path) {
  auto found = tree.find(path);
  return found == tree.end() ? "no file" : "\"" + found->second.label + "\"";
}

struct Verdict {
  bool replaced = false, final = false, backed_up = false, held = false, noted = false;
  bool own_gone = false;
  bool safe() const { return replaced || final || backed_up || held || noted || own_gone; }
};

// Whether a deletion removed a content that only its maker ever had: its maker made it, no other
// change was made over it, and the host doesn't hold it. Whatever the host holds at the path was
// made without it (by someone who never saw the file, say while the maker was offline), and the
// deletion took all there was to take.
bool own_content_gone(const Edit& deletion, const std::vector<const Edit*>& changes,
                      const Held& host) {
  const Held& removed = deletion.replaced.before;
  if (!removed || host == removed) return false;
  bool made = false;
  for (const Edit* other : changes) {
    if (other->replaced.before == removed && other != &deletion) return false;
    made = made || (other->maker == deletion.maker && other->after == removed);
  }
  return made;
}

Verdict judge(const Run& run, Snapshot& snapshot, const Edit& edit,
              const std::vector<const Edit*>& changes) {
  Verdict verdict;
  for (const Edit* later : changes) {
    if (later->at > edit.at && later->replaced.before == edit.after) verdict.replaced = true;
  }
  auto host = snapshot.host.find(edit.path);
  const Held host_content = host == snapshot.host.end() ? Held() : Held(host->second.hash);
  verdict.final = host_content == edit.after;
  if (edit.maker == host_maker) {
    // The relay backs up every file an upload or deletion replaces; the host has no notes.
    const auto& copies = backups(run, snapshot, host_maker, edit.path);
    verdict.backed_up = std::find(copies.begin(), copies.end(), edit.after) != copies.end();
    return verdict;
  }
  const Final& final = snapshot.editors[static_cast<std::size_t>(edit.maker)];
  const bool noted = !notes_naming(final, edit.path, edit.at).empty();
  if (!edit.after) {
    verdict.noted = noted;
    verdict.own_gone = own_content_gone(edit, changes, host_content);
    return verdict;
  }
  const auto& copies = backups(run, snapshot, edit.maker, edit.path);
  // A save written in place is safe once it is whole somewhere: a file a placement took out while
  // it was written is backed up by that rename, which may come before the last piece.
  verdict.backed_up = (noted || edit.kind == EditKind::InPlace) &&
                      std::find(copies.begin(), copies.end(), *edit.after) != copies.end();
  auto mine = final.tree.find(edit.path);
  verdict.held = mine != final.tree.end() && mine->second.hash == *edit.after &&
                 !notes_naming(final, edit.path, edit.at, true).empty();
  return verdict;
}

std::string over_text(const Edit& edit) {
  return edit.replaced.before ? "\"" + edit.replaced.before_label + "\"" : "no file";
}

void describe_change(const Run& run, const char* when, const Edit& edit) {
  std::fprintf(stderr, "  %s: %s %s it at %.1f s (%s): \"%s\", over %s\n", when,
               maker_name(edit.maker).c_str(), edit.after ? "saved" : "deleted",
               seconds_at(run, edit.at), kind_name(edit.kind), edit.label.c_str(),
               over_text(edit).c_str());
}

// Tells the one who looks into a loss what happened to the change.
void describe_lost(const Run& run, Snapshot& snapshot, const Edit& edit,
                   const std::vector<const Edit*>& changes) {
  std::fprintf(stderr, "lost: %s %s %s at %.1f s (%s): \"%s\", made over %s\n",
               maker_name(edit.maker).c_str(), edit.after ? "saved" : "deleted", edit.path.c_str(),
               seconds_at(run, edit.at), kind_name(edit.kind), edit.label.c_str(),
               over_text(edit).c_str());
  std::string now = "  now: the host has " + held_text(snapshot.host, edit.path);
  for (std::size_t i = 0; i < snapshot.editors.size(); ++i) {
    now += "; editor " + std::to_string(i) + " " + held_text(snapshot.editors[i].tree, edit.path);
  }
  std::fprintf(stderr, "%s\n", now.c_str());
  // The changes of the file around it, by when they were made.
  std::vector<const Edit*> before, after;
  for (const Edit* other : changes) {
    if (other->at < edit.at) before.push_back(other);
    if (other->at > edit.at && after.size() < shown_neighbours) after.push_back(other);
  }
  const std::size_t skipped =
      before.size() > shown_neighbours ? before.size() - shown_neighbours : 0;
  for (std::size_t i = skipped; i < before.size(); ++i) describe_change(run, "before", *before[i]);
  for (const Edit* later : after) describe_change(run, "then", *later);
  const auto& copies = backups(run, snapshot, edit.maker, edit.path);
  const bool kept =
      edit.after && std::find(copies.begin(), copies.end(), *edit.after) != copies.end();
  std::fprintf(stderr, "  kept: %zu backed-up copies of the file, %s\n", copies.size(),
               kept ? "one of them this change" : "none of them this change");
  if (edit.maker == host_maker) return;
  const auto notes =
      notes_naming(snapshot.editors[static_cast<std::size_t>(edit.maker)], edit.path, edit.at);
  for (const Note* note : notes) {
    std::fprintf(stderr, "  note at %.1f s: %s\n", seconds_at(run, note->at),
                 note->message.c_str());
  }
  if (notes.empty()) std::fprintf(stderr, "  no note of the maker names the file after it\n");
}

}  // namespace

std::vector<std::size_t> backups_per_editor(Run& run) {
  std::vector<std::size_t> counts;
  for (auto& editor : run.editors) {
    std::size_t files = 0;
    std::error_code ec;
    // Dot-led names are the filler of a full backup disk, never a backup.
    for (auto it = fs::recursive_directory_iterator(editor->dir / backup_folder_name, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file() && !it->path().filename().string().starts_with(".")) ++files;
    }
    counts.push_back(files);
  }
  return counts;
}

std::string full_disk_error() {
  return std::generic_category().message(ENOSPC);
}

bool tells_held_back(const std::string& message) {
  return message.find(full_disk_error()) != std::string::npos ||
         message.find("your copy was left as it is") != std::string::npos;
}

bool names_path(const std::string& message, const std::string& path) {
  for (std::size_t at = message.find(path); at != std::string::npos;
       at = message.find(path, at + 1)) {
    const bool starts = at == 0 || !path_char(message[at - 1]);
    const std::size_t end = at + path.size();
    // A sentence may end right after the path.
    const bool ends =
        end == message.size() || !path_char(message[end]) ||
        (message[end] == '.' && (end + 1 == message.size() || message[end + 1] == ' '));
    if (starts && ends) return true;
  }
  return false;
}

bool folders_agree(Run& run, std::vector<std::string>* differences) {
  const Snapshot snapshot = take_snapshot(run);
  std::map<std::string, std::vector<const Edit*>> by_path;
  std::lock_guard lock(run.log.mutex);
  by_path = changes_by_path(run.log.edits);
  bool agree = true;
  for (std::size_t i = 0; i < snapshot.editors.size(); ++i) {
    const Tree& tree = snapshot.editors[i].tree;
    std::map<std::string, bool> paths;
    for (const auto& [path, file] : tree) paths[path] = true;
    for (const auto& [path, file] : snapshot.host) paths[path] = true;
    for (const auto& [path, ignored] : paths) {
      auto mine = tree.find(path);
      auto host = snapshot.host.find(path);
      const bool same = mine != tree.end() && host != snapshot.host.end() &&
                        mine->second.hash == host->second.hash;
      if (same || held_back(snapshot.editors[i], i, path, by_path[path])) continue;
      agree = false;
      if (!differences) continue;
      std::string difference = "editor " + std::to_string(i) + " " + path + ": has " +
                               held_text(tree, path) + ", the host " +
                               held_text(snapshot.host, path);
      // The editor's last notes of the file tell why.
      const auto notes = notes_naming(snapshot.editors[i], path, Clock::time_point{});
      for (std::size_t n = notes.size() > shown_neighbours ? notes.size() - shown_neighbours : 0;
           n < notes.size(); ++n) {
        difference += "\n  note at " + fmt::format("{:.1f}", seconds_at(run, notes[n]->at)) +
                      " s: " + notes[n]->message;
      }
      differences->push_back(std::move(difference));
    }
  }
  return agree;
}

std::size_t count_lost(Run& run) {
  Snapshot snapshot = take_snapshot(run);
  std::lock_guard lock(run.log.mutex);
  const auto by_path = changes_by_path(run.log.edits);
  std::size_t lost = 0;
  for (const auto& [path, changes] : by_path) {
    for (const Edit* edit : changes) {
      // Work done in order must stand whatever is noted: check_work judges it.
      if (edit->kind == EditKind::Ordinary || edit->kind == EditKind::AfterComeback) continue;
      if (judge(run, snapshot, *edit, changes).safe()) continue;
      ++lost;
      describe_lost(run, snapshot, *edit, changes);
    }
  }
  return lost;
}

}  // namespace velmora::bench::soak
