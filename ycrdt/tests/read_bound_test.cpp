// What reading an update takes: its bound covers what decoding, the trial run and integration
// take of the heap, and an update whose reading is refused is refused before anything is made.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/crafted_updates.hpp"
#include "support/heap_probe.hpp"
#include "ycrdt/read_bound.hpp"
#include "ycrdt/text.hpp"
#include "ycrdt/transaction.hpp"

namespace {

using namespace ycrdt;
using velmora::testing::costly_to_read;
using velmora::testing::CostlyShape;
using velmora::testing::HeapProbe;
using Bytes = std::vector<uint8_t>;

// The work limit the relay reads its documents' updates with.
constexpr uint64_t relay_work = 8 * 1024 * 1024;

std::unique_ptr<Doc> doc_with_text(uint64_t client, const std::string& text) {
  auto doc = doc_new(client);
  Transaction t(*doc);
  EXPECT_TRUE(text_insert(t, get_text(*doc, "text"), 0, text));
  return doc;
}

// A document two clients typed into in turn, one to three characters at random places: many
// small items, as a long session's whole state holds.
Bytes typed_in_turn(size_t edits) {
  auto a = doc_new(1000001);
  auto b = doc_new(2000002);
  std::mt19937 rng(7);
  for (size_t i = 0; i < edits; ++i) {
    Doc& doc = i % 2 == 0 ? *a : *b;
    Doc& other = i % 2 == 0 ? *b : *a;
    {
      Transaction t(doc);
      Text text = get_text(doc, "text");
      const uint64_t len = text_len(text);
      if (len > 4 && rng() % 4 == 0) {
        EXPECT_TRUE(text_remove(t, text, rng() % (len - 1), 1));
      } else {
        EXPECT_TRUE(text_insert(t, text, rng() % (len + 1), std::string(1 + rng() % 3, 'x')));
      }
    }
    Transaction t(other);
    EXPECT_TRUE(apply_update_bytes(t, encode_state_as_update(doc, doc_state_vector(other))));
  }
  return encode_state_as_update(*a);
}

// Client 5's `count` structs, each written by `write(update, i)`, and deletions of `deleted`.
Bytes structs_of(size_t count, const std::function<StructRef(size_t)>& write,
                 DeleteSet deleted = {}) {
  Update u;
  for (size_t i = 0; i < count; ++i) u.clients[5].push_back(write(i));
  u.ds = std::move(deleted);
  return encode_update(u);
}

StructRef item(size_t clock, ContentKind kind) {
  StructRef s;
  s.id = {5, clock};
  s.content.kind = kind;
  if (clock == 0) {
    s.parent_kind = ParentKind::Root;
    s.parent_name = "a root named at more length than a string holds inside itself";
  } else {
    s.origin = some_id({5, clock - 1});
  }
  return s;
}

// One-character items of client 5, each after the one before (`chained`) or after the first.
Bytes one_char_items(size_t count, bool chained) {
  return structs_of(count, [&](size_t i) {
    StructRef s = item(i, ContentKind::String);
    if (i > 0 && !chained) s.origin = some_id({5, 0});
    s.content.text = "a";
    s.len = 1;
    return s;
  });
}

// Values of map entries, each under a key of its own longer than a string holds inside itself.
Bytes map_values(size_t count) {
  return structs_of(count, [](size_t i) {
    StructRef s = item(i, ContentKind::String);
    s.origin = {};
    s.parent_kind = ParentKind::Root;
    s.parent_name = "m";
    s.has_parent_sub = true;
    s.parent_sub = "an entry's key " + std::to_string(i);
    s.content.text = "a value longer than fifteen bytes";
    s.len = utf16_len(s.content.text);
    return s;
  });
}

// One item of many one-byte Any elements.
Bytes many_elements(size_t count) {
  Bytes b = {1, 1, 5, 0, 8, 1, 1, 'e'};
  for (uint64_t v = count;; v >>= 7) {
    b.push_back(static_cast<uint8_t>((v > 0x7f ? 0x80 : 0) | (v & 0x7f)));
    if (v <= 0x7f) break;
  }
  b.insert(b.end(), count, 120);  // the Any value true
  b.push_back(0);
  return b;
}

// Characters of client 5 from clock `from` on, which wait for clocks before it.
Bytes waiting_from(uint64_t from, size_t count) {
  return structs_of(count, [&](size_t i) {
    StructRef s = item(from + i, ContentKind::String);
    s.content.text = "w";
    s.len = 1;
    return s;
  });
}

// Deletions of every other clock of client 1 up to `clocks`.
Bytes scattered_deletions(uint64_t clocks) {
  DeleteSet ds;
  for (uint64_t clock = 0; clock < clocks; clock += 2) add_range(ds, 1, clock, 1);
  Update u;
  u.ds = std::move(ds);
  return encode_update(u);
}

struct Case {
  std::string name;
  std::function<std::unique_ptr<Doc>()> doc;
  Bytes update;
};

std::vector<Case> cases() {
  auto empty = [] { return doc_new(1); };
  auto text = [] { return doc_with_text(1, std::string(20000, 'b')); };
  auto waiting = [] {
    auto doc = doc_new(1);
    Transaction t(*doc);
    EXPECT_TRUE(apply_update_bytes(t, waiting_from(3000, 3000)));
    return doc;
  };
  std::vector<Case> all;
  for (CostlyShape shape : velmora::testing::costly_shapes) {
    all.push_back({velmora::testing::shape_name(shape), empty, costly_to_read(shape, 16 * 1024)});
  }
  all.push_back({"a long insert", empty,
                 encode_state_as_update(*doc_with_text(9, std::string(1 << 20, 'a')))});
  all.push_back({"two editors typing in turn", empty, typed_in_turn(3000)});
  all.push_back(
      {"one-character items, each after the one before", empty, one_char_items(20000, true)});
  all.push_back({"one-character items, each after the first", empty, one_char_items(4000, false)});
  all.push_back({"map entries with long keys", empty, map_values(4000)});
  all.push_back({"elements", empty, many_elements(100000)});
  all.push_back({"structs left waiting", empty, waiting_from(1000, 5000)});
  all.push_back({"structs completing those that wait", waiting, waiting_from(0, 3000)});
  all.push_back({"scattered deletions", text, scattered_deletions(20000)});
  return all;
}

// Every case's reading, within the relay's work limit and without one: until the update's
// growth is admitted the heap holds at most the reading bound more, and at most the bound and the
// admitted growth together until the update has been applied.
TEST(UpdateReading, TheBoundCoversWhatReadingTakes) {
  for (const Case& c : cases()) {
    for (uint64_t work : {relay_work, UINT64_MAX}) {
      SCOPED_TRACE(c.name + (work == relay_work ? ", relay's work limit" : ", no work limit"));
      auto doc = c.doc();
      std::optional<uint64_t> bound;
      std::optional<int64_t> peak_before_admit;
      uint64_t memory = 0;
      HeapProbe probe;
      UpdateLimits limits{work, UINT64_MAX,
                          [&](const UpdateCost& cost) {
                            peak_before_admit = probe.peak();
                            memory = cost.memory;
                            return true;
                          },
                          [&](uint64_t bytes) {
                            bound = bytes;
                            return true;
                          }};
      {
        Transaction t(*doc);
        (void)apply_update_bytes(t, c.update, limits);
      }
      ASSERT_TRUE(bound);
      if (peak_before_admit) {
        EXPECT_LE(*peak_before_admit, static_cast<int64_t>(*bound));
      }
      EXPECT_LE(probe.peak(), static_cast<int64_t>(*bound + memory));
    }
  }
}

// Updates of each costly shape, as large as one message may carry, take about a hundred times
// their size or more to read. Refused by the holder before that, or past a limit of what reading
// may take, they are refused having made next to nothing, and change nothing.
TEST(UpdateReading, AnUpdateRefusedItsReadingIsRefusedBeforeItIsDecoded) {
  constexpr size_t message_bytes = 4 * 1024 * 1024;
  for (CostlyShape shape : velmora::testing::costly_shapes) {
    const Bytes update = costly_to_read(shape, message_bytes);
    for (bool by_limit : {false, true}) {
      SCOPED_TRACE(std::string(velmora::testing::shape_name(shape)) +
                   (by_limit ? ", past the limit" : ", refused by the holder"));
      auto doc = doc_with_text(1, "abc");
      const Bytes before = encode_state_as_update(*doc);
      std::optional<uint64_t> asked;
      bool admitted = false;
      UpdateLimits limits{relay_work, UINT64_MAX,
                          [&](const UpdateCost&) { return admitted = true; },
                          [&](uint64_t bytes) {
                            asked = bytes;
                            return false;
                          }};
      if (by_limit) limits.max_reading = 64 * 1024 * 1024;
      Result<UpdateCost> applied = UpdateCost{};
      HeapProbe probe;
      {
        Transaction t(*doc);
        applied = apply_update_bytes(t, update, limits);
      }
      EXPECT_LT(probe.peak(), 64 * 1024);
      ASSERT_FALSE(applied);
      EXPECT_EQ(applied.error(), by_limit ? Error::TooCostlyToRead : Error::NotAdmitted);
      EXPECT_FALSE(admitted);
      EXPECT_EQ(asked.has_value(), !by_limit);
      if (asked) {
        EXPECT_GT(*asked, 100 * update.size());
      }
      EXPECT_EQ(encode_state_as_update(*doc), before);
    }
  }
}

// The pass over the bytes refuses what decoding refuses, with the same error, and asks nothing.
TEST(UpdateReading, BytesThatDontDecodeAreRefusedAsDecodingRefusesThem) {
  const Bytes good = costly_to_read(CostlyShape::NestedTypes, 4096);
  for (size_t cut : {size_t{1}, size_t{7}, good.size() / 2, good.size() - 1}) {
    SCOPED_TRACE(cut);
    const Bytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    auto decoded = decode_update(truncated);
    ASSERT_FALSE(decoded);
    auto doc = doc_new(1);
    bool asked = false;
    Transaction t(*doc);
    auto applied = apply_update_bytes(
        t, truncated,
        UpdateLimits{UINT64_MAX, UINT64_MAX, {}, [&](uint64_t) { return asked = true; }});
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), decoded.error());
    EXPECT_FALSE(asked);
  }
}

}  // namespace
