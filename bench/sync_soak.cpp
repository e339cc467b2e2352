// File synchronisation under churn: a relay in this process on 127.0.0.1 shares a host folder;
// N network handles of the editor extension join it, each with a project folder of its own.
// For S seconds every editor edits, creates and deletes files of a small shared set at random
// (about one change a second each, written as a whole file and renamed into place, as an editor
// saves), while D connections are dropped at random moments with debug_drop for 0 to 4 s. Then
// the changes stop and the run waits until every folder equals the host's and stays so.
//
// No edit may be lost silently: each one is in the final folders, or it is in the backup folder
// of the editor that made it while a files note of that editor names the path (a deletion only
// needs the note), or a later change of the same file replaced it. Prints one JSON line:
// {"editors":N,"seconds":S,"drops":D,"edits":E,"lost":L,"converged":true}
// Usage: velmora-bench-sync-soak [--editors N] [--seconds S] [--drops D]

#include <stdlib.h>

#include <spdlog/spdlog.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_args.hpp"
#include "crypto/host_key.hpp"
#include "crypto/secrets.hpp"
#include "links/invite_link.hpp"
#include "net/net_handle.hpp"
#include "relay/intake.hpp"
#include "relay/policy.hpp"
#include "relay/shared_folder.hpp"
#include "relay_run.hpp"

namespace fs = std::filesystem;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr velmora::bench::Usage usage{"velmora-bench-sync-soak",
                                      "[--editors N] [--seconds S] [--drops D]"};
/// The files the editors change: few enough that they often change the same one.
constexpr int shared_files = 16;
/// How long joining and the first synchronisation may take.
constexpr auto join_limit = 60s;
/// How long the folders may take to settle once the changes stop.
constexpr auto settle_limit = 120s;
/// How long the folders must stay equal to count as settled: longer than a rescan, the host's
/// watch period and a transfer.
constexpr auto stable_for = 5s;
constexpr auto poll_period = 20ms;
/// The longest drop.
constexpr std::uint64_t max_drop_seconds = 4;

struct Options {
  std::size_t editors = 4;
  double seconds = 120;
  std::size_t drops = 20;
};

Options parse_options(int argc, char** argv) {
  using namespace velmora::bench;
  answer_help(usage, argc, argv);
  Options options;
  for_each_option(usage, argc, argv, {"--editors", "--seconds", "--drops"},
                  [&](std::string_view flag, const char* value) {
                    if (flag == "--editors")
                      options.editors = count_argument(usage, value, "--editors", 1, 16);
                    if (flag == "--drops")
                      options.drops = count_argument(usage, value, "--drops", 0, 10000);
                    if (flag == "--seconds")
                      options.seconds = seconds_argument(usage, value, "--seconds", 3600);
                  });
  return options;
}

std::string path_of(int n) {
  return "data/f" + std::to_string(n) + ".txt";
}

std::optional<std::string> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The shareable files of a folder with their contents (dot-led names are never shared).
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.empty() && name[0] == '.') {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    if (auto content = read_file(it->path())) {
      tree[fs::relative(it->path(), root).generic_string()] = std::move(*content);
    }
  }
  return tree;
}

// Writes a whole file and renames it into place, as an editor saves.
void save_file(const fs::path& root, const std::string& path, const std::string& content) {
  const fs::path file = root / path;
  fs::create_directories(file.parent_path());
  const fs::path temp = root / ".soak-save";
  std::ofstream(temp, std::ios::binary) << content;
  fs::rename(temp, file);
}

// One change made by an editor; no content is a deletion.
struct Edit {
  std::size_t editor = 0;
  std::string path;
  std::optional<std::string> content;
  Clock::time_point at;
};

struct Editor {
  std::size_t index = 0;
  fs::path dir;
  std::unique_ptr<velmora::NetHandle> handle;
  std::mutex mutex;  // guards what poll() gave: `notes`, `connected`
  std::vector<std::string> notes;
  bool connected = false;
  bool synced = false;
};

