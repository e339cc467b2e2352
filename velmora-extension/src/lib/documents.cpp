#include "lib/documents.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "files/path_rules.hpp"
#include "ycrdt/update_split.hpp"

namespace velmora {
namespace {

DocEntry* find_entry(Documents& docs, const std::string& path) {
  auto found = docs.docs.find(path);
  return found == docs.docs.end() ? nullptr : &found->second;
}

DocEntry* find_ready(Documents& docs, const std::string& path) {
  DocEntry* entry = find_entry(docs, path);
  return entry && entry->ready ? entry : nullptr;
}

// Whether the editor may only watch: its local changes are refused where they are made.
bool may_only_watch(const SessionLink* link) {
  return link && link->is_viewer();
}

// Tells the person and the script, once per poll, that a change of the document was refused.
void refuse_for_viewer(Documents& docs, const std::string& path) {
  std::string reason = viewer_change_reason(path);
  if (std::find(docs.refused.begin(), docs.refused.end(), reason) == docs.refused.end()) {
    docs.refused.push_back(std::move(reason));
  }
}

// The caret only counts when both values are 0 or more; each is taken as its low 32 bits.
std::optional<std::uint64_t> caret_offset(const std::string& text, std::int64_t line,
                                          std::int64_t col) {
  if (line < 0 || col < 0) return std::nullopt;
  return line_col_to_offset(text, static_cast<std::uint32_t>(line),
                            static_cast<std::uint32_t>(col));
}

}  // namespace

bool doc_open(Documents& docs, SessionLink* link, const std::string& path,
              const std::string& text) {
  if (docs.docs.count(path)) return true;
  if (!is_res_path(path) || !link) return false;
  if (!link->send(client::DocOpen{path, text.size() > max_doc_bytes ? std::string() : text})) {
    return false;
  }
  link->set_path_open(path, true);
  docs.docs.emplace(path, DocEntry{text, text_doc_new()});
  return true;
}

void doc_close(Documents& docs, SessionLink* link, const std::string& path) {
  if (!docs.docs.erase(path) || !link) return;
  link->set_path_open(path, false);
  (void)link->send(client::DocClose{path});
}

std::vector<std::string> doc_paths(const Documents& docs) {
  std::vector<std::string> paths;
  paths.reserve(docs.docs.size());
  for (const auto& [path, entry] : docs.docs) paths.push_back(path);
  return paths;
}

bool doc_is_ready(const Documents& docs, const std::string& path) {
  auto found = docs.docs.find(path);
  return found != docs.docs.end() && found->second.ready;
}

void doc_bind(Documents& docs, const std::string& path) {
  docs.bound = path;
  for (auto& [open_path, entry] : docs.docs) {
    if (open_path != path) (void)take_editor_edits(entry.doc);
  }
}

std::string doc_text(Documents& docs, const std::string& path) {
  DocEntry* entry = find_entry(docs, path);
  return entry ? shadow_text(entry->doc) : std::string();
}

bool doc_local(Documents& docs, SessionLink* link, const std::string& path, const std::string& text,
               std::int64_t caret_line, std::int64_t caret_col) {
  DocEntry* entry = find_entry(docs, path);
  if (!entry) return false;
  if (may_only_watch(link) && (entry->ready || entry->reloading)) {
    // The editor's text goes back to the document's, which stays as it is.
    if (take_back_local_text(entry->doc, text)) refuse_for_viewer(docs, path);
    return false;
  }
  if (!entry->ready) return false;
  bool changed = apply_local_text(entry->doc, text, caret_offset(text, caret_line, caret_col));
  flush_doc_updates(docs, link, path);
  return changed;
}

bool doc_undo(Documents& docs, SessionLink* link, const std::string& path) {
  DocEntry* entry = find_ready(docs, path);
  if (!entry) return false;
  if (may_only_watch(link)) {
    refuse_for_viewer(docs, path);
    return false;
  }
  bool undone = text_doc_undo(entry->doc);
  flush_doc_updates(docs, link, path);
  return undone;
}

bool doc_redo(Documents& docs, SessionLink* link, const std::string& path) {
  DocEntry* entry = find_ready(docs, path);
  if (!entry) return false;
  if (may_only_watch(link)) {
    refuse_for_viewer(docs, path);
    return false;
  }
  bool redone = text_doc_redo(entry->doc);
  flush_doc_updates(docs, link, path);
  return redone;
}

void doc_break_undo(Documents& docs, const std::string& path) {
  if (DocEntry* entry = find_entry(docs, path)) text_doc_break_undo(entry->doc);
}

std::vector<EditorEdit> doc_take_edits(Documents& docs, const std::string& path) {
  DocEntry* entry = find_entry(docs, path);
  return entry ? take_editor_edits(entry->doc) : std::vector<EditorEdit>{};
}

void flush_doc_updates(Documents& docs, SessionLink* link, const std::string& path) {
  DocEntry* entry = find_entry(docs, path);
  if (!entry || !link) return;
  // Measured only for a change that goes in several, once for all of them.
  std::optional<std::uint64_t> size;
  auto grown_to = [&] {
    if (!size) size = encode_text_doc(entry->doc).size();
    return *size;
  };
  for (auto& update : take_outgoing_updates(entry->doc)) {
    (void)send_doc_change(docs, *link, path, std::move(update), grown_to);
  }
}

bool send_doc_change(Documents& docs, SessionLink& link, const std::string& path,
                     std::vector<std::uint8_t> update,
                     const std::function<std::uint64_t()>& grown_to) {
  // A change that went out may yet be refused for the role: the document then opens again.
  auto note_sent = [&] {
    if (DocEntry* entry = find_entry(docs, path)) entry->sent = true;
  };
  if (update.size() <= max_doc_bytes) {
    if (!link.send(client::DocUpdate{path, std::move(update)})) return false;
    note_sent();
    return true;
  }
  // The relay would take the first parts and refuse the one that takes the document past its
  // limit, so that the others would see part of the change: it goes whole or not at all.
  if (grown_to() > max_doc_state_bytes) {
    docs.refused.push_back(too_large_update_reason(path));
    return false;
  }
  auto parts = ycrdt::split_update(update, max_doc_bytes);
  if (!parts) {
    docs.refused.push_back(
        fmt::format("{} wasn't changed: {}", path, ycrdt::describe(parts.error())));
    return false;
  }
  for (auto& part : *parts) {
    if (!link.send(client::DocUpdate{path, std::move(part)})) return false;
    note_sent();
  }
  return true;
}

}  // namespace velmora
