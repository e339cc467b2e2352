#pragma once
// Both ends of a secure channel after a Noise handshake made in memory under a fresh host key.

#include <gtest/gtest.h>

#include <utility>

#include "crypto/handshake_state.hpp"
#include "crypto/host_key.hpp"
#include "crypto/secure_channel.hpp"

namespace velmora::testing {

/// The editor's end and the relay's end of one channel.
struct ChannelPair {
  SecureChannel editor;
  SecureChannel relay;
};

/// A channel whose handshake ran in memory; a failed step is a test failure.
inline ChannelPair connected_channels() {
  const HostKeypair keys = generate_host_keypair();
  HandshakeState initiator = noise_initiator(keys.public_key);
  HandshakeState responder = noise_params(keys.private_key);
  auto first = write_message(initiator, {});
  EXPECT_TRUE(first && read_message(responder, *first));
  auto second = write_message(responder, {});
  EXPECT_TRUE(second && read_message(initiator, *second));
  return {make_secure_channel(std::move(*into_transport(std::move(initiator)))),
          make_secure_channel(std::move(*into_transport(std::move(responder))))};
}

}  // namespace velmora::testing
