#pragma once
// The core-library records and helpers that the host uses, gathered in one place.

#include "base/rfc4648.hpp"
#include "crypto/host_key.hpp"
#include "crypto/secrets.hpp"
#include "host/interim_core.hpp"
#include "proto/beacon.hpp"
#include "proto/records.hpp"
#include "proto/role_json.hpp"

namespace velmora {

using interim::encode_invite_link;
using interim::encode_web_invite_link;
using interim::InviteLink;

}  // namespace velmora
