/*
 * Builds the ordered, duplicate-free list of relay URLs to try from a Drive pointer followed by
 * the link's own URLs.
 */
#include "net/pointer_lookup.hpp"

#include <algorithm>
#include <utility>

namespace velmora {

std::vector<std::string> pointer_targets(const google::Pointer& pointer,
                                         const std::vector<std::string>& urls) {
  std::vector<std::string> targets;
  auto add = [&targets](std::string url) {
    // A URL already listed, such as a link URL the pointer also named, keeps its first place.
    if (std::find(targets.begin(), targets.end(), url) == targets.end()) {
      targets.push_back(std::move(url));
    }
  };
  for (const auto& address : pointer.lan) add("ws://" + address + "/");
  if (pointer.tunnel_host) add("wss://" + *pointer.tunnel_host + "/");
  for (const auto& url : urls) add(url);
  return targets;
}

}  // namespace velmora
