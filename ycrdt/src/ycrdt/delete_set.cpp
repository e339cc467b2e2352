/*
 * Keeps, per client, the clock ranges that are deleted. `add_range` appends cheaply, joining only
 * with the client's last range, so ranges may be unsorted or overlap until `normalize` sorts and
 * merges them; `contains` relies on that sorted form. `merge_into` concatenates and renormalizes,
 * and `read_delete_set` walks the encoding through `walk_delete_set`, sending zero-length ranges
 * to `empty_ranges`. `write_delete_set` emits clients in descending id order.
 */
#include "ycrdt/delete_set.hpp"

#include <algorithm>

namespace ycrdt {

void add_range(DeleteSet& ds, uint64_t client, uint64_t clock, uint64_t len) {
  if (len == 0) return;
  auto& ranges = ds.clients[client];
  // Joins only a range that starts exactly where the last one ends: adding {0,3} then {3,2} leaves
  // {0,5}, while {5,1} after {0,3} is appended as a separate range.
  if (!ranges.empty() && ranges.back().clock + ranges.back().len == clock) {
    ranges.back().len += len;
    return;
  }
  ranges.push_back({clock, len});
}

void normalize(DeleteSet& ds) {
  for (auto it = ds.clients.begin(); it != ds.clients.end();) {
    auto& r = it->second;
    std::sort(r.begin(), r.end(),
              [](const DeleteRange& a, const DeleteRange& b) { return a.clock < b.clock; });
    size_t out = 0;
    for (size_t i = 0; i < r.size(); ++i) {
      // Overlapping or touching ranges fold into the previous one: {0,3} then {2,4} gives end
      // max(3,6) = 6, so {0,6}.
      if (out > 0 && r[out - 1].clock + r[out - 1].len >= r[i].clock) {
        uint64_t end = std::max(r[out - 1].clock + r[out - 1].len, r[i].clock + r[i].len);
        r[out - 1].len = end - r[out - 1].clock;
      } else {
        r[out++] = r[i];
      }
    }
    r.resize(out);
    // Clients whose list is empty (as `operator[]` in `merge_into` or a zero-count read can leave
    // them) are dropped; `empty_ranges` stays apart.
    it = r.empty() ? ds.clients.erase(it) : std::next(it);
  }
  for (auto& [client, clocks] : ds.empty_ranges) {
    std::sort(clocks.begin(), clocks.end());
    clocks.erase(std::unique(clocks.begin(), clocks.end()), clocks.end());
  }
}

bool is_empty(const DeleteSet& ds) {
  for (const auto& [client, ranges] : ds.clients) {
    if (!ranges.empty()) return false;
  }
  return ds.empty_ranges.empty();
}

bool contains(const DeleteSet& ds, uint64_t client, uint64_t clock) {
  auto it = ds.clients.find(client);
  if (it == ds.clients.end()) return false;
  const auto& r = it->second;
  // Finds the last range starting at or before the clock; none means the clock lies before every
  // range.
  auto pos = std::upper_bound(r.begin(), r.end(), clock,
                              [](uint64_t c, const DeleteRange& x) { return c < x.clock; });
  if (pos == r.begin()) return false;
  --pos;
  return clock < pos->clock + pos->len;
}

void merge_into(DeleteSet& into, const DeleteSet& from) {
  for (const auto& [client, ranges] : from.clients) {
    auto& dst = into.clients[client];
    dst.insert(dst.end(), ranges.begin(), ranges.end());
  }
  for (const auto& [client, clocks] : from.empty_ranges) {
    auto& dst = into.empty_ranges[client];
    dst.insert(dst.end(), clocks.begin(), clocks.end());
  }
  normalize(into);
}

void write_delete_set(Lib0Encoder& e, const DeleteSet& ds) {
  size_t n = 0;
  // Counts only non-empty lists, matching the clients the loop below writes.
  for (const auto& [client, ranges] : ds.clients) n += !ranges.empty();
  write_var_uint(e, n);
  for (auto it = ds.clients.rbegin(); it != ds.clients.rend(); ++it) {
    if (it->second.empty()) continue;
    write_var_uint(e, it->first);
    write_var_uint(e, it->second.size());
    for (const auto& r : it->second) {
      write_var_uint(e, r.clock);
      write_var_uint(e, r.len);
    }
  }
}

Result<DeleteSet> read_delete_set(Lib0Decoder& d) {
  DeleteSet ds;
  uint64_t at = 0;
  // `walk_delete_set` calls the client callback before that client's ranges, so `ranges` is set
  // before use; map nodes don't move, so the pointer stays valid.
  std::vector<DeleteRange>* ranges = nullptr;
  auto walked = walk_delete_set(
      d,
      [&](uint64_t client, uint64_t) {
        at = client;
        ranges = &ds.clients[client];
      },
      [&](uint64_t clock, uint64_t len) {
        if (len > 0) {
          ranges->push_back({clock, len});
        } else {
          ds.empty_ranges[at].push_back(clock);
        }
        return true;
      });
  if (!walked) return velmora::unexpected(walked.error());
  // Encoded ranges may arrive unsorted or overlapping.
  normalize(ds);
  return ds;
}

}  // namespace ycrdt
