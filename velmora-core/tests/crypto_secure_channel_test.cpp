// Framing of messages over the Noise transport: limits, reassembly and refused frames.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "crypto/handshake_state.hpp"
#include "crypto/host_key.hpp"
#include "crypto/secure_channel.hpp"
#include "support/channel_pair.hpp"

namespace velmora {
namespace {

using Frames = SealedFrames;

using testing::ChannelPair;
using testing::connected_channels;

// Byte i is (i * 31 + i / 251) mod 256, so pattern(3) is {0, 31, 62}. The i / 251 term keeps the
// bytes from repeating every 256, so a piece placed at the wrong offset shows up as a mismatch.
std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
  return bytes;
}

// A frame with any plaintext, sealed under the channel's sending state as a faulty peer would.
std::vector<std::uint8_t> raw_frame(SecureChannel& channel, std::vector<std::uint8_t> plaintext) {
  // Seals the plaintext directly with the send state, with no flag byte added. It still uses up
  // one send nonce, like a real frame.
  std::vector<std::uint8_t> frame(plaintext.size() + aead_tag_bytes);
  EXPECT_TRUE(encrypt_with_ad(channel.transport.send, {}, {plaintext}, frame));
  return frame;
}

// Opens frames in order; the result is the one message the last frame completes.
ChannelBytes open_all(SecureChannel& channel, const Frames& frames) {
  // Every frame but the last must yield an empty optional, and the last must yield the message.
  // The walk stops at the first error and returns empty bytes.
  for (std::size_t i = 0; i < frames.size(); ++i) {
    auto opened = open_frame(channel, frames[i]);
    EXPECT_TRUE(opened) << describe(opened.error());
    if (!opened) return {};
    EXPECT_EQ(opened->has_value(), i + 1 == frames.size()) << "frame " << i;
    if (opened->has_value()) return std::move(**opened);
  }
  return {};
}

// A frame is one flag byte, the piece and a 16-byte tag, so a 65535-byte frame carries 65518
// message bytes. 16 MiB needs 256 full frames (16772608 bytes) plus a last frame of 4608 + 17 =
// 4625 bytes.
TEST(SecureChannel, SplitsMessagesAtTheFrameLimits) {
  struct Case {
    const char* name;
    std::size_t message_bytes;
    std::vector<std::size_t> frame_bytes;  // the first and the last frame's sizes
    std::size_t frame_count;
  };
  const Case cases[] = {
      {"empty", 0, {17, 17}, 1},
      {"one byte", 1, {18, 18}, 1},
      {"one full frame", 65518, {65535, 65535}, 1},
      {"one byte over a frame", 65519, {65535, 18}, 2},
      {"two full frames", 2 * 65518, {65535, 65535}, 2},
      {"largest message", 16 * 1024 * 1024, {65535, 16 * 1024 * 1024 - 256 * 65518 + 17}, 257},
  };
  // One channel pair serves every case, so each case's frames use nonces that continue from the
  // case before.
  ChannelPair pair = connected_channels();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto message = pattern(c.message_bytes);
    auto frames = seal_message(pair.editor, message);
    ASSERT_TRUE(frames) << describe(frames.error());
    ASSERT_EQ(frames->size(), c.frame_count);
    EXPECT_EQ((*frames)[0].size(), c.frame_bytes[0]);
    EXPECT_EQ((*frames)[c.frame_count - 1].size(), c.frame_bytes[1]);
    EXPECT_EQ(open_all(pair.relay, *frames), message);
  }
}

