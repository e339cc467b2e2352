// Our half of the differential check against the reference CRDT (ycrdt_differential.js): reads
// update file paths, one a line, applies each file to an empty document and to one holding a
// starting text, and answers with one line per file: "OK_EMPTY HEX_EMPTY OK_BASE HEX_BASE", the
// texts in hex and each OK 1 when the update applied, 0 when it was refused. The first line out
// is "base HEX", the starting document's whole state, for the reference to load.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "ycrdt/text.hpp"
#include "ycrdt/transaction.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out.empty() ? "-" : out;
}

std::unique_ptr<ycrdt::Doc> base_doc() {
  auto doc = ycrdt::doc_new(77);
  ycrdt::Transaction t(*doc);
  (void)ycrdt::text_insert(t, ycrdt::get_text(*doc, "text"), 0, "héllo 😀\nwörld");
  return doc;
}

// "OK HEX" for the update applied to the document.
std::string apply_and_read(ycrdt::Doc& doc, const Bytes& update) {
  bool ok = false;
  {
    ycrdt::Transaction t(doc);
    ok = ycrdt::apply_update_bytes(t, update).has_value();
  }
  return std::string(ok ? "1 " : "0 ") + hex(ycrdt::text_string(ycrdt::get_text(doc, "text")));
}

}  // namespace

int main() {
  auto base_state = ycrdt::encode_state_as_update(*base_doc());
  std::cout << "base " << hex(std::string(base_state.begin(), base_state.end())) << "\n";
  std::string path;
  while (std::getline(std::cin, path)) {
    std::ifstream in(path, std::ios::binary);
    Bytes update((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto empty = ycrdt::doc_new(78);
    auto base = base_doc();
    std::cout << apply_and_read(*empty, update) << " " << apply_and_read(*base, update) << "\n";
  }
  return 0;
}
