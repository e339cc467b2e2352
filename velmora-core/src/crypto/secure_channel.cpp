#include "crypto/secure_channel.hpp"

#include <string>

namespace velmora {
namespace {

constexpr std::uint8_t flag_last = 0;
constexpr std::uint8_t flag_more = 1;

NoiseError input_error(std::string detail) {
  return NoiseError{NoiseErrorKind::Input, std::move(detail)};
}

NoiseError finished_error() {
  return NoiseError{NoiseErrorKind::State, "the channel was given up after an earlier error"};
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

Result<std::vector<std::vector<std::uint8_t>>, NoiseError> seal_message(SecureChannel& channel,
                                                                        ByteSpan message) {
  if (channel.finished) return unexpected(finished_error());
  if (message.size() > max_message_bytes) {
    return unexpected(
        input_error("message of " + std::to_string(message.size()) + " bytes exceeds 16777216"));
  }
  std::vector<std::vector<std::uint8_t>> frames;
  frames.reserve(message.empty() ? 1 : (message.size() + max_piece_bytes - 1) / max_piece_bytes);
  std::size_t at = 0;
  do {
    const std::size_t piece = std::min(max_piece_bytes, message.size() - at);
    const bool more = at + piece < message.size();
    auto frame = seal_frame(channel, message.subspan(at, piece), more);
    if (!frame) {
      // Frames already sealed used up nonces the peer will never see.
      channel.finished = true;
      return unexpected(std::move(frame.error()));
    }
    frames.push_back(std::move(*frame));
    at += piece;
  } while (at < message.size());
  return frames;
}

Result<std::vector<std::uint8_t>, NoiseError> seal_frame(SecureChannel& channel, ByteSpan piece,
                                                         bool more) {
  if (channel.finished) return unexpected(finished_error());
  if (piece.size() > max_piece_bytes) {
    return unexpected(
        input_error("piece of " + std::to_string(piece.size()) + " bytes exceeds 65518"));
  }
  const std::uint8_t flag = more ? flag_more : flag_last;
  std::vector<std::uint8_t> frame(1 + piece.size() + aead_tag_bytes);
  auto sealed = encrypt_with_ad(channel.transport.send, {}, {ByteSpan(&flag, 1), piece}, frame);
  if (!sealed) {
    channel.finished = true;
    return unexpected(std::move(sealed.error()));
  }
  return frame;
}

Result<std::optional<std::vector<std::uint8_t>>, NoiseError> open_frame(SecureChannel& channel,
                                                                        ByteSpan frame) {
  if (channel.finished) return unexpected(finished_error());
  if (frame.size() > max_frame_bytes) {
    return unexpected(
        input_error("frame of " + std::to_string(frame.size()) + " bytes exceeds 65535"));
  }
  if (frame.size() < aead_tag_bytes) {
    return unexpected(NoiseError{
        NoiseErrorKind::Decrypt,
        "frame of " + std::to_string(frame.size()) + " bytes is shorter than its 16-byte tag"});
  }
  const std::size_t plain_bytes = frame.size() - aead_tag_bytes;
  const std::size_t piece_bytes = plain_bytes == 0 ? 0 : plain_bytes - 1;
  std::vector<std::uint8_t>& partial = channel.partial;
  const std::size_t held = partial.size();
  const bool fits = held + piece_bytes <= max_message_bytes;
  // The piece is decrypted straight onto the end of the message it belongs to; one that would
  // overflow the largest message is decrypted aside, only to authenticate it.
  std::vector<std::uint8_t> overflow;
  std::uint8_t flag = 0;
  std::span<std::uint8_t> flag_out(&flag, plain_bytes == 0 ? 0 : 1);
  std::span<std::uint8_t> piece_out;
  if (fits) {
    partial.resize(held + piece_bytes);
    piece_out = std::span<std::uint8_t>(partial.data() + held, piece_bytes);
  } else {
    overflow.resize(piece_bytes);
    piece_out = overflow;
  }
  auto opened = decrypt_with_ad(channel.transport.receive, {}, frame, flag_out, piece_out);
  if (!opened) {
    partial.resize(held);
    return unexpected(std::move(opened.error()));
  }
  // From here on the receiving nonce has moved: an error leaves the two sides out of step.
  if (plain_bytes == 0 || flag > flag_more) {
    partial.resize(held);
    channel.finished = true;
    return unexpected(plain_bytes == 0
                          ? input_error("frame carries no flag byte")
                          : input_error("frame flag " + std::to_string(flag) + " isn't 0 or 1"));
  }
  if (!fits) {
    partial = {};
    channel.finished = true;
    return unexpected(input_error("message of at least " + std::to_string(held + piece_bytes) +
                                  " bytes exceeds 16777216"));
  }
  if (flag == flag_more) return std::optional<std::vector<std::uint8_t>>();
  std::vector<std::uint8_t> message = std::move(partial);
  partial = {};
  return std::optional<std::vector<std::uint8_t>>(std::move(message));
}

}  // namespace velmora