TEST(SecureChannel, EveryPathRoundTripsMessagesAroundTheFrameLimits) {
  // Around the head block at a frame's start, one piece, two pieces and 1 MiB, in an order
  // that makes each buffer left by one message too small or too large for the next.
  const std::size_t sizes[] = {0,
                               1,
                               62,
                               63,
                               64,
                               65517,
                               65518,
                               65519,
                               2 * 65518 - 1,
                               2 * 65518,
                               2 * 65518 + 1,
                               1024 * 1024,
                               3,
                               1024 * 1024 + 1,
                               5 * 65518 + 7,
                               1024 * 1024};
  ChannelPair pair = connected_channels();
  SealedFrames reused;
  ChannelBytes previous;
  std::vector<std::uint8_t> previous_message;
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const auto message = pattern(size);
    // An empty message still takes one frame; otherwise the count rounds up, so 65519 bytes take 2
    // frames.
    const std::size_t count = size == 0 ? 1 : (size + max_piece_bytes - 1) / max_piece_bytes;
    // The last frame carries what is left plus the flag byte and the tag. For example, 65519 -
    // 65518 + 1 + 16 = 18, and for size 0 it is 17.
    const std::size_t last_frame = size - (count - 1) * max_piece_bytes + 1 + aead_tag_bytes;
    auto sealed = seal_message(pair.editor, message);
    ASSERT_TRUE(sealed) << describe(sealed.error());
    // Sealing the same message twice uses two runs of send nonces. The relay opens sealed first
    // and reused second, matching that order.
    ASSERT_TRUE(seal_message_into(pair.editor, message, reused));
    for (const SealedFrames* frames : {&*sealed, &reused}) {
      ASSERT_EQ(frames->size(), count);
      EXPECT_EQ(frames->bytes.size(), (count - 1) * max_frame_bytes + last_frame);
      std::size_t i = 0;
      for (ByteSpan frame : *frames) {
        // Frames lie back to back in one buffer at a stride of max_frame_bytes; only the last
        // frame may be shorter.
        EXPECT_EQ(frame.data(), frames->bytes.data() + i * max_frame_bytes) << "frame " << i;
        EXPECT_EQ(frame.size(), i + 1 < count ? max_frame_bytes : last_frame) << "frame " << i;
        ++i;
      }
      EXPECT_EQ(i, count);
    }
    // The allocating open hands out a message of its own, which the next one leaves alone.
    auto opened = open_all(pair.relay, *sealed);
    EXPECT_EQ(opened, message);
    // previous must still hold the earlier message after later opens, which shows a returned
    // message is not overwritten by the channel.
    EXPECT_EQ(previous, previous_message);
    previous = std::move(opened);
    previous_message = message;
    for (std::size_t i = 0; i < count; ++i) {
      // The view form yields a value only on the last frame. It is compared as a range because it
      // is not a ChannelBytes.
      auto viewed = open_frame_view(pair.relay, reused[i]);
      ASSERT_TRUE(viewed) << describe(viewed.error());
      ASSERT_EQ(viewed->has_value(), i + 1 == count);
      if (viewed->has_value()) {
        EXPECT_TRUE(std::ranges::equal(**viewed, message));
      }
    }
  }
}

// Each direction keeps its own nonces, so interleaving the two does not disturb either. The
// 70000-byte messages take two frames.
TEST(SecureChannel, CarriesMessagesBothWaysInOrder) {
  ChannelPair pair = connected_channels();
  for (int round = 0; round < 3; ++round) {
    const auto up = pattern(100 + round);
    const auto down = pattern(70000 + round);
    auto up_frames = seal_message(pair.editor, up);
    auto down_frames = seal_message(pair.relay, down);
    ASSERT_TRUE(up_frames && down_frames);
    EXPECT_EQ(open_all(pair.relay, *up_frames), up);
    EXPECT_EQ(open_all(pair.editor, *down_frames), down);
  }
}

TEST(SecureChannel, RefusesMessageOverSixteenMebibytesBeforeSealing) {
  ChannelPair pair = connected_channels();
  auto refused = seal_message(pair.editor, std::vector<std::uint8_t>(16 * 1024 * 1024 + 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, NoiseErrorKind::Input);
  EXPECT_EQ(describe(refused.error()), "message of 16777217 bytes exceeds 16777216");
  // Nothing was encrypted, so the channel goes on in step with its peer.
  auto next = seal_message(pair.editor, pattern(5));
  ASSERT_TRUE(next);
  EXPECT_EQ(open_all(pair.relay, *next), pattern(5));
}

// The size check rejects 65536 as Input before decryption. Lengths of 0 and 15 are shorter than a
// tag and fail to authenticate (Decrypt).
TEST(SecureChannel, RefusesOversizedAndTruncatedFrames) {
  ChannelPair pair = connected_channels();
  struct Case {
    const char* name;
    std::size_t size;
    NoiseErrorKind kind;
  };
  const Case cases[] = {
      {"over the frame limit", 65536, NoiseErrorKind::Input},
      {"empty", 0, NoiseErrorKind::Decrypt},
      {"shorter than a tag", 15, NoiseErrorKind::Decrypt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_frame(pair.relay, std::vector<std::uint8_t>(c.size, 3));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, c.kind);
  }
  // The third argument says whether more pieces follow; true leaves the piece in partial, as later
  // tests show. 65519 is one over the largest piece.
  auto piece = seal_frame(pair.editor, std::vector<std::uint8_t>(65519), false);
  ASSERT_FALSE(piece);
  EXPECT_EQ(piece.error().kind, NoiseErrorKind::Input);
  // None of these moved a nonce: a genuine message still opens.
  auto frames = seal_message(pair.editor, pattern(9));
  ASSERT_TRUE(frames);
  EXPECT_EQ(open_all(pair.relay, *frames), pattern(9));
}

// Offsets 0, 1000 and the last byte of a full 65535-byte frame each fail with Decrypt. The whole
// message then opens, so failed opens left the receive nonce in place.
TEST(SecureChannel, ForgedFrameFailsAndTheGenuineOneStillOpens) {
  ChannelPair pair = connected_channels();
  auto frames = seal_message(pair.editor, pattern(70000));
  ASSERT_TRUE(frames);
  for (std::size_t at : {std::size_t{0}, std::size_t{1000}, (*frames)[0].size() - 1}) {
    SCOPED_TRACE(at);
    std::vector<std::uint8_t> forged((*frames)[0].begin(), (*frames)[0].end());
    forged[at] ^= 0x40;
    auto opened = open_frame(pair.relay, forged);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, NoiseErrorKind::Decrypt);
  }
  EXPECT_EQ(open_all(pair.relay, *frames), pattern(70000));
}

