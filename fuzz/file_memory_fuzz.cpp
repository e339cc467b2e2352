// Treats arbitrary bytes as a kept file-sync memory, twice: as a whole file (the checksum turns
// nearly all of them away), and as the lists of a file framed as the writer frames it (magic,
// host key, folder, checksum), so that the search reaches the list reader. Whatever reads back
// must write back to the same memory.
#include "base/fatal.hpp"
#include "filesync/memory.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const Key32 host{};
  const std::filesystem::path root = "/project";
  (void)decode_file_memory({data, size}, host, root);

  // An empty memory is the framing followed by four zero counts, an empty option (nothing
  // heard) and the checksum.
  Bytes framed = encode_file_memory(host, root, {});
  framed.resize(framed.size() - 5 - sizeof(Hash32));
  framed.insert(framed.end(), data, data + size);
  const Hash32 sum = hash_bytes(framed);
  framed.insert(framed.end(), sum.begin(), sum.end());
  auto memory = decode_file_memory(framed, host, root);
  if (!memory) return 0;
  auto again = decode_file_memory(encode_file_memory(host, root, *memory), host, root);
  if (!again || again->known != memory->known || again->held != memory->held ||
      again->unsettled != memory->unsettled || again->heard != memory->heard) {
    fatal("a memory read back writes back to another one");
  }
  return 0;
}