// Takes the handle's events, as poll() does each frame.
void pump(Editor& editor) {
  auto events = velmora::take_events(*editor.handle);
  std::lock_guard lock(editor.mutex);
  for (const auto& event : events) {
    if (const auto* status = std::get_if<velmora::net_event::Status>(&event)) {
      editor.connected = status->state == velmora::SessionState::Connected;
    } else if (const auto* files = std::get_if<velmora::net_event::Files>(&event)) {
      if (const auto* note = std::get_if<velmora::sync_event::Note>(&files->event)) {
        editor.notes.push_back(note->message);
      } else if (std::holds_alternative<velmora::sync_event::Synced>(files->event)) {
        editor.synced = true;
      }
    }
  }
}

// One editor's thread: about one change a second at random, pumping events meanwhile.
void churn(Editor& editor, Clock::time_point end, std::vector<Edit>& edits,
           std::mutex& edits_mutex) {
  std::mt19937 random(static_cast<unsigned>(editor.index) * 7919 + 17);
  std::size_t made = 0;
  auto next = Clock::now() + std::chrono::milliseconds(random() % 1000);
  while (Clock::now() < end) {
    pump(editor);
    if (Clock::now() >= next) {
      const std::string path = path_of(static_cast<int>(random() % shared_files));
      const bool exists = fs::exists(editor.dir / path);
      Edit edit{editor.index, path, std::nullopt, Clock::now()};
      if (exists && random() % 5 == 0) {
        std::error_code ignored;
        fs::remove(editor.dir / path, ignored);
      } else {
        edit.content = "editor " + std::to_string(editor.index) + " change " +
                       std::to_string(made) + "\n" + std::string(random() % 4096, 'x');
        save_file(editor.dir, path, *edit.content);
      }
      ++made;
      {
        std::lock_guard lock(edits_mutex);
        edits.push_back(std::move(edit));
      }
      next = Clock::now() + std::chrono::milliseconds(400 + random() % 1200);
    }
    std::this_thread::sleep_for(poll_period);
  }
}

bool all_equal(std::vector<Editor>& editors, const fs::path& host) {
  const auto expected = tree_of(host);
  for (auto& editor : editors) {
    if (tree_of(editor.dir) != expected) return false;
  }
  return true;
}

