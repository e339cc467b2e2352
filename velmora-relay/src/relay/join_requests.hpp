#pragma once
// Join requests: the waiting step of a joiner the rules say to ask about, the answer from the
// host or an admin, and the lists of waiting requests that admins see.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "crypto/secure_channel.hpp"
#include "relay/join_identity.hpp"
#include "relay/relay.hpp"
#include "relay/websocket.hpp"

namespace velmora {

/// Most join requests waiting at once.
inline constexpr std::size_t max_pending_requests = 16;

/// Queues a request, tells the admins and the joiner, and waits for an answer, the joiner's
/// leaving or the approval time limit. Gives the role to admit with, or the end reason. While it
/// waits, `read` holds a read of the joiner's next message: anything it sends (a message, a
/// Ping, a Close) means it left; a joiner let in keeps the read for its session. `origin` says
/// where the joiner comes from: requests without a link are limited per address, and such a
/// request gives its place up to a joiner with a link when the queue is full (its joiner is
/// refused as if the queue had been full when it came). Once queued, the connection gives up
/// its intake place; one the intake dropped meanwhile ends without being queued.
boost::asio::awaitable<Result<Role, std::string>> wait_for_approval(
    Relay& relay, RelaySocket& ws, SecureChannel& channel, const JoinIdentity& identity,
    const JoinerOrigin& origin, std::shared_ptr<ReadAhead>& read);

/// Answers a waiting request (none declines; `Owner` becomes `Admin`; `always` with a role and
/// an e-mail also lets the account in from now on). False when no joiner got the answer.
bool answer_join_request(Relay& relay, std::uint32_t id, std::optional<Role> answer, bool always);

/// The waiting requests in arrival order; requests whose joiner has gone are dropped.
std::vector<RequestInfo> pending_requests(Relay& relay);

/// Sends the whole request list to every `Admin` and `Owner` in the room.
void send_request_list(Relay& relay);

/// Sends one peer the request list and the blocked list (both empty unless it is an admin).
void send_admin_lists(Relay& relay, std::uint16_t peer);

}  // namespace velmora
