/*
 * Registers and removes the current user's handler for the link scheme. Paths come from the XDG
 * variables or HOME. Registering writes the desktop entry through replace_file, then makes it the
 * default through xdg-mime, checks the result, and otherwise edits mimeapps.list with the
 * desktop_entry helpers. Checking reads both files back and requires the Exec program to exist.
 * Removing deletes the entry and strips it from mimeapps.list, which is written only when its text
 * changed.
 */
#include "platform/link_scheme.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/child_process.hpp"
#include "platform/desktop_entry.hpp"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

// xdg-mime is a short shell script; this bounds a hung one.
constexpr auto xdg_mime_limit = std::chrono::seconds(10);

std::optional<fs::path> xdg_folder(const char* variable, const char* fallback) {
  // XDG asks that relative values be ignored.
  if (const char* value = std::getenv(variable); value && value[0] == '/') return value;
  // HOME must be absolute too; otherwise there is no folder.
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    return fs::path(home) / fallback;
  }
  return std::nullopt;
}

// The file's text; none when it is missing or unreadable.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file gives "", not none; only a failed read counts.
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

std::string write_error(const fs::path& path, const std::error_code& ec) {
  return "couldn't write " + path.string() + ": " + ec.message();
}

// Replaces `path` with `text` through a temporary file beside it, so that readers never see
// half a file.
Result<void, std::string> replace_file(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return unexpected(write_error(path.parent_path(), ec));
  auto temp = path;
  // The process id keeps two processes from writing the same temporary file, for example
  // mimeapps.list.tmp-4242.
  temp += ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing before the check makes a failed write show up while the file is still open.
    out.flush();
    if (!out) {
      fs::remove(temp, ec);
      // The stream reports no system error, so a generic I/O error is named.
      return unexpected(write_error(path, std::make_error_code(std::errc::io_error)));
    }
  }
  // The temporary file lies beside the target, so the rename replaces it in one step.
  fs::rename(temp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return unexpected(write_error(path, ec));
  }
  return {};
}

std::optional<fs::path> find_xdg_mime() {
  for (const char* candidate : {"/usr/bin/xdg-mime", "/usr/local/bin/xdg-mime"}) {
    // Only these two fixed paths are tried; PATH isn't searched.
    if (::access(candidate, X_OK) == 0) return fs::path(candidate);
  }
  return std::nullopt;
}

bool mimeapps_names_us(const fs::path& mimeapps) {
  auto text = read_text(mimeapps);
  return text && mime_default(*text, link_scheme_mime) == link_scheme_desktop_name;
}

// Makes our entry the default handler: xdg-mime knows the desktop's own ways; when it is
// missing, fails, or leaves the user's mimeapps.list without our entry, the file is edited here.
Result<void, std::string> make_default_handler(const fs::path& mimeapps) {
  if (auto xdg_mime = find_xdg_mime()) {
    auto run = run_to_end(
        *xdg_mime,
        {"default", std::string(link_scheme_desktop_name), std::string(link_scheme_mime)},
        xdg_mime_limit);
    // Success needs exit status 0 and mimeapps.list naming us afterwards; anything else falls
    // through to editing the file here.
    if (run && run->status.code == 0 && mimeapps_names_us(mimeapps)) return {};
  }
  auto text = read_text(mimeapps);
  std::error_code ec;
  // A missing file is edited starting from empty text; a file that exists but can't be read is an
  // error.
  if (!text && fs::exists(mimeapps, ec)) {
    return unexpected("couldn't read " + mimeapps.string());  // editing it would lose the rest
  }
  return replace_file(
      mimeapps, with_mime_default(text.value_or(""), link_scheme_mime, link_scheme_desktop_name));
}

}  // namespace

std::optional<LinkSchemeFiles> link_scheme_files() {
  auto data = xdg_folder("XDG_DATA_HOME", ".local/share");
  auto config = xdg_folder("XDG_CONFIG_HOME", ".config");
  if (!data || !config) return std::nullopt;
  return LinkSchemeFiles{*data / "applications" / link_scheme_desktop_name,
                         *config / "mimeapps.list"};
}

Result<fs::path, std::error_code> own_program_path() {
  std::error_code ec;
  // The kernel's /proc/self/exe link names the running binary.
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return unexpected(ec);
  return path;
}

std::string link_desktop_entry(const fs::path& program) {
  // The program path goes through the Exec quoting rules, and %u is the field code the launcher
  // fills with the clicked link.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Velmora invite\n"
         "Comment=Opens Velmora invite links\n"
         "Exec=" +
         desktop_exec_argument(program.string()) +
         " --open-link %u\n"
         "MimeType=" +
         std::string(link_scheme_mime) +
         ";\n"
         "NoDisplay=true\n"
         "Terminal=false\n";
}

Result<void, std::string> register_link_scheme(const fs::path& program) {
  auto files = link_scheme_files();
  if (!files) return unexpected(std::string("no home folder (HOME isn't set)"));
  auto written = replace_file(files->desktop_entry, link_desktop_entry(program));
  // A failed entry write stops here, before mimeapps.list is touched.
  if (!written) return written;
  return make_default_handler(files->mimeapps);
}

bool link_scheme_registered() {
  auto files = link_scheme_files();
  if (!files || !mimeapps_names_us(files->mimeapps)) return false;
  auto entry = read_text(files->desktop_entry);
  auto exec = entry ? desktop_entry_value(*entry, "Exec") : std::nullopt;
  auto args = exec ? split_desktop_exec(*exec) : std::nullopt;
  if (!args || args->empty()) return false;
  std::error_code ec;
  // Only the first Exec argument is checked; is_regular_file follows links, and any error reads as
  // false.
  return fs::is_regular_file(args->front(), ec);
}

Result<void, std::string> unregister_link_scheme() {
  auto files = link_scheme_files();
  if (!files) return unexpected(std::string("no home folder (HOME isn't set)"));
  std::error_code ec;
  // Removing a missing file sets no error, so an absent entry isn't a failure.
  fs::remove(files->desktop_entry, ec);
  if (ec)
    return unexpected("couldn't remove " + files->desktop_entry.string() + ": " + ec.message());
  auto text = read_text(files->mimeapps);
  // A missing or unreadable mimeapps.list leaves nothing to take out.
  if (!text) return {};
  auto kept = without_mime_handler(*text, link_scheme_mime, link_scheme_desktop_name);
  // Unchanged text isn't rewritten, so the file is left as it was.
  if (kept == *text) return {};
  return replace_file(files->mimeapps, kept);
}

}  // namespace velmora::platform
