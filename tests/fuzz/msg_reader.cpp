// Feeds arbitrary bytes as a whole received message body to the line reader, and to the splitter
// as one unterminated buffer. Lines whose first word is "blob <n>" take an n-byte block, "again"
// pushes its line back once and "secret" marks the following lines as carrying secrets, so that
// every path of the reader is reached. Every line read is written out again word by word, quoted
// and escaped, and must read back to the same words; a marked line must reach the log only in
// its short form.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/omnivel/log.h"
#include "sync/http_shared.h"
#include "sync/msg_io.h"

namespace {

bool g_secret = false;

void check_log_line(std::string_view line) {
  if (!g_secret) return;
  constexpr std::string_view kReceived = "received buffer: '";
  const size_t at = line.find(kReceived);
  if (at != std::string_view::npos) {
    const std::string_view rest = line.substr(at + kReceived.size());
    constexpr std::string_view kTail = "words; the others are withheld)\n";
    if (rest.size() < kTail.size() || rest.substr(rest.size() - kTail.size()) != kTail)
      __builtin_trap();
    if (rest.size() > 64 + 24 + kTail.size()) __builtin_trap();
  }
  if (line.find("could not parse line: '") != std::string_view::npos &&
      line.find("(only its first word is shown)") == std::string_view::npos)
    __builtin_trap();
}

ovd::msg_context_ptr context_over(const void* bytes, size_t size) {
  ovd::basalt::BSData* data = ovd::basalt::bs_data_create(nullptr, bytes, size);
  ovd::msg_context_ptr m(ovd::msg_context_create_from_request(data, nullptr, nullptr));
  ovd::basalt::bs_release(data);
  if (m == nullptr) __builtin_trap();
  return m;
}

// Every word must lie inside the current line, which lies inside the body or the line buffer.
void check_words(const ovd::msg_reader& r, const uint8_t* body, size_t size) {
  const char* begin = r.line;
  const char* end = r.line + r.length;
  const bool in_buffer = r.line == r.buffer;
  if (in_buffer) {
    if (r.length > ovd::kMsgLineBufferSize) __builtin_trap();
  } else if (reinterpret_cast<const uint8_t*>(begin) < body ||
             reinterpret_cast<const uint8_t*>(end) > body + size) {
    __builtin_trap();
  }
  for (int i = 0; i < r.argc; ++i) {
    const char* w = r.argv[i];
    if (w < begin || w >= end) __builtin_trap();
    if (std::memchr(w, '\0', static_cast<size_t>(end - w)) == nullptr) __builtin_trap();
  }
  if (r.argv[r.argc == 0 ? 1 : r.argc] != nullptr) __builtin_trap();
}

void split_whole(const uint8_t* data, size_t size) {
  auto buf = std::make_unique<char[]>(size == 0 ? 1 : size);
  if (size > 0) std::memcpy(buf.get(), data, size);
  int count = 0;
  char** words = ovd::split_line_into_words_n(buf.get(), size, &count);
  if (words == nullptr && count != 0) __builtin_trap();
  for (int i = 0; i < count; ++i)
    if (words[i] < buf.get() || words[i] >= buf.get() + size) __builtin_trap();
  std::free(words);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every line is formatted (the marked-line paths must run) but goes nowhere.
  char dir[] = "/tmp/ovd-fuzz-msg-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    ovd::omnivel::log_set_all_levels(ovd::omnivel::kLogEmerg);
    return 0;
  }
  const std::string link = std::string(dir) + "/fuzz.log";
  const bool routed = ::symlink("/dev/null", link.c_str()) == 0 &&
                      ovd::omnivel::log_init(dir, "fuzz") == 0;
  ::unlink(link.c_str());  // the open log stays open
  ::rmdir(dir);
  if (routed) {
    ovd::omnivel::log_set_all_levels(ovd::omnivel::kLogDebug);
    ovd::omnivel::log_set_observer([](int, int, std::string_view line) { check_log_line(line); });
  } else {
    ovd::omnivel::log_set_all_levels(ovd::omnivel::kLogEmerg);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  split_whole(data, size);

  ovd::msg_context_ptr in = context_over(data, size);
  const uint8_t* body = in->read_ptr;
  ovd::msg_context* raw_out = nullptr;
  if (ovd::msg_context_create(&raw_out, nullptr) != 0) __builtin_trap();
  ovd::msg_context_ptr out(raw_out);

  std::vector<std::vector<std::string>> written;
  auto r = std::make_unique<ovd::msg_reader>();
  r->message = in.get();
  g_secret = false;
  bool pushed = false;
  while (ovd::msg_get_next_line(r.get()) == 0) {
    check_words(*r, body, size);
    if (r->argc == 0) break;
    const std::string first = r->argv[0];
    if (pushed) {
      pushed = false;
    } else if (first == "again") {
      r->push_back = true;
      pushed = true;
      continue;
    }
    if (first == "secret") g_secret = r->secret_lines = !r->secret_lines;

    // Write the words out again, quoted; a word whose escaped form does not fit is left out.
    std::vector<std::string> words;
    char escaped[ovd::kMsgLineBufferSize];
    for (int i = 0; i < r->argc; ++i) {
      if (ovd::escape_string(r->argv[i], escaped, sizeof escaped - 8) < 0) continue;
      if (ovd::_write_formatted_msg(out.get(), "\"%s\" ", escaped) != 0) __builtin_trap();
      words.emplace_back(r->argv[i]);
    }
    if (!words.empty()) {
      if (ovd::_write_formatted_msg(out.get(), "\n") != 0) __builtin_trap();
      written.push_back(std::move(words));
    }

    uint64_t n = 0;
    if (first == "blob" && r->argc >= 2 && ovd::parse_line_u64(r->argv[1], UINT64_MAX, &n) == 0) {
      const uint64_t left = in->remaining - (r->line == r->buffer ? 0 : r->length);
      const int rc = ovd::msg_get_data(r.get(), n);
      if ((rc == 0) != (n <= left && n <= ovd::kMsgMaxDataBlock)) __builtin_trap();
      if (rc != 0) break;
      volatile uint8_t sum = 0;
      for (uint64_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + r->line[i]);
      (void)sum;
    }
  }
  ovd::msg_release_current(r.get());
  g_secret = false;

  // What was written reads back to the same words.
  if (ovd::_write_formatted_msg(out.get(), "\n") != 0) __builtin_trap();
  ovd::basalt::BSData* copy = out->body;
  ovd::msg_context_ptr back(ovd::msg_context_create_from_request(copy, nullptr, nullptr));
  auto rb = std::make_unique<ovd::msg_reader>();
  rb->message = back.get();
  for (const auto& words : written) {
    if (ovd::msg_get_next_line(rb.get()) != 0) __builtin_trap();
    if (rb->argc != static_cast<int>(words.size())) __builtin_trap();
    for (size_t i = 0; i < words.size(); ++i)
      if (words[i] != rb->argv[i]) __builtin_trap();
  }
  if (ovd::msg_get_next_line(rb.get()) != 0 || rb->argc != 0) __builtin_trap();
  ovd::msg_release_current(rb.get());
  return 0;
}
