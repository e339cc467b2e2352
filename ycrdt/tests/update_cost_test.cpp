// Bounds of what an update costs: they cover what integration does, an update past a limit is
// refused without changing anything, and ordinary edits stay far below any limit.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <set>
#include <utility>

#include "support/crafted_updates.hpp"
#include "ycrdt/heap.hpp"
#include "ycrdt/text.hpp"
#include "ycrdt/transaction.hpp"

namespace {

using namespace ycrdt;
using Bytes = std::vector<uint8_t>;

// Client 1's "abc", typed as one item: "c" (1, 2) ends it and nothing follows.
const Bytes abc = {1, 1, 1, 0, 4, 1, 4, 't', 'e', 'x', 't', 3, 'a', 'b', 'c', 0};
const Id after_c = {1, 2};

std::unique_ptr<Doc> doc_with_abc() {
  auto doc = doc_new(99);
  Transaction t(*doc);
  EXPECT_TRUE(apply_update_bytes(t, abc));
  return doc;
}

// One character of `client` at its clock 0. Without either origin it goes to root "text".
StructRef crafted_char(uint64_t client, OptId origin, OptId right_origin) {
  StructRef s = velmora::testing::one_char(client, origin, right_origin);
  if (!origin.present && !right_origin.present) {
    s.parent_kind = ParentKind::Root;
    s.parent_name = "text";
  }
  return s;
}

// Makes structs from clients no other struct of the run uses.
struct Crafter {
  explicit Crafter(uint32_t seed) : rng(seed) {}

  std::mt19937 rng;
  std::set<uint64_t> used = {1, 99};
  std::vector<Id> made;  // every struct made so far, in order

