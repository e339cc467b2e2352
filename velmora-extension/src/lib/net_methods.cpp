// Bodies of the methods that call the network side's own operations (joining, leaving, own id
// and role, counters, poll()'s events, files, presence, discovery, inbox, host key, recent
// sessions, Google). No network side is built into the library yet, so no instance has one and
// each body gives its "not ready" answer.

#include "lib/client_methods.hpp"

namespace velmora::methods {

Value join_link(VelmoraClient&, Args) {
  return Value(not_ready);
}
Value join_local(VelmoraClient&, Args) {
  return Value(not_ready);
}
Value join_addr(VelmoraClient&, Args) {
  return Value(not_ready);
}
Value debug_drop(VelmoraClient&, Args) {
  return Value();
}
Value leave(VelmoraClient&, Args) {
  return Value();
}
Value me(VelmoraClient&, Args) {
  return Value(0);
}
Value my_role(VelmoraClient&, Args) {
  return Value("");
}
Value net_stats(VelmoraClient&, Args) {
  return Value(gdext::Dictionary{});
}
Value poll(VelmoraClient&, Args) {
  return Value(gdext::Array{});
}
Value set_project_root(VelmoraClient&, Args) {
  return Value();
}
Value files_confirm(VelmoraClient&, Args) {
  return Value();
}
Value set_presence(VelmoraClient&, Args) {
  return Value();
}
Value set_status(VelmoraClient&, Args) {
  return Value();
}
Value remote_presence(VelmoraClient&, Args) {
  return Value(gdext::Floats{});
}
Value fetch_host_key(VelmoraClient&, Args) {
  return Value();
}
Value start_discovery(VelmoraClient&, Args) {
  return Value();
}
Value start_inbox(VelmoraClient&, Args) {
  return Value();
}
Value recent(VelmoraClient&, Args) {
  return Value(gdext::Array{});
}
Value forget_recent(VelmoraClient&, Args) {
  return Value();
}
Value google_available(VelmoraClient&, Args) {
  return Value(false);
}
Value google_state(VelmoraClient&, Args) {
  return Value(gdext::Dictionary{});
}
Value google_sign_in(VelmoraClient&, Args) {
  return Value();
}
Value google_sign_out(VelmoraClient&, Args) {
  return Value();
}

}  // namespace velmora::methods
