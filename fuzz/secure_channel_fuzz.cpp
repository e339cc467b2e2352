// Drives a receiving secure channel with a script of genuine, forged, replayed, random and
// bad-flagged frames and whole messages, read from the input. Every message it hands out must be
// exactly the pieces sealed for it, refusals must have the expected kind, and once an error has
// finished the channel every later frame must be refused.
#include <algorithm>
#include <optional>

#include "base/fatal.hpp"
#include "crypto/handshake_state.hpp"
#include "crypto/secure_channel.hpp"

namespace {

using velmora::ByteSpan;
using velmora::NoiseErrorKind;
using velmora::SecureChannel;

// `sender` seals frames and `receiver` opens them; each input works on its own copy of the pair.
struct ChannelPair {
  SecureChannel sender;
  SecureChannel receiver;
};

// A fixed pair, so that every input starts from the same nonces and keys.
ChannelPair connect() {
  // Fixed host and ephemeral keys make the handshake come out the same on every call, so each
  // input meets the same keys and nonces.
  velmora::Bytes32 host{};
  host.fill(7);
  velmora::Bytes32 first_ephemeral{};
  first_ephemeral.fill(9);
  velmora::Bytes32 second_ephemeral{};
  second_ephemeral.fill(11);
  const auto name = velmora::noise_protocol_name;
  // The initiator gets only the host's public key and the responder gets the private one; two
  // messages finish the handshake, and any failure stops the fuzzer, since nothing could then be
  // tested.
  auto initiator = velmora::make_nk_handshake(velmora::NoiseRole::Initiator, name, {},
                                              velmora::x25519_public_key(host));
  auto responder = velmora::make_nk_handshake(velmora::NoiseRole::Responder, name, {}, host);
  auto first = velmora::write_message_with_ephemeral(initiator, {}, first_ephemeral);
  if (!first || !velmora::read_message(responder, *first)) velmora::fatal("handshake");
  auto second = velmora::write_message_with_ephemeral(responder, {}, second_ephemeral);
  if (!second || !velmora::read_message(initiator, *second)) velmora::fatal("handshake");
  // The initiator's transport becomes the sender and the responder's becomes the receiver.
  return {velmora::make_secure_channel(std::move(*velmora::into_transport(std::move(initiator)))),
          velmora::make_secure_channel(std::move(*velmora::into_transport(std::move(responder))))};
}

// Reads the fuzz input from the front; past its end `byte` gives 0 and `bytes` gives filler, so a
// short input still completes whole steps.
struct Script {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;

