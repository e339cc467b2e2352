#pragma once
// A signed-in joiner before admission.

#include <optional>
#include <string>

#include "proto/records.hpp"
#include "relay/room.hpp"

namespace velmora {

/// Who a joiner is and what it proved at sign-in.
struct JoinIdentity {
  std::string name;  ///< cleaned display name; may be empty
  std::string code;  ///< the connection's request code
  std::optional<GoogleIdentity> identity;
  bool has_link = false;  ///< a valid join proof was shown
  std::optional<Token16> resume;
  Via via = Via::Lan;
};

}  // namespace velmora
