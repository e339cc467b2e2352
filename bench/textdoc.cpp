// Replays a sequential editing trace through the text CRDT, one transaction per trace
// transaction, then encodes the whole state and decodes it into a fresh document.
// Prints one JSON line; times are the best of three runs.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_args.hpp"
#include "peak_rss.hpp"
#include "support/editing_trace.hpp"
#include "ycrdt/text.hpp"
#include "ycrdt/transaction.hpp"

namespace {

// Elapsed milliseconds as a double, read from the steady clock so a change to the wall clock
// cannot skew a timing.
double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora::bench;
  constexpr Usage command{"velmora-bench-textdoc", "[TRACE.json.gz]"};
  answer_help(command, argc, argv);
  at_most(command, argc, 1);
  // With no argument, the trace that ships in the test data folder is replayed.
  std::string path =
      argc > 1 ? argv[1]
               : std::string(VELMORA_TESTDATA_DIR) + "/editing-traces/automerge-paper.json.gz";
  // Positions become byte offsets here, before timing starts.
  auto loaded = velmora::testing::load_editing_trace(path);
  // The dereference of `loaded` further down needs `usage_error` to end the program; an unreadable
  // file gets its own message, and any other failure to load gets the second one.
  if (!loaded) {
    if (loaded.error() == velmora::testing::TraceError::Unreadable) {
      usage_error(command, "cannot read " + path);
    }
    usage_error(command, path + " is not a sequential trace that reaches its end content");
  }
  const velmora::testing::EditingTrace& trace = *loaded;
  // Each time starts far above any real run, so the first run always sets it and `min` then keeps
  // the best of three.
  double replay = 1e300, encode = 1e300, decode = 1e300;
  size_t update_bytes = 0;
  // `ok` gathers every check of every run; once it is false, the `&&` skips the remaining edits
  // and checks, and the program exits with status 1.
  bool ok = true;
  for (int run = 0; run < 3; ++run) {
    auto start = std::chrono::steady_clock::now();
    // Each run starts from a new document with the same client id, so all three runs do identical
    // work.
    auto doc = ycrdt::doc_new(1);
    auto text = ycrdt::get_text(*doc, "text");
    if (!trace.start.empty()) {
      ycrdt::Transaction t(*doc);
      ok = ok && ycrdt::text_insert(t, text, 0, trace.start).has_value();
    }
    // Within a patch the removal comes first, then the insertion at the same position, so a patch
    // with del 3 and ins "ab" replaces three bytes at `pos` with "ab".
    for (const auto& patches : trace.txns) {
      ycrdt::Transaction t(*doc);
      for (const auto& p : patches) {
        if (p.del > 0) ok = ok && ycrdt::text_remove(t, text, p.pos, p.del).has_value();
        if (!p.ins.empty()) ok = ok && ycrdt::text_insert(t, text, p.pos, p.ins).has_value();
      }
    }
    // Replay time is taken before the end text is compared, so the comparison is not timed.
    replay = std::min(replay, ms_since(start));
    ok = ok && ycrdt::text_string(text) == trace.end;

    start = std::chrono::steady_clock::now();
    auto update = ycrdt::encode_state_as_update(*doc);
    encode = std::min(encode, ms_since(start));
    // The size is overwritten by each run and is the same in all three, since each run does the
    // same work.
    update_bytes = update.size();

    start = std::chrono::steady_clock::now();
    // The copy uses another client id; the decode time includes making the document and closing
    // the transaction in the block below.
    auto copy = ycrdt::doc_new(2);
    {
      ycrdt::Transaction t(*copy);
      ok = ok && ycrdt::apply_update_bytes(t, update).has_value();
    }
    decode = std::min(decode, ms_since(start));
    ok = ok && ycrdt::text_string(ycrdt::get_text(*copy, "text")) == trace.end;
  }
  // One JSON line; peak memory is read after all three runs, so it covers the heaviest one.
  std::printf(
      "{\"impl\":\"velmora\",\"replay_ms\":%.1f,\"encode_ms\":%.2f,\"decode_ms\":%.2f,"
      "\"update_bytes\":%zu,\"peak_rss_kb\":%ld,\"ok\":%s}\n",
      replay, encode, decode, update_bytes, velmora::bench::peak_rss_kb(), ok ? "true" : "false");
  // The JSON is printed even when a check failed; the exit status alone reports that.
  return ok ? 0 : 1;
}