  bool done() const { return at >= size; }
  std::uint8_t byte() { return at < size ? data[at++] : 0; }
  // Little-endian: the bytes 0x34 then 0x12 give 0x1234.
  std::size_t u16() { return byte() | (std::size_t{byte()} << 8); }
  std::vector<std::uint8_t> bytes(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    // Filler for whatever the input does not cover: with n = 3 it is 3, 16, 29 before any input
    // bytes are copied over it.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 13 + n);
    // `taken` is clamped to the input that is left, so `at` never passes `size`.
    const std::size_t taken = std::min(n, size - std::min(at, size));
    std::copy(data + at, data + at + taken, out.begin());
    at += taken;
    return out;
  }
};

// What the receiver must do: the pieces of the message in progress, and whether it gave up.
struct Model {
  // `pieces` collects the message in progress, `finished` is set once a frame with bad contents
  // has been refused, and `last_frame` is the last genuine frame, kept for replay.
  std::vector<std::uint8_t> pieces;
  bool finished = false;
  std::vector<std::uint8_t> last_frame;
};

void expect_refused(ChannelPair& pair, Model& model, ByteSpan frame, NoiseErrorKind kind) {
  auto opened = velmora::open_frame(pair.receiver, frame);
  if (opened) velmora::fatal("a frame that must be refused opened");
  // Once the channel is finished, every frame must be refused with State, whatever kind the caller
  // expected.
  const NoiseErrorKind expected = model.finished ? NoiseErrorKind::State : kind;
  if (opened.error().kind != expected) velmora::fatal("refusal of the wrong kind");
  if (velmora::describe(opened.error()).empty()) velmora::fatal("refusal without text");
}

// Opens a genuine frame and checks the outcome against the model.
void open_genuine(ChannelPair& pair, Model& model, ByteSpan frame, ByteSpan piece, bool more) {
  // The frame is recorded even when it will be refused, so a later replay step offers it again.
  model.last_frame.assign(frame.begin(), frame.end());
  if (model.finished) return expect_refused(pair, model, frame, NoiseErrorKind::State);
  auto opened = velmora::open_frame(pair.receiver, frame);
  if (!opened) velmora::fatal("a genuine frame didn't open");
  // A frame flagged `more` must give nothing yet; the last frame must give exactly the pieces
  // gathered since the previous message.
  model.pieces.insert(model.pieces.end(), piece.begin(), piece.end());
  if (more) {
    if (opened->has_value()) velmora::fatal("a message ended early");
    return;
  }
  if (!opened->has_value() || **opened != model.pieces) velmora::fatal("wrong message");
  model.pieces.clear();
}

void genuine_piece(ChannelPair& pair, Model& model, Script& script, bool forge_first) {
  const bool more = script.byte() & 1;
  // The piece length runs from 0 to `max_piece_bytes` through the modulo.
  const auto piece = script.bytes(script.u16() % (velmora::max_piece_bytes + 1));
  auto frame = velmora::seal_frame(pair.sender, piece, more);
  if (!frame) velmora::fatal("seal_frame failed");
  if (forge_first) {
    auto forged = *frame;
    // XOR with an odd value always changes the chosen byte; the genuine frame must still open
    // right after, so a refused forgery must not move the receiver on.
    forged[script.u16() % forged.size()] ^= static_cast<std::uint8_t>(script.byte() | 1);
    expect_refused(pair, model, forged, NoiseErrorKind::Decrypt);
  }
  open_genuine(pair, model, *frame, piece, more);
}

void bad_contents(ChannelPair& pair, Model& model, Script& script) {
  std::vector<std::uint8_t> plaintext;
  // The plaintext is either empty or 1 to 256 bytes, with its first byte raised to at least 2.
  if (script.byte() & 1) plaintext = script.bytes(1 + script.byte());
  if (!plaintext.empty()) plaintext[0] = static_cast<std::uint8_t>(std::max(2, int(plaintext[0])));
  std::vector<std::uint8_t> frame(plaintext.size() + velmora::aead_tag_bytes);
  // Sealed straight with the sender's send key, past `seal_frame`, so the frame authenticates but
  // its contents are not what `seal_frame` writes; it must be refused as Input.
  if (!velmora::encrypt_with_ad(pair.sender.transport.send, {}, {plaintext}, frame)) {
    velmora::fatal("raw seal failed");
  }
  expect_refused(pair, model, frame, NoiseErrorKind::Input);
  // After this refusal the receiver is finished for good, and the unfinished message is dropped.
  model.finished = true;
  model.pieces.clear();
}

void whole_message(ChannelPair& pair, Model& model, Script& script) {
  // The length is a 16-bit value times 1 to 4, up to 262140 bytes, so a message can span many
  // frames.
  const auto message = script.bytes(script.u16() * (1 + script.byte() % 4));
  auto frames = velmora::seal_message(pair.sender, message);
  if (!frames) velmora::fatal("seal_message failed");
  for (std::size_t i = 0; i < frames->size(); ++i) {
    // Frame i carries bytes from i times `max_piece_bytes`, at most `max_piece_bytes` of them, so
    // only the last piece can be shorter; every frame but the last is flagged `more`.
    const std::size_t at = i * velmora::max_piece_bytes;
    const std::size_t piece = std::min(velmora::max_piece_bytes, message.size() - at);
    open_genuine(pair, model, (*frames)[i], ByteSpan(message).subspan(at, piece),
                 i + 1 < frames->size());
  }
}

void random_frame(ChannelPair& pair, Model& model, Script& script) {
  // Lengths reach one past `max_frame_bytes`; that length must be refused as Input, and any
  // shorter random bytes as Decrypt.
  const auto frame = script.bytes(script.u16() % (velmora::max_frame_bytes + 2));
  const NoiseErrorKind kind =
      frame.size() > velmora::max_frame_bytes ? NoiseErrorKind::Input : NoiseErrorKind::Decrypt;
  expect_refused(pair, model, frame, kind);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The handshake runs once per process; each input then starts from a copy of that pair.
  static const ChannelPair fresh = connect();
  ChannelPair pair = fresh;
  Model model;
  Script script{data, size};
  // At most 64 steps, stopping early once the input is used up.
  for (int step = 0; step < 64 && !script.done(); ++step) {
    switch (script.byte() % 6) {
      case 0:
        genuine_piece(pair, model, script, false);
        break;
      case 1:
        genuine_piece(pair, model, script, true);
        break;
      case 2:
        random_frame(pair, model, script);
        break;
      case 3:
        // Replaying the last genuine frame must be refused as Decrypt, or as State once the
        // channel is finished; the step is skipped until a genuine frame has been offered.
        if (!model.last_frame.empty()) {
          expect_refused(pair, model, model.last_frame, NoiseErrorKind::Decrypt);
        }
        break;
      case 4:
        bad_contents(pair, model, script);
        break;
      default:
        whole_message(pair, model, script);
        break;
    }
  }
  return 0;
}
