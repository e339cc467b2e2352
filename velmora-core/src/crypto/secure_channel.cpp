#include "crypto/secure_channel.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace velmora {
namespace {

constexpr std::uint8_t flag_last = 0;
constexpr std::uint8_t flag_more = 1;
// A frame is its piece with the flag byte before it and the tag after it.
constexpr std::size_t frame_overhead_bytes = 1 + aead_tag_bytes;

// The flag and the piece's first bytes go through the cipher as one block of this size, the
// rest of the piece straight from the caller's memory (or into the message): OpenSSL's
// ChaCha20-Poly1305 runs about a third slower when a long input follows a 1-byte one than
// when it follows a whole 64-byte block.
constexpr std::size_t head_bytes = 64;

NoiseError input_error(std::string detail) {
  return NoiseError{NoiseErrorKind::Input, std::move(detail)};
}

NoiseError finished_error() {
  return NoiseError{NoiseErrorKind::State, "the channel was given up after an earlier error"};
}

// Encrypts flag and piece into `frame`, exactly 1 + piece.size() + aead_tag_bytes long. The
// caller has checked that the channel is usable and the piece at most max_piece_bytes.
Result<void, NoiseError> seal_frame_to(SecureChannel& channel, ByteSpan piece, bool more,
                                       std::span<std::uint8_t> frame) {
  std::array<std::uint8_t, head_bytes> head;
  head[0] = more ? flag_more : flag_last;
  const std::size_t in_head = std::min(piece.size(), head_bytes - 1);
  std::copy_n(piece.begin(), in_head, head.begin() + 1);
  auto sealed =
      encrypt_with_ad(channel.transport.send, {},
                      {ByteSpan(head.data(), 1 + in_head), piece.subspan(in_head)}, frame);
  if (!sealed) channel.finished = true;
  return sealed;
}

// Starts a new message in `partial` after the previous one was handed on.
void begin_next_message(SecureChannel& channel) {
  if (!channel.delivered) return;
  channel.delivered = false;
  if (channel.partial.capacity() > retained_message_bytes) {
    channel.partial = ChannelBytes();
  } else {
    channel.partial.clear();
  }
}

// Makes room in `partial` for a piece. A full piece is almost always followed by more, so when
// the buffer must grow it gets room for the next one too (and, for a message's first piece, for
// as much as the last message handed out), and the message isn't moved at every frame.
void reserve_piece(SecureChannel& channel, std::size_t piece_bytes) {
  ChannelBytes& partial = channel.partial;
  const std::size_t needed = partial.size() + piece_bytes;
  if (partial.capacity() >= needed) return;
  std::size_t wanted = std::max(needed, partial.capacity() * 2);
  if (piece_bytes == max_piece_bytes) {
    wanted = std::max(wanted, needed + max_piece_bytes);
    if (partial.empty()) wanted = std::max(wanted, channel.handed_out_bytes);
  }
  partial.reserve(std::min(max_message_bytes, wanted));
}

// Refuses a frame that can't be one before anything is decrypted.
std::optional<NoiseError> check_frame_size(ByteSpan frame) {
  if (frame.size() > max_frame_bytes) {
    return input_error("frame of " + std::to_string(frame.size()) + " bytes exceeds 65535");
  }
  if (frame.size() < aead_tag_bytes) {
    return NoiseError{NoiseErrorKind::Decrypt, "frame of " + std::to_string(frame.size()) +
                                                   " bytes is shorter than its 16-byte tag"};
  }
  return std::nullopt;
}

// Decrypts a frame's flag byte into `flag` and its piece onto the end of `partial` (the piece's
// first bytes by way of the head block, the rest straight); a piece that would overflow the
// largest message is decrypted aside, only to authenticate it. Returns whether the piece fit;
// on a decrypt error `partial` is as it was.
Result<bool, NoiseError> decrypt_frame(SecureChannel& channel, ByteSpan frame, std::uint8_t& flag) {
  const std::size_t plain_bytes = frame.size() - aead_tag_bytes;
  const std::size_t piece_bytes = plain_bytes == 0 ? 0 : plain_bytes - 1;
  ChannelBytes& partial = channel.partial;
  const std::size_t held = partial.size();
  const bool fits = held + piece_bytes <= max_message_bytes;
  ChannelBytes overflow;
  std::span<std::uint8_t> piece_out;
  if (fits) {
    reserve_piece(channel, piece_bytes);
    partial.resize(held + piece_bytes);
    piece_out = std::span<std::uint8_t>(partial.data() + held, piece_bytes);
  } else {
    overflow.resize(piece_bytes);
    piece_out = overflow;
  }
  std::array<std::uint8_t, head_bytes> head;
  const std::size_t in_head = std::min(piece_bytes, head_bytes - 1);
  std::span<std::uint8_t> head_out(head.data(), plain_bytes == 0 ? 0 : 1 + in_head);
  auto opened =
      decrypt_with_ad(channel.transport.receive, {}, frame, head_out, piece_out.subspan(in_head));
  if (!opened) {
    partial.resize(held);
    return unexpected(std::move(opened.error()));
  }
  if (plain_bytes > 0) {
    flag = head[0];
    std::copy_n(head.begin() + 1, in_head, piece_out.begin());
  }
  return fits;
}

}  // namespace

SecureChannel make_secure_channel(NoiseTransport transport) {
  SecureChannel channel;
  channel.transport = std::move(transport);
  return channel;
}

const Bytes32& channel_handshake_hash(const SecureChannel& channel) {
  return channel.transport.handshake_hash;
}

