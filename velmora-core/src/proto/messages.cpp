/*
 * Public entry points for relay and editor messages. Each one forwards to the generic
 * layout-driven codec, debug writer or variant-name lookup, which are instantiated here from
 * layouts.hpp, so callers never have to include the layout tables.
 */
#include "proto/messages.hpp"

#include "proto/layouts.hpp"

namespace velmora {

Bytes encode_server_message(const ServerMessage& message) {
  return encode_value(message);
}

Result<ServerMessage, DecodeError> decode_server_message(ByteSpan bytes) {
  return decode_value<ServerMessage>(bytes);
}

// The caller's variant is handed to decode_value_into so that, when it already holds the same
// alternative, that alternative's buffers are reused between calls.
Result<void, DecodeError> decode_server_message_into(ByteSpan bytes, ServerMessage& out) {
  return decode_value_into(bytes, out);
}

Bytes encode_client_message(const ClientMessage& message) {
  return encode_value(message);
}

void encode_client_message_into(const ClientMessage& message, Bytes& out) {
  encode_value_into(message, out);
}

Result<ClientMessage, DecodeError> decode_client_message(ByteSpan bytes) {
  return decode_value<ClientMessage>(bytes);
}

std::string debug_server_message(const ServerMessage& message) {
  std::string out;
  debug_value(out, message);
  return out;
}

std::string debug_client_message(const ClientMessage& message) {
  std::string out;
  debug_value(out, message);
  return out;
}

std::string_view server_message_name(const ServerMessage& message) {
  return variant_name(message);
}

std::string_view client_message_name(const ClientMessage& message) {
  return variant_name(message);
}

std::size_t file_data_bytes(const ClientMessage& message) {
  // get_if returns null for every alternative other than PutFile, so downloads and all other
  // messages count as 0 bytes.
  const auto* piece = std::get_if<client::PutFile>(&message);
  return piece ? piece->data.size() : 0;
}

}  // namespace velmora
