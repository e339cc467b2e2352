// The windows' fonts come from fontconfig, wherever it keeps them; without any, the toolkit's
// own font stands in and the ellipsis is written "...".
#include "ui/fonts.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "support/host_harness.hpp"

namespace velmora::ui {
namespace {

namespace fs = std::filesystem;

// FONTCONFIG_FILE names a configuration whose only font folder is `fonts` (none: no folder).
struct FontConfigFile {
  FontConfigFile(const fs::path& root, const std::optional<fs::path>& fonts) {
    auto file = root / "fonts.conf";
    std::ofstream(file) << "<?xml version=\"1.0\"?>\n<fontconfig>\n"
                        << (fonts ? "<dir>" + fonts->string() + "</dir>\n" : "") << "<cachedir>"
                        << (root / "cache").string() << "</cachedir>\n"
                        << "</fontconfig>\n";
    if (const char* value = std::getenv("FONTCONFIG_FILE")) old = value;
    ::setenv("FONTCONFIG_FILE", file.c_str(), 1);
  }
  ~FontConfigFile() {
    if (old) {
      ::setenv("FONTCONFIG_FILE", old->c_str(), 1);
    } else {
      ::unsetenv("FONTCONFIG_FILE");
    }
  }
  std::optional<std::string> old;
};

// Builds the atlas in a toolkit context of its own.
Fonts built(FontBook& book) {
  ImGui::CreateContext();
  build_fonts(book, *ImGui::GetIO().Fonts, {U'\u738b'}, 1.0f);
  Fonts fonts = book.fonts;
  fonts.body = nullptr;  // the atlas goes with the context
  ImGui::DestroyContext();
  return fonts;
}

TEST(Fonts, FoundThroughFontconfigWhereverTheFilesAre) {
  auto system = load_font_book();
  if (system.files[regular_font].bytes.empty()) GTEST_SKIP() << "no fonts installed";
  testing::TempDir root;
  auto folder = root.path() / "some other place";
  fs::create_directories(folder);
  for (int role = 0; role < font_role_count; ++role) {
    const auto& file = system.files[static_cast<std::size_t>(role)];
    if (file.path.empty()) continue;
    std::error_code ec;
    fs::copy_file(
        file.path,
        folder / ("face" + std::to_string(role) + fs::path(file.path).extension().string()),
        fs::copy_options::skip_existing, ec);
  }
  FontConfigFile config(root.path(), folder);
  auto book = load_font_book();
  ASSERT_FALSE(book.files[regular_font].bytes.empty());
  EXPECT_TRUE(book.files[regular_font].path.starts_with(folder.string()))
      << book.files[regular_font].path;
  EXPECT_EQ(built(book).ellipsis, "\u2026");
}

// Tests draw with the faces of the packages the set-up script installs, whatever else the
// machine has: each test runs with FONTCONFIG_FILE naming the build's own configuration.
TEST(Fonts, TestsDrawWithTheFacesTheSetUpScriptInstalls) {
  const char* config = std::getenv("FONTCONFIG_FILE");
  ASSERT_TRUE(config) << "run through ctest";
  auto book = load_font_book();
  const std::pair<FontRole, std::string> faces[] = {
      {regular_font, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
      {bold_font, "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"},
      {mono_font, "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"},
      {fallback_font, "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf"},
  };
  for (const auto& [role, path] : faces) {
    SCOPED_TRACE(path);
    const auto& file = book.files[static_cast<std::size_t>(role)];
    EXPECT_EQ(file.path, path) << "with " << config;
    EXPECT_FALSE(file.bytes.empty());
  }
}

TEST(Fonts, WithoutAnyTheToolkitsFontAndThreeDots) {
  testing::TempDir root;
  auto empty = root.path() / "empty";
  fs::create_directories(empty);
  FontConfigFile config(root.path(), empty);
  auto book = load_font_book();
  for (const auto& file : book.files) EXPECT_TRUE(file.bytes.empty()) << file.path;
  auto fonts = built(book);
  EXPECT_EQ(fonts.ellipsis, "...");
  EXPECT_EQ(fonts.scale, 1.0f);
}

}  // namespace
}  // namespace velmora::ui
