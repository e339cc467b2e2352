// The session's download sender: requested files go out as FileData pieces of at most 1 MiB,
// each read on the blocking pool straight into its encoded message while the previous ones go
// out, and queued only while the peer's outbox is short. Small files asked for one after the other
// are read together, one pool job for many files. A file that reads shorter than the index says
// is being written on the host's disk: it is sent again once it has settled.

#include <spdlog/spdlog.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "async/coro.hpp"
#include "base/fatal.hpp"
#include "files/project_file.hpp"
#include "relay/blocking_pool.hpp"
#include "relay/envelope.hpp"
#include "relay/peer_hooks.hpp"
#include "relay/shared_folder.hpp"

namespace velmora {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;

namespace {

// A download reads the next piece only while at most this many messages wait for the peer,
// and no more than half the bytes its outbox holds: the rest of the room's messages (a few
// large documents, say) still fit behind its pieces.
constexpr std::size_t max_pending_for_download = 8;
constexpr std::size_t max_pending_bytes_for_download = PeerOutbox::max_queued_bytes / 2;
// Longest wait before a download asks the outbox again (the writer usually wakes it sooner).
constexpr auto download_pause = std::chrono::milliseconds(5);
// Small files (one piece each) asked for in a row are read by one pool job, up to this many
// files and bytes: a trip to the pool for each file would cost more than reading it.
constexpr std::size_t max_batch_files = 64;
constexpr std::uint64_t max_batch_bytes = 4 * max_download_piece_bytes;

/// One requested path with the share's entry for it, if the share has one.
struct Requested {
  std::string path;
  std::optional<FileEntry> entry;
};

/// Buffers of one download's pieces: the writer hands each back once it has sent it, so a long
/// download reuses a few buffers instead of mapping fresh memory for every piece.
class PieceBuffers {
 public:
  /// A buffer sent before, when there is one, with its old content (a piece overwrites it).
  Bytes take() {
    std::lock_guard lock(mutex_);
    if (kept_.empty()) return {};
    Bytes bytes = std::move(kept_.back());
    kept_.pop_back();
    return bytes;
  }
  /// Keeps a sent buffer for a later piece.
  void give_back(Bytes bytes) {
    std::lock_guard lock(mutex_);
    if (kept_.size() < max_kept) kept_.push_back(std::move(bytes));
  }