  uint64_t fresh_client() {
    while (true) {
      uint64_t client = 2 + rng() % 1000000;
      if (used.insert(client).second) return client;
    }
  }
  // An earlier struct's id, or none one time in `none_one_in`.
  OptId earlier(uint32_t none_one_in) {
    if (made.empty() || rng() % none_one_in == 0) return {};
    return some_id(made[rng() % made.size()]);
  }
  // One update of `count` characters, each placed by `place` (origin, right origin).
  Bytes update(size_t count, const std::function<std::pair<OptId, OptId>()>& place) {
    Update u;
    std::vector<Id> now;
    for (size_t i = 0; i < count; ++i) {
      uint64_t client = fresh_client();
      auto [origin, right] = place();
      u.clients[client].push_back(crafted_char(client, origin, right));
      now.push_back({client, 0});
    }
    made.insert(made.end(), now.begin(), now.end());
    return encode_update(u);
  }
};

struct Applied {
  Result<UpdateCost> cost;
  uint64_t scanned = 0;
};

Applied apply_within(Doc& doc, const Bytes& update, UpdateLimits limits) {
  Transaction t(doc);
  Applied applied{apply_update_bytes(t, update, limits), 0};
  applied.scanned = t.scan_steps;
  return applied;
}

// Shapes of updates whose conflict scans pass many items, most of them the update's own: many
// clients at one place with right origins among one another, a second batch at the same place,
// chains hanging off one another, inserts at the start of the type, inserts after a first
// batch's items mixed with inserts at the place that pass them and what hangs off them, and
// many children of one of the update's own structs. Every scan stays within its
// bound, every whole state within its growth bound, the heap within its memory bound, and the
// result is what an unbounded apply gives.
TEST(UpdateCost, BoundsCoverWhatIntegrationDoes) {
  using Make = std::function<std::vector<Bytes>(Crafter&)>;
  auto at_c = [](Crafter& c) { return [&c] { return std::pair{some_id(after_c), c.earlier(4)}; }; };
  const std::vector<std::pair<const char*, Make>> shapes = {
      {"siblings with right origins among one another",
       [&](Crafter& c) { return std::vector<Bytes>{c.update(200, at_c(c))}; }},
      {"a second batch at the same place",
       [&](Crafter& c) {
         return std::vector<Bytes>{c.update(150, at_c(c)), c.update(150, at_c(c))};
       }},
      {"chains hanging off one another",
       [&](Crafter& c) {
         return std::vector<Bytes>{c.update(200, [&c] {
           OptId origin = c.earlier(3);
           return std::pair{origin.present ? origin : some_id(after_c), c.earlier(3)};
         })};
       }},
      {"at the start of the type",
       [&](Crafter& c) {
         return std::vector<Bytes>{c.update(200, [&c] {
           return std::pair{OptId{}, c.earlier(5)};
         })};
       }},
      {"after a first batch's items, and past them",
       [&](Crafter& c) {
         Bytes first = c.update(100, at_c(c));
         std::vector<Id> held = c.made;
         Bytes second = c.update(200, [&c, held] {
           OptId origin = c.rng() % 2 ? some_id(held[c.rng() % held.size()]) : some_id(after_c);
           return std::pair{origin, c.earlier(4)};
         });
         return std::vector<Bytes>{first, second};
       }},
      {"past a first batch and what hangs off its items",
       [&](Crafter& c) {
         // The first batch's clients are the lowest, those hanging off its items the highest:
         // the inserts at the place come last and pass all of them.
         Update first;
         std::vector<Id> held;
         for (uint64_t client = 100; client < 200; ++client) {
           first.clients[client].push_back(crafted_char(client, some_id(after_c), {}));
           held.push_back({client, 0});
         }
         Update second;
         for (uint64_t client = 1000000; client < 1000200; ++client) {
           const Id below = held[c.rng() % held.size()];
           second.clients[client].push_back(crafted_char(client, some_id(below), {}));
         }
         for (uint64_t client = 5000; client < 5030; ++client) {
           second.clients[client].push_back(crafted_char(client, some_id(after_c), {}));
         }
         return std::vector<Bytes>{encode_update(first), encode_update(second)};
       }},
      {"many children of one new struct",
       [&](Crafter& c) {
         Update u;
         const uint64_t parent = c.fresh_client();
         u.clients[parent].push_back(crafted_char(parent, some_id(after_c), {}));
         std::vector<Id> children;
         for (int i = 0; i < 200; ++i) {
           const uint64_t client = c.fresh_client();
           OptId right = children.empty() || c.rng() % 4 == 0
                             ? OptId{}
                             : some_id(children[c.rng() % children.size()]);
           u.clients[client].push_back(crafted_char(client, some_id({parent, 0}), right));
           children.push_back({client, 0});
         }
         return std::vector<Bytes>{encode_update(u)};
       }},
  };
  for (const auto& [name, make] : shapes) {
    for (uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(seed));
      Crafter crafter(seed);
      auto updates = make(crafter);
      auto bounded = doc_with_abc();
      auto plain = doc_with_abc();
      uint64_t scanned = 0;
      for (const auto& u : updates) {
        const size_t before = encode_state_as_update(*bounded).size();
        const uint64_t heap_before = doc_heap_bytes(*bounded);
        auto applied = apply_within(*bounded, u, {});
        ASSERT_TRUE(applied.cost);
        EXPECT_LE(applied.scanned, applied.cost->scans);
        EXPECT_LE(applied.cost->scans, applied.cost->work);
        EXPECT_LE(encode_state_as_update(*bounded).size(), before + applied.cost->growth);
        EXPECT_LE(doc_heap_bytes(*bounded), heap_before + applied.cost->memory);
        scanned += applied.scanned;

        Transaction t(*plain);
        ASSERT_TRUE(apply_update_bytes(t, u));
      }
      EXPECT_GT(scanned, 100u) << "the shape hardly scans";
      EXPECT_EQ(encode_state_as_update(*bounded), encode_state_as_update(*plain));
    }
  }
}