// 3 * 65518 bytes fill exactly three frames. Frame 1 first, frame 0 twice, and frame 2 before 1
// are each refused without moving the nonce, so 1 and 2 still open in order and complete the
// message.
TEST(SecureChannel, RefusesReorderedAndReplayedFrames) {
  ChannelPair pair = connected_channels();
  auto frames = seal_message(pair.editor, pattern(3 * 65518));
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 3u);
  auto reordered = open_frame(pair.relay, (*frames)[1]);
  ASSERT_FALSE(reordered);
  EXPECT_EQ(reordered.error().kind, NoiseErrorKind::Decrypt);
  ASSERT_TRUE(open_frame(pair.relay, (*frames)[0]));
  auto replayed = open_frame(pair.relay, (*frames)[0]);
  ASSERT_FALSE(replayed);
  EXPECT_EQ(replayed.error().kind, NoiseErrorKind::Decrypt);
  auto skipped = open_frame(pair.relay, (*frames)[2]);
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().kind, NoiseErrorKind::Decrypt);
  ASSERT_TRUE(open_frame(pair.relay, (*frames)[1]));
  auto last = open_frame(pair.relay, (*frames)[2]);
  ASSERT_TRUE(last && last->has_value());
  EXPECT_EQ(**last, pattern(3 * 65518));
}

// A frame that authenticates but holds no flag byte, or a flag other than 0 or 1, fails with
// Input. The piece already in partial stays, and every later frame is refused with State.
TEST(SecureChannel, AuthenticFrameWithBadContentsFinishesTheChannel) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> plaintext;
    const char* text;
  };
  const Case cases[] = {
      {"no flag byte", {}, "frame carries no flag byte"},
      {"flag 2", {2, 'x'}, "frame flag 2 isn't 0 or 1"},
      {"flag 255", {255}, "frame flag 255 isn't 0 or 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case finishes its channel, so each needs a fresh pair.
    ChannelPair pair = connected_channels();
    auto piece = seal_frame(pair.editor, pattern(10), true);
    ASSERT_TRUE(piece);
    ASSERT_TRUE(open_frame(pair.relay, *piece));
    auto opened = open_frame(pair.relay, raw_frame(pair.editor, c.plaintext));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, NoiseErrorKind::Input);
    EXPECT_EQ(describe(opened.error()), c.text);
    EXPECT_EQ(pair.relay.partial, pattern(10));
    // The receiving nonce has moved past a frame that carried nothing usable.
    auto later = seal_frame(pair.editor, {}, false);
    ASSERT_TRUE(later);
    auto refused = open_frame(pair.relay, *later);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, NoiseErrorKind::State);
  }
}

// 256 full pieces hold 16772608 bytes, just under 16 MiB. A 257th would bring the total to
// 16838126, so it is refused with Input and partial's storage is freed.
TEST(SecureChannel, RefusesReassemblyPastSixteenMebibytes) {
  ChannelPair pair = connected_channels();
  const auto piece = pattern(max_piece_bytes);
  for (int i = 0; i < 256; ++i) {
    auto frame = seal_frame(pair.editor, piece, true);
    ASSERT_TRUE(frame);
    auto opened = open_frame(pair.relay, *frame);
    ASSERT_TRUE(opened);
    ASSERT_FALSE(opened->has_value());
  }
  auto frame = seal_frame(pair.editor, piece, true);
  ASSERT_TRUE(frame);
  auto opened = open_frame(pair.relay, *frame);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, NoiseErrorKind::Input);
  EXPECT_EQ(pair.relay.partial.capacity(), 0u);
  auto tail = seal_frame(pair.editor, pattern(3), false);
  ASSERT_TRUE(tail);
  // Delivering the tail as a message would hand on a truncated one.
  auto refused = open_frame(pair.relay, *tail);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, NoiseErrorKind::State);
}

