#pragma once
// Upper bounds of what one update costs, added up by its trial run before anything changes:
// the items its conflict scans may pass, the structs it looks up and links, the cuts it makes
// with the struct pointers they move, the items its deletions visit, the bytes it may add
// to the document's whole-state encoding, and the heap it may add (heap.hpp).
//
// A value of a map entry without an origin also walks left from the entry's current value to its
// first one, past every value the entry had, to start its scan and again to link it first; the
// bound adds that walk, over the values the document holds and the update's structs that joined
// the entry before.
//
// The conflict scan of a new item passes only items between its left neighbour and the point
// where the scan stops, and each item it passes has its origin at the new item's origin or in
// an item passed before; any other item ends the scan. Items the document holds are passed or
// not by their own fields and by what lies before them, so a walk over the held items alone
// (`scan_mark` marks those passed) passes every held item the real scan can pass. The update's
// own new items that the real scan can pass descend, through their origins, from the new item's
// origin itself or from what the walk passed; the bound adds those among the structs integrated
// before, the pieces that cuts leave of what the walk passed, and the one item the scan stops
// at. So an insert whose neighbours are next to each other costs a few units, however many
// other inserts the update makes inside the same item.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ycrdt/doc.hpp"

namespace ycrdt {

/// Work units, each about one conflict-scan step (a few reads on an item): a struct's lookup is
/// two binary searches; linking a new item allocates it, links it, indexes its position and
/// stores it; a cut of a struct (update_cost.cpp adds what it moves and copies).
inline constexpr uint64_t lookup_work = 4;
inline constexpr uint64_t link_work = 64;
inline constexpr uint64_t cut_work = 16;

/// The most structs, of `structs` it handles, that an update's trial run adds up within a work
/// limit of `max_work`: each one costs a lookup and a link before it is added.
inline constexpr uint64_t most_integrated(uint64_t structs, uint64_t max_work) {
  const uint64_t within = max_work / (lookup_work + link_work) + 1;
  return structs < within ? structs : within;
}

/// The bounds of one update being added up by its trial run, over the document as it is before
/// the update.
struct CostBound {
  /// A struct that integration adds: its first new clock, its length, its type when the
  /// document holds that type (none for a type the update itself makes), the cuts expected in
  /// it, and the new structs whose origin lies in it.
  struct NewStruct {
    uint64_t clock = 0;
    uint64_t len = 0;
    Branch* parent = nullptr;
    bool gc = false;
    uint32_t entry = 0;  // 1 + the map entry (`entries`) whose values it joins, 0 for none
    uint64_t cuts = 0;
    std::vector<size_t> children;
  };
  /// A map entry whose values new structs join: its type when the document holds it, its key
  /// (viewing the struct or held item that named it first, which outlive the bound), and how
  /// many new structs joined it so far.
  struct Entry {
    Branch* type = nullptr;
    std::string_view key;
    uint64_t news = 0;
  };

  CostBound(Doc& doc, const UpdateLimits& limits) : doc(&doc), limits(limits) {}

  Doc* doc;  // read only, but for the items' `scan_mark`, which each walk clears again
  const UpdateLimits& limits;
  UpdateCost cost;
  std::vector<NewStruct> news;
  std::unordered_map<uint64_t, std::vector<size_t>> news_by_client;  // clock order
  /// New structs whose origin lies in a held item, by that item and the origin's clock.
  std::unordered_map<const Item*, std::multimap<uint64_t, size_t>> held_children;
  std::vector<size_t> start_children;  // new structs without an origin
  std::vector<Entry> entries;
  std::map<std::pair<const Branch*, std::string_view>, uint32_t> entry_numbers;  // 1 + index
  /// The clocks at which cuts are expected to start a piece of a held item.
  std::unordered_map<const Item*, std::multiset<uint64_t>> cuts;
  std::set<std::string_view> new_roots;  // root types the update makes, each paid for once
  std::vector<size_t> stack;             // scratch of the descendant counts
};

/// Adds a struct whose neighbours integration finds (every struct that isn't waiting, even one
/// the document holds): its lookups and the cuts they make. `TooCostly` or `TooLarge` once a
/// limit is passed.
Result<void> bound_neighbours(CostBound& bound, const StructRef& s);
/// Adds what integration links of a struct, from clock offset `offset` on: its conflict scan,
/// its linking and its bytes.
Result<void> bound_integration(CostBound& bound, const StructRef& s, uint64_t offset);
/// Adds a struct of the update, or a gap between its structs, that stays waiting for its
/// dependencies: its bytes.
Result<void> bound_waiting(CostBound& bound, const StructRef& s);
/// Adds the update's deletions: the items they visit, their cuts and their bytes.
Result<void> bound_deletions(CostBound& bound, const DeleteSet& ds);

}  // namespace ycrdt
