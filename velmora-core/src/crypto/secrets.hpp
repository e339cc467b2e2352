#pragma once
// Random bytes for secrets and tokens, and the lower-case hex form used to name them.

#include <array>
#include <string>

#include "crypto/crypto.hpp"

namespace velmora {

/// 16 bytes from the OS-seeded secure generator (resume tokens, session ids).
std::array<std::uint8_t, 16> random_bytes_16();

/// 32 bytes from the OS-seeded secure generator (session secrets).
Bytes32 random_bytes_32();

/// Each byte as two lower-case hex digits, in order; no bytes give "".
std::string to_hex(ByteSpan bytes);

}  // namespace velmora
