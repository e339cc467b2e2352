// The file-sync memory as kept on disk: it reads back as written, and anything else (cut short,
// damaged, another host or folder, hostile content behind a right checksum) reads as no memory.

#include <gtest/gtest.h>

#include "filesync/memory.hpp"
#include "support/file_sync_fixture.hpp"

namespace velmora {
namespace {

using testing::hash_of;

const std::filesystem::path memory_root = "/home/ann/projects/Game";

// Builds a key with every byte set to fill, so key_of(1) and key_of(2) stand for two different
// hosts in the wrong-host checks.
Key32 key_of(std::uint8_t fill) {
  Key32 key;
  key.fill(fill);
  return key;
}

// Puts at least one entry in every kept field, including an unsettled path whose first content is
// nullopt, so the round trip covers absent contents as well as present ones.
FileSyncMemory sample_memory() {
  FileSyncMemory memory;
  memory.known = {{"level.txt", hash_of("mine")}, {"scripts/player.gd", hash_of("extends Node")}};
  memory.held = {{"art/open.png", hash_of("held")}};
  memory.unsettled = {{"level.txt", {hash_of("before")}},
                      {"made/new.gd", {std::nullopt, hash_of("first send")}}};
  memory.hash_cache["level.txt"] = ScanCacheEntry{4, 7, hash_of("mine")};
  Token16 session{};
  session.fill(9);
  memory.heard = HeardLandings{session, 123456789};
  memory.heard_after = {"data/f1.txt", "level.txt"};
  return memory;
}

// Compares field by field because hash_cache is written but not read back, so it must come back
// empty whatever the written memory held.
void expect_same(const FileSyncMemory& got, const FileSyncMemory& want) {
  EXPECT_EQ(got.known, want.known);
  EXPECT_EQ(got.held, want.held);
  EXPECT_EQ(got.unsettled, want.unsettled);
  EXPECT_EQ(got.heard, want.heard);
  EXPECT_EQ(got.heard_after, want.heard_after);
  EXPECT_TRUE(got.hash_cache.empty());  // not kept: hashed again after a restart
}

TEST(FileSyncMemoryBytes, ReadBackAsWrittenForTheSameHostAndFolderOnly) {
  const Bytes bytes = encode_file_memory(key_of(1), memory_root, sample_memory());
  auto read = decode_file_memory(bytes, key_of(1), memory_root);
  ASSERT_TRUE(read.has_value());
  expect_same(*read, sample_memory());
  // The same bytes under another host key must fail, since the header binds the body to the key it
  // was written with.
  EXPECT_FALSE(decode_file_memory(bytes, key_of(2), memory_root).has_value());
  EXPECT_FALSE(decode_file_memory(bytes, key_of(1), "/home/ann/projects/Game copy").has_value());
  // A default memory with every list empty must still encode and read back, so empty lists are a
  // valid memory.
  auto empty =
      decode_file_memory(encode_file_memory(key_of(1), memory_root, {}), key_of(1), memory_root);
  ASSERT_TRUE(empty.has_value());
  expect_same(*empty, {});
}

TEST(FileSyncMemoryBytes, ACutOrDamagedFileIsNoMemory) {
  const Bytes bytes = encode_file_memory(key_of(1), memory_root, sample_memory());
  // Every strict prefix, from zero bytes up to one byte short, must be rejected; the full length
  // is left out because that is the valid file.
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(
        decode_file_memory(ByteSpan(bytes).first(size), key_of(1), memory_root).has_value());
  }
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    SCOPED_TRACE(at);
    Bytes damaged = bytes;
    // Flipping bit 0x20 of each byte in turn damages either the body or the trailing checksum, and
    // every such single-byte change must read as no memory.
    damaged[at] ^= 0x20;
    EXPECT_FALSE(decode_file_memory(damaged, key_of(1), memory_root).has_value());
  }
}

// A body as the writer lays it out, for the host key 1 and `memory_root`, with its checksum;
// "VMFSMEM1" is the layout without the recent sends.
struct Body {
  // Holds the body so far; a test appends its list contents straight to out between construction
  // and finish.
  WireWriter out;
  // The header in order: the magic as raw bytes with no length, the host key as raw bytes, then
  // the root bytes with a length in front.
  explicit Body(std::string_view magic = "VMFSMEM1") {
    out.write_raw(ByteSpan(reinterpret_cast<const std::uint8_t*>(magic.data()), magic.size()));
    out.write_raw(key_of(1));
    const auto& root = memory_root.native();
    out.write_bytes(ByteSpan(reinterpret_cast<const std::uint8_t*>(root.data()), root.size()));
  }
  // One list entry: the path as a string, then the raw hash of content.
  void entry(std::string_view path, std::string_view content) {
    out.write_string(path);
    out.write_raw(hash_of(content));
  }
  // Appends the hash of the whole body as the checksum, so a hostile body passes that check and
  // only the content checks can reject it.
  Bytes finish() {
    Bytes bytes = out.take();
    const Hash32 sum = hash_bytes(bytes);
    bytes.insert(bytes.end(), sum.begin(), sum.end());
    return bytes;
  }
};