 private:
  // The pieces that may wait for the peer, the one being sent and the one read ahead.
  static constexpr std::size_t max_kept = max_pending_for_download + 3;
  std::mutex mutex_;
  std::vector<Bytes> kept_;
};

// The message for the outbox; its buffer goes back to `buffers` when the writer is done with
// it, unless the download has ended by then.
EncodedMessage lend(Bytes message, const std::shared_ptr<PieceBuffers>& buffers) {
  std::weak_ptr<PieceBuffers> home = buffers;
  return EncodedMessage(new Bytes(std::move(message)), [home](const Bytes* sent) {
    std::unique_ptr<Bytes> owned(const_cast<Bytes*>(sent));
    if (auto buffers = home.lock()) buffers->give_back(std::move(*owned));
  });
}

/// One piece ready to send and how many of the file's bytes it carries.
struct ReadPiece {
  Bytes message;
  std::size_t bytes = 0;
};

// Reads until `data` is full, the file ends or a read fails; gives the bytes read.
std::size_t read_up_to(ProjectFile& file, std::span<std::uint8_t> data) {
  std::size_t got = 0;
  while (got < data.size()) {
    auto n = read_project_file(file, data.subspan(got));
    if (!n || *n == 0) break;
    got += *n;
  }
  return got;
}

Bytes varint_bytes(std::uint64_t value) {
  WireWriter writer;
  writer.write_varint(value);
  return writer.take();
}

// The encoded FileData of the file's next `want` bytes from `offset` in `message` (whose room
// is reused, its old bytes overwritten rather than cleared first), the bytes read straight into
// it; at an early end of the file the piece is short.
ReadPiece read_piece_message(ProjectFile& file, const FileEntry& entry, std::uint64_t offset,
                             std::size_t want, Bytes message = {}) {
  const Bytes fields =
      encode_server_message(server::FileData{entry.path, entry.hash, offset, entry.size, {}});
  // The data is FileData's last field: the empty data's length, one zero byte, ends the message.
  if (fields.empty() || fields.back() != 0) fatal("file piece layout");
  const std::size_t head = fields.size() - 1;
  const Bytes announced = varint_bytes(want);
  message.resize(head + announced.size() + want);
  std::copy(fields.begin(), fields.end() - 1, message.begin());
  const std::size_t got =
      read_up_to(file, std::span(message).subspan(head + announced.size(), want));
  const Bytes length = varint_bytes(got);
  if (length.size() != announced.size()) {  // a short read whose length takes fewer bytes
    std::memmove(message.data() + head + length.size(), message.data() + head + announced.size(),
                 got);
  }
  std::memcpy(message.data() + head, length.data(), length.size());
  message.resize(head + length.size() + got);
  return {std::move(message), got};
}

/// One answer of a batch of small files; `whole` is false for a file that read short.
struct BatchAnswer {
  EncodedMessage message;
  bool whole = true;
};

// Runs on the pool: each small file whole as one piece, or FileGone when it isn't shared or
// can't be opened.
std::vector<BatchAnswer> read_small_files(const std::filesystem::path& root,
                                          const std::vector<Requested>& batch) {
  std::vector<BatchAnswer> answers;
  for (const auto& item : batch) {
    std::optional<ProjectFile> file;
    if (item.entry) {
      if (auto opened = open_project_file(root, item.path)) file.emplace(std::move(*opened));
    }
    if (!file) {
      answers.push_back({encode_shared(server::FileGone{item.path})});
      continue;
    }
    ReadPiece piece = read_piece_message(*file, *item.entry, 0, item.entry->size);
    const bool whole = piece.bytes == item.entry->size;
    answers.push_back({std::make_shared<const Bytes>(std::move(piece.message)), whole});
  }
  return answers;
}

// Waits while the peer's queue is long; false when the outbox has ended. The writer wakes it as
// soon as the queue is short again, so the sender reads the next piece while the last few go
// out rather than a pause later; the pause only bounds each wait.
net::awaitable<bool> wait_for_room(PeerSession& session, net::steady_timer& pause) {
  while (true) {
    auto room =
        session.outbox->room_or_watch(max_pending_for_download, max_pending_bytes_for_download);
    if (!room) co_return false;
    if (*room) co_return true;
    pause.expires_after(download_pause);
    co_await (session.outbox->wait_for_room() || pause.async_wait(use_tuple));
  }
}

/// How sending a file's pieces ended: the outbox closed, or the file was sent (or FileGone
/// was) unless a piece came out short, which is kept unsent.
struct PiecesSent {
  bool open = true;
  std::optional<Bytes> short_piece;
};

// Sends a file piece by piece from its start; FileGone when it can't be opened.
net::awaitable<PiecesSent> send_pieces(PeerSession& session, std::filesystem::path root,
                                       FileEntry entry, net::steady_timer& pause) {
  auto file = std::make_shared<std::optional<ProjectFile>>();
  auto buffers = std::make_shared<PieceBuffers>();
  std::uint64_t offset = 0;
  while (offset < entry.size) {
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(entry.size - offset, max_download_piece_bytes));
    auto read = [file, buffers, root, entry, offset, want]() -> std::optional<ReadPiece> {
      if (!*file) {
        auto opened = open_project_file(root, entry.path);
        if (!opened) return std::nullopt;
        file->emplace(std::move(*opened));
      }
      return read_piece_message(**file, entry, offset, want, buffers->take());
    };
    // The piece is read while the ones before it go out, and queued once there is room.
    auto piece = co_await run_blocking(std::move(read));
    if (piece && piece->bytes < want) co_return PiecesSent{true, std::move(piece->message)};
    if (!co_await wait_for_room(session, pause)) co_return PiecesSent{false, {}};
    if (!piece) {
      session.outbox->push(encode_shared(server::FileGone{entry.path}), Lane::ordered());
      co_return PiecesSent{};
    }
    session.outbox->push(lend(std::move(piece->message), buffers), Lane::ordered());
    offset += piece->bytes;
  }
  co_return PiecesSent{};
}

/// A file's size and last-write time as seen at one moment.
struct FileLook {
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
  bool operator==(const FileLook&) const = default;
};

// Runs on the pool; none when the file can't be opened.
std::optional<FileLook> look_at_file(const std::filesystem::path& root, const std::string& path) {
  auto file = open_project_file(root, path);
  if (!file) return std::nullopt;
  return FileLook{file->size, file->modified};
}

// Waits until the file of `entry` has been back at its indexed size, unchanged, for a settle
// period. False when the index moves on from `entry` (the watcher saw another version and
// tells everyone, so the peer asks again), at `deadline`, or when the session ends.
net::awaitable<bool> wait_until_settled(SharedFolder& folder, const FileEntry& entry,
                                        net::steady_timer& pause,
                                        std::chrono::steady_clock::time_point deadline) {
  auto look = [root = folder.root, path = entry.path] { return look_at_file(root, path); };
  std::optional<FileLook> before = co_await run_blocking(look);
  while (std::chrono::steady_clock::now() + folder.settings.settle_period <= deadline) {
    pause.expires_after(folder.settings.settle_period);
    auto [ec] = co_await pause.async_wait(use_tuple);
    if (ec) co_return false;
    if (lookup_shared_file(folder, entry.path) != entry) co_return false;
    std::optional<FileLook> now = co_await run_blocking(look);
    if (now && now == before && now->size == entry.size) co_return true;
    before = now;
  }
  co_return false;
}

// Sends one indexed file whole. A file that reads shorter than its entry is being written on
// the host's disk (a program rewriting it in place, even with the same bytes, which the watcher
// may never report): once it has settled at its indexed size it is sent again from the start.
// When the index moves on, or the file doesn't settle in time, the short piece ends the transfer.
net::awaitable<bool> serve_file(PeerSession& session, const std::shared_ptr<SharedFolder>& folder,
                                const FileEntry& entry, net::steady_timer& pause) {
  const auto deadline = std::chrono::steady_clock::now() + folder->settings.settle_limit;
  bool told = false;
  while (true) {
    PiecesSent sent = co_await send_pieces(session, folder->root, entry, pause);
    if (!sent.open) co_return false;
    if (!sent.short_piece) co_return true;
    if (!told) {
      spdlog::info("{} changed while being sent to peer {}; waiting for it to settle", entry.path,
                   session.peer);
      told = true;
    }
    if (co_await wait_until_settled(*folder, entry, pause, deadline)) continue;
    if (!co_await wait_for_room(session, pause)) co_return false;
    session.outbox->push(std::make_shared<const Bytes>(std::move(*sent.short_piece)),
                         Lane::ordered());
    co_return true;
  }
}

// Takes the next run of queued small files (or missing paths) off the queue; stops before a
// large file or when the batch is full.
std::vector<Requested> take_small_batch(PeerSession& session, SharedFolder* folder) {
  std::vector<Requested> batch;
  std::uint64_t bytes = 0;
  while (!session.download_requests.empty() && batch.size() < max_batch_files) {
    const std::string& path = session.download_requests.front();
    auto entry = folder ? lookup_shared_file(*folder, path) : std::nullopt;
    const std::uint64_t size = entry ? entry->size : 0;
    if (size > max_download_piece_bytes) break;
    if (!batch.empty() && bytes + size > max_batch_bytes) break;
    bytes += size;
    batch.push_back({path, std::move(entry)});
    session.download_requests.pop_front();
  }
  return batch;
}

}  // namespace

