#pragma once
// The VelmoraClient class as the engine sees it: a tool class derived from RefCounted with its
// 48 methods and the PRESENCE_STRIDE constant.

#include "gdext/class_db.hpp"

namespace velmora {

/// The class record, its methods in order, and its constant.
const gdext::ClassDesc& velmora_client_class();

}  // namespace velmora
