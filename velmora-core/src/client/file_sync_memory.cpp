/*
 * Turns the file-sync memory into one byte string and reads it back, refusing anything that
 * doesn't match exactly. The layout is a magic tag, the host key, the root folder's native path
 * bytes, the known and held hash lists, the unsettled list, the recent sends, and finally a
 * 32-byte hash over all of that. Decoding checks the trailing hash first, then the magic, host key
 * and folder. It then reads the lists in the order they were written. Each list's paths must be
 * shareable and strictly ascending, and no bytes may be left over.
 */
#include "client/file_sync_memory.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

#include "files/path_rules.hpp"

namespace velmora {
namespace {

// Both tags are eight bytes long, so the body is read from the same offset whichever one the file
// starts with.
constexpr std::string_view memory_magic = "VMFSMEM2";
// The earlier layout, without the recent sends: still read.
constexpr std::string_view first_memory_magic = "VMFSMEM1";

ByteSpan bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void write_hashes(WireWriter& out, const std::map<std::string, Hash32>& hashes) {
  out.write_varint(hashes.size());
  for (const auto& [path, hash] : hashes) {
    out.write_string(path);
    out.write_raw(hash);
  }
}

// A path of a list: shareable and after the list's previous one.
bool read_path(WireReader& in, const std::string* previous, std::string& path) {
  path = in.read_string();
  if (!in.ok()) return false;
  // A failed read is refused before the path is checked. Requiring each path to sort strictly
  // after the previous one rejects duplicates and lets the readers append with an end hint.
  return is_shareable_path(path) && (previous == nullptr || *previous < path);
}

bool read_hashes(WireReader& in, std::map<std::string, Hash32>& hashes) {
  const std::uint64_t count = in.read_count();
  for (std::uint64_t i = 0; i < count && in.ok(); ++i) {
    std::string path;
    // The map's last key is the previously read path, because every accepted path sorts after all
    // earlier ones.
    if (!read_path(in, hashes.empty() ? nullptr : &hashes.rbegin()->first, path)) return false;
    // If the hash read runs past the end, the entry is still inserted, but `in.ok()` fails
    // afterwards and the whole decode is refused.
    hashes.emplace_hint(hashes.end(), std::move(path), in.read_array<32>());
  }
  return in.ok();
}

bool read_unsettled(WireReader& in, std::map<std::string, UnsettledContents>& unsettled) {
  const std::uint64_t count = in.read_count();
  for (std::uint64_t i = 0; i < count && in.ok(); ++i) {
    std::string path;
    if (!read_path(in, unsettled.empty() ? nullptr : &unsettled.rbegin()->first, path)) {
      return false;
    }
    const std::uint64_t contents = in.read_count();
    // An unsettled path must keep at least one content and no more than the limit the encoder
    // writes.
    if (contents == 0 || contents > max_memory_unsettled_contents) return false;
    UnsettledContents& list = unsettled[std::move(path)];
    for (std::uint64_t c = 0; c < contents && in.ok(); ++c) {
      // An option tag of true is followed by a 32-byte hash; false stands for no content.
      list.push_back(in.read_option_tag() ? std::optional<Hash32>(in.read_array<32>())
                                          : std::nullopt);
    }
  }
  return in.ok();
}

bool read_sends(WireReader& in, std::map<std::string, KeptSend>& sends) {
  const std::uint64_t count = in.read_count();
  for (std::uint64_t i = 0; i < count && in.ok(); ++i) {
    std::string path;
    if (!read_path(in, sends.empty() ? nullptr : &sends.rbegin()->first, path)) return false;
    const std::uint64_t millis = in.read_u64();
    if (millis > max_memory_send_millis) return false;
    // Milliseconds since the clock's epoch, already bounded above so the conversion stays in
    // range.
    const std::chrono::system_clock::time_point at{std::chrono::milliseconds(millis)};
    std::optional<Hash32> content;
    if (in.read_option_tag()) content = in.read_array<32>();
    sends.emplace_hint(sends.end(), std::move(path), KeptSend{at, content});
  }
  return in.ok();
}

}  // namespace

Bytes encode_file_memory(const Key32& host_key, const std::filesystem::path& root,
                         const FileSyncMemory& memory) {
  WireWriter out;
  out.write_raw(bytes_of(memory_magic));
  out.write_raw(host_key);
  out.write_bytes(bytes_of(root.native()));
  write_hashes(out, memory.known);
  write_hashes(out, memory.held);
  out.write_varint(memory.unsettled.size());
  for (const auto& [path, contents] : memory.unsettled) {
    out.write_string(path);
    // Only the newest contents are written. For example, with 5 contents and a limit of 3, `kept`
    // is 3 and indices 2, 3 and 4 go out.
    const std::size_t kept = std::min(contents.size(), max_memory_unsettled_contents);
    out.write_varint(kept);
    for (std::size_t i = contents.size() - kept; i < contents.size(); ++i) {
      out.write_bool(contents[i].has_value());
      if (contents[i]) out.write_raw(*contents[i]);
    }
  }
  struct Send {
    const std::string* path;
    std::uint64_t millis;
    const std::optional<Hash32>* content;
  };
  std::vector<Send> sends;
  for (const auto& [path, send] : memory.sent) {
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(send.at.time_since_epoch()).count();
    // Sends dated before the epoch or past the decoder's limit are left out, so the written memory
    // always decodes.
    if (millis >= 0 && static_cast<std::uint64_t>(millis) <= max_memory_send_millis) {
      sends.push_back(Send{&path, static_cast<std::uint64_t>(millis), &send.content});
    }
  }
  out.write_varint(sends.size());
  for (const auto& send : sends) {
    out.write_string(*send.path);
    out.write_varint(send.millis);
    out.write_bool(send.content->has_value());
    if (*send.content) out.write_raw(**send.content);
  }
  Bytes bytes = out.take();
  // The hash covers everything from the magic on and is appended as the last 32 bytes.
  const Hash32 sum = hash_bytes(bytes);
  bytes.insert(bytes.end(), sum.begin(), sum.end());
  return bytes;
}

std::optional<FileSyncMemory> decode_file_memory(ByteSpan bytes, const Key32& host_key,
                                                 const std::filesystem::path& root) {
  constexpr std::size_t sum_bytes = 32;
  // Anything shorter than a tag plus the hash cannot hold either.
  if (bytes.size() < memory_magic.size() + sum_bytes) return std::nullopt;
  const ByteSpan body = bytes.first(bytes.size() - sum_bytes);
  const Hash32 sum = hash_bytes(body);
  // A mismatch rejects any truncated or altered file before a single field is parsed.
  if (!std::equal(sum.begin(), sum.end(), bytes.begin() + body.size())) return std::nullopt;
  const bool with_sends = std::equal(memory_magic.begin(), memory_magic.end(), body.begin());
  if (!with_sends &&
      !std::equal(first_memory_magic.begin(), first_memory_magic.end(), body.begin())) {
    return std::nullopt;
  }
  WireReader in(body.subspan(memory_magic.size()));
  // Memory written for another host or another folder is refused as a whole.
  if (in.read_array<32>() != host_key) return std::nullopt;
  const Bytes folder = in.read_bytes();
  const ByteSpan wanted = bytes_of(root.native());
  if (!in.ok() || !std::equal(folder.begin(), folder.end(), wanted.begin(), wanted.end())) {
    return std::nullopt;
  }
  FileSyncMemory memory;
  if (!read_hashes(in, memory.known) || !read_hashes(in, memory.held) ||
      !read_unsettled(in, memory.unsettled) || (with_sends && !read_sends(in, memory.sent)) ||
      in.remaining() != 0) {
    return std::nullopt;
  }
  return memory;
}

}  // namespace velmora