net::awaitable<bool> serve_downloads(PeerSession& session) {
  auto folder = current_share(*session.relay);
  net::steady_timer pause(co_await net::this_coro::executor);
  std::vector<Requested> batch = take_small_batch(session, folder.get());
  if (batch.empty()) {
    // The front request is a large file of the share.
    std::string path = std::move(session.download_requests.front());
    session.download_requests.pop_front();
    auto entry = lookup_shared_file(*folder, path);
    if (!entry) {
      session.outbox->push(encode_shared(server::FileGone{std::move(path)}), Lane::ordered());
      co_return true;
    }
    const bool sent = co_await serve_file(session, folder, *entry, pause);
    co_return sent;
  }
  // Read while the previous batch goes out; queued once there is room.
  auto job = [root = folder ? folder->root : std::filesystem::path(), batch] {
    return read_small_files(root, batch);
  };
  auto answers = co_await run_blocking(std::move(job));
  if (!co_await wait_for_room(session, pause)) co_return false;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (answers[i].whole) {
      session.outbox->push(std::move(answers[i].message), Lane::ordered());
      continue;
    }
    // Only a file of the share can read short: the rest of the batch waits behind it.
    if (!co_await serve_file(session, folder, *batch[i].entry, pause)) co_return false;
    if (!co_await wait_for_room(session, pause)) co_return false;
  }
  co_return true;
}

}  // namespace velmora