// Structs that name roots the document lacks make them: each new root's type, its positions and
// both copies of its name stay within the memory bound, for short names, names just past what a
// string holds inside itself (whose copy then takes twice that) and long ones.
TEST(UpdateCost, RootsAnUpdateMakesAreWithinItsMemoryBound) {
  for (size_t length : {0, 14, 16, 40}) {
    SCOPED_TRACE(length);
    const std::string prefix(length, 'r');
    {
      auto doc = doc_new(99);
      const uint64_t heap_before = doc_heap_bytes(*doc);
      get_or_insert_root(*doc, prefix + "2");
      EXPECT_LE(doc_heap_bytes(*doc), heap_before + root_heap_bound(prefix + "2"));
    }
    Update u;
    for (uint64_t client = 2; client < 12; ++client) {
      StructRef s = crafted_char(client, {}, {});
      s.parent_name = prefix + std::to_string(client);
      u.clients[client].push_back(std::move(s));
    }
    auto doc = doc_with_abc();
    const uint64_t heap_before = doc_heap_bytes(*doc);
    auto applied = apply_within(*doc, encode_update(u), {});
    ASSERT_TRUE(applied.cost);
    EXPECT_EQ(doc->roots.size(), 11u);
    EXPECT_LE(doc_heap_bytes(*doc), heap_before + applied.cost->memory);
  }
}

// Structs an update leaves waiting stay within its memory bound: a gap between two waiting
// structs waits with them, and one more struct for a client with many waiting joins their list.
TEST(UpdateCost, StructsLeftWaitingAreWithinTheMemoryBound) {
  // Deleted characters of client 5 from `clock` on, `step` clocks apart (the cheapest structs
  // to send); the document lacks clock 0.
  auto waiting = [](uint64_t clock, size_t count, uint64_t step) {
    Update u;
    for (size_t i = 0; i < count; ++i) {
      StructRef s = crafted_char(5, some_id(after_c), {});
      s.id.clock = clock + i * step;
      s.content = Content{ContentKind::Deleted, {}, 1, nullptr};
      u.clients[5].push_back(std::move(s));
    }
    return encode_update(u);
  };
  const std::vector<std::pair<const char*, std::vector<Bytes>>> cases = {
      {"gaps between waiting structs", {waiting(10, 40, 2)}},
      {"one more for a client with many waiting", {waiting(10, 64, 1), waiting(100, 1, 1)}},
  };
  for (const auto& [name, updates] : cases) {
    SCOPED_TRACE(name);
    auto doc = doc_with_abc();
    for (const Bytes& update : updates) {
      const uint64_t heap_before = doc_heap_bytes(*doc);
      auto applied = apply_within(*doc, update, {});
      ASSERT_TRUE(applied.cost);
      EXPECT_LE(doc_heap_bytes(*doc), heap_before + applied.cost->memory);
    }
    EXPECT_TRUE(has_pending(*doc));
  }
}