TEST(SecureChannel, ReusingCallsMatchThePlainOnes) {
  ChannelPair pair = connected_channels();
  SealedFrames frames;
  // Large, then small, then large again: reused buffers take each message's own sizes.
  for (std::size_t size : {std::size_t{5} * 1024 * 1024, std::size_t{3}, std::size_t{200000}}) {
    SCOPED_TRACE(size);
    const auto message = pattern(size);
    ASSERT_TRUE(seal_message_into(pair.editor, message, frames));
    // size is never zero here, so the count is just size rounded up over max_piece_bytes. 5 MiB
    // takes 81 frames.
    ASSERT_EQ(frames.size(), (size + max_piece_bytes - 1) / max_piece_bytes);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      auto opened = open_frame_view(pair.relay, frames[i]);
      ASSERT_TRUE(opened);
      ASSERT_EQ(opened->has_value(), i + 1 == frames.size());
      if (opened->has_value()) {
        EXPECT_TRUE(
            std::equal(message.begin(), message.end(), (*opened)->begin(), (*opened)->end()));
      }
    }
  }
  // The buffers of the 5 MiB message were let go once the next message began.
  EXPECT_LE(pair.relay.partial.capacity(), retained_message_bytes);
  EXPECT_LE(frames.bytes.capacity(), retained_message_bytes);
  // A refused message leaves the reused frames empty rather than holding the previous message.
  auto refused =
      seal_message_into(pair.editor, std::vector<std::uint8_t>(max_message_bytes + 1), frames);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(frames.empty());
}

// A lead as long as the frame's size modulo 5, bytes 0xAA, then the size in two bytes.
std::size_t test_lead(std::size_t frame_bytes, std::uint8_t* at) {
  const std::size_t filler = frame_bytes % 5;
  std::fill_n(at, filler, std::uint8_t{0xAA});
  at[filler] = static_cast<std::uint8_t>(frame_bytes >> 8);
  at[filler + 1] = static_cast<std::uint8_t>(frame_bytes);
  return filler + 2;
}

// seal_message_append writes, for each frame, the lead returned by the callback and then the
// frame, after whatever out already held.
TEST(SecureChannel, AppendingPutsEachFrameAfterItsLeadAndKeepsWhatWasThere) {
  ChannelPair pair = connected_channels();
  const std::vector<std::size_t> sizes = {0, 1, 65518, 65519, 3 * 65518 + 2, 40};
  ChannelBytes out = {7, 7, 7};  // bytes already waiting stay in front
  for (std::size_t size : sizes)
    ASSERT_TRUE(seal_message_append(pair.editor, pattern(size), out, test_lead));
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out[0], 7);
  // Walk the leads; each frame opens in order and the messages come out whole.
  std::size_t at = 3;
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    std::optional<ChannelBytes> message;
    while (!message) {
      ASSERT_LT(at, out.size());
      while (out[at] == 0xAA) ++at;
      // The two size bytes are high byte first, matching test_lead.
      const std::size_t frame_bytes = std::size_t{out[at]} << 8 | out[at + 1];
      at += 2;
      ASSERT_LE(at + frame_bytes, out.size());
      auto opened = open_frame(pair.relay, ByteSpan(out.data() + at, frame_bytes));
      ASSERT_TRUE(opened) << describe(opened.error());
      at += frame_bytes;
      if (opened->has_value()) message = std::move(**opened);
    }
    EXPECT_EQ(*message, pattern(size));
  }
  // Every appended byte must be used by some lead or frame.
  EXPECT_EQ(at, out.size());
  // A refused message adds nothing.
  const std::size_t before = out.size();
  EXPECT_FALSE(seal_message_append(pair.editor, std::vector<std::uint8_t>(max_message_bytes + 1),
                                   out, test_lead));
  EXPECT_EQ(out.size(), before);
}

TEST(SecureChannel, KeepsTheHandshakeHash) {
  ChannelPair pair = connected_channels();
  // Both ends keep the same handshake hash after the channel is set up.
  EXPECT_EQ(channel_handshake_hash(pair.editor), channel_handshake_hash(pair.relay));
  EXPECT_NE(channel_handshake_hash(pair.editor), Bytes32{});
}

}  // namespace
}  // namespace velmora
