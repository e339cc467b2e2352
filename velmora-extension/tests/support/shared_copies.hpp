#pragma once
// The relay's copies of shared documents and other editors' changes to them, as the documents
// of an editor receive them.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "textdoc/text_doc.hpp"

namespace velmora::testing {

/// The relay's whole shared copy of a document holding `text`.
inline std::vector<std::uint8_t> shared_copy(const std::string& text) {
  return encode_text_doc(*text_doc_from_string(text));
}

/// The update another editor sends when it turns the shared copy `state` into `text`.
inline std::vector<std::uint8_t> remote_change(const std::vector<std::uint8_t>& state,
                                               const std::string& text) {
  TextDoc other = text_doc_new();
  EXPECT_TRUE(apply_remote_update(other, state));
  EXPECT_TRUE(apply_local_text(other, text));
  std::vector<std::uint8_t> update;
  for (auto& u : take_outgoing_updates(other)) update.insert(update.end(), u.begin(), u.end());
  return update;
}

}  // namespace velmora::testing
