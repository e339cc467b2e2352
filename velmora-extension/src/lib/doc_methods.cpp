// Bodies of the shared-document methods and the Dictionaries they and poll() give.

#include "lib/client_methods.hpp"

namespace velmora::methods {
namespace {

// Runs use with a pointer to a SessionLink that lives only until use returns, or nullptr when the
// instance has no network side; use must not keep the pointer.
template <class F>
auto with_session(VelmoraClient& client, F use) {
  std::optional<SessionLink> link = client_session(client);
  return use(link ? &*link : nullptr);
}

// A Delete becomes insert false with a from/to range; any other edit is read as an Insert with
// insert true, its position and its text.
gdext::Dictionary edit_to_dictionary(const EditorEdit& edit) {
  if (const auto* del = std::get_if<EditorEdit::Delete>(&edit.value)) {
    return {{"insert", Value(false)},
            {"from_line", Value(del->from_line)},
            {"from_col", Value(del->from_col)},
            {"to_line", Value(del->to_line)},
            {"to_col", Value(del->to_col)}};
  }
  const auto& ins = std::get<EditorEdit::Insert>(edit.value);
  return {{"insert", Value(true)},
          {"line", Value(ins.line)},
          {"col", Value(ins.col)},
          {"text", Value(ins.text)}};
}

}  // namespace

gdext::Array edits_to_array(const std::vector<EditorEdit>& edits) {
  gdext::Array out;
  out.reserve(edits.size());
  for (const EditorEdit& edit : edits) out.push_back(Value(edit_to_dictionary(edit)));
  return out;
}

gdext::Dictionary notice_to_dictionary(const DocNotice& notice) {
  if (notice.kind == DocNotice::Kind::Resynced) {
    return {{"type", Value("doc_resynced")}, {"path", Value(notice.path)}};
  }
  return {
      {"type", Value("doc_ready")}, {"path", Value(notice.path)}, {"seeded", Value(notice.seeded)}};
}

// Arguments are path, then text; without a network side, a path not already open isn't opened and
// the result is false.
Value doc_open(VelmoraClient& client, Args args) {
  return Value(with_session(client, [&](SessionLink* link) {
    return velmora::doc_open(client.documents, link, args.text(0), args.text(1));
  }));
}

// The lambda returns 0 only to give with_session a value; without a network side the entry is
// still dropped, but no DocClose is sent.
Value doc_close(VelmoraClient& client, Args args) {
  with_session(client, [&](SessionLink* link) {
    velmora::doc_close(client.documents, link, args.text(0));
    return 0;
  });
  return Value();
}

// Needs no session: it reads only the local document map.
Value doc_paths(VelmoraClient& client, Args) {
  return Value(velmora::doc_paths(client.documents));
}

Value doc_is_ready(VelmoraClient& client, Args args) {
  return Value(velmora::doc_is_ready(client.documents, args.text(0)));
}

Value doc_bind(VelmoraClient& client, Args args) {
  velmora::doc_bind(client.documents, args.text(0));
  return Value();
}

Value doc_text(VelmoraClient& client, Args args) {
  return Value(velmora::doc_text(client.documents, args.text(0)));
}

// Caret line and column arrive as integers, and a negative one means no caret. Without a network
// side the text still applies and its updates stay queued.
Value doc_local(VelmoraClient& client, Args args) {
  return Value(with_session(client, [&](SessionLink* link) {
    return velmora::doc_local(client.documents, link, args.text(0), args.text(1), args.integer(2),
                              args.integer(3));
  }));
}

Value doc_undo(VelmoraClient& client, Args args) {
  return Value(with_session(client, [&](SessionLink* link) {
    return velmora::doc_undo(client.documents, link, args.text(0));
  }));
}

Value doc_redo(VelmoraClient& client, Args args) {
  return Value(with_session(client, [&](SessionLink* link) {
    return velmora::doc_redo(client.documents, link, args.text(0));
  }));
}

Value doc_break_undo(VelmoraClient& client, Args args) {
  velmora::doc_break_undo(client.documents, args.text(0));
  return Value();
}

Value doc_take_edits(VelmoraClient& client, Args args) {
  return Value(edits_to_array(velmora::doc_take_edits(client.documents, args.text(0))));
}

}  // namespace velmora::methods