struct HostileCase {
  const char* name;
  std::function<void(Body&)> write;
};

TEST(FileSyncMemoryBytes, ContentNoWriterMakesIsNoMemoryEvenWithARightChecksum) {
  // Under VMFSMEM1 three counted lists follow the header; each case below breaks exactly one rule
  // in them.
  const HostileCase cases[] = {
      {"a path out of the project",
       [](Body& b) {
         // The first list holds one entry whose path climbs out of the root.
         b.out.write_varint(1);
         b.entry("../outside.txt", "x");
         b.out.write_varint(0);
         b.out.write_varint(0);
       }},
      {"paths out of order",
       [](Body& b) {
         // Two entries in descending order; a list must run in ascending path order.
         b.out.write_varint(2);
         b.entry("b.txt", "x");
         b.entry("a.txt", "x");
         b.out.write_varint(0);
         b.out.write_varint(0);
       }},
      {"a path twice",
       [](Body& b) {
         // The same path twice in the second list, with different hashes; strict ordering forbids
         // repeats.
         b.out.write_varint(0);
         b.out.write_varint(2);
         b.entry("a.txt", "x");
         b.entry("a.txt", "y");
         b.out.write_varint(0);
       }},
      {"an unsettled path without contents",
       [](Body& b) {
         // A third-list entry is a path, then a count of its contents; a count of zero is
         // rejected.
         b.out.write_varint(0);
         b.out.write_varint(0);
         b.out.write_varint(1);
         b.out.write_string("a.txt");
         b.out.write_varint(0);
       }},
      {"too many unsettled contents",
       [](Body& b) {
         // One content past max_memory_unsettled_contents, each written as absent, so only the
         // limit on the count can reject it.
         b.out.write_varint(0);
         b.out.write_varint(0);
         b.out.write_varint(1);
         b.out.write_string("a.txt");
         b.out.write_varint(max_memory_unsettled_contents + 1);
         for (std::size_t i = 0; i <= max_memory_unsettled_contents; ++i) b.out.write_bool(false);
       }},
      {"a count beyond the content",
       [](Body& b) {
         // A count of 2^30 = 1073741824 entries with only one entry behind it; the reader must
         // fail when the bytes run out instead of trusting the count.
         b.out.write_varint(1u << 30);
         b.entry("a.txt", "x");
       }},
      {"bytes after the lists",
       [](Body& b) {
         b.out.write_varint(0);
         b.out.write_varint(0);
         b.out.write_varint(0);
         // Three empty lists, then one stray byte before the checksum.
         b.out.write_byte(0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Body for each case, so no case inherits another's bytes.
    Body body;
    c.write(body);
    EXPECT_FALSE(decode_file_memory(body.finish(), key_of(1), memory_root).has_value());
  }
  // The same layout with sound content reads, as a memory without recent sends.
  Body sound;
  // The same layout with one ascending, in-root entry, as a check that the cases above fail only
  // on the fault each one adds.
  sound.out.write_varint(1);
  sound.entry("a.txt", "x");
  sound.out.write_varint(0);
  sound.out.write_varint(0);
  auto read = decode_file_memory(sound.finish(), key_of(1), memory_root);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->known.size(), 1u);
}

// An earlier build kept the sends of its last minute, with their times, in a fourth list: its
// memory still reads (the sends are dropped), unless that list holds what no writer made.
TEST(FileSyncMemoryBytes, TimedSendsOfAnEarlierBuildAreReadAndDroppedAndHostileOnesAreNoMemory) {
  // A send in the VMFSMEM2 fourth list: path, time in milliseconds, then a tag byte; tag 0 carries
  // nothing after it.
  struct Send {
    std::string_view path;
    std::uint64_t millis;
    std::uint8_t content_tag = 0;  // 1: a SHA-256 follows
  };
  auto with_sends = [](std::initializer_list<Send> sends) {
    Body body("VMFSMEM2");
    body.out.write_varint(1);
    body.entry("level.txt", "agreed");
    body.out.write_varint(0);
    body.out.write_varint(0);
    body.out.write_varint(sends.size());
    for (const auto& send : sends) {
      body.out.write_string(send.path);
      body.out.write_varint(send.millis);
      body.out.write_byte(send.content_tag);
      if (send.content_tag == 1) body.out.write_raw(hash_of("sent"));
    }
    return decode_file_memory(body.finish(), key_of(1), memory_root);
  };
  // Two sends in path order, one with content and one exactly at max_memory_send_millis; both are
  // accepted and dropped, so only the known list remains.
  auto earlier = with_sends({{"a.txt", 1, 1}, {"b.txt", max_memory_send_millis}});
  ASSERT_TRUE(earlier.has_value());
  EXPECT_EQ(earlier->known, (std::map<std::string, Hash32>{{"level.txt", hash_of("agreed")}}));
  EXPECT_FALSE(with_sends({{"b.txt", 1}, {"a.txt", 1}}).has_value());
  // One millisecond past the limit is rejected.
  EXPECT_FALSE(with_sends({{"a.txt", max_memory_send_millis + 1}}).has_value());
  // The path stays inside the root but lies under .godot, and it is still refused.
  EXPECT_FALSE(with_sends({{".godot/x.txt", 1}}).has_value());
  // Tag 2 is neither of the two tags a writer makes.
  EXPECT_FALSE(with_sends({{"a.txt", 1, 2}}).has_value());
  // The older layout's body under the newer name lacks its last list.
  Body cut("VMFSMEM2");
  // Only three lists under VMFSMEM2, which needs four.
  cut.out.write_varint(0);
  cut.out.write_varint(0);
  cut.out.write_varint(0);
  EXPECT_FALSE(decode_file_memory(cut.finish(), key_of(1), memory_root).has_value());
}

TEST(FileSyncMemoryBytes, WhatWasHeardOfTheHostsChangesReadsOnlyWhenWhole) {
  // Writes four empty lists, then whatever heard appends, before the checksum.
  auto with_heard = [](std::string_view magic, std::function<void(WireWriter&)> heard) {
    Body body(magic);
    for (int list = 0; list < 4; ++list) body.out.write_varint(0);
    heard(body.out);
    return decode_file_memory(body.finish(), key_of(1), memory_root);
  };
  // A heard record: true for present, a 16-byte token, then the landing count.
  auto count = [](std::uint64_t landings) {
    return [=](WireWriter& out) {
      out.write_bool(true);
      out.write_raw(Token16{});
      out.write_varint(landings);
    };
  };
  // order_count_mask is the largest count accepted; one more is rejected.
  auto read = with_heard("VMFSMEM3", count(order_count_mask));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->heard, (HeardLandings{Token16{}, order_count_mask}));
  EXPECT_FALSE(with_heard("VMFSMEM3", count(order_count_mask + 1)).has_value());
  // VMFSMEM3 needs the heard record, so a body that ends after the lists is no memory.
  EXPECT_FALSE(with_heard("VMFSMEM3", [](WireWriter&) {}).has_value());  // cut short
  // A presence byte of 2 is neither false nor true.
  EXPECT_FALSE(with_heard("VMFSMEM3", [](WireWriter& out) { out.write_byte(2); }).has_value());
  // Written by an earlier build, without it: nothing heard.
  read = with_heard("VMFSMEM2", [](WireWriter&) {});
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->heard.has_value());
  // The paths heard after the count: in path order, shareable, whole.
  auto with_after = [&](std::vector<std::string> paths, bool cut) {
    // VMFSMEM4 puts a count of paths after the heard record; with cut, the count claims one more
    // path than is written.
    return with_heard("VMFSMEM4", [=](WireWriter& out) {
      out.write_bool(false);
      out.write_varint(paths.size() + (cut ? 1 : 0));
      for (const auto& path : paths) out.write_string(path);
    });
  };
  read = with_after({"a.txt", "b/c.txt"}, false);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->heard_after, (std::set<std::string>{"a.txt", "b/c.txt"}));
  EXPECT_FALSE(with_after({"b.txt", "a.txt"}, false).has_value());
  EXPECT_FALSE(with_after({"../a.txt"}, false).has_value());
  EXPECT_FALSE(with_after({"a.txt"}, true).has_value());
  // VMFSMEM3 has no list of paths after the record, so heard_after reads as empty.
  read = with_heard("VMFSMEM3", [](WireWriter& out) { out.write_bool(false); });
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->heard_after.empty());
}

}  // namespace
}  // namespace velmora
