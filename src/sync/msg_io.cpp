#include "sync/msg_io.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/omnivel/log.h"
#include "sync/http_shared.h"

namespace ovd {
namespace {

constexpr char kItemFile[] = "item-file";
constexpr size_t kItemFileLength = sizeof(kItemFile) - 1;
constexpr size_t kLoggedWordMax = 64;

// Where the line starting at p ends: the index of the line feed that ends it, or n when none
// does. A backslash takes the next byte literally; a double quote toggles in-quotes; inside
// quotes on an item line a raw line feed belongs to the file name.
size_t find_line_end(const uint8_t* p, size_t n, bool* escaping, bool* in_quotes) {
  bool item_file = true;
  size_t i = 0;
  for (; i < n; ++i) {
    const char c = static_cast<char>(p[i]);
    if (i < kItemFileLength && c != kItemFile[i]) item_file = false;
    if (*escaping) {
      *escaping = false;
    } else if (c == '\\') {
      *escaping = true;
    } else if (c == '"') {
      *in_quotes = !*in_quotes;
    } else if (c == '\n' && !(*in_quotes && item_file)) {
      break;
    }
  }
  return i;
}

// The line's first word as written, cut at kLoggedWordMax bytes: what a line that carries a
// secret may show in the log.
void first_raw_word(const char* line, char (&out)[kLoggedWordMax + 1]) {
  size_t n = 0;
  while (n < kLoggedWordMax && line[n] != '\0' && line[n] != ' ' && line[n] != '\t' &&
         line[n] != '\n')
    ++n;
  std::memcpy(out, line, n);
  out[n] = '\0';
}

}  // namespace

char* msggetline(msg_context* m, char* buffer, int64_t* length) {
  size_t avail = 0;
  uint8_t* bytes = msggetbytes(m, &avail);
  bool escaping = false;
  bool in_quotes = false;
  const size_t end = find_line_end(bytes, avail, &escaping, &in_quotes);
  if (end < avail) {
    bytes[end] = '\0';
    *length = static_cast<int64_t>(end) + 1;
    return reinterpret_cast<char*>(bytes);
  }
  if (avail == 0) {
    *length = -1;
    return nullptr;
  }
  // The body's last line has no line feed: it is taken from the buffer when it fits there with
  // its terminator. A longer one is refused whole, so that no cut part is read as a line.
  if (avail >= kMsgLineBufferSize) {
    *length = 0;
    return nullptr;
  }
  OVLOG_DEBUG("haven't found a '\\n' in %lu bytes,%s%s reading further...\n",
              static_cast<unsigned long>(avail), escaping ? " escaping," : "",
              in_quotes ? " in quotes," : "");
  const int64_t got = msgread(m, buffer, avail);
  if (got != static_cast<int64_t>(avail)) {
    *length = 0;
    return nullptr;
  }
  buffer[avail] = '\0';
  *length = static_cast<int64_t>(avail) + 1;
  return buffer;
}

int msg_get_next_line(msg_reader* r) {
  if (r->push_back) {
    r->push_back = false;
    return 0;
  }
  msg_release_current(r);
  int64_t length = 0;
  char* line = msggetline(r->message, r->buffer, &length);
  if (line == nullptr) {
    OVLOG_ERR("read error\n");
    return -1;
  }
  r->line = line;
  r->length = static_cast<size_t>(length);

  const bool logged = std::strncmp(line, "file", 4) != 0;
  if (logged && !r->secret_lines) OVLOG_DEBUG("received buffer: '%s'\n", line);

  if (line[0] == '\0') {
    r->argv = static_cast<char**>(std::calloc(2, sizeof(char*)));
    if (r->argv == nullptr) return -1;
    r->argv[0] = line;
    r->argc = 0;
    return 0;
  }

  char first[kLoggedWordMax + 1] = "";
  if (r->secret_lines) first_raw_word(line, first);
  int count = 0;
  char** words = split_line_into_words_n(line, r->length, &count);
  if (words == nullptr || count < 1) {
    std::free(words);
    if (r->secret_lines)
      OVLOG_ERR("could not parse line: '%s' (only its first word is shown)\n", first);
    else
      OVLOG_ERR("could not parse line: '%s'\n", line);
    return -1;
  }
  if (logged && r->secret_lines)
    OVLOG_DEBUG("received buffer: '%s' (%d words; the others are withheld)\n", first, count);
  r->argv = words;
  r->argc = count;
  return 0;
}

int msg_get_data(msg_reader* r, uint64_t count) {
  msg_release_current(r);
  if (count > kMsgMaxDataBlock) {
    OVLOG_ERR("refusing a data block of %llu bytes (at most %llu)\n",
              static_cast<unsigned long long>(count),
              static_cast<unsigned long long>(kMsgMaxDataBlock));
    return -1;
  }
  if (count == 0) {
    r->line = r->buffer;
    return 0;
  }
  size_t avail = 0;
  uint8_t* bytes = msggetbytes(r->message, &avail);
  // The whole body is visible here, so a block that is not wholly in it never completes.
  if (bytes == nullptr || avail < count) {
    OVLOG_ERR("expected to read %lld bytes but only got %lld\n", static_cast<long long>(count),
              static_cast<long long>(avail));
    return -1;
  }
  r->line = reinterpret_cast<char*>(bytes);
  r->length = static_cast<size_t>(count);
  return 0;
}

void msg_release_current(msg_reader* r) {
  if (r->line != nullptr && r->line != r->buffer) msgreleasebytes(r->message, r->length);
  std::free(r->argv);
  r->line = nullptr;
  r->length = 0;
  r->argc = 0;
  r->argv = nullptr;
}

int _write_formatted_msg(msg_context* m, const char* format, ...) {
  char text[kMsgLineBufferSize];
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (n < 0) {
    OVLOG_ERR("vsnprintf failed\n");
    return -1;
  }
  if (static_cast<size_t>(n) >= sizeof text) {
    OVLOG_ERR("buffer was truncated\n");
    return -1;
  }
  return msg_context_append_body(m, text, static_cast<size_t>(n)) == 0 ? 0 : -1;
}

}  // namespace ovd
