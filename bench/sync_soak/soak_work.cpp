/*
 * Carries out the steps of work done in order and judges that work afterwards. work_save,
 * work_remove and work_rename make one change, either through an editor's own calls or directly in
 * run.host for the host's program. Each passes what the change found to record_step, which
 * compares it with what the path's last recorded step left and keeps any mismatch as an undone
 * change. reached and arrived wait for a folder to hold a path's last recorded content before the
 * next step. check_work turns the run's outcome into counts: notes about recorded paths, backup
 * copies, host contents that differ from the last step, and undone changes.
 */
#include "sync_soak/soak_work.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "files/backup.hpp"
#include "sync_soak/soak_check.hpp"

namespace velmora::bench::soak {

namespace fs = std::filesystem;

namespace {

/// How long a person who saw a change waits before the next one: 1 to 7 s.
constexpr unsigned min_pause_ms = 1000, pause_spread_ms = 6000;

// A Party with no editor stands for the host's program, whose folder is run.host.
fs::path root_of(const Run& run, Party party) {
  return party.editor ? party.editor->dir : run.host;
}

int maker_of(Party party) {
  return party.editor ? static_cast<int>(party.editor->index) : host_maker;
}

std::string held_text(const Held& content, const std::string& label) {
  return content ? "\"" + label + "\"" : "no file";
}

// Notes what a change of `path` by `by` found there, against what the change before it left
// (nothing before its first), and what it leaves now. When they differ, the change before was
// undone: something else came back in its place.
void record_step(Work& work, Party by, const std::string& path, const Replaced& found,
                 const Held& now, const std::string& label) {
  WorkRecord& record = work.record;
  std::lock_guard lock(record.mutex);
  ++record.steps;
  // try_emplace leaves an existing entry alone; a new one is value-initialized with no content and
  // step 0, so a path's first change matches only if it found no file.
  auto [last, fresh] = record.paths.try_emplace(path);
  if (found.before != last->second.content) {
    // Keyed by path and step number, so one undone step is kept once even if check_work finds it
    // again.
    record.undone.try_emplace({path, last->second.step}, last->second);
    record.findings.push_back(
        Finding{Clock::now(), name_of(by) + " found " + path + " holding " +
                                  held_text(found.before, found.before_label) +
                                  " where the change before it left " +
                                  held_text(last->second.content, last->second.label)});
  }
  // The step number stays 0 for a path's first change and then rises by one per change. For
  // example, save, delete, save get steps 0, 1 and 2, each with its own key in `undone`.
  last->second = WorkRecord::Last{now, label, maker_of(by), last->second.step + (fresh ? 0 : 1)};
}

// A dot-led name in the host's folder for the program's own change, which nothing shares.
std::string host_temp(std::size_t number) {
  return ".soak-host-" + std::to_string(number);
}

}  // namespace

std::string name_of(Party party) {
  return party.editor ? "editor " + std::to_string(party.editor->index) : "the host's program";
}

bool work_save(Work& work, Party party, const std::string& path) {
  Run& run = work.run;
  // Only the host's changes draw a number; it appears in the label and in the temp name, so no two
  // host steps share either.
  const std::size_t number = party.editor ? 0 : run.host_made.fetch_add(1);
  const std::string label = party.editor ? next_label(*party.editor, path)
                                         : "host change " + std::to_string(number) + " " + path;
  // Content of 1 to max_small_bytes bytes, its first line being the label.
  const std::string content = make_content(label, 1 + work.random() % max_small_bytes);
  std::optional<Replaced> found;
  if (party.editor) {
    Replaced replaced;
    if (editor_save_content(run, *party.editor, path, content, work.kind, &replaced)) {
      found = replaced;
    }
  } else {
    const auto at = Clock::now();
    found = save_exchanging(run.host, path, content, host_temp(number));
    if (found) run.log.add(Edit{host_maker, work.kind, path, hash_of(content), label, *found, at});
  }
  // Only a change that happened is recorded; after a failed one, the next arrived still waits on
  // the earlier content.
  if (found) record_step(work, party, path, *found, hash_of(content), label);
  return found.has_value();
}

bool work_remove(Work& work, Party party, const std::string& path) {
  Run& run = work.run;
  std::optional<Replaced> found;
  if (party.editor) {
    Replaced removed;
    if (editor_delete(run, *party.editor, path, work.kind, &removed)) found = removed;
  } else {
    const auto at = Clock::now();
    // The temp name draws from the same counter as host saves, so it never collides with theirs.
    found = delete_taking(run.host, path, host_temp(run.host_made.fetch_add(1)));
    if (found) run.log.add(Edit{host_maker, work.kind, path, std::nullopt, "deleted", *found, at});
  }
  if (found) record_step(work, party, path, *found, std::nullopt, "");
  return found.has_value();
}

bool work_rename(Work& work, Party party, const std::string& from, const std::string& to) {
  const auto at = Clock::now();
  auto moved = rename_taking(root_of(work.run, party), from, to);
  if (!moved) return false;
  const int maker = maker_of(party);
  // A rename is logged as two changes: a deletion at `from` and a save at `to` of the moved
  // content, which found no file at `to` because rename_taking never moves over one.
  work.run.log.add(Edit{maker, work.kind, from, std::nullopt, "renamed", *moved, at});
  work.run.log.add(Edit{maker, work.kind, to, moved->before, moved->before_label, Replaced{}, at});
  record_step(work, party, from, *moved, std::nullopt, "");
  record_step(work, party, to, Replaced{}, moved->before, moved->before_label);
  return true;
}

bool reached(Work& work, Party party, const std::string& path, std::chrono::seconds limit) {
  Held expected;
  {
    std::lock_guard lock(work.record.mutex);
    // operator[] adds an empty entry for a path never recorded, and the wait is then for no file
    // there.
    expected = work.record.paths[path].content;
  }
  return wait_for_held(root_of(work.run, party) / path, expected, limit);
}

bool arrived(Work& work, Party party, const std::string& path, std::chrono::seconds limit) {
  if (reached(work, party, path, limit)) return true;
  // Printed at once so that the standard error shows where the work stopped.
  std::fprintf(stderr, "%s cut short at %.1f s: the change of %s didn't reach %s within %lld s\n",
               kind_name(work.kind), seconds_at(work.run, Clock::now()), path.c_str(),
               name_of(party).c_str(), static_cast<long long>(limit.count()));
  return false;
}

void pause(Work& work) {
  // 1000 + random() % 6000, so 1000 to 6999 ms.
  std::this_thread::sleep_for(
      std::chrono::milliseconds(min_pause_ms + work.random() % pause_spread_ms));
}

WorkFaults check_work(Run& run, WorkRecord& record, const char* what,
                      bool (*also_false)(const std::string& note)) {
  const std::size_t editors = run.editors.size();
  // One count per editor in each of the three per-editor vectors, indexed by the editor's index.
  WorkFaults faults{std::vector<std::size_t>(editors), std::vector<std::size_t>(editors),
                    std::vector<std::size_t>(editors)};
  std::lock_guard lock(record.mutex);
  for (auto& editor : run.editors) {
    std::lock_guard notes_lock(editor->mutex);
    for (const auto& note : editor->notes) {
      const bool names = std::any_of(record.paths.begin(), record.paths.end(), [&](const auto& p) {
        return names_path(note.message, p.first);
      });
      // A note is a fault when it names any recorded path, or when also_false, if given, calls it
      // one; every other note is skipped.
      if (!names && !(also_false && also_false(note.message))) continue;
      ++faults.notes[editor->index];
      record.findings.push_back(Finding{
          note.at, "editor " + std::to_string(editor->index) + " got a note: " + note.message});
    }
  }
  for (const auto& [path, last] : record.paths) {
    for (auto& editor : run.editors) {
      // Every copy of a recorded path in any editor's backup folder counts against that editor.
      const std::size_t copies = backups_of(editor->dir / backup_folder_name, path).size();
      faults.backups[editor->index] += copies;
      if (copies == 0) continue;
      record.findings.push_back(Finding{Clock::now(), "editor " + std::to_string(editor->index) +
                                                          "'s backup folder holds " +
                                                          std::to_string(copies) + " of " + path});
    }
    auto there = read_whole(run.host / path);
    const Held host = there ? Held(hash_of(*there)) : Held();
    // The host's folder is the reference: content there that differs from the path's last step
    // means that step was undone. try_emplace keeps a single entry if record_step already found
    // it.
    if (host == last.content) continue;
    record.undone.try_emplace({path, last.step}, last);
    record.findings.push_back(Finding{
        Clock::now(), "the host holds " + path + " as " +
                          held_text(host, there ? label_of(*there) : "") +
                          " where the last change left " + held_text(last.content, last.label)});
  }
  for (const auto& [at, change] : record.undone) {
    // An undone save is a lost save; an undone deletion is a resurrection, charged to the host or
    // to the editor who deleted.
    if (change.content) {
      ++faults.lost_saves;
    } else if (change.maker == host_maker) {
      ++faults.host_resurrections;
    } else {
      ++faults.resurrections[static_cast<std::size_t>(change.maker)];
    }
  }
  // Findings from record_step and from this check are sorted by moment before printing, with equal
  // moments keeping their order.
  std::stable_sort(record.findings.begin(), record.findings.end(),
                   [](const Finding& a, const Finding& b) { return a.at < b.at; });
  for (const auto& finding : record.findings) {
    std::fprintf(stderr, "%s at %.1f s: %s\n", what, seconds_at(run, finding.at),
                 finding.what.c_str());
  }
  return faults;
}

}  // namespace velmora::bench::soak
