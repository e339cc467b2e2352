#pragma once
// The Noise transport after the handshake, with framing: a message is cut into pieces of at most
// 65518 bytes, each piece is led by a more-follows flag (1 while more pieces follow, 0 on the
// last) and encrypted as one Noise transport message, a frame of at most 65535 bytes. Each frame
// travels as one WebSocket binary message and must be opened in the order it was sealed.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "crypto/transport.hpp"

namespace velmora {

/// Largest message a channel carries (16 MiB, inclusive): a scene snapshot, a file piece.
inline constexpr std::size_t max_message_bytes = 16 * 1024 * 1024;
/// Largest frame on the wire: Noise's limit for one transport message.
inline constexpr std::size_t max_frame_bytes = 65535;
/// Largest frame plaintext: the flag byte and the piece.
inline constexpr std::size_t max_frame_plaintext_bytes = max_frame_bytes - aead_tag_bytes;
/// Largest piece of a message in one frame.
inline constexpr std::size_t max_piece_bytes = max_frame_plaintext_bytes - 1;
/// Smallest frame that can open: the tag and the flag byte.
inline constexpr std::size_t min_frame_bytes = aead_tag_bytes + 1;

/// Capacity of the reassembly buffer a channel keeps between messages, and of the frames a
/// writer reuses; a larger message's buffer is released when the next message begins (for the
/// frames, the next one that fits), so an idle connection holds little memory.
inline constexpr std::size_t retained_message_bytes = 4 * 1024 * 1024;

/// Hands out memory whose bytes are left as they are: a buffer that sealing or opening writes
/// whole doesn't pay for clearing it first.
template <class T>
struct UninitializedAllocator {
  using value_type = T;
  UninitializedAllocator() = default;
  template <class U>
  constexpr UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>{}.deallocate(p, n); }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const UninitializedAllocator<U>&) const noexcept {
    return true;
  }
};

/// Bytes that are written whole before they are read: the message being put together, into
/// which frames are decrypted. Growing it doesn't zero-fill it.
using ChannelBytes = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

/// The same bytes as in an ordinary vector.
inline bool operator==(const ChannelBytes& a, const std::vector<std::uint8_t>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

/// One connection's secure channel; one task owns it (or the session loop's reader and writer
/// share it behind one lock). Errors found before decryption (sizes, a forged, replayed or
/// reordered frame) and a refused oversized message leave it as it was; any other error
/// finishes it, and every later call is a state error.
struct SecureChannel {
  NoiseTransport transport;
  ChannelBytes partial;    // the incoming message being put together
  bool delivered = false;  // `partial` holds a message already handed on
  bool finished = false;   // set by an error after which the nonces are out of step
  // Size of the last message open_frame handed out with its buffer: the next message of more
  // than one frame gets that much room at once instead of growing to it frame by frame.
  std::size_t handed_out_bytes = 0;
};

struct SealedFrames;

/// Walks the frames of a SealedFrames in sending order.
struct SealedFramesIterator {
  const SealedFrames* frames = nullptr;
  std::size_t index = 0;

  ByteSpan operator*() const;
  SealedFramesIterator& operator++() {
    ++index;
    return *this;
  }
  bool operator==(const SealedFramesIterator&) const = default;
};

/// The frames of one sealed message back to back in one buffer, each to be sent as one
/// WebSocket binary message, in order. Every frame but the last is max_frame_bytes long, so
/// where each ends follows from the total; `bytes` is what goes over the wire, frame by frame.
struct SealedFrames {
  ChannelBytes bytes;

  /// The number of frames.
  std::size_t size() const { return (bytes.size() + max_frame_bytes - 1) / max_frame_bytes; }
  bool empty() const { return bytes.empty(); }
  /// Frame `i` (below size()).
  ByteSpan operator[](std::size_t i) const {
    const std::size_t at = i * max_frame_bytes;
    return ByteSpan(bytes).subspan(at, std::min(max_frame_bytes, bytes.size() - at));
  }
  SealedFramesIterator begin() const { return {this, 0}; }
  SealedFramesIterator end() const { return {this, size()}; }
};

inline ByteSpan SealedFramesIterator::operator*() const {
  return (*frames)[index];
}

/// A channel over the transport of a finished handshake.
SecureChannel make_secure_channel(NoiseTransport transport);

/// The handshake hash the channel was made from (for the join proof and the request code).
const Bytes32& channel_handshake_hash(const SecureChannel& channel);

/// The frames of one message, in sending order: ceil(n / 65518) frames, one for an empty
/// message, in one buffer of exactly their size. A message over 16 MiB is an input error
/// before anything is encrypted.
Result<SealedFrames, NoiseError> seal_message(SecureChannel& channel, ByteSpan message);

/// seal_message into `frames`, reusing its memory: a writer that keeps one SealedFrames
/// allocates nothing for messages up to 4 MiB once it has seen its largest one (a larger
/// message's buffer is let go at the next message that fits in 4 MiB). On error `frames` is
/// emptied.
Result<void, NoiseError> seal_message_into(SecureChannel& channel, ByteSpan message,
                                           SealedFrames& frames);

/// Longest lead that `seal_message_append` puts before a frame.
inline constexpr std::size_t max_frame_lead_bytes = 14;

/// Writes what goes before a frame of `frame_bytes` on the wire (a WebSocket frame header, say)
/// into `at`, at most max_frame_lead_bytes, and gives how many bytes it wrote.
using FrameLead = std::size_t (*)(std::size_t frame_bytes, std::uint8_t* at);

/// seal_message appending to `out`, each frame led by what `lead` writes for it: a writer puts
/// many messages, with their wire framing, into one buffer and sends them in one write. On error
/// `out` is as it was.
Result<void, NoiseError> seal_message_append(SecureChannel& channel, ByteSpan message,
                                             ChannelBytes& out, FrameLead lead);

/// One frame carrying `piece` (at most 65518 bytes) with the flag `more`.
Result<std::vector<std::uint8_t>, NoiseError> seal_frame(SecureChannel& channel, ByteSpan piece,
                                                         bool more);

/// Opens the next frame: the whole message once its last frame is in (the buffer it was put
/// together in, handed over without a copy), nothing while more frames are due. Oversized,
/// short, forged, replayed or reordered frames, a bad flag and a message growing past 16 MiB
/// are errors.
Result<std::optional<ChannelBytes>, NoiseError> open_frame(SecureChannel& channel, ByteSpan frame);

/// open_frame handing the message out as a view into the channel's buffer, valid until the
/// next open on this channel; a reader that decodes at once copies nothing.
Result<std::optional<ByteSpan>, NoiseError> open_frame_view(SecureChannel& channel, ByteSpan frame);

}  // namespace velmora
