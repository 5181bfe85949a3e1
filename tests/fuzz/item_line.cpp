// Feeds arbitrary bytes to the line splitter (as an unterminated buffer, so any step past its end
// is caught) and, split as a NUL-terminated line, to the item-line reader. Whatever the reader
// accepts must be written out again and read back to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "itemdb/item.h"
#include "platform/omnivel/log.h"
#include "sync/http_shared.h"

namespace {

bool same_line_fields(const ovd::item_info& a, const ovd::item_info& b) {
  return a.item_id == b.item_id && a.change_id == b.change_id && a.parent_id == b.parent_id &&
         a.root_id == b.root_id && a.type_id == b.type_id && a.mtime == b.mtime &&
         a.size == b.size && a.xattr_size == b.xattr_size && a.mode == b.mode &&
         a.state == b.state && a.owner_id == b.owner_id && a.last_editor_id == b.last_editor_id &&
         std::strcmp(a.filename, b.filename) == 0 && a.hardlink_id == b.hardlink_id &&
         a.pkg_root_id == b.pkg_root_id && a.pos_membership_count == b.pos_membership_count &&
         a.rem_membership_count == b.rem_membership_count &&
         std::memcmp(a.checksum, b.checksum, sizeof(a.checksum)) == 0;
}

ovd::item_info blank() {
  ovd::item_info ii;
  std::memset(&ii, 0, sizeof(ii));
  return ii;
}

// Splits a NUL-terminated copy of text and reads it as an item line.
int read_item_line(const char* text, size_t len, ovd::item_info* out) {
  std::vector<char> line(text, text + len);
  line.push_back('\0');
  int argc = 0;
  char** argv = ovd::split_line_into_words(line.data(), &argc);
  if (argv == nullptr) return -2;
  const int rc = ovd::deserialize_item_info(argc, argv, out);
  std::free(argv);
  return rc;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ovd::omnivel::log_set_all_levels(ovd::omnivel::kLogEmerg);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The splitter on a buffer of exactly the input's bytes, terminated or not.
  {
    auto buf = std::make_unique<char[]>(size == 0 ? 1 : size);
    if (size > 0) std::memcpy(buf.get(), data, size);
    int count = 0;
    int error = 0;
    char** words = ovd::split_line_into_words_n(buf.get(), size, &count, &error);
    if (words != nullptr) {
      for (int i = 0; i < count; ++i) {
        if (words[i] < buf.get() || words[i] >= buf.get() + size) __builtin_trap();
      }
      if (words[count] != nullptr) __builtin_trap();
      std::free(words);
    } else if (count != 0) {
      __builtin_trap();
    }
  }

  // The item-line reader, and a round trip of whatever it accepts.
  const char* text = reinterpret_cast<const char*>(data);
  const size_t len = ::strnlen(text, size);
  ovd::item_info first = blank();
  if (read_item_line(text, len, &first) == 0) {
    char out[ovd::kItemLineSize];
    const int n = ovd::serialize_item_info(&first, out);
    if (n <= 0) __builtin_trap();
    static const char kCommand[] = "item-file ";
    std::vector<char> again(kCommand, kCommand + sizeof(kCommand) - 1);
    again.insert(again.end(), out, out + n);
    ovd::item_info second = blank();
    if (read_item_line(again.data(), again.size(), &second) != 0) __builtin_trap();
    if (!same_line_fields(first, second)) __builtin_trap();
    char desc[256];
    ovd::describe_item_info(desc, sizeof(desc), &second);
    ovd::free_item_info_fields(&second);
  }
  ovd::free_item_info_fields(&first);
  return 0;
}
