#include "host/drive_pointer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "google/refresh.hpp"
#include "google/token_reply.hpp"
#include "host/google_state.hpp"
#include "host/host_state.hpp"

namespace velmora {

namespace net = boost::asio;

namespace {

// What the keeper remembers between passes.
struct KeeperMemory {
  std::optional<PublishedAddresses> last;    // of the last successful upload
  std::optional<std::string> unfinished_id;  // a file made but not yet filled and shared
};

// One pass's outcome: the file's id after a good upload, or the failure.
using PassResult = Result<std::string, google::DriveError>;

std::optional<std::string> known_pointer_id(HostState& host) {
  return host.settings().pointer_id;
}

void forget_pointer_id(HostState& host) {
  // Only in memory: the next created file is saved.
  host.edit_settings([](HostSettings& settings) { settings.pointer_id.reset(); });
}

// Uploads to the file the settings name; a file that Drive no longer has is dropped.
net::awaitable<PassResult> upload_to_known(GoogleState& google, HostState& host,
                                           const std::string& id, const std::string& token,
                                           const google::Pointer& pointer) {
  const auto& endpoints = google.account->config().endpoints;
  auto uploaded = co_await google::drive_upload_media(endpoints, id, token, pointer);
  if (uploaded) co_return id;
  if (uploaded.error().status == 404) forget_pointer_id(host);
  co_return unexpected(std::move(uploaded.error()));
}

// Creates (or takes up again) a file, fills it and shares it with anyone who has its id.
net::awaitable<PassResult> create_file(GoogleState& google, HostState& host, KeeperMemory& memory,
                                       const std::string& token, const google::Pointer& pointer) {
  const auto& endpoints = google.account->config().endpoints;
  bool reused = memory.unfinished_id.has_value();
  if (!reused) {
    auto made = co_await google::drive_create_pointer_file(endpoints, token, host.session_name);
    if (!made) co_return unexpected(std::move(made.error()));
    memory.unfinished_id = *made;
  }
  std::string id = *memory.unfinished_id;
  auto uploaded = co_await google::drive_upload_media(endpoints, id, token, pointer);
  if (!uploaded) {
    if (uploaded.error().status == 404) memory.unfinished_id.reset();  // deleted meanwhile
    co_return unexpected(std::move(uploaded.error()));
  }
  auto shared = co_await google::drive_share_with_anyone(endpoints, id, token);
  if (!shared) {
    if (shared.error().status == 404) memory.unfinished_id.reset();
    co_return unexpected(std::move(shared.error()));
  }
  memory.unfinished_id.reset();
  co_return id;
}

// Logs the upload and, for a new file, stores its id in the settings file at once.
void note_success(HostState& host, const std::optional<std::string>& known, const std::string& id) {
  if (known == id) {
    host_log(host, "Updated the session's address file in Google Drive");
    return;
  }
  // The id stays in memory whether or not the file could be written.
  host.edit_settings([&](HostSettings& settings) { settings.pointer_id = id; });
  save_session_settings(host);
  host_log(host,
           "Created the session's address file in your Google Drive; links now survive "
           "restarts");
}

// One pass; true when it failed and the keeper should pause.
net::awaitable<bool> keep_pointer_once(GoogleState& google, HostState& host, KeeperMemory& memory) {
  if (!google::is_signed_in(*google.account)) co_return false;
  auto addresses = published_addresses(host);
  auto known = known_pointer_id(host);
  if (memory.last == addresses && known) co_return false;                // nothing changed
  if (!addresses.tunnel_host && addresses.lan.empty()) co_return false;  // nothing to publish
  auto token = co_await google::refresh_access_token(google.account, false);
  if (!token) co_return false;  // the next tick tries again
  if (!google::has_drive_access(*google.account)) co_return false;
  auto pointer = make_pointer(host, addresses, google::unix_now());
  PassResult done = std::string();
  if (known) {
    done = co_await upload_to_known(google, host, *known, *token, pointer);
  } else {
    done = co_await create_file(google, host, memory, *token, pointer);
  }
  if (!done) {
    host_log(host, "Couldn't update the Drive address file: " + google::describe(done.error()));
    co_return true;
  }
  note_success(host, known, *done);
  memory.last = std::move(addresses);
  co_return false;
}

}  // namespace

PublishedAddresses published_addresses(HostState& host) {
  return host.read_status([&](const HostStatus& status) {
    PublishedAddresses addresses;
    addresses.tunnel_host = tunnel_host(status.tunnel);
    if (host.mode != HostMode::Internet) addresses.lan = status.lan_addresses;
    return addresses;
  });
}

google::Pointer make_pointer(const HostState& host, const PublishedAddresses& addresses,
                             std::uint64_t now) {
  google::Pointer pointer;
  pointer.session_name = host.session_name;
  pointer.tunnel_host = addresses.tunnel_host;
  pointer.lan = addresses.lan;
  pointer.updated_at = now;
  return pointer;
}

net::awaitable<void> run_drive_pointer(std::shared_ptr<GoogleState> google,
                                       std::shared_ptr<HostState> host,
                                       DrivePointerSettings settings) {
  net::steady_timer timer(co_await net::this_coro::executor);
  KeeperMemory memory;
  auto next_tick = net::steady_timer::clock_type::now();
  for (;;) {
    timer.expires_at(next_tick);
    auto [tick_ec] = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
    if (tick_ec) co_return;  // the runtime is stopping
    next_tick += settings.tick;
    bool failed = co_await keep_pointer_once(*google, *host, memory);
    if (!failed) continue;
    timer.expires_after(settings.failure_pause);
    auto [pause_ec] = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
    if (pause_ec) co_return;
    // The ticks that fell due during the pause come as one, at once: a backlog of passes in a
    // row would send a request each when the token can't be had.
    next_tick = net::steady_timer::clock_type::now();
  }
}

}  // namespace velmora
