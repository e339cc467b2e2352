// Applying decoded updates: ordering structs by their dependencies, keeping the ones whose
// dependencies are missing pending, and applying delete sets. Every update is first run on the
// document's state vector alone, so that one that would fail halfway changes nothing.

#include <algorithm>
#include <optional>

#include "ycrdt/doc.hpp"
#include "ycrdt/transaction.hpp"
#include "ycrdt/update_cost.hpp"

namespace ycrdt {
namespace {

// Structs are handled through pointers into the update and the pending list that own them.
using RefList = std::vector<StructRef*>;
using ClientRefs = std::map<uint64_t, RefList>;

struct RefQueue {
  uint64_t client = 0;
  RefList refs;
  size_t next = 0;
  bool dead = false;  // moved to the pending structs
};

struct RefPos {
  uint64_t client;
  size_t index;
};

// Structs that wait for their dependencies, with the lowest missing clock per client.
struct Waiting {
  ClientRefs refs;
  std::map<uint64_t, uint64_t> missing;
};

void make_gc(Transaction& t, Item* item) {
  item->gc = true;
  item->deleted = true;
  item->content = Content{};
  item->extra.reset();
  item->left = item->right = nullptr;
  item->parent = nullptr;
  add_struct(t.doc->store, item);
}

// Finds the parent of an item: the type it names, or else the type of its left or right
// neighbour. A struct cut after clocks the document already has continues its own first part
// (its left neighbour), so that neighbour's type holds it even when the struct names another;
// linking it into one type's list while counting it in another would break both lengths.
Result<bool> resolve_parent(Transaction& t, StructRef& s, Item* item, bool cut) {
  if ((item->left && item->left->gc) || (item->right && item->right->gc)) return false;
  if (s.parent_kind == ParentKind::None || cut) {
    Item* from = item->left ? item->left : item->right;
    if (!from) return velmora::unexpected(Error::InvalidStruct);
    item->parent = from->parent;
    if (has_parent_sub(*from)) {
      extra_of(*item).has_parent_sub = true;
      item->extra->parent_sub = from->extra->parent_sub;
    } else if (item->extra) {
      item->extra->has_parent_sub = false;
    }
    return true;
  }
  if (s.parent_kind == ParentKind::Root) {
    item->parent = &get_or_insert_root(*t.doc, s.parent_name);
    return true;
  }
  Item* holder = find_item(t.doc->store, s.parent_id);
  if (!holder) return velmora::unexpected(Error::UnknownItem);
  // A parent that was collected (or isn't a type) turns the item into a collected range.
  if (holder->gc || holder->content.kind != ContentKind::Type) return false;
  item->parent = holder->content.extra->type.get();
  return true;
}

// The neighbours of a struct: the item that ends at its origin and the one that starts at its
// right origin, found in that order. The second cut may shorten the first item (when both ids lie
// in it); the left neighbour stays that item, and the origin stays the id it ended at before.
struct Neighbours {
  Item* left = nullptr;
  Item* right = nullptr;
  OptId origin;
  OptId right_origin;
};

Neighbours find_neighbours(Transaction& t, const StructRef& s) {
  Neighbours n{nullptr, nullptr, s.origin, s.right_origin};
  if (s.kind != StructKind::Item) return n;
  if (s.origin.present) {
    n.left = item_clean_end(t, s.origin.id);
    if (n.left) n.origin = some_id(last_id(*n.left));
  }
  if (s.right_origin.present) {
    n.right = item_clean_start(t, s.right_origin.id);
    if (n.right) n.right_origin = some_id(n.right->id);
  }
  return n;
}

Result<void> integrate_ref(Transaction& t, StructRef& s, uint64_t offset, const Neighbours& n) {
  // A struct of length 0 takes no clock and shows nothing; finding its neighbours was all it did.
  if (s.len == 0) return {};
  auto* item = new Item();
  item->id = {s.id.client, s.id.clock + offset};
  item->len = s.len - offset;
  if (s.kind == StructKind::Gc) {
    make_gc(t, item);
    return {};
  }
  item->content = std::move(s.content);
  item->origin = n.origin;
  item->left = n.left;
  item->right_origin = n.right_origin;
  item->right = n.right;
  if (s.has_parent_sub) {
    extra_of(*item).has_parent_sub = true;
    item->extra->parent_sub = s.parent_sub;
  }
  if (offset > 0) {
    // The part the document lacks continues the part it holds.
    item->left = item_clean_end(t, {item->id.client, item->id.clock - 1});
    if (item->left) item->origin = some_id(last_id(*item->left));
    item->content = content_splice(item->content, offset);
  }
  if ((item->origin.present && !item->left) || (item->right_origin.present && !item->right)) {
    delete item;
    return velmora::unexpected(Error::UnknownItem);
  }
  auto parent = resolve_parent(t, s, item, offset > 0);
  if (!parent) {
    delete item;
    return velmora::unexpected(parent.error());
  }
  if (!*parent) {
    make_gc(t, item);
    return {};
  }
  integrate_item(t, item);
  return {};
}

// Integration into the document.
struct DocSink {
  Transaction& t;
  Neighbours found;
  uint64_t state(uint64_t client) const { return store_state(t.doc->store, client); }
  // Finds the items next to the struct, cutting the ones they lie in (the trial run made sure
  // they exist); integration links the struct between these very items.
  Result<void> resolve(const StructRef& s, uint64_t) {
    found = find_neighbours(t, s);
    return {};
  }
  Result<void> integrate(StructRef& s, uint64_t offset) {
    return integrate_ref(t, s, offset, found);
  }
};

// A trial run that only follows the state vector: it finds the structs whose references
// integration would fail to resolve, before anything changes. References to other clients are
// checked before a struct is resolved (`missing_client`), so only references to the struct's
// own client past what the document holds can fail.
struct TrialSink {
  const BlockStore& store;
  std::map<uint64_t, uint64_t> states;
  uint64_t state(uint64_t client) const {
    auto it = states.find(client);
    return it == states.end() ? store_state(store, client) : it->second;
  }
  Result<void> resolve(const StructRef& s, uint64_t local) {
    if (s.kind != StructKind::Item) return {};
    auto unknown = [&](Id id) { return id.client == s.id.client && id.clock >= local; };
    if ((s.origin.present && unknown(s.origin.id)) ||
        (s.right_origin.present && unknown(s.right_origin.id)) ||
        (s.parent_kind == ParentKind::Id && unknown(s.parent_id))) {
      return velmora::unexpected(Error::UnknownItem);
    }
    return {};
  }
  Result<void> integrate(StructRef& s, uint64_t) {
    states[s.id.client] = std::max(state(s.id.client), s.id.clock + s.len);
    return {};
  }
};

// The trial run that also bounds the update's cost (update_cost.hpp); it ends at the first
// limit passed.
struct CostSink {
  TrialSink trial;
  CostBound& bound;
  uint64_t state(uint64_t client) const { return trial.state(client); }
  Result<void> resolve(const StructRef& s, uint64_t local) {
    if (auto r = trial.resolve(s, local); !r) return r;
    return bound_neighbours(bound, s);
  }
  Result<void> integrate(StructRef& s, uint64_t offset) {
    if (auto r = bound_integration(bound, s, offset); !r) return r;
    return trial.integrate(s, offset);
  }
};

// The client whose structs this one needs and the document lacks, if any.
template <class Sink>
std::optional<uint64_t> missing_client(const Sink& sink, const StructRef& s) {
  if (s.kind != StructKind::Item) return std::nullopt;
  auto lacks = [&](Id id) { return id.client != s.id.client && id.clock >= sink.state(id.client); };
  if (s.origin.present && lacks(s.origin.id)) return s.origin.id.client;
  if (s.right_origin.present && lacks(s.right_origin.id)) return s.right_origin.id.client;
  if (s.parent_kind == ParentKind::Id && lacks(s.parent_id)) return s.parent_id.client;
  return std::nullopt;
}

// The work of one integration run: each client's structs, the dependency stack, and where
// structs that can't be integrated go.
template <class Sink>
struct Integration {
  Sink& sink;
  std::map<uint64_t, RefQueue> queues;
  std::vector<uint64_t> order;  // ascending; the highest client is taken first
  std::vector<RefPos> stack;
  Waiting& rest;
  RefQueue* target = nullptr;
};

template <class Sink>
void note_missing(Integration<Sink>& run, uint64_t client, uint64_t clock) {
  auto it = run.rest.missing.find(client);
  if (it == run.rest.missing.end() || it->second > clock) run.rest.missing[client] = clock;
}

template <class Sink>
RefQueue* next_target(Integration<Sink>& run) {
  while (!run.order.empty()) {
    RefQueue& q = run.queues[run.order.back()];
    if (!q.dead && q.next < q.refs.size()) return &q;
    run.order.pop_back();
  }
  return nullptr;
}

// Moves the structs on the stack, and all that follow them from their clients, to the rest.
template <class Sink>
void move_stack_to_rest(Integration<Sink>& run) {
  std::map<uint64_t, size_t> first;
  for (const RefPos& p : run.stack) {
    auto it = first.find(p.client);
    if (it == first.end() || it->second > p.index) first[p.client] = p.index;
  }
  for (const auto& [client, index] : first) {
    RefQueue& q = run.queues[client];
    if (q.dead) continue;
    auto& dst = run.rest.refs[client];
    dst.insert(dst.end(), q.refs.begin() + static_cast<std::ptrdiff_t>(index), q.refs.end());
    q.refs.clear();
    q.dead = true;
    std::erase(run.order, client);
  }
  run.stack.clear();
}

// Handles the struct at `head`; sets `head` to a dependency to handle first and returns true,
// or returns false when the struct was dealt with.
template <class Sink>
Result<bool> handle_struct(Integration<Sink>& run, RefPos& head) {
  StructRef& s = *run.queues[head.client].refs[head.index];
  if (s.kind == StructKind::Skip) return false;
  uint64_t local = run.sink.state(s.id.client);
  if (local < s.id.clock) {
    run.stack.push_back(head);
    note_missing(run, s.id.client, s.id.clock - 1);
    move_stack_to_rest(run);
    return false;
  }
  if (auto lacking = missing_client(run.sink, s)) {
    run.stack.push_back(head);
    auto q = run.queues.find(*lacking);
    if (q == run.queues.end() || q->second.dead || q->second.next == q->second.refs.size()) {
      note_missing(run, *lacking, run.sink.state(*lacking));
      move_stack_to_rest(run);
      return false;
    }
    head = {*lacking, q->second.next++};
    return true;
  }
  // As the reference does, the struct's neighbours are found (and the items they lie in cut)
  // even when the document holds the struct already; then what it doesn't hold is integrated.
  auto r = run.sink.resolve(s, local);
  if (!r) return velmora::unexpected(r.error());
  uint64_t offset = local - s.id.clock;
  if (offset == 0 || offset < s.len) r = run.sink.integrate(s, offset);
  if (!r) return velmora::unexpected(r.error());
  return false;
}

// The next struct to handle: a waiting dependent first, then the current client's next.
template <class Sink>
bool next_head(Integration<Sink>& run, RefPos& head) {
  if (!run.stack.empty()) {
    head = run.stack.back();
    run.stack.pop_back();
    return true;
  }
  RefQueue* q = run.target;
  if (!q || q->dead || q->next >= q->refs.size()) q = run.target = next_target(run);
  if (!q) return false;
  head = {q->client, q->next++};
  return true;
}

// Integrates structs in an order that puts every dependency first; what can't be integrated
// goes to `rest`, with the lowest missing clock per client.
template <class Sink>
Result<void> integrate_structs(Sink& sink, ClientRefs&& input, Waiting& rest) {
  Integration<Sink> run{sink, {}, {}, {}, rest};
  for (auto& [client, refs] : input) {
    run.queues[client] = RefQueue{client, std::move(refs)};
    run.order.push_back(client);
  }
  RefPos head{};
  while (next_head(run, head)) {
    auto dependency = handle_struct(run, head);
    while (dependency && *dependency) dependency = handle_struct(run, head);
    if (!dependency) return velmora::unexpected(dependency.error());
  }
  return {};
}

// Whether the empty struct `s` is the same as the last of the first `kept` structs.
bool repeats(const RefList& refs, size_t kept, const StructRef& s) {
  if (kept == 0) return false;
  const StructRef& last = *refs[kept - 1];
  return last.len == 0 && last.id == s.id && last.origin == s.origin &&
         last.right_origin == s.right_origin;
}

void add_to_waiting(Waiting& waiting, Waiting&& rest) {
  for (auto& [client, refs] : rest.refs) {
    auto& dst = waiting.refs[client];
    dst.insert(dst.end(), refs.begin(), refs.end());
    std::stable_sort(dst.begin(), dst.end(), [](const StructRef* a, const StructRef* b) {
      return a->id.clock < b->id.clock;
    });
    // A struct that an earlier one already covers (the same update applied twice) is dropped;
    // so is an empty one that repeats the empty one before it.
    uint64_t covered = 0;
    size_t out = 0;
    for (size_t i = 0; i < dst.size(); ++i) {
      const StructRef& s = *dst[i];
      uint64_t end = s.id.clock + s.len;
      if (s.len == 0 ? s.id.clock < covered || repeats(dst, out, s) : end <= covered) continue;
      covered = std::max(covered, end);
      dst[out++] = dst[i];
    }
    dst.resize(out);
  }
  for (const auto& [client, clock] : rest.missing) {
    auto it = waiting.missing.find(client);
    if (it == waiting.missing.end() || it->second > clock) waiting.missing[client] = clock;
  }
}

template <class Sink>
bool waiting_can_progress(const Sink& sink, const Waiting& waiting) {
  if (waiting.refs.empty()) return false;
  for (const auto& [client, clock] : waiting.missing) {
    if (clock < sink.state(client)) return true;
  }
  return false;
}

// Integrates the update's structs, then retries the waiting ones while their dependencies
// arrive; returns what still waits.
template <class Sink>
Result<Waiting> integrate_all(Sink& sink, ClientRefs&& input, Waiting&& waiting) {
  Waiting rest;
  auto result = integrate_structs(sink, std::move(input), rest);
  if (!result) return velmora::unexpected(result.error());
  add_to_waiting(waiting, std::move(rest));
  while (waiting_can_progress(sink, waiting)) {
    ClientRefs retry = std::move(waiting.refs);
    waiting = Waiting{};
    rest = Waiting{};
    result = integrate_structs(sink, std::move(retry), rest);
    if (!result) return velmora::unexpected(result.error());
    add_to_waiting(waiting, std::move(rest));
  }
  return waiting;
}

ClientRefs pointers_to(std::map<uint64_t, std::vector<StructRef>>& owned) {
  ClientRefs out;
  for (auto& [client, refs] : owned) {
    auto& dst = out[client];
    dst.reserve(refs.size());
    for (auto& s : refs) dst.push_back(&s);
  }
  return out;
}

// Deletes what the set names and the store holds; returns the ranges it doesn't hold yet.
DeleteSet apply_delete_set(Transaction& t, const DeleteSet& ds) {
  DeleteSet unapplied;
  for (const auto& [client, ranges] : ds.clients) {
    uint64_t state = store_state(t.doc->store, client);
    for (const auto& r : ranges) {
      uint64_t end = r.clock + r.len;
      if (r.clock >= state) {
        add_range(unapplied, client, r.clock, r.len);
        continue;
      }
      if (state < end) add_range(unapplied, client, state, end - state);
      auto& items = t.doc->store.clients[client];
      size_t index = find_index(items, r.clock);
      Item* s = items[index];
      if (!s->deleted && s->id.clock < r.clock) {
        split_item(t, items, index, r.clock - s->id.clock);
        ++index;
      }
      while (index < items.size()) {
        s = items[index++];
        if (s->id.clock >= end) break;
        if (s->deleted) continue;
        if (end < s->id.clock + s->len) split_item(t, items, index - 1, end - s->id.clock);
        delete_item(t, s);
      }
    }
  }
  // Empty ranges only cut the item that holds their clock, as the reference does.
  for (const auto& [client, clocks] : ds.empty_ranges) {
    uint64_t state = store_state(t.doc->store, client);
    for (uint64_t clock : clocks) {
      if (clock >= state) {
        unapplied.empty_ranges[client].push_back(clock);
        continue;
      }
      auto& items = t.doc->store.clients[client];
      size_t index = find_index(items, clock);
      Item* s = items[index];
      if (!s->deleted && s->id.clock < clock) split_item(t, items, index, clock - s->id.clock);
    }
  }
  normalize(unapplied);
  return unapplied;
}

// Integrates an update whose trial run went through, and applies its deletions.
void integrate_update(Transaction& t, Update& update) {
  Doc& doc = *t.doc;
  bool was_local = t.local;
  t.local = false;
  auto pending = std::move(doc.pending);
  doc.pending.clear();
  DocSink sink{t, {}};
  auto waiting = integrate_all(sink, pointers_to(update.clients),
                               Waiting{pointers_to(pending), std::move(doc.pending_missing)});
  if (!waiting) invariant_failed("an update failed after its trial run");
  for (auto& [client, refs] : waiting->refs) {
    // Room for exactly those that wait: doubling would add room for as many as waited before,
    // which no update's memory bound pays for.
    auto& dst = doc.pending[client];
    dst.reserve(refs.size());
    for (StructRef* s : refs) dst.push_back(std::move(*s));
  }
  doc.pending_missing = std::move(waiting->missing);
  DeleteSet ds = std::move(update.ds);
  merge_into(ds, doc.pending_ds);
  doc.pending_ds = apply_delete_set(t, ds);
  t.local = was_local;
}

// Whether a struct lies in the update's own lists (not in the document's waiting ones).
bool from_update(const Update& update, const StructRef* s) {
  auto found = update.clients.find(s->id.client);
  if (found == update.clients.end() || found->second.empty()) return false;
  const auto& refs = found->second;
  return s >= refs.data() && s < refs.data() + refs.size();
}

}  // namespace

Result<void> apply_update(Transaction& t, Update update) {
  Doc& doc = *t.doc;
  {
    TrialSink trial{doc.store, {}};
    auto tried = integrate_all(trial, pointers_to(update.clients),
                               Waiting{pointers_to(doc.pending), doc.pending_missing});
    if (!tried) return velmora::unexpected(tried.error());
  }
  integrate_update(t, update);
  return {};
}

Result<UpdateCost> apply_update(Transaction& t, Update update, const UpdateLimits& limits) {
  Doc& doc = *t.doc;
  CostBound bound(doc, limits);
  // Room for every struct it may add up, as `read_heap_bound` counts it.
  uint64_t structs = 0;
  for (const auto& [client, refs] : update.clients) structs += refs.size();
  for (const auto& [client, refs] : doc.pending) structs += refs.size();
  bound.news.reserve(most_integrated(structs, limits.max_work));
  {
    CostSink trial{TrialSink{doc.store, {}}, bound};
    auto tried = integrate_all(trial, pointers_to(update.clients),
                               Waiting{pointers_to(doc.pending), doc.pending_missing});
    if (!tried) return velmora::unexpected(tried.error());
    for (const auto& [client, refs] : tried->refs) {
      for (const StructRef* s : refs) {
        if (!from_update(update, s)) continue;
        if (auto r = bound_waiting(bound, *s); !r) return velmora::unexpected(r.error());
      }
    }
    if (auto r = bound_deletions(bound, update.ds); !r) return velmora::unexpected(r.error());
  }
  if (limits.admit && !limits.admit(bound.cost)) return velmora::unexpected(Error::NotAdmitted);
  const uint64_t scans_before = t.scan_steps;
  integrate_update(t, update);
#if !defined(NDEBUG) || defined(YCRDT_CHECK_INVARIANTS)
  if (t.scan_steps - scans_before > bound.cost.scans) {
    invariant_failed("conflict scans passed more items than their bound");
  }
#else
  (void)scans_before;
#endif
  return bound.cost;
}

}  // namespace ycrdt
