#pragma once
// A document table driven directly, without sockets: each call's messages are kept.

#include <cstdint>
#include <string>
#include <utility>

#include "relay/documents.hpp"
#include "room_fixture.hpp"

namespace velmora::testing {

/// A document table and what each call sent.
struct Table {
  DocTable table;
  Envelopes sent;
  DocOutput deliver = [this](Envelopes envelopes) {
    for (auto& envelope : envelopes) sent.push_back(std::move(envelope));
  };

  Envelopes open(std::uint16_t peer, Role role, std::string path, std::string text = "") {
    client::DocOpen message{std::move(path), std::move(text)};
    open_document(table, {peer, role}, message, deliver);
    return std::exchange(sent, {});
  }
  Envelopes update(std::uint16_t peer, Role role, std::string path, Bytes update) {
    client::DocUpdate message{std::move(path), std::move(update)};
    update_document(table, {peer, role}, message, deliver);
    return std::exchange(sent, {});
  }
};

/// The reason of the one refusal among `out`; empty when there is none, or more than one.
inline std::string refusal(const Envelopes& out) {
  auto refused = messages_of<server::NotAllowed>(out);
  return refused.size() == 1 ? refused[0].first.reason : "";
}

}  // namespace velmora::testing
