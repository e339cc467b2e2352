// The place of a host's run beside its session marker: its one-line text, read strictly.

#include "files/session_place.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/rfc4648.hpp"
#include "crypto/secrets.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

// Turns one place into its text, parses that text back, and then checks that the parser turns down
// every near variant of that exact shape.
TEST(SessionPlace, ItsTextReadsBackAndNothingElseDoes) {
  // The folder's second number is the largest 64-bit unsigned value, so the text has to carry it
  // in full and the parser has to read it back without overflow.
  const SessionPlace place{random_bytes_16(), "0b6f3a52-7c6e-4d1a-9a7e-2f8d3c1e5b40",
                           platform::FolderIdentity{2049, 18446744073709551615u}};
  const std::string text = session_place_text(place);
  // The text is four fields, each separated by one space: the session as lowercase hex, the boot
  // text, and the folder's two numbers. One newline ends it.
  EXPECT_EQ(text, hex_encode(place.session) + " 0b6f3a52-7c6e-4d1a-9a7e-2f8d3c1e5b40 2049 " +
                      "18446744073709551615\n");
  EXPECT_EQ(parse_session_place(text), place);
  // Whitespace before the line, including a carriage return, and one extra newline after it are
  // tolerated.
  EXPECT_EQ(parse_session_place(" \r\n" + text + "\n"), place);

  const std::string hex = hex_encode(place.session);
  std::string upper = hex;
  // An uppercase copy of the hex, used below to show that only lowercase hex is taken for the
  // session.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each entry breaks one rule. They cover an empty line, too few or too many fields and a doubled
  // space. Others have uppercase, short or long hex, a minus sign, or trailing letters on a
  // number. The rest have a value one past the 64-bit limit, a control byte, or a newline inside
  // the line.
  const std::string bad[] = {
      "",
      hex,  // an older marker's text
      hex + " boot 1",
      hex + " boot 1 2 3",
      hex + "  boot 1 2",
      upper + " boot 1 2",
      hex.substr(2) + " boot 1 2",
      hex + "0 boot 1 2",
      hex + " boot -1 2",
      hex + " boot 1 2x",
      hex + " boot 1 18446744073709551616",
      hex + " bo\x01ot 1 2",
      hex + " boot 1\n2",
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_session_place(text));
  }
}

TEST(SessionPlace, TheCurrentPlaceNamesTheFolderInThisRunOfTheSystem) {
  testing::TempDir dir;
  const Token16 session = random_bytes_16();
  // The place is built from the given session, the current boot text and the identity of the
  // folder at that path.
  auto place = current_session_place(dir.path(), session);
  ASSERT_TRUE(place);
  EXPECT_EQ(place->session, session);
  EXPECT_EQ(place->boot, platform::boot_id());
  EXPECT_EQ(place->folder, platform::folder_identity(dir.path()).value());
  // A folder that doesn't exist yields no place at all, rather than one with a partial identity.
  EXPECT_FALSE(current_session_place(dir.path() / "missing", session));
}

}  // namespace
}  // namespace velmora
