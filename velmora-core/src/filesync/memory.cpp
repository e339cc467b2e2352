/*
 * Turns a FileSyncMemory into the bytes kept on disk and back. Encoding always writes the newest
 * layout and appends the SHA-256 of everything before it. Decoding checks that sum first, tells
 * the layout by its magic, matches the host key and folder, then reads the lists in layout order
 * through one WireReader whose ok flag each reader checks. Any failure yields no memory at all,
 * never a partial one.
 */
#include "filesync/memory.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "files/path_rules.hpp"

namespace velmora {
namespace {

constexpr std::string_view memory_magic = "VMFSMEM4";
// The earlier layouts: without the paths heard after the count, before that without what was
// heard of the host's changes, and before that without the fourth list; still read.
constexpr std::string_view third_memory_magic = "VMFSMEM3";
constexpr std::string_view second_memory_magic = "VMFSMEM2";
constexpr std::string_view first_memory_magic = "VMFSMEM1";

// A view over the text's characters as bytes, with nothing copied, so it lives only as long as
// `text`.
ByteSpan bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A std::map iterates in key order, so the entries come out in the strictly ascending path order
// that read_path demands.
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
  // The strict less-than rejects duplicates as well as disorder: "a" then "a" fails, and so does
  // "b" then "a".
  return is_shareable_path(path) && (previous == nullptr || *previous < path);
}

bool read_hashes(WireReader& in, std::map<std::string, Hash32>& hashes) {
  const std::uint64_t count = in.read_count();
  for (std::uint64_t i = 0; i < count && in.ok(); ++i) {
    std::string path;
    // The map's last key is the path read just before, since each one read is larger; that is also
    // why the end hint is always the right place.
    if (!read_path(in, hashes.empty() ? nullptr : &hashes.rbegin()->first, path)) return false;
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
    // Zero contents is refused, and so is more than the encoder ever writes.
    if (contents == 0 || contents > max_memory_unsettled_contents) return false;
    UnsettledContents& list = unsettled[std::move(path)];
    for (std::uint64_t c = 0; c < contents && in.ok(); ++c) {
      // The option tag decides whether a 32-byte hash follows; without one the entry is none.
      list.push_back(in.read_option_tag() ? std::optional<Hash32>(in.read_array<32>())
                                          : std::nullopt);
    }
  }
  return in.ok();
}

// The list of timed sends an earlier build kept: checked like the other lists, then dropped. Those
// sends are among the unsettled ones, which say all the next connection needs of them.
bool skip_sends(WireReader& in) {
  const std::uint64_t count = in.read_count();
  std::string previous;
  for (std::uint64_t i = 0; i < count && in.ok(); ++i) {
    std::string path;
    if (!read_path(in, i == 0 ? nullptr : &previous, path)) return false;
    // A time past the limit rejects the whole memory; otherwise the value is read only to be
    // checked.
    if (in.read_u64() > max_memory_send_millis) return false;
    if (in.read_option_tag()) (void)in.read_array<32>();
    previous = std::move(path);
  }
  return in.ok();
}

// A list of paths in path order.
bool read_paths(WireReader& in, std::set<std::string>& paths) {
  const std::uint64_t count = in.read_count();
  for (std::uint64_t i = 0; i < count && in.ok(); ++i) {
    std::string path;
    if (!read_path(in, paths.empty() ? nullptr : &*paths.rbegin(), path)) return false;
    paths.emplace_hint(paths.end(), std::move(path));
  }
  return in.ok();
}

// What was heard of the host's changes: an option tag, then the sharing and the count.
bool read_heard(WireReader& in, std::optional<HeardLandings>& heard) {
  // Without the tag, `heard` stays empty, and a tag cut short still fails through in.ok().
  if (!in.read_option_tag()) return in.ok();
  HeardLandings read;
  read.session = in.read_array<16>();
  read.landings = in.read_u64();
  // The encoder clamps the count to order_count_mask, so a larger one means damage.
  if (!in.ok() || read.landings > order_count_mask) return false;
  heard = read;
  return true;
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
    const std::size_t kept = std::min(contents.size(), max_memory_unsettled_contents);
    out.write_varint(kept);
    // Only the last `kept` contents are written: with 10 contents, entries 2 through 9 go out.
    for (std::size_t i = contents.size() - kept; i < contents.size(); ++i) {
      out.write_bool(contents[i].has_value());
      if (contents[i]) out.write_raw(*contents[i]);
    }
  }
  // The fourth list is still present in this layout, as an empty count, so the decoder's
  // skip_sends finds it.
  out.write_varint(0);  // no timed sends: see the layout
  out.write_bool(memory.heard.has_value());
  if (memory.heard) {
    out.write_raw(memory.heard->session);
    out.write_varint(std::min(memory.heard->landings, order_count_mask));
  }
  out.write_varint(memory.heard_after.size());
  // read_paths refuses these unless they arrive in strictly ascending order, so the container must
  // iterate in path order.
  for (const auto& path : memory.heard_after) out.write_string(path);
  Bytes bytes = out.take();
  const Hash32 sum = hash_bytes(bytes);
  bytes.insert(bytes.end(), sum.begin(), sum.end());
  return bytes;
}

std::optional<FileSyncMemory> decode_file_memory(ByteSpan bytes, const Key32& host_key,
                                                 const std::filesystem::path& root) {
  constexpr std::size_t sum_bytes = 32;
  // The shortest input that can pass is a magic plus the sum; anything shorter is refused before
  // any read.
  if (bytes.size() < memory_magic.size() + sum_bytes) return std::nullopt;
  const ByteSpan body = bytes.first(bytes.size() - sum_bytes);
  const Hash32 sum = hash_bytes(body);
  if (!std::equal(sum.begin(), sum.end(), bytes.begin() + body.size())) return std::nullopt;
  auto is = [&](std::string_view magic) {
    return std::equal(magic.begin(), magic.end(), body.begin());
  };
  // The layouts nest, so each magic implies the lists of the older ones: "VMFSMEM3" gives
  // with_heard and with_sends but not with_after, and "VMFSMEM1" gives none of the three.
  const bool with_after = is(memory_magic);
  const bool with_heard = with_after || is(third_memory_magic);
  const bool with_sends = with_heard || is(second_memory_magic);
  if (!with_sends && !is(first_memory_magic)) return std::nullopt;
  // Every magic is 8 bytes, so the fields after it start at the same offset in every layout.
  WireReader in(body.subspan(memory_magic.size()));
  if (in.read_array<32>() != host_key) return std::nullopt;
  const Bytes folder = in.read_bytes();
  const ByteSpan wanted = bytes_of(root.native());
  // The folder must match root's native path byte for byte.
  if (!in.ok() || !std::equal(folder.begin(), folder.end(), wanted.begin(), wanted.end())) {
    return std::nullopt;
  }
  FileSyncMemory memory;
  // The reads follow the layout order, and any bytes left over after the last list reject the
  // memory.
  if (!read_hashes(in, memory.known) || !read_hashes(in, memory.held) ||
      !read_unsettled(in, memory.unsettled) || (with_sends && !skip_sends(in)) ||
      (with_heard && !read_heard(in, memory.heard)) ||
      (with_after && !read_paths(in, memory.heard_after)) || in.remaining() != 0) {
    return std::nullopt;
  }
  return memory;
}

}  // namespace velmora