// The second of two batches of one-character inserts at one place, from clients that interleave
// with the first's, scans past the first batch: past the work limit or the growth limit it is
// refused with its reason, and the document, its pending structs and its observers see nothing;
// at exactly its bounds it goes in.
TEST(UpdateCost, AnUpdatePastALimitIsRefusedAndChangesNothing) {
  auto batch = [](uint64_t first_client) {
    Update u;
    for (uint64_t i = 0; i < 300; ++i) {
      const uint64_t client = first_client + 2 * i;
      u.clients[client].push_back(crafted_char(client, some_id(after_c), {}));
    }
    return encode_update(u);
  };
  const Bytes first = batch(1000);
  const Bytes second = batch(1001);
  // Client 7's clock 5, which waits for clocks 0 to 4: a refused update must leave it waiting.
  const Bytes waits = {1, 1, 7, 5, 0x84, 7, 4, 1, 'w', 0};
  auto measured = doc_with_abc();
  ASSERT_TRUE(apply_within(*measured, first, {}).cost);
  ASSERT_TRUE(apply_within(*measured, waits, {}).cost);
  auto bounds = apply_within(*measured, second, {});
  ASSERT_TRUE(bounds.cost);
  const UpdateCost cost = *bounds.cost;
  EXPECT_GT(bounds.scanned, 300u * 300 / 4) << "each insert passes the first batch's lower ids";

  struct Case {
    const char* name;
    UpdateLimits limits;
    std::optional<Error> refused;
  };
  const std::vector<Case> cases = {
      {"one unit of work short", {cost.work - 1, cost.growth, {}}, Error::TooCostly},
      {"one byte of growth short", {cost.work, cost.growth - 1, {}}, Error::TooLarge},
      {"its holder has no room for it",
       {cost.work, cost.growth, [](const UpdateCost&) { return false; }},
       Error::NotAdmitted},
      {"at exactly its bounds",
       {cost.work, cost.growth, [cost](const UpdateCost& c) { return c.memory == cost.memory; }},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = doc_with_abc();
    ASSERT_TRUE(apply_within(*doc, first, {}).cost);
    ASSERT_TRUE(apply_within(*doc, waits, {}).cost);
    const Bytes before = encode_state_as_update(*doc);
    const std::string text = text_string(get_text(*doc, "text"));
    bool observed = false;
    observe_updates(*doc, "seen", [&](Transaction&, const Bytes&) { observed = true; });
    auto applied = apply_within(*doc, second, c.limits);
    if (c.refused) {
      ASSERT_FALSE(applied.cost);
      EXPECT_EQ(applied.cost.error(), *c.refused);
      EXPECT_EQ(encode_state_as_update(*doc), before);
      EXPECT_EQ(text_string(get_text(*doc, "text")), text);
      EXPECT_EQ(applied.scanned, 0u);
      EXPECT_FALSE(observed);
    } else {
      ASSERT_TRUE(applied.cost);
      EXPECT_EQ(encode_state_as_update(*doc), encode_state_as_update(*measured));
      EXPECT_EQ(text_string(get_text(*doc, "text")).size(), text.size() + 300);
      EXPECT_TRUE(observed);
    }
    EXPECT_TRUE(has_pending(*doc));
  }
}

// One value of map entry "k" of root "text" from `client` at `clock`: the entry's first value
// names its type and key, a later one follows `origin`.
StructRef entry_value(uint64_t client, uint64_t clock, OptId origin, OptId right_origin) {
  StructRef s = velmora::testing::one_char(client, origin, right_origin);
  s.id.clock = clock;
  if (!origin.present && !right_origin.present) {
    s.parent_kind = ParentKind::Root;
    s.parent_name = "text";
    s.has_parent_sub = true;
    s.parent_sub = "k";
  }
  return s;
}

// A value of a map entry without an origin starts its conflict scan at the entry's first value,
// found by walking left from its current value past every value the entry had. A run of updates
// each setting entry "k" that way, after 2,000 ordinary sets, is charged at least that walk for
// every value: without either origin (each goes first, and its scan stops at once), and with only
// a right origin inside the entry (its scan then passes the entry's values up to that origin).
// Every walk and scan stays within the bound.
TEST(UpdateCost, AMapEntryWithoutOriginPaysForTheWalkToItsFirstValue) {
  constexpr uint64_t sets = 2000;
  Update chain;
  for (uint64_t clock = 0; clock < sets; ++clock) {
    OptId origin = clock == 0 ? OptId{} : some_id({5000, clock - 1});
    chain.clients[5000].push_back(entry_value(5000, clock, origin, {}));
  }
  struct Case {
    const char* name;
    uint64_t first_client;
    int64_t client_step;
    OptId right_origin;
  };
  const std::vector<Case> cases = {
      {"without either origin", 4000, -1, {}},
      {"with only a right origin inside the entry", 6000, 1, some_id({5000, sets / 2})},
  };
  constexpr uint64_t updates = 20;
  constexpr uint64_t per_update = 5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = doc_with_abc();
    ASSERT_TRUE(apply_within(*doc, encode_update(chain), {}).cost);
    uint64_t client = c.first_client;
    uint64_t work = 0;
    for (uint64_t i = 0; i < updates; ++i) {
      Update run;
      for (uint64_t j = 0; j < per_update; ++j, client += c.client_step) {
        run.clients[client].push_back(entry_value(client, 0, {}, c.right_origin));
      }
      auto applied = apply_within(*doc, encode_update(run), {});
      ASSERT_TRUE(applied.cost);
      EXPECT_LE(applied.scanned, applied.cost->scans);
      work += applied.cost->work;
    }
    EXPECT_GE(work, updates * per_update * sets);
  }
}

