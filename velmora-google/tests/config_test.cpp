/*
 * Tests the Google configuration reader in three layers: parse_google_config's handling of fields,
 * endpoints and error positions; is_usable_google_config's acceptance rules; and
 * load_google_config's choice of file and what it prints to standard error. The loader tests run
 * in a fixture that points XDG_CONFIG_HOME at a temporary folder and clears VELMORA_GOOGLE_CONFIG,
 * then restores both afterwards, so each test sees only the files it writes itself.
 */
#include "google/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "support/temp_dir.hpp"

namespace velmora::google {
namespace {

namespace fs = std::filesystem;

// Ends in the installed-app suffix and isn't a placeholder, so configs built from it pass the
// acceptance check.
const std::string good_id = "1234-abcd.apps.googleusercontent.com";

// Builds a complete config object. `extra` is spliced in before the closing brace, so it must
// begin with a comma.
std::string config_text(const std::string& extra = {}) {
  return R"({"client_id": ")" + good_id + R"(", "client_secret": "s", "api_key": "k")" + extra +
         "}";
}

TEST(GoogleConfigParse, ReadsFieldsEndpointsAndIgnoresUnknownKeys) {
  auto plain = parse_google_config(config_text(R"(, "comment": {"any": ["thing"]})"));
  ASSERT_TRUE(plain) << describe(plain.error());
  EXPECT_EQ(plain->client_id, good_id);
  EXPECT_EQ(plain->join_page, std::nullopt);
  // With no "endpoints" field, every endpoint takes GoogleEndpoints' defaults.
  EXPECT_EQ(plain->endpoints, GoogleEndpoints{});
  EXPECT_EQ(plain->endpoints.token, "https://oauth2.googleapis.com/token");

  // Three spellings of a loopback host are accepted over http and an unknown endpoint key is
  // ignored. An endpoint that is left out keeps its default, as revoke shows.
  auto moved = parse_google_config(config_text(
      R"(, "join_page": null, "endpoints": {"token": "http://127.0.0.1:9/t", "certs":)"
      R"( "https://keys.example/c", "auth": "http://localhost:8/a", "drive": "http://[::1]:7/d",)"
      R"( "unknown": 1})"));
  ASSERT_TRUE(moved) << describe(moved.error());
  EXPECT_EQ(moved->join_page, std::nullopt);
  EXPECT_EQ(moved->endpoints.token, "http://127.0.0.1:9/t");
  EXPECT_EQ(moved->endpoints.certs, "https://keys.example/c");
  EXPECT_EQ(moved->endpoints.auth, "http://localhost:8/a");
  EXPECT_EQ(moved->endpoints.drive, "http://[::1]:7/d");
  EXPECT_EQ(moved->endpoints.revoke, GoogleEndpoints{}.revoke);

  auto page = parse_google_config(config_text(R"(, "join_page": "https://join.example/")"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->join_page, "https://join.example/");
}

TEST(GoogleConfigParse, ErrorsNameTheFieldLineAndColumn) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // The expected columns count from the start of config_text's prefix, so changing good_id or that
  // prefix shifts every column in the cases built with it.
  const Case cases[] = {
      {"missing secret", "{\"client_id\": \"a\",\n \"api_key\": \"k\"}",
       "missing field `client_secret` at line 2 column 16"},
      {"duplicate id",
       R"({"client_id": "a", "client_id": "b", "client_secret": "s", "api_key": "k"})",
       "duplicate field `client_id` at line 1 column 20"},
      {"number for a string", R"({"client_id": 7, "client_secret": "s", "api_key": "k"})",
       "invalid type for field `client_id`: a number, expected a string at line 1 column 15"},
      {"join page of the wrong type", config_text(R"(, "join_page": true)"),
       "invalid type for field `join_page`: a boolean, expected a string at line 1 column 106"},
      {"not an object", R"(["client_id"])",
       "invalid type: an array, expected struct GoogleConfig at line 1 column 1"},
      {"byte-order mark", "\xEF\xBB\xBF" + config_text(),
       "the text begins with a byte-order mark at line 1 column 1"},
      {"http to another host", config_text(R"(, "endpoints": {"token": "http://example.com/t"})"),
       "endpoint `token` may use http only for a loopback host at line 1 column 116"},
      {"look-alike loopback",
       config_text(R"(, "endpoints": {"auth": "http://127.0.0.1.example/"})"),
       "endpoint `auth` may use http only for a loopback host at line 1 column 115"},
      {"user name in the address",
       config_text(R"(, "endpoints": {"revoke": "https://user@oauth2.googleapis.com/"})"),
       "endpoint `revoke` must not carry a user name at line 1 column 117"},
      {"another scheme", config_text(R"(, "endpoints": {"certs": "ftp://127.0.0.1/"})"),
       "endpoint `certs` is not an http or https address at line 1 column 116"},
      {"endpoints not an object", config_text(R"(, "endpoints": "x")"),
       "invalid type for field `endpoints`: a string, expected struct GoogleEndpoints at line 1 "
       "column 106"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_google_config(c.text);
    // ASSERT ends the loop at the first case that parses, so no later expectation is checked
    // against a success.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(describe(parsed.error()), c.error);
  }
}

TEST(GoogleConfigAcceptance, NeedsGooglesSuffixNoPlaceholderAndNonEmptyValues) {
  struct Case {
    const char* name;
    GoogleConfig config;
    bool usable;
  };
  const Case cases[] = {
      {"good", {good_id, "s", "k", {}, {}}, true},
      {"suffix alone", {std::string(installed_client_id_suffix), "s", "k", {}, {}}, true},
      {"another suffix", {"1234.apps.example.com", "s", "k", {}, {}}, false},
      {"placeholder", {"xxxx-1.apps.googleusercontent.com", "s", "k", {}, {}}, false},
      {"empty secret", {good_id, "", "k", {}, {}}, false},
      {"empty api key", {good_id, "s", "", {}, {}}, false},
  };
  // Pins the suffix length; the "suffix alone" case shows that an id made of the suffix alone is
  // accepted.
  EXPECT_EQ(installed_client_id_suffix.size(), 27u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_usable_google_config(c.config), c.usable);
  }
}

// A temporary per-user folder and VELMORA_GOOGLE_CONFIG, restored afterwards.
class LoadGoogleConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only variables that are set get saved. TearDown unsets both before restoring, so a variable
    // absent at the start is absent again afterwards.
    for (const char* name : {"XDG_CONFIG_HOME", "VELMORA_GOOGLE_CONFIG"}) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
    }
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    ::unsetenv("VELMORA_GOOGLE_CONFIG");
  }
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("VELMORA_GOOGLE_CONFIG");
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

  fs::path write(const std::string& name, const std::string& text) {
    return dir_.write(name, text);
  }

  // Loads with standard error captured.
  std::optional<GoogleConfig> load(std::string& printed) {
    ::testing::internal::CaptureStderr();
    // Capture starts before the load and is read right after it, so whatever the loader writes to
    // standard error ends up in `printed`.
    auto config = load_google_config();
    printed = ::testing::internal::GetCapturedStderr();
    return config;
  }

  testing::TempDir dir_;
  // Declared after dir_, so the reference binds to a folder that has already been made, since
  // members are initialised in declaration order.
  const fs::path& root_ = dir_.path();
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(LoadGoogleConfig, ReadsTheFileInThePerUserFolderOrTheNamedOne) {
  std::string printed;
  write("Velmora/google.json", config_text());
  auto found = load(printed);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->client_id, good_id);
  EXPECT_EQ(printed, "");

  // A named file that doesn't exist gives nothing, silently: the per-user file isn't tried.
  ::setenv("VELMORA_GOOGLE_CONFIG", (root_ / "absent.json").c_str(), 1);
  EXPECT_FALSE(load(printed));
  EXPECT_EQ(printed, "");

  auto named = write("named.json", config_text(R"(, "join_page": "https://j/")"));
  ::setenv("VELMORA_GOOGLE_CONFIG", named.c_str(), 1);
  found = load(printed);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->join_page, "https://j/");
}

TEST_F(LoadGoogleConfig, ComplainsOnceAboutUnreadableJsonAndIsSilentAboutTheRest) {
  struct Case {
    const char* name;
    std::string text;
    std::string printed;  // after "ignoring {path}: "; empty for silence
  };
  // Text that isn't JSON, or that lacks a field, is reported in one line, while a placeholder id,
  // an empty key or text that isn't UTF-8 stays silent.
  const Case cases[] = {
      {"not JSON", "client_id=1", "expected a value at line 1 column 1"},
      {"byte-order mark", "\xEF\xBB\xBF" + config_text(),
       "the text begins with a byte-order mark at line 1 column 1"},
      {"missing api key", R"({"client_id": "a", "client_secret": "s"})",
       "missing field `api_key` at line 1 column 40"},
      {"placeholder id",
       R"({"client_id": "xxxx.apps.googleusercontent.com", "client_secret": "s",)"
       R"( "api_key": "k"})",
       ""},
      {"empty api key",
       R"({"client_id": ")" + good_id + R"(", "client_secret": "s", "api_key": ""})", ""},
      {"not UTF-8", "{\"client_id\": \"\xFF\"}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same file is rewritten for each case, so no case sees the text of a previous one.
    auto path = write("google.json", c.text);
    ::setenv("VELMORA_GOOGLE_CONFIG", path.c_str(), 1);
    std::string printed;
    EXPECT_FALSE(load(printed));
    EXPECT_EQ(printed,
              c.printed.empty() ? "" : "ignoring " + path.string() + ": " + c.printed + "\n");
  }
  // A folder in the file's place can't be read: silence too.
  ::setenv("VELMORA_GOOGLE_CONFIG", root_.c_str(), 1);
  std::string printed;
  // Reading fails because the path is the temporary folder itself, and the expected output is
  // empty, as for the silent cases above.
  EXPECT_FALSE(load(printed));
  EXPECT_EQ(printed, "");
}

}  // namespace
}  // namespace velmora::google
