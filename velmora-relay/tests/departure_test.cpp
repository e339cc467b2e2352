// Departure runs on every way out of a peer's session, an exception included.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <new>
#include <stdexcept>

#include "relay/blocking_pool.hpp"
#include "relay/departure.hpp"
#include "relay/shared_folder.hpp"
#include "relay/uploads.hpp"
#include "support/relay_harness.hpp"
#include "support/room_fixture.hpp"
#include "support/share_harness.hpp"

namespace velmora::testing {
namespace {

namespace net = boost::asio;

// A relay with an admitted joiner (with an upload half done) and a watcher; the joiner's
// session is whatever the test runs.
struct AdmittedPeer {
  IdleRelay idle;
  ProjectDir project;
  std::shared_ptr<PeerOutbox> watcher = std::make_shared<PeerOutbox>();
  std::shared_ptr<PeerOutbox> outbox = std::make_shared<PeerOutbox>();
  std::uint16_t peer = 0;

  // Builds the starting state: shares the project folder, adds person 1 as an editor with the
  // watcher outbox, admits Ann over LAN with her own outbox, then starts an upload so that a
  // temporary file exists for the departure to remove.
  AdmittedPeer() {
    auto shared = share_project_folder(idle.relay, project.path(), quick_share_settings());
    EXPECT_TRUE(shared);
    idle.relay->apply([](Room& room) {
      add_person(room, 1, Role::Editor);
      return Envelopes{};
    });
    idle.relay->register_outbox(1, watcher);
    JoinIdentity joiner;
    joiner.name = "Ann";
    joiner.via = Via::Lan;
    auto admitted = idle.relay->admit(
        [&](Room& room) -> Result<Admitted, std::string> {
          return admit_peer(room, joiner, Role::Editor);
        },
        outbox);
    EXPECT_TRUE(admitted);
    peer = admitted->peer;
    // Sends only "a" of a 3-byte file at offset 0, so the upload stays unfinished: the outcome is
    // Nothing and exactly one temporary file is left.
    auto piece = receive_upload_chunk(*current_share(*idle.relay), peer, "a.txt", hash_of("abc"), 0,
                                      3, bytes_of("a"));
    EXPECT_EQ(piece.kind, FileOutcome::Nothing);
    EXPECT_EQ(project.temp_files().size(), 1u);
  }

  // The folder watcher's last rescan hands its result to the io_context: let it first.
  ~AdmittedPeer() { wait_for_blocking_jobs(); }

  // Runs `session` through run_then_depart to its end; gives what it threw, if anything.
  std::exception_ptr run(net::awaitable<void> session) {
    // Both are set by the completion handler, which runs inside run_one_for on this thread, so
    // plain locals are enough.
    std::exception_ptr thrown;
    bool done = false;
    auto departing = run_then_depart(*idle.relay, peer, *outbox, std::move(session));
    net::co_spawn(idle.io, std::move(departing), [&](std::exception_ptr e) {
      thrown = e;
      done = true;
    });
    // Runs the io_context in 100 ms slices for at most 10 seconds, so a session that never ends
    // fails EXPECT_TRUE(done) instead of hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      idle.io.run_one_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(done);
    return thrown;
  }

  // True only if the peer is gone from the room's peers, no live resume entry still points at it,
  // its outbox is unregistered and empty, and the half-done upload's temporary file is gone.
  bool left_everything() {
    const bool in_room = idle.relay->read([&](const Room& room) {
      bool live = false;
      for (const auto& [token, entry] : room.resume)
        live = live || (entry.live && entry.peer == peer);
      return room.peers.contains(peer) || live;
    });
    return !in_room && idle.relay->outbox(peer) == nullptr && !outbox->pending() &&
           project.temp_files().empty();
  }

  bool watcher_heard_peer_left() {
    // Drains the watcher until pop gives something other than a message, and stops at the first
    // PeerLeft for this peer.
    for (Popped p = watcher->pop(); p.kind == Popped::Message; p = watcher->pop()) {
      auto message = decode_server_message(*p.message);
      if (auto* left = std::get_if<server::PeerLeft>(&*message); left && left->id == peer) {
        return true;
      }
    }
    return false;
  }
};

net::awaitable<void> ends_normally() {
  co_return;
}

net::awaitable<void> runs_out_of_memory() {
  // The co_return makes this a coroutine, so the exception is thrown when the session is awaited
  // inside run_then_depart, not when it is created.
  throw std::bad_alloc();
  co_return;
}

net::awaitable<void> fails_with(std::string what) {
  throw std::runtime_error(what);
  co_return;
}

TEST(Departure, RunsOnEveryWayOutOfTheSession) {
  struct Case {
    const char* name;
    std::function<net::awaitable<void>()> session;
    bool throws;
  };
  const Case cases[] = {
      {"normal end", [] { return ends_normally(); }, false},
      {"out of memory", [] { return runs_out_of_memory(); }, true},
      {"any other exception", [] { return fails_with("broken"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh relay for each case, so one case's departure can't satisfy another's checks.
    AdmittedPeer a;
    auto thrown = a.run(c.session());
    EXPECT_EQ(thrown != nullptr, c.throws);  // the failure is passed on after the departure
    EXPECT_TRUE(a.left_everything());
    EXPECT_TRUE(a.watcher_heard_peer_left());
  }
}

}  // namespace
}  // namespace velmora::testing
