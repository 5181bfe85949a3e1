#include "daemon/item_sharing.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "daemon/ovd_state.h"
#include "daemon/service.h"
#include "itemdb/item_flags.h"
#include "platform/omnivel/ipc_value.h"
#include "platform/omnivel/log.h"
#include "platform/sorvik/account.h"
#include "port/file_shim.h"
#include "port/ovd_files.h"

namespace ovd {

namespace {

using basalt::BSArray;
using basalt::BSDictionary;

item_sharing_services g_services = item_sharing_default_services();

const void* get(const BSDictionary* d, const char* key) {
  return basalt::bs_dictionary_get_value(d, basalt::bs_string_constant(key));
}

bool fail(sharing_error* error, const char* text, int code = 0) {
  error->code = code;
  error->text = text;
  return false;
}

BSDictionary* error_dictionary(const sharing_error& e) {
  BSDictionary* d = basalt::bs_dictionary_create_mutable(nullptr, basalt::BSCallbacks::kValues,
                                                         basalt::BSCallbacks::kValues);
  auto put = [d](const char* key, basalt::BSTypeRef v) {
    if (v == nullptr) return;
    basalt::bs_dictionary_set_value(d, basalt::bs_string_constant(key), v);
    basalt::bs_release(v);
  };
  put("domain", basalt::bs_string_create_with_cstring(nullptr, kOVErrorDomain));
  put("code", omnivel::sr_number_create_i64(e.code));
  put("description", basalt::bs_string_create_with_cstring(nullptr, e.text.c_str()));
  return d;
}

bool is_number(const void* v) { return v != nullptr && omnivel::sr_number_cast(v) != nullptr; }

// Digits of a fixed width at text[at...]; false when any is not a digit.
bool digits(std::string_view text, size_t at, size_t width, int* out) {
  if (at + width > text.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  *out = v;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' ||
                        s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

item_sharing_services item_sharing_default_services() {
  item_sharing_services s{};
  s.copy_items_for_path = service_copy_items_for_path;
  s.get_collection_relative_path = service_get_collection_relative_path;
  return s;
}

void item_sharing_set_services(const item_sharing_services* services) {
  g_services = services != nullptr ? *services : item_sharing_default_services();
}

std::string sharing_escape(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '/') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

bool _CopyRequestUrlForItemAtPath(ovd_state* ovd, const std::string& base, const char* path,
                                  std::string* url, sharing_error* error) {
  char real[OVD_PATH_MAX];
  if (path == nullptr || ovd::realpath(path, real, sizeof real) == nullptr) {
    const char* message = "Failed to resolve real path to item.";
    OVLOG_ERR("%s path: \"%s\" (%s)\n", message, path != nullptr ? path : "",
              std::strerror(errno));
    return fail(error, message);
  }
  const char* slash = std::strrchr(real, '/');
  const std::string name = slash != nullptr && slash[1] != '\0' ? slash + 1 : real;

  BSArray* list = g_services.copy_items_for_path(ovd, real, kServiceItemsSelf);
  const BSDictionary* entry = nullptr;
  for (size_t i = 0; list != nullptr && i < basalt::bs_array_get_count(list); ++i) {
    const void* v = basalt::bs_array_get_value_at_index(list, i);
    if (basalt::bs_get_type_id(v) != basalt::kBSDictionaryTypeID) continue;
    const auto* d = static_cast<const BSDictionary*>(v);
    const void* n = get(d, "ItemName");
    if (n != nullptr && basalt::bs_get_type_id(n) == basalt::kBSStringTypeID &&
        name == basalt::bs_string_get_cstring(static_cast<const basalt::BSString*>(n))) {
      entry = d;
      break;
    }
  }
  // Without an entry there is nothing to share; the client is told so rather than left with
  // neither a link nor a reason.
  if (entry == nullptr) {
    if (list != nullptr) basalt::bs_release(list);
    return fail(error, "Failed to find item.");
  }
  bool ok = true;
  uint64_t mode = 0;
  std::string checksum;
  if (!is_number(get(entry, "ItemStatus"))) {
    ok = fail(error, "Missing item status.");
  } else if (const void* m = get(entry, "ModeBits");
             !is_number(m) || !omnivel::sr_number_get_u64(omnivel::sr_number_cast(m), &mode)) {
    ok = fail(error, "Missing item modebits");
  } else if (const void* c = get(entry, "Checksum");
             c == nullptr || basalt::bs_get_type_id(c) != basalt::kBSStringTypeID) {
    ok = fail(error, "Missing item signature");
  } else {
    checksum = basalt::bs_string_get_cstring(static_cast<const basalt::BSString*>(c));
  }
  basalt::bs_release(list);
  if (!ok) return false;

  if ((mode & kModeTypeMask) == kModeDir) {
    // A package keeps a signature of its contents; a plain folder has none.
    unsigned long long sig = 0;
    if (checksum.size() < 16 || std::sscanf(checksum.c_str(), "%16llx", &sig) != 1)
      return fail(error, "Bad item signature.");
    if (sig == 0) return fail(error, "Item path is a directory.");
  }

  std::string relpath;
  uint64_t collection_id = 0;
  if (!g_services.get_collection_relative_path(ovd, real, &relpath, &collection_id))
    return fail(error, "Failed to get item collection info.");
  if (relpath.empty()) return fail(error, "Failed to find get collection relative path.");

  char id[17];
  std::snprintf(id, sizeof id, "%016" PRIx64, collection_id);
  std::string out = base + "/publish?item_path=" + sharing_escape(relpath) +
                    "&signature=" + sharing_escape(checksum) + "&collection_id=" + id;
  basalt::BSString* text = basalt::bs_string_create_with_cstring(nullptr, out.c_str());
  basalt::BSURL* u = text != nullptr ? basalt::bs_url_create_with_string(nullptr, text, nullptr)
                                     : nullptr;
  if (text != nullptr) basalt::bs_release(text);
  if (u == nullptr) return fail(error, "Couldn't create request URL");
  basalt::bs_release(u);
  *url = std::move(out);
  return true;
}

bool parse_publish_date(std::string_view text, double* out) {
  // yyyy-MM-dd HH:mm:ss +hhmm
  if (text.size() != 25 || text[4] != '-' || text[7] != '-' || text[10] != ' ' ||
      text[13] != ':' || text[16] != ':' || text[19] != ' ' || (text[20] != '+' && text[20] != '-'))
    return false;
  int year, month, day, hour, minute, second, zh, zm;
  if (!digits(text, 0, 4, &year) || !digits(text, 5, 2, &month) || !digits(text, 8, 2, &day) ||
      !digits(text, 11, 2, &hour) || !digits(text, 14, 2, &minute) ||
      !digits(text, 17, 2, &second) || !digits(text, 21, 2, &zh) || !digits(text, 23, 2, &zm))
    return false;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59 ||
      zh > 23 || zm > 59)
    return false;
  struct ::tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  const time_t t = ::timegm(&tm);
  // timegm carries a day past the month's end into the next month: such a date is no date.
  if (tm.tm_mday != day || tm.tm_mon != month - 1) return false;
  const int offset = (zh * 3600 + zm * 60) * (text[20] == '-' ? -1 : 1);
  *out = static_cast<double>(t) - offset;
  return true;
}

bool parse_publish_response(std::string_view body, std::string* url, double* expiration) {
  std::string link;
  std::string date;
  bool want_link = false, want_date = false, have_link = false, have_date = false;
  size_t at = 0;
  while (at <= body.size()) {
    size_t end = body.find_first_of("\",", at);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view token = trim(body.substr(at, end - at));
    at = end + 1;
    if (token.empty()) continue;
    if (want_link) {
      link = token;
      have_link = true;
    } else if (want_date) {
      date = token;
      have_date = true;
    }
    want_link = !have_link && token.find("url:") != std::string_view::npos;
    want_date = !want_link && !have_date && token.find("expiration:") != std::string_view::npos;
  }
  if (!have_link || !have_date) return false;
  basalt::BSString* text = basalt::bs_string_create_with_cstring(nullptr, link.c_str());
  basalt::BSURL* u = text != nullptr ? basalt::bs_url_create_with_string(nullptr, text, nullptr)
                                     : nullptr;
  if (text != nullptr) basalt::bs_release(text);
  if (u == nullptr) return false;
  basalt::bs_release(u);
  if (link.find("://") == std::string::npos) return false;
  double when = 0;
  if (!parse_publish_date(date, &when)) return false;
  *url = std::move(link);
  *expiration = when;
  return true;
}

void copy_sharing_url_for_path(ovd_state* ovd, const char* path, sharing_result* out) {
  sharing_error error;
  publish_request request;
  std::string base;
  {
    std::lock_guard<std::mutex> g(ovd->account_lock);
    base = ovd->base_url;
    request.authorization = ovd->authorization;
  }
  std::string url;
  bool ok;
  if (base.empty() || request.authorization.empty()) {
    ok = fail(&error, "Couldn't fetch Nimbrel values");
  } else if (!sorvik::svk_url_allowed(base)) {
    // The Authorization value would travel in the clear.
    OVLOG_ERR("not sharing: the account's cloud URL is neither https nor on this machine\n");
    ok = fail(&error, "Refused a cloud URL that is not https");
  } else {
    ok = _CopyRequestUrlForItemAtPath(ovd, base, path, &request.url, &error) &&
         perform_publish_request(request, &url, &out->expiration, &error);
  }
  std::fill(request.authorization.begin(), request.authorization.end(), '\0');
  if (ok) {
    out->url = std::move(url);
    out->has_expiration = true;
    return;
  }
  out->error = error_dictionary(error);
}

}  // namespace ovd
