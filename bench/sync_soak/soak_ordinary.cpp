#include "sync_soak/soak_ordinary.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "files/backup.hpp"
#include "sync_soak/soak_check.hpp"

namespace velmora::bench::soak {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

/// How long a change may take to reach the one who makes the next: past this the event ends.
constexpr auto arrival_limit = 20s;
/// How long a person who saw a change waits before the next one: 1 to 7 s.
constexpr unsigned min_pause_ms = 1000, pause_spread_ms = 6000;
constexpr unsigned max_deletion_rounds = 4;
constexpr std::size_t min_moved = 3, moved_spread = 10;
constexpr unsigned min_turns = 3, turns_spread = 4;

// Who makes a change: an editor, or the program on the host's side.
struct Party {
  Editor* editor = nullptr;
};

fs::path root_of(const Run& run, Party party) {
  return party.editor ? party.editor->dir : run.host;
}

std::string name_of(Party party) {
  return party.editor ? "editor " + std::to_string(party.editor->index) : "the host's program";
}

int maker_of(Party party) {
  return party.editor ? static_cast<int>(party.editor->index) : host_maker;
}

std::string held_text(const Held& content, const std::string& label) {
  return content ? "\"" + label + "\"" : "no file";
}

// One event: its random numbers and the prefix of its paths.
struct Work {
  Run& run;
  std::mt19937 random;
  std::string prefix;  ///< "work/w<n>"
};

// Notes what a change of `path` by `by` found there, against what the change before it left
// (nothing before its first), and what it leaves now. When they differ, the change before was
// undone: something else came back in its place.
void record_step(Work& work, Party by, const std::string& path, const Replaced& found,
                 const Held& now, const std::string& label) {
  ++work.run.stats.work_steps;
  WorkRecord& record = work.run.work;
  std::lock_guard lock(record.mutex);
  auto [last, fresh] = record.paths.try_emplace(path);
  if (found.before != last->second.content) {
    record.undone.try_emplace({path, last->second.step}, last->second);
    record.findings.push_back(
        Finding{Clock::now(), name_of(by) + " found " + path + " holding " +
                                  held_text(found.before, found.before_label) +
                                  " where the change before it left " +
                                  held_text(last->second.content, last->second.label)});
  }
  last->second = WorkRecord::Last{now, label, maker_of(by), last->second.step + (fresh ? 0 : 1)};
}

// Waits a person's few seconds after seeing a change.
void pause(Work& work) {
  std::this_thread::sleep_for(
      std::chrono::milliseconds(min_pause_ms + work.random() % pause_spread_ms));
}

// Whether what the change before left at `path` reached the party within `arrival_limit`.
bool arrived(Work& work, Party party, const std::string& path) {
  Held expected;
  {
    std::lock_guard lock(work.run.work.mutex);
    expected = work.run.work.paths[path].content;
  }
  if (wait_for_held(root_of(work.run, party) / path, expected, arrival_limit)) return true;
  std::fprintf(stderr,
               "ordinary work cut short at %.1f s: the change of %s didn't reach %s within 20 s\n",
               seconds_at(work.run, Clock::now()), path.c_str(), name_of(party).c_str());
  return false;
}

// A dot-led name in the host's folder for the program's own change, which nothing shares.
std::string host_temp(std::size_t number) {
  return ".soak-host-" + std::to_string(number);
}

bool save(Work& work, Party party, const std::string& path) {
  Run& run = work.run;
  const std::size_t number = party.editor ? 0 : run.host_made.fetch_add(1);
  const std::string label = party.editor ? next_label(*party.editor, path)
                                         : "host change " + std::to_string(number) + " " + path;
  const std::string content = make_content(label, 1 + work.random() % max_small_bytes);
  std::optional<Replaced> found;
  if (party.editor) {
    Replaced replaced;
    if (editor_save_content(run, *party.editor, path, content, EditKind::Ordinary, &replaced)) {
      found = replaced;
    }
  } else {
    const auto at = Clock::now();
    found = save_exchanging(run.host, path, content, host_temp(number));
    if (found) {
      run.log.add(Edit{host_maker, EditKind::Ordinary, path, hash_of(content), label, *found, at});
    }
  }
  if (found) record_step(work, party, path, *found, hash_of(content), label);
  return found.has_value();
}

bool remove(Work& work, Party party, const std::string& path) {
  Run& run = work.run;
  std::optional<Replaced> found;
  if (party.editor) {
    Replaced removed;
    if (editor_delete(run, *party.editor, path, EditKind::Ordinary, &removed)) found = removed;
  } else {
    const auto at = Clock::now();
    found = delete_taking(run.host, path, host_temp(run.host_made.fetch_add(1)));
    if (found) {
      run.log.add(Edit{host_maker, EditKind::Ordinary, path, std::nullopt, "deleted", *found, at});
    }
  }
  if (found) record_step(work, party, path, *found, std::nullopt, "");
  return found.has_value();
}

// A rename is the old name's deletion and the new name's making, as the synchronisation sees it.
bool rename(Work& work, Party party, const std::string& from, const std::string& to) {
  const auto at = Clock::now();
  auto moved = rename_taking(root_of(work.run, party), from, to);
  if (!moved) return false;
  const int maker = maker_of(party);
  work.run.log.add(Edit{maker, EditKind::Ordinary, from, std::nullopt, "renamed", *moved, at});
  work.run.log.add(
      Edit{maker, EditKind::Ordinary, to, moved->before, moved->before_label, Replaced{}, at});
  record_step(work, party, from, *moved, std::nullopt, "");
  record_step(work, party, to, Replaced{}, moved->before, moved->before_label);
  return true;
}

// A makes a file and B deletes it, up to four times in a row.
bool deletions(Work& work, Party a, Party b) {
  const std::string path = work.prefix + ".txt";
  const unsigned rounds = 1 + work.random() % max_deletion_rounds;
  for (unsigned round = 0; round < rounds; ++round) {
    if (round > 0) {
      if (!arrived(work, a, path)) return false;
      pause(work);
    }
    if (!save(work, a, path) || !arrived(work, b, path)) return false;
    pause(work);
    if (!remove(work, b, path)) return false;
  }
  ++work.run.stats.deletions_in_turn;
  return true;
}

// A makes a file and B renames it.
bool renaming(Work& work, Party a, Party b) {
  const std::string path = work.prefix + ".txt";
  if (!save(work, a, path) || !arrived(work, b, path)) return false;
  pause(work);
  if (!rename(work, b, path, work.prefix + "-renamed.txt")) return false;
  ++work.run.stats.renames;
  return true;
}

// A makes several files in a folder and B moves them all into a new folder, one right after
// another.
bool moving(Work& work, Party a, Party b) {
  std::vector<std::string> names;
  const std::size_t count = min_moved + work.random() % moved_spread;
  for (std::size_t i = 0; i < count; ++i) names.push_back("f" + std::to_string(i) + ".txt");
  for (const auto& name : names) {
    if (!save(work, a, work.prefix + "/" + name)) return false;
  }
  for (const auto& name : names) {
    if (!arrived(work, b, work.prefix + "/" + name)) return false;
  }
  pause(work);
  for (const auto& name : names) {
    if (!rename(work, b, work.prefix + "/" + name, work.prefix + "-moved/" + name)) return false;
  }
  ++work.run.stats.moves;
  return true;
}

// The parties edit one file in turns.
bool turns(Work& work, const std::vector<Party>& parties) {
  const std::string path = work.prefix + ".txt";
  const unsigned count = min_turns + work.random() % turns_spread;
  for (unsigned turn = 0; turn < count; ++turn) {
    const Party party = parties[turn % parties.size()];
    if (turn > 0) {
      if (!arrived(work, party, path)) return false;
      pause(work);
    }
    if (!save(work, party, path)) return false;
  }
  ++work.run.stats.turns;
  return true;
}

}  // namespace