Result<SealedFrames, NoiseError> seal_message(SecureChannel& channel, ByteSpan message) {
  SealedFrames frames;
  auto sealed = seal_message_into(channel, message, frames);
  if (!sealed) return unexpected(std::move(sealed.error()));
  return frames;
}

Result<void, NoiseError> seal_message_into(SecureChannel& channel, ByteSpan message,
                                           SealedFrames& frames) {
  if (channel.finished) return unexpected(finished_error());
  if (message.size() > max_message_bytes) {
    frames.bytes.clear();
    return unexpected(
        input_error("message of " + std::to_string(message.size()) + " bytes exceeds 16777216"));
  }
  const std::size_t count =
      message.empty() ? 1 : (message.size() + max_piece_bytes - 1) / max_piece_bytes;
  const std::size_t total = message.size() + count * frame_overhead_bytes;
  // Like the reassembly buffer, the frames of a large message don't stay for the small ones.
  if (total <= retained_message_bytes && frames.bytes.capacity() > retained_message_bytes) {
    frames.bytes = ChannelBytes();
  }
  frames.bytes.resize(total);
  const std::span<std::uint8_t> out(frames.bytes);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = i * max_piece_bytes;
    const std::size_t piece = std::min(max_piece_bytes, message.size() - at);
    auto sealed = seal_frame_to(channel, message.subspan(at, piece), i + 1 < count,
                                out.subspan(i * max_frame_bytes, piece + frame_overhead_bytes));
    if (!sealed) {
      // Frames already sealed used up nonces the peer will never see.
      channel.finished = true;
      frames.bytes.clear();
      return sealed;
    }
  }
  return {};
}

Result<void, NoiseError> seal_message_append(SecureChannel& channel, ByteSpan message,
                                             ChannelBytes& out, FrameLead lead) {
  if (channel.finished) return unexpected(finished_error());
  if (message.size() > max_message_bytes) {
    return unexpected(
        input_error("message of " + std::to_string(message.size()) + " bytes exceeds 16777216"));
  }
  const std::size_t count =
      message.empty() ? 1 : (message.size() + max_piece_bytes - 1) / max_piece_bytes;
  const std::size_t start = out.size();
  out.resize(start + message.size() + count * (frame_overhead_bytes + max_frame_lead_bytes));
  std::size_t at = start;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t from = i * max_piece_bytes;
    const std::size_t piece = std::min(max_piece_bytes, message.size() - from);
    const std::size_t frame_bytes = piece + frame_overhead_bytes;
    at += lead(frame_bytes, out.data() + at);
    auto sealed = seal_frame_to(channel, message.subspan(from, piece), i + 1 < count,
                                std::span<std::uint8_t>(out.data() + at, frame_bytes));
    if (!sealed) {
      // Frames already sealed used up nonces the peer will never see.
      channel.finished = true;
      out.resize(start);
      return sealed;
    }
    at += frame_bytes;
  }
  out.resize(at);
  return {};
}

Result<std::vector<std::uint8_t>, NoiseError> seal_frame(SecureChannel& channel, ByteSpan piece,
                                                         bool more) {
  if (channel.finished) return unexpected(finished_error());
  if (piece.size() > max_piece_bytes) {
    return unexpected(
        input_error("piece of " + std::to_string(piece.size()) + " bytes exceeds 65518"));
  }
  std::vector<std::uint8_t> frame(piece.size() + frame_overhead_bytes);
  auto sealed = seal_frame_to(channel, piece, more, frame);
  if (!sealed) return unexpected(std::move(sealed.error()));
  return frame;
}

Result<std::optional<ChannelBytes>, NoiseError> open_frame(SecureChannel& channel, ByteSpan frame) {
  auto opened = open_frame_view(channel, frame);
  if (!opened) return unexpected(std::move(opened.error()));
  if (!opened->has_value()) return std::optional<ChannelBytes>();
  // The message leaves in the buffer it was put together in; the next one starts a new buffer.
  std::optional<ChannelBytes> message(std::move(channel.partial));
  channel.partial = ChannelBytes();
  channel.delivered = false;
  channel.handed_out_bytes = message->size();
  return message;
}

Result<std::optional<ByteSpan>, NoiseError> open_frame_view(SecureChannel& channel,
                                                            ByteSpan frame) {
  if (channel.finished) return unexpected(finished_error());
  if (auto refused = check_frame_size(frame)) return unexpected(std::move(*refused));
  begin_next_message(channel);
  const std::size_t held = channel.partial.size();
  std::uint8_t flag = 0;
  auto fits = decrypt_frame(channel, frame, flag);
  if (!fits) return unexpected(std::move(fits.error()));
  // From here on the receiving nonce has moved: an error leaves the two sides out of step.
  const bool has_flag = frame.size() > aead_tag_bytes;
  if (!has_flag || flag > flag_more) {
    channel.partial.resize(held);
    channel.finished = true;
    return unexpected(!has_flag
                          ? input_error("frame carries no flag byte")
                          : input_error("frame flag " + std::to_string(flag) + " isn't 0 or 1"));
  }
  if (!*fits) {
    channel.partial = ChannelBytes();
    channel.finished = true;
    const std::size_t size = held + frame.size() - aead_tag_bytes - 1;
    return unexpected(
        input_error("message of at least " + std::to_string(size) + " bytes exceeds 16777216"));
  }
  if (flag == flag_more) return std::optional<ByteSpan>();
  channel.delivered = true;
  return std::optional<ByteSpan>(ByteSpan(channel.partial));
}

}  // namespace velmora
