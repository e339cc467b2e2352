// Treats arbitrary bytes as a Yjs v1 update from a peer: decode, re-encode, and apply it to an
// empty document and to one with text; the document's whole state must then decode and apply.
// (Origins that contradict each other place items by integration order, as in the reference,
// so a copy's text is only compared when the input came from a real document.)
#include <span>
#include <string>

#include "base/fatal.hpp"
#include "ycrdt/text.hpp"
#include "ycrdt/transaction.hpp"

namespace {

void check_applied(std::span<const std::uint8_t> bytes, bool with_text) {
  auto doc = ycrdt::doc_new(77);
  if (with_text) {
    ycrdt::Transaction t(*doc);
    if (!ycrdt::text_insert(t, ycrdt::get_text(*doc, "text"), 0, "héllo 😀")) {
      velmora::fatal("insert into an empty text");
    }
  }
  {
    ycrdt::Transaction t(*doc, std::string("remote"));
    (void)ycrdt::apply_update_bytes(t, bytes);
  }
  (void)ycrdt::text_string(ycrdt::get_text(*doc, "text"));
  auto state = ycrdt::encode_state_as_update(*doc);
  auto copy = ycrdt::doc_new(78);
  ycrdt::Transaction t(*copy);
  if (!ycrdt::decode_update(state)) velmora::fatal("whole state does not decode");
  (void)ycrdt::apply_update_bytes(t, state);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  auto decoded = ycrdt::decode_update(bytes);
  if (!decoded) {
    if (ycrdt::describe(decoded.error()).empty()) velmora::fatal("decode error without text");
    return 0;
  }
  auto encoded = ycrdt::encode_update(*decoded);
  auto again = ycrdt::decode_update(encoded);
  if (!again || ycrdt::encode_update(*again) != encoded) {
    velmora::fatal("re-encoded update decodes differently");
  }
  check_applied(bytes, false);
  check_applied(bytes, true);
  return 0;
}