// Pumps every editor until the folders equal the host's and stay so for `stable_for`.
bool settle(std::vector<Editor>& editors, const fs::path& host) {
  const auto limit = Clock::now() + settle_limit;
  std::optional<Clock::time_point> equal_since;
  while (Clock::now() < limit) {
    for (auto& editor : editors) pump(editor);
    if (all_equal(editors, host)) {
      if (!equal_since) equal_since = Clock::now();
      if (Clock::now() - *equal_since >= stable_for) return true;
    } else {
      equal_since.reset();
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The backed-up copies of `path` in an editor's backup folders: "f.txt", and "f (2).txt" and so
// on where one run backed the file up more than once.
std::vector<std::string> backups_of(const Editor& editor, const std::string& path) {
  std::vector<std::string> copies;
  const fs::path rel(path);
  const std::string stem = rel.stem().string(), extension = rel.extension().string();
  std::error_code ec;
  for (const auto& stamp : fs::directory_iterator(editor.dir / ".velmora_backup", ec)) {
    std::error_code listed;
    for (const auto& entry : fs::directory_iterator(stamp.path() / rel.parent_path(), listed)) {
      const std::string name = entry.path().filename().string();
      const bool numbered = name.starts_with(stem + " (") && name.ends_with(")" + extension);
      if (name != rel.filename().string() && !numbered) continue;
      if (auto content = read_file(entry.path())) copies.push_back(std::move(*content));
    }
  }
  return copies;
}

bool noted(Editor& editor, const std::string& path) {
  std::lock_guard lock(editor.mutex);
  return std::any_of(editor.notes.begin(), editor.notes.end(),
                     [&](const std::string& note) { return note.find(path) != std::string::npos; });
}

// Edits that no later change of their file replaced and that are neither in the final folders
// nor kept in a backup beside a note.
std::size_t count_lost(std::vector<Editor>& editors, const fs::path& host,
                       const std::vector<Edit>& edits) {
  std::map<std::string, Clock::time_point> last_change;
  for (const auto& edit : edits) {
    last_change[edit.path] = std::max(last_change[edit.path], edit.at);
  }
  std::size_t lost = 0;
  for (const auto& edit : edits) {
    if (edit.at < last_change[edit.path]) continue;  // replaced by a later change
    if (read_file(host / edit.path) == edit.content) continue;
    Editor& maker = editors[edit.editor];
    const auto copies = backups_of(maker, edit.path);
    const bool kept =
        !edit.content || std::find(copies.begin(), copies.end(), *edit.content) != copies.end();
    if (noted(maker, edit.path) && kept) continue;
    ++lost;
    // Standard error tells which, for the one who looks into it.
    const auto host_copy = read_file(host / edit.path);
    std::fprintf(stderr, "lost: editor %zu %s %s; host has %s; noted %d, kept %d\n", edit.editor,
                 edit.content ? "saved" : "deleted", edit.path.c_str(),
                 host_copy ? host_copy->substr(0, host_copy->find('\n')).c_str() : "no file",
                 noted(maker, edit.path) ? 1 : 0, kept ? 1 : 0);
    if (edit.content) {
      std::fprintf(stderr, "  the change: %s\n",
                   edit.content->substr(0, edit.content->find('\n')).c_str());
    }
  }
  return lost;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  spdlog::set_level(spdlog::level::off);  // stdout carries only the JSON line
  std::string folder = fs::temp_directory_path() / "velmora-bench-sync-soak-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) return 1;
  const fs::path host = fs::path(folder) / "host";
  save_file(host, "project.godot", "[application]\nconfig/name=\"Soak\"\n");
  for (int i = 0; i < shared_files / 2; ++i) save_file(host, path_of(i), "first version\n");

  std::vector<Edit> edits;
  std::mutex edits_mutex;
  bool converged = false;
  std::size_t lost = 0;
  {
    velmora::bench::RelayRun relay;
    if (!relay.start("Soak", host)) return 1;
    std::vector<Editor> editors(options.editors);
    for (std::size_t i = 0; i < editors.size(); ++i) {
      velmora::NetSettings settings;
      settings.config_dir = fs::path(folder) / ("config" + std::to_string(i));
      auto handle = velmora::start_networking(settings);
      if (!handle) return 1;
      editors[i].index = i;
      editors[i].dir = fs::path(folder) / ("editor" + std::to_string(i));
      fs::create_directories(editors[i].dir);
      editors[i].handle = std::move(*handle);
      velmora::set_project_root(*editors[i].handle, editors[i].dir.string());
      (void)velmora::join_local(*editors[i].handle, relay.server->endpoint.port(), relay.link,
                                "Editor " + std::to_string(i), false);
    }
    // Every editor joins and finishes its first synchronisation.
    const auto join_end = Clock::now() + join_limit;
    bool joined = false;
    while (!joined && Clock::now() < join_end) {
      joined = true;
      for (auto& editor : editors) {
        pump(editor);
        std::lock_guard lock(editor.mutex);
        joined = joined && editor.synced;
      }
      std::this_thread::sleep_for(poll_period);
    }
    if (joined) {
      const auto start = Clock::now();
      const auto end = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(options.seconds));
      std::vector<std::thread> threads;
      for (auto& editor : editors) {
        threads.emplace_back([&] { churn(editor, end, edits, edits_mutex); });
      }
      // Drops at random moments over the run, each of a random editor for 0 to 4 s.
      std::mt19937 random(4242);
      std::vector<Clock::duration> moments;
      for (std::size_t i = 0; i < options.drops; ++i) {
        moments.push_back((end - start) * static_cast<std::int64_t>(random() % 1000) / 1000);
      }
      std::sort(moments.begin(), moments.end());
      for (const auto& moment : moments) {
        std::this_thread::sleep_until(start + moment);
        const std::size_t who = random() % editors.size();
        velmora::debug_drop(*editors[who].handle, random() % (max_drop_seconds + 1));
      }
      for (auto& thread : threads) thread.join();
      converged = settle(editors, host);
      lost = count_lost(editors, host, edits);
    }
    for (auto& editor : editors) velmora::release_networking(std::move(editor.handle));
  }
  fs::remove_all(folder);
  std::printf(
      "{\"editors\":%zu,\"seconds\":%g,\"drops\":%zu,\"edits\":%zu,\"lost\":%zu,"
      "\"converged\":%s}\n",
      options.editors, options.seconds, options.drops, edits.size(), lost,
      converged ? "true" : "false");
  return converged && lost == 0 ? 0 : 1;
}
