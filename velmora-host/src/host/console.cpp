#include "host/console.hpp"

#include <spdlog/details/console_globals.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

namespace velmora {
namespace {

// Decodes one code point at `pos` and moves past it; none for a malformed sequence.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
  auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t extra = 0;
  if (lead < 0x80) {
    extra = 0;
  } else if ((lead & 0xE0) == 0xC0) {
    extra = 1;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
  } else {
    return std::nullopt;
  }
  if (text.size() - pos <= extra) return std::nullopt;
  char32_t cp = extra == 0 ? lead : lead & (0x3F >> extra);
  for (std::size_t i = 1; i <= extra; ++i) {
    auto c = static_cast<unsigned char>(text[pos + i]);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr char32_t min_for[] = {0, 0x80, 0x800, 0x10000};
  if (cp < min_for[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  pos += extra + 1;
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (!next_code_point(text, pos)) return false;
  }
  return true;
}

std::vector<std::string_view> command_words(std::string_view line) {
  static constexpr std::string_view bom = "\xEF\xBB\xBF";
  while (line.starts_with(bom)) line.remove_prefix(bom.size());
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t pos = 0; pos < line.size();) {
    std::size_t here = pos;
    auto cp = next_code_point(line, pos);
    if (!cp) pos = here + 1;  // not UTF-8: treat the byte as part of a word
    bool space = cp && is_white_space(*cp);
    if (space && start != std::string_view::npos) {
      words.push_back(line.substr(start, here - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = here;
    }
  }
  if (start != std::string_view::npos) words.push_back(line.substr(start));
  return words;
}

void start_stdin_reader(std::function<void(std::string)> on_line, std::function<void()> on_end) {
  std::thread([on_line = std::move(on_line), on_end = std::move(on_end)] {
    char* buffer = nullptr;
    std::size_t capacity = 0;
    for (;;) {
      // getline returns as soon as one line is there; a last line without a line feed too.
      ssize_t n = ::getline(&buffer, &capacity, stdin);
      if (n <= 0) break;
      std::string line(buffer, static_cast<std::size_t>(n));
      if (line.ends_with('\n')) line.pop_back();
      if (line.ends_with('\r')) line.pop_back();
      if (!is_valid_utf8(line)) break;
      on_line(std::move(line));
    }
    std::free(buffer);
    on_end();
  }).detach();
}

void write_output_line(std::string_view line) {
  std::string whole(line);
  whole.push_back('\n');
  std::lock_guard lock(spdlog::details::console_mutex::mutex());
  std::fwrite(whole.data(), 1, whole.size(), stdout);
  std::fflush(stdout);
}

}  // namespace velmora