void ordinary_work_event(Run& run, unsigned seed) {
  Work work{run, std::mt19937(seed), "work/w" + std::to_string(run.work_made.fetch_add(1))};
  Editor* first = pick_in_step(run, work.random);
  Editor* second = first ? pick_in_step(run, work.random, first) : nullptr;
  if (!first || !second) {
    skip(run, run.stats.work_skipped, "ordinary work", "no two editors in step");
    return;
  }
  std::vector<Party> parties{Party{first}, Party{second}};
  if (work.random() % 4 == 0) parties[work.random() % 2] = Party{};
  bool done = false;
  switch (work.random() % 4) {
    case 0:
      done = deletions(work, parties[0], parties[1]);
      break;
    case 1:
      done = renaming(work, parties[0], parties[1]);
      break;
    case 2:
      done = moving(work, parties[0], parties[1]);
      break;
    default:
      if (work.random() % 2 == 0) {
        Editor* third = pick_in_step(run, work.random, first);
        if (third && third != second) parties.push_back(Party{third});
      }
      done = turns(work, parties);
  }
  if (!done) ++run.stats.work_cut_short;
}

WorkFaults check_ordinary_work(Run& run) {
  const std::size_t editors = run.editors.size();
  WorkFaults faults{std::vector<std::size_t>(editors), std::vector<std::size_t>(editors),
                    std::vector<std::size_t>(editors)};
  WorkRecord& record = run.work;
  std::lock_guard lock(record.mutex);
  for (auto& editor : run.editors) {
    std::lock_guard notes_lock(editor->mutex);
    for (const auto& note : editor->notes) {
      const bool names = std::any_of(record.paths.begin(), record.paths.end(), [&](const auto& p) {
        return names_path(note.message, p.first);
      });
      if (!names) continue;
      ++faults.notes[editor->index];
      record.findings.push_back(Finding{
          note.at, "editor " + std::to_string(editor->index) + " got a note: " + note.message});
    }
  }
  for (const auto& [path, last] : record.paths) {
    for (auto& editor : run.editors) {
      const std::size_t copies = backups_of(editor->dir / backup_folder_name, path).size();
      faults.backups[editor->index] += copies;
      if (copies == 0) continue;
      record.findings.push_back(Finding{Clock::now(), "editor " + std::to_string(editor->index) +
                                                          "'s backup folder holds " +
                                                          std::to_string(copies) + " of " + path});
    }
    auto there = read_whole(run.host / path);
    const Held host = there ? Held(hash_of(*there)) : Held();
    if (host == last.content) continue;
    record.undone.try_emplace({path, last.step}, last);
    record.findings.push_back(Finding{
        Clock::now(), "the host holds " + path + " as " +
                          held_text(host, there ? label_of(*there) : "") +
                          " where the last change left " + held_text(last.content, last.label)});
  }
  for (const auto& [at, change] : record.undone) {
    if (change.content) {
      ++faults.lost_saves;
    } else if (change.maker == host_maker) {
      ++faults.host_resurrections;
    } else {
      ++faults.resurrections[static_cast<std::size_t>(change.maker)];
    }
  }
  std::stable_sort(record.findings.begin(), record.findings.end(),
                   [](const Finding& a, const Finding& b) { return a.at < b.at; });
  for (const auto& finding : record.findings) {
    std::fprintf(stderr, "ordinary work at %.1f s: %s\n", seconds_at(run, finding.at),
                 finding.what.c_str());
  }
  return faults;
}

}  // namespace velmora::bench::soak
