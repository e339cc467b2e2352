#pragma once
// One VelmoraClient instance: its network side, its shared documents, and the check that calls
// on it never overlap.

#include <optional>
#include <shared_mutex>

#include "lib/documents.hpp"
#include "lib/session_link.hpp"

namespace velmora {

struct VelmoraClient {
  NetSlot net;  // empty when networking didn't start: "not ready" for the instance's whole life
  Documents documents;
  // Calls come from the editor's main thread one at a time; a call that finds this held (from
  // another thread) is abandoned.
  std::shared_mutex calls;
};

/// Creates an instance and starts its networking; a failure prints the engine error
/// "Velmora: couldn't start networking: {}" and leaves the instance without a network side.
VelmoraClient* client_init();
/// Frees an instance: its network side, its bound path and its documents.
void client_free(VelmoraClient* client);

/// The session operations of the instance's network side; none without one.
std::optional<SessionLink> client_session(VelmoraClient& client);

}  // namespace velmora
