/*
 * Tests the invite link codec, where a record with the fields n, l, t, s and the keys pk and k is
 * written as an app link or a web link and then parsed back. Building is checked against exact
 * query text and percent escapes. Parsing is checked with round trips over many names, LAN lists
 * and pages, with rules for each pair, and with the exact error text for each damaged input.
 * decode_key32 gets its own test for strict base64url.
 */
#include "links/invite_link.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/rfc4648.hpp"
#include "links/percent.hpp"

namespace velmora {
namespace {

// Each byte is first plus its index, so key_from(0) and key_from(32) give two separate 32-byte
// runs and a swap of pk and k cannot go unnoticed.
Key32 key_from(std::uint8_t first) {
  Key32 key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

// Key texts of key_from(0) and key_from(32).
const std::string pk_text = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
const std::string k_text = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8";

InviteLink sample_link() {
  InviteLink link;
  link.n = "My Game";
  link.l = {"192.168.1.5:47777", "10.0.0.2:47777"};
  link.t = "abc-def.trycloudflare.com";
  link.s = "1AbC_d-e";
  link.pk = key_from(0);
  link.k = key_from(32);
  return link;
}

// The query always has the order n, t, l, s, pk, and the LAN list is joined by an escaped comma
// (%2C). The app form puts k alone after '#'. The web form moves the whole query into the page's
// fragment and appends k as one more pair, and the page's trailing "##" becomes a single '#'.
TEST(InviteLinkBuild, WritesAppAndWebFormsInOrder) {
  auto link = sample_link();
  std::string query =
      "n=My%20Game&t=abc-def.trycloudflare.com&l=192.168.1.5:47777%2C10.0.0.2:47777"
      "&s=1AbC_d-e&pk=" +
      pk_text;
  EXPECT_EQ(encode_invite_query(link), query);
  EXPECT_EQ(encode_invite_link(link), "velmora://join?" + query + "#k=" + k_text);
  EXPECT_EQ(encode_web_invite_link(link, "https://velmora.example/join##"),
            "https://velmora.example/join#" + query + "&k=" + k_text);

  // With only pk set, n is still written even though it is empty, while absent t, l and s leave no
  // pair at all.
  InviteLink bare;
  bare.pk = key_from(0);
  EXPECT_EQ(encode_invite_query(bare), "n=&pk=" + pk_text);
}

// Only ASCII letters, digits and "-._~:" pass through unchanged. Every other byte becomes %XX in
// upper-case hex, including '%' itself and each byte of a multi-byte UTF-8 character.
TEST(InviteLinkBuild, PercentEncodesEveryByteOutsideTheSafeSet) {
  struct Case {
    std::string input, expected;
  };
  const Case cases[] = {
      {"a b", "a%20b"},
      {"AZaz09-._~:", "AZaz09-._~:"},
      {"a+b&c=d#e", "a%2Bb%26c%3Dd%23e"},
      {"é/", "%C3%A9%2F"},
      {"%", "%25"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(percent_encode_link_value(c.input), c.expected);
  }
}

// Every combination of name and LAN list is tried with the app form and with three pages, one of
// which already has its own fragment. t is dropped when there is no LAN and s when there is
// exactly one, so the optional fields appear both present and absent across the grid.
TEST(InviteLinkRoundTrip, AppAndWebFormsGiveBackTheRecord) {
  const std::vector<std::string> names = {
      "", "My Game", "a&b=c#d", "100% + more", "Ünïcødé 名前 🎮", "x?y/z\\w", "  padded  "};
  const std::vector<std::vector<std::string>> lans = {
      {}, {"192.168.1.5:47777"}, {"192.168.1.5:47777", "10.0.0.2:1"}};
  const std::vector<std::string> pages = {"https://velmora.example/join", "http://x/j##",
                                          "https://x/page#own-fragment#"};
  for (const auto& name : names) {
    for (const auto& lan : lans) {
      auto link = sample_link();
      link.n = name;
      link.l = lan;
      if (lan.empty()) link.t.reset();
      if (lan.size() == 1) link.s.reset();
      SCOPED_TRACE(encode_invite_link(link));
      auto app = parse_invite_link(encode_invite_link(link));
      ASSERT_TRUE(app) << describe(app.error());
      EXPECT_EQ(*app, link);
      for (const auto& page : pages) {
        auto web = parse_invite_link(encode_web_invite_link(link, page));
        ASSERT_TRUE(web) << page << ": " << describe(web.error());
        EXPECT_EQ(*web, link) << page;
      }
    }
  }
}

// Empty t and s come back absent rather than empty, and empty LAN entries are dropped. The invalid
// byte in the name comes back as the UTF-8 replacement character, so the parse succeeds but the
// round trip is not exact.
TEST(InviteLinkRoundTrip, EmptyOrOddPartsComeBackAsTheBuilderMeantThem) {
  auto link = sample_link();
  link.t = "";
  link.s = "";
  link.l = {"", "10.0.0.2:1", ""};
  link.n = std::string("bad \xff utf8");
  auto parsed = parse_invite_link(encode_invite_link(link));
  ASSERT_TRUE(parsed) << describe(parsed.error());
  EXPECT_FALSE(parsed->t);
  EXPECT_FALSE(parsed->s);
  EXPECT_EQ(parsed->l, std::vector<std::string>{"10.0.0.2:1"});
  EXPECT_EQ(parsed->n, "bad \xEF\xBF\xBD utf8");
}

// Both "join?" and "join/?" are accepted. Surrounding whitespace is trimmed before matching,
// including tabs, CR/LF and Unicode space characters written in UTF-8.
TEST(InviteLinkParse, AcceptsBothAppPrefixesAndSurroundingSpace) {
  auto expected = sample_link();
  auto query = encode_invite_query(expected) + "#k=" + k_text;
  const std::string texts[] = {
      "velmora://join?" + query,
      "velmora://join/?" + query,
      "  velmora://join?" + query + "\r\n",
      "\t" + encode_web_invite_link(expected, "https://velmora.example/j") + " \n",
      "\xC2\xA0velmora://join?" + query + "\xE3\x80\x80",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto parsed = parse_invite_link(text);
    ASSERT_TRUE(parsed) << describe(parsed.error());
    EXPECT_EQ(*parsed, expected);
  }
}

TEST(InviteLinkParse, ReadsPairsByTheirRules) {
  struct Case {
    std::string name, text;
    std::string n;
    std::vector<std::string> l;
    std::optional<std::string> t;
  };
  const std::string pk = "&pk=" + pk_text;
  const std::string k = "#k=" + k_text;
  // A '+' is not turned into a space, and pairs in the fragment override pairs in the query. An
  // empty t keeps an earlier value, but a later non-empty t replaces it. Keys are case-sensitive,
  // and pairs with no '=' or no key are skipped. An empty l gives an empty list, and a web link's
  // own page query is ignored.
  const Case cases[] = {
      {"escape", "velmora://join?n=%41" + pk + k, "A", {}, {}},
      {"plus stays", "velmora://join?n=a+b" + pk + k, "a+b", {}, {}},
      {"lower-case hex", "velmora://join?n=%e2%82%ac" + pk + k, "€", {}, {}},
      {"signed escape", "velmora://join?n=%+A" + pk + k, "\n", {}, {}},
      {"fragment wins", "velmora://join?n=query" + pk + "#n=frag&k=" + k_text, "frag", {}, {}},
      {"empty t keeps", "velmora://join?n=x&t=one&t=" + pk + k, "x", {}, "one"},
      {"later t replaces", "velmora://join?t=one&n=x&t=two" + pk + k, "x", {}, "two"},
      {"unknown keys", "velmora://join?n=x&zz=1&N=y&novalue&=v" + pk + k, "x", {}, {}},
      {"lan list",
       "velmora://join?n=x&l=1.2.3.4:5%2C6.7.8.9:10" + pk + k,
       "x",
       {"1.2.3.4:5", "6.7.8.9:10"},
       {}},
      {"empty lan", "velmora://join?n=x&l=" + pk + k, "x", {}, {}},
      {"no name", "velmora://join?pk=" + pk_text + k, "", {}, {}},
      {"web ignores page", "https://h/p?n=page&x#n=frag" + pk + "&k=" + k_text, "frag", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_invite_link(c.text);
    ASSERT_TRUE(parsed) << describe(parsed.error());
    EXPECT_EQ(parsed->n, c.n);
    EXPECT_EQ(parsed->l, c.l);
    EXPECT_EQ(parsed->t, c.t);
    EXPECT_EQ(parsed->pk, key_from(0));
    EXPECT_EQ(parsed->k, key_from(32));
  }
}

// Errors are compared by their describe() text, so the table also fixes which check wins. When
// neither pk nor k is present, the missing host key is reported. A bad escape fails even under an
// unknown key, so values are decoded before keys are matched.
TEST(InviteLinkParse, ReportsEachErrorWithItsText) {
  struct Case {
    std::string name, text, expected;
  };
  const std::string pk = "&pk=" + pk_text;
  const std::string k = "#k=" + k_text;
  // 43 base64url characters carry 258 bits, two more than 32 bytes need. The parser rejects a
  // final character whose two low bits are not zero, and '9' sets one of them.
  std::string bad_bits = pk_text;
  bad_bits.back() = '9';
  const Case cases[] = {
      {"empty", "", "not a Velmora link"},
      {"other scheme", "ftp://x#n=a" + pk, "not a Velmora link"},
      {"other velmora path", "velmora://open?n=a" + pk + k, "not a Velmora link"},
      {"capital scheme", "VELMORA://join?n=a" + pk + k, "not a Velmora link"},
      {"web without fragment", "https://velmora.example/join?n=a" + pk, "not a Velmora link"},
      {"unrelated fragment", "https://example.com/page#section", "not a Velmora link"},
      {"neither n nor pk", "velmora://join?t=x#k=" + k_text, "not a Velmora link"},
      {"app without #", "velmora://join?n=a" + pk, "the link is missing secret"},
      {"no pk", "velmora://join?n=a" + k, "the link is missing host key"},
      {"no pk and no k", "velmora://join?n=a#", "the link is missing host key"},
      {"44-char pk", "velmora://join?n=a&pk=" + pk_text + "A" + k,
       "the link has a damaged host key"},
      {"padded pk", "velmora://join?n=a&pk=" + pk_text + "=" + k,
       "the link has a damaged host key"},
      {"leftover bits", "velmora://join?n=a&pk=" + bad_bits + k, "the link has a damaged host key"},
      {"bad pk and no k", "velmora://join?n=a&pk=zz#", "the link has a damaged host key"},
      {"web no k", "https://x/#n=a" + pk, "the link is missing secret"},
      {"short k", "velmora://join?n=a" + pk + "#k=ICEi", "the link has a damaged secret"},
      {"k after #", "velmora://join?n=a" + pk + "#k=" + k_text + "#x",
       "the link has a damaged secret"},
      {"one hex digit", "velmora://join?n=%4" + pk + k, "the link has a damaged encoding"},
      {"bare percent", "velmora://join?n=%" + pk + k, "the link has a damaged encoding"},
      {"percent at end", "velmora://join?n=a" + pk + "#k=" + k_text + "&x=%",
       "the link has a damaged encoding"},
      {"not hex", "velmora://join?n=%zz" + pk + k, "the link has a damaged encoding"},
      {"sign without digit", "velmora://join?n=%+" + pk + k, "the link has a damaged encoding"},
      {"bad utf8", "velmora://join?n=%C3" + pk + k, "the link has a damaged encoding"},
      {"bad escape in unknown key", "velmora://join?q=%G1&n=a" + pk + k,
       "the link has a damaged encoding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_invite_link(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(describe(parsed.error()), c.expected);
  }
}

// The key text must be exactly 43 characters of the URL-safe alphabet with no padding. The '+' and
// '/' of the standard alphabet fail, and so does a well-formed encoding of 33 bytes.
TEST(DecodeKey32, AcceptsOnlyStrictUnpaddedBase64urlOf32Bytes) {
  EXPECT_EQ(decode_key32(pk_text), key_from(0));
  EXPECT_EQ(base64url_encode(key_from(32)), k_text);
  const std::string bad[] = {"",
                             pk_text.substr(1),
                             pk_text + "A",
                             pk_text + "=",
                             pk_text.substr(0, 42) + "+",
                             pk_text.substr(0, 42) + "/",
                             pk_text.substr(0, 42) + "9",
                             base64url_encode(std::vector<std::uint8_t>(33, 1))};
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decode_key32(text));
  }
}

}  // namespace
}  // namespace velmora
