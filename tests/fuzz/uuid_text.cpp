// UUID text and UTF-8 from outside: parsing must never read past the text, and whatever parses
// must print back as the same 36 characters (upper case).
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/basalt/values.h"
#include "port/uuid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  uint8_t uu[16];
  if (ovd::uuid_parse(text.c_str(), uu) == 0) {
    char back[ovd::kUUIDTextSize];
    ovd::uuid_unparse_upper(uu, back);
    for (size_t i = 0; i < 36; ++i) {
      if (std::toupper(static_cast<unsigned char>(text[i])) != back[i]) std::abort();
    }
  }
  ovd::basalt::BSString* s = ovd::basalt::bs_string_create_with_bytes(nullptr, text.data(), text.size());
  if (s != nullptr) {
    uint8_t out[16];
    (void)ovd::OVCopyUUIDForBSString(s, out);
    ovd::basalt::bs_release(s);
  }
  if (size > 0) {
    char* b64 = ovd::base64_encode(static_cast<int64_t>(size), data);
    if (b64 == nullptr) std::abort();
    size_t n = 4 * ((size + 2) / 3);
    if (std::strlen(b64) != n + (n - 1) / 64 + 1) std::abort();
    std::free(b64);
  }
  return 0;
}
