// Answers of the publish service and names going into its URL, from outside: parsing never reads
// past the text, a date that parses prints back (in UTC) as one that parses to the same instant,
// and escaping keeps only URL-safe bytes and undoes to the original.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "daemon/item_sharing.h"

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void check_date(std::string_view text) {
  double when = 0;
  if (!ovd::parse_publish_date(text, &when)) return;
  const time_t t = static_cast<time_t>(when);
  if (static_cast<double>(t) != when) std::abort();
  struct tm tm {};
  if (::gmtime_r(&t, &tm) == nullptr) std::abort();
  char back[64];
  std::snprintf(back, sizeof back, "%04d-%02d-%02d %02d:%02d:%02d +0000", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  double again = 0;
  // A zone can move the instant out of the four-digit years; those need not print back.
  if (tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) return;
  if (!ovd::parse_publish_date(back, &again) || again != when) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string url;
  double when = 0;
  if (ovd::parse_publish_response(text, &url, &when)) {
    if (url.find("://") == std::string::npos) std::abort();
  }
  check_date(text);
  const std::string escaped = ovd::sharing_escape(text);
  std::string undone;
  for (size_t i = 0; i < escaped.size(); ++i) {
    const char c = escaped[i];
    if (c == '%') {
      if (i + 2 >= escaped.size()) std::abort();
      const int hi = hex(escaped[i + 1]), lo = hex(escaped[i + 2]);
      if (hi < 0 || lo < 0) std::abort();
      undone += static_cast<char>(hi * 16 + lo);
      i += 2;
      continue;
    }
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (!safe) std::abort();
    undone += c;
  }
  if (undone != text) std::abort();
  return 0;
}
