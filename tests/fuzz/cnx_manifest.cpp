// Feeds arbitrary bytes to the chunk-store manifest reader: the first eight bytes give the
// item's size (its checksum is fixed), the rest is the manifest. Whatever the reader accepts
// must name exactly the chunks that data of that size is cut into.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/cairnex/cairnex.h"
#include "platform/omnivel/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  ovd::omnivel::log_set_all_levels(ovd::omnivel::kLogEmerg);
  ovd::cairnex::cnx_item item;
  std::memcpy(&item.size, data, 8);
  item.size &= (uint64_t{1} << 40) - 1;
  item.checksum[0] = 0x02;
  std::vector<ovd::cairnex::cnx_manifest_chunk> chunks;
  const int rc = ovd::cairnex::cnx_parse_manifest(reinterpret_cast<const char*>(data + 8),
                                                  size - 8, item, &chunks);
  if (rc != 0) {
    if (rc != ovd::cairnex::kCnxErrorBadManifest || !chunks.empty()) std::abort();
    return 0;
  }
  uint64_t total = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (chunks[i].length != ovd::slivren::sl_chunk_length(item.size, i)) std::abort();
    total += chunks[i].length;
  }
  if (total != item.size || chunks.size() != ovd::slivren::sl_chunk_count(item.size)) std::abort();
  return 0;
}