// A cut inside a surrogate pair gives both sides bytes of their own, copying the rest of the
// piece it cuts. A run of them from the start of a long text that isn't ASCII (deleted ranges of
// length 0, each at the second unit of a pair) is charged work for the bytes copied, and the
// heap stays within its bound.
TEST(UpdateCost, CutsInsideSurrogatePairsPayForTheBytesTheyCopy) {
  std::string emoji;
  for (int i = 0; i < 25000; ++i) emoji += "\xF0\x9F\x98\x80";
  auto doc = doc_new(1);
  {
    Transaction t(*doc);
    ASSERT_TRUE(text_insert(t, get_text(*doc, "text"), 0, emoji));
  }
  constexpr uint64_t cuts = 1000;
  Bytes update = {0, 1, 1};  // no structs; deletions of client 1
  auto var_uint = [&update](uint64_t v) {
    for (; v > 0x7f; v >>= 7) update.push_back(static_cast<uint8_t>(0x80 | (v & 0x7f)));
    update.push_back(static_cast<uint8_t>(v));
  };
  var_uint(cuts);
  for (uint64_t i = 0; i < cuts; ++i) {
    var_uint(1 + 2 * i);
    var_uint(0);
  }
  const uint64_t heap_before = doc_heap_bytes(*doc);
  auto applied = apply_within(*doc, update, {});
  ASSERT_TRUE(applied.cost);
  EXPECT_GE(applied.cost->work, cuts * emoji.size() / 256);
  EXPECT_LE(doc_heap_bytes(*doc), heap_before + applied.cost->memory);
  EXPECT_EQ(text_string(get_text(*doc, "text")).size(), emoji.size() + 2 * cuts);
}

// Two writers typing, deleting and replacing at random places and hearing each other every
// few edits: each of their updates, taken by a third replica, is bounded far below any limit a
// relay would set (thousands of units against millions).
TEST(UpdateCost, OrdinaryEditsCostLittle) {
  std::mt19937 rng(5);
  struct Writer {
    std::unique_ptr<Doc> doc;
    Text text;
    std::vector<Bytes> sent;
  };
  std::vector<Writer> writers;
  for (uint64_t id : {10u, 20u}) {
    auto doc = doc_new(id);
    Text text = get_text(*doc, "text");
    writers.push_back({std::move(doc), text, {}});
    observe_updates(*writers.back().doc, "out",
                    [&writers, i = writers.size() - 1](Transaction& t, const Bytes& u) {
                      if (!t.origin) writers[i].sent.push_back(u);
                    });
  }
  auto reader = doc_new(30);
  uint64_t most_work = 0;
  for (int step = 0; step < 600; ++step) {
    Writer& w = writers[rng() % 2];
    {
      Transaction t(*w.doc);
      const uint64_t len = text_len(w.text);
      const uint64_t at = rng() % (len + 1);
      const uint64_t del = std::min<uint64_t>(len - at, rng() % 3 == 0 ? 1 + rng() % 8 : 0);
      if (del > 0) {
        ASSERT_TRUE(text_remove(t, w.text, at, del));
      }
      if (rng() % 4 != 0) {
        ASSERT_TRUE(text_insert(t, w.text, at, std::string(1 + rng() % 5, 'q')));
      }
    }
    if (step % 5 != 4) continue;
    for (size_t from = 0; from < 2; ++from) {
      for (const Bytes& u : std::exchange(writers[from].sent, {})) {
        Transaction t(*writers[1 - from].doc, std::string("remote"));
        ASSERT_TRUE(apply_update_bytes(t, u));
        auto applied = apply_within(*reader, u, {});
        ASSERT_TRUE(applied.cost);
        most_work = std::max(most_work, applied.cost->work);
        EXPECT_LE(applied.cost->growth, 4 * u.size() + 512);
      }
    }
  }
  EXPECT_EQ(text_string(get_text(*reader, "text")), text_string(writers[0].text));
  EXPECT_LT(most_work, 2000u);
}

}  // namespace
