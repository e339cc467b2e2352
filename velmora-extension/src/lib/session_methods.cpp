// Bodies of the session, message and identity methods that work without the network side's
// own operations: the static methods, is_ready and the methods that send one message.

#include "lib/client_methods.hpp"
#include "lib/script_input.hpp"
#include "lib/session_calls.hpp"
#include "proto/hello.hpp"

namespace velmora::methods {
namespace {

// Runs `send` with the instance's session link, or without one (the "not ready" false).
template <class F>
Value with_session(VelmoraClient& client, F send) {
  // With no link, the lambda gets nullptr and every session_calls function used below returns
  // false without sending, which is the script's "not ready" answer.
  std::optional<SessionLink> link = client_session(client);
  // The link lives in this frame, so the pointer handed to the lambda is valid only for the
  // duration of the send call.
  return Value(send(link ? &*link : nullptr));
}

}  // namespace

// The instance pointer and the arguments are ignored; the result is the same name every time.
Value version(void*, Args) {
  return Value(client_software_name);
}

// Needs no instance or session: the fingerprint comes only from the text of the first argument.
Value fingerprint(void*, Args args) {
  return Value(key_fingerprint(args.text(0)));
}

// True only says the network side exists; sends can still give false, since SessionLink::send
// refuses messages until the session has a welcome.
Value is_ready(VelmoraClient& client, Args) {
  return Value(client.net != nullptr);
}

// A first open passes -1 as since, where scene_reopen passes the script's second argument.
Value scene_open(VelmoraClient& client, Args args) {
  return with_session(client,
                      [&](SessionLink* link) { return open_scene(link, args.text(0), -1); });
}

Value scene_reopen(VelmoraClient& client, Args args) {
  return with_session(
      client, [&](SessionLink* link) { return open_scene(link, args.text(0), args.integer(1)); });
}

Value scene_close(VelmoraClient& client, Args args) {
  return with_session(client, [&](SessionLink* link) { return close_scene(link, args.text(0)); });
}

Value scene_op(VelmoraClient& client, Args args) {
  return with_session(client, [&](SessionLink* link) {
    return send_message(link, scene_op_message(args.text(0), args.integer(1), args.bytes(2)));
  });
}

Value scene_live(VelmoraClient& client, Args args) {
  return with_session(client, [&](SessionLink* link) {
    return send_message(link, scene_live_message(args.text(0), args.bytes(1)));
  });
}

Value scene_note(VelmoraClient& client, Args args) {
  return with_session(client, [&](SessionLink* link) {
    return send_message(link, scene_note_message(args.text(0), args.bytes(1)));
  });
}

// Arguments 0 to 3 go to snapshot_message in order: text, two integers, then bytes.
Value scene_snapshot(VelmoraClient& client, Args args) {
  return with_session(client, [&](SessionLink* link) {
    return send_message(
        link, snapshot_message(args.text(0), args.integer(1), args.integer(2), args.bytes(3)));
  });
}

Value answer_request(VelmoraClient& client, Args args) {
  return with_session(client, [&](SessionLink* link) {
    return send_message(
        link, answer_request_message(args.integer(0), args.flag(1), args.text(2), args.flag(3)));
  });
}

// Unlike the other sends, this can give false even with a link, because send_set_role builds
// nothing for a word that names no role.
Value set_role(VelmoraClient& client, Args args) {
  return with_session(client, [&](SessionLink* link) {
    return send_set_role(link, args.integer(0), args.text(1));
  });
}

Value remove_peer(VelmoraClient& client, Args args) {
  return with_session(client, [&](SessionLink* link) {
    return send_message(link, remove_peer_message(args.integer(0), args.flag(1)));
  });
}

Value unblock(VelmoraClient& client, Args args) {
  return with_session(
      client, [&](SessionLink* link) { return send_message(link, unblock_message(args.text(0))); });
}

}  // namespace velmora::methods
