#pragma once
// The core-library records and helpers that the host uses, gathered in one place.

#include "base/rfc4648.hpp"
#include "crypto/host_key.hpp"
#include "crypto/secrets.hpp"
#include "links/invite_link.hpp"
#include "proto/beacon.hpp"
#include "proto/records.hpp"
#include "proto/role_json.hpp"
