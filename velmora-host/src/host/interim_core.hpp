#pragma once
// Stand-in for the core library's invite links, kept only until the core library provides them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/records.hpp"

namespace velmora::interim {

struct InviteLink {
  std::string n;
  std::vector<std::string> l;
  std::optional<std::string> t;
  std::optional<std::string> s;
  Key32 pk{};
  Key32 k{};
};

/// The app form "velmora://join?...#k=...".
std::string encode_invite_link(const InviteLink& link);
/// The web form on the given page address.
std::string encode_web_invite_link(const InviteLink& link, std::string_view page);

}  // namespace velmora::interim
