/*
 * Exercises the message context, both the outgoing kind that is built up by appends and the
 * received kind that wraps a request's data and headers. The tests follow three threads: header
 * lookup that ignores case, byte access in which get only looks while release and read consume,
 * and ownership measured through retain counts. A received context keeps its unread length in
 * remaining, and the byte calls work from what is left. Contexts mostly live in a msg_context_ptr;
 * the ownership test holds a raw pointer so that it can count each release itself.
 */
#include "transfer/http.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "support/log_capture.h"
#include "sync/peer.h"

namespace ovd {
namespace {

using basalt::BSData;
using basalt::BSDictionary;
using testing::LogCapture;

// Maps null to a printable marker, because building a std::string from a null char pointer is
// undefined. A missing header then shows up as a readable mismatch.
std::string text(const basalt::BSString* s) {
  return s == nullptr ? "(none)" : basalt::bs_string_get_cstring(s);
}

// Builds the string from pointer and length, so zero bytes inside a body survive. A body that was
// never made reads as "(none)" and stays distinct from an empty one.
std::string body_of(const msg_context* m) {
  if (m->body == nullptr) return "(none)";
  return std::string(reinterpret_cast<const char*>(basalt::bs_data_get_bytes(m->body)),
                     basalt::bs_data_get_length(m->body));
}

// A received context over a copy of body (or with no data at all).
msg_context_ptr received(const std::optional<std::string>& body) {
  // Stays null when there is no body at all, while an empty string still makes a data object of
  // length 0. ByteOperations depends on that difference: only the null case logs.
  BSData* data = nullptr;
  if (body) data = basalt::bs_data_create(basalt::kBSAllocatorDefault, body->data(), body->size());
  msg_context_ptr m(msg_context_create_from_request(data, nullptr, nullptr));
  // The context has taken its own reference, so dropping this one leaves it as the data's owner.
  basalt::bs_release(data);
  return m;
}

TEST(MsgContext, CreatedEmptyAndAppendsClearTheMark) {
  peer_state record;
  peer_state* peer = &record;
  msg_context* raw = nullptr;
  ASSERT_EQ(msg_context_create(&raw, peer), 0);
  msg_context_ptr m(raw);
  EXPECT_EQ(m->is_empty, 1);
  EXPECT_EQ(m->has_item_updates, 0);
  EXPECT_EQ(m->kind, kMsgKindMetadata);
  EXPECT_EQ(m->peer, peer);
  EXPECT_EQ(m->body, nullptr) << "the body is made on first append";
  // The temporary context from received("") lives until the end of the full expression, so its
  // object is still valid while its type id is read.
  EXPECT_EQ(basalt::bs_get_type_id(m->object), basalt::bs_get_type_id(received("")->object))
      << "every context is of the one registered type";

  ASSERT_EQ(msg_context_append_body(m.get(), "knowledge ", 10), 0);
  EXPECT_EQ(m->is_empty, 0);
  m->is_empty = 1;  // the composer marks a message empty again before it writes
  ASSERT_EQ(msg_context_append_body(m.get(), "0x1\n", 4), 0);
  EXPECT_EQ(m->is_empty, 0);
  EXPECT_EQ(body_of(m.get()), "knowledge 0x1\n");
}

TEST(MsgContext, HeaderNamesIgnoreCase) {
  msg_context* raw = nullptr;
  ASSERT_EQ(msg_context_create(&raw, nullptr), 0);
  msg_context_ptr m(raw);
  EXPECT_EQ(msg_context_get_header(m.get(), "Server-Reset-Token"), nullptr);
  ASSERT_EQ(msg_context_set_header(m.get(), "Server-Reset-Token", "5"), 0);
  ASSERT_EQ(msg_context_set_header(m.get(), "server-reset-TOKEN", "7"), 0);
  ASSERT_EQ(msg_context_set_header(m.get(), "X-Zarvin-Request-UUID", "u"), 0);
  // Three sets were made, but two of them name the same header in different case, so two entries
  // remain.
  EXPECT_EQ(basalt::bs_dictionary_get_count(m->headers), 2u) << "a new spelling replaces the old";
  EXPECT_EQ(text(msg_context_get_header(m.get(), "SERVER-RESET-TOKEN")), "7");
  EXPECT_EQ(text(msg_context_get_header(m.get(), "x-zarvin-request-uuid")), "u");
  // A lone 0xff byte is never valid UTF-8, so the value cannot become a string and the call
  // reports EINVAL.
  EXPECT_EQ(msg_context_set_header(m.get(), "Bad", "\xff"), EINVAL);
  EXPECT_EQ(msg_context_set_header(m.get(), nullptr, "v"), EINVAL);

  // A plain dictionary is passed here where ReceivedRequestHeaders passes a real request object;
  // header lookup has to work with both.
  BSDictionary* h = basalt::bs_dictionary_create_mutable(
      basalt::kBSAllocatorDefault, basalt::BSCallbacks::kValues, basalt::BSCallbacks::kValues);
  basalt::bs_dictionary_set_value(h, basalt::bs_string_constant("is-init-message"),
                                  basalt::bs_string_constant("1"));
  // A data object, not a string, stored under a header name: the lookup must check the value's
  // type before it returns it as text.
  BSData* not_text = basalt::bs_data_create(basalt::kBSAllocatorDefault, "x", 1);
  basalt::bs_dictionary_set_value(h, basalt::bs_string_constant("Client-Uuid"), not_text);
  msg_context_ptr in(msg_context_create_from_request(nullptr, nullptr, h));
  EXPECT_EQ(text(msg_context_get_request_header(in.get(), "Is-Init-Message")), "1");
  EXPECT_EQ(msg_context_get_request_header(in.get(), "X-Zarvin-Request-UUID"), nullptr);
  EXPECT_EQ(msg_context_get_request_header(in.get(), "client-uuid"), nullptr)
      << "a value that is not text is not handed out as text";
  EXPECT_EQ(msg_context_get_request_header(m.get(), "Is-Init-Message"), nullptr)
      << "an outgoing context has no received headers";
  basalt::bs_release(not_text);
  basalt::bs_release(h);
}

TEST(MsgContext, LastReleaseGivesBackWhatItHolds) {
  BSData* data = basalt::bs_data_create(basalt::kBSAllocatorDefault, "abc", 3);
  BSDictionary* h = basalt::bs_dictionary_create_mutable(
      basalt::kBSAllocatorDefault, basalt::BSCallbacks::kValues, basalt::BSCallbacks::kValues);
  msg_context* m = msg_context_create_from_request(data, nullptr, h);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->is_empty, 1);
  EXPECT_EQ(m->kind, kMsgKindMetadata);
  EXPECT_EQ(m->remaining, 3u);
  // One reference is the test's own and one is the context's; the header dictionary below counts
  // the same way.
  EXPECT_EQ(basalt::bs_get_retain_count(data), 2);
  EXPECT_EQ(basalt::bs_get_retain_count(h), 2);
  // The context now has two references, so the first release below must leave data and headers
  // held and the second must let both go.
  EXPECT_EQ(msg_context_retain(m), m);
  msg_context_release(m);
  EXPECT_EQ(basalt::bs_get_retain_count(data), 2) << "still owned by its creator";
  msg_context_release(m);
  EXPECT_EQ(basalt::bs_get_retain_count(data), 1);
  EXPECT_EQ(basalt::bs_get_retain_count(h), 1);
  // Releasing null must be harmless.
  msg_context_release(nullptr);
  basalt::bs_release(data);
  basalt::bs_release(h);
}

TEST(MsgContext, ReceivedRequestHeaders) {
  // X-Many and x-many differ only in case and must merge into "a, b" in order of arrival; the
  // value of Binary is not valid UTF-8.
  basaltnet::BSHTTPServerRequest* request = basaltnet::bs_http_server_request_create(
      "POST", "/metadata/",
      {{"Client-Uuid", "11111111-1111-1111-1111-111111111111"},
       {"Is-Init-Message", "1"},
       {"X-Many", "a"},
       {"x-many", "b"},
       {"Binary", "\xff"}});
  BSData* data = basalt::bs_data_create(basalt::kBSAllocatorDefault, "init\n", 5);
  msg_context_ptr m(msg_context_create_from_request(data, nullptr, request));
  basalt::bs_release(data);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->remaining, 5u);
  EXPECT_EQ(text(msg_context_get_request_header(m.get(), "is-init-message")), "1");
  EXPECT_EQ(text(msg_context_get_request_header(m.get(), "X-MANY")), "a, b");

  const BSDictionary* all = copy_request_header_values(request);
  ASSERT_NE(all, nullptr);
  // Five fields fold to four names, and dropping Binary leaves three.
  EXPECT_EQ(basalt::bs_dictionary_get_count(all), 3u) << "a value that is not text is left out";
  basalt::bs_release(all);
  const basalt::BSString* one = copy_request_header_value(request, "client-uuid");
  EXPECT_EQ(text(one), "11111111-1111-1111-1111-111111111111");
  // The copy calls hand ownership to the caller: strings and dictionaries go back through
  // bs_release, the C string through free.
  basalt::bs_release(one);
  EXPECT_EQ(copy_request_header_value(request, "Binary"), nullptr);
  char* c = copy_request_header_cstr(request, "IS-INIT-MESSAGE");
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c, "1");
  std::free(c);
  EXPECT_EQ(copy_request_header_cstr(request, "Server-Uuid"), nullptr);
  EXPECT_EQ(copy_request_header_values(nullptr), nullptr);
  const BSDictionary* fields = basaltnet::bs_http_server_request_get_header_fields(request);
  // The request holds one reference and the context the other. This pointer was only borrowed from
  // the request, so the request must outlive the check after the reset.
  EXPECT_EQ(basalt::bs_get_retain_count(fields), 2) << "the context keeps the header values";
  m.reset();
  EXPECT_EQ(basalt::bs_get_retain_count(fields), 1);
  basalt::bs_release(request);
}

// One byte operation on a received context, and what it leaves.
TEST(MsgContext, ByteOperations) {
  enum Op { kGet, kRelease, kRead };
  struct Case {
    const char* name;
    std::optional<std::string> body;
    size_t consumed_first;  // released before the operation
    Op op;
    uint64_t n;
    int64_t result;       // kGet: the length given back, -1 for a null pointer with length 0
    std::string out;      // bytes seen (kGet) or copied (kRead)
    uint64_t remaining;   // unread afterwards
    const char* logged;   // a line the operation must log, or null for none
  };
  const std::string kBody = "local-rank 5\n\n";
  // kBody is 14 bytes long, so after 11 are consumed "5\n\n" is left. Asking to release more than
  // remains is refused as a whole: with 2 consumed, 12 remain, and a release of 13 gives -1 and
  // still leaves 12. A read is clipped instead, so 100 requested at offset 11 yields 3.
  const Case cases[] = {
      {"get all", kBody, 0, kGet, 0, 14, kBody, 14, nullptr},
      {"get rest", kBody, 11, kGet, 0, 3, "5\n\n", 3, nullptr},
      {"get at end", kBody, 14, kGet, 0, -1, "", 0, nullptr},
      {"get empty body", std::string(), 0, kGet, 0, -1, "", 0, nullptr},
      {"get no data", std::nullopt, 0, kGet, 0, -1, "", 0, "no responseBytes"},
      {"release some", kBody, 0, kRelease, 11, 0, "", 3, nullptr},
      {"release all", kBody, 0, kRelease, 14, 0, "", 0, nullptr},
      {"release too many", kBody, 2, kRelease, 13, -1, "", 12,
       "releasing too many bytes (13 > 12)"},
      {"release no data", std::nullopt, 0, kRelease, 1, -1, "", 0, "no responseBytes"},
      {"read part", kBody, 0, kRead, 5, 5, "local", 9, nullptr},
      {"read past end", kBody, 11, kRead, 100, 3, "5\n\n", 0, nullptr},
      {"read at end", kBody, 14, kRead, 4, 0, "", 0, nullptr},
      {"read no data", std::nullopt, 0, kRead, 4, -1, "", 0, "no responseBytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    msg_context_ptr m = received(c.body);
    ASSERT_NE(m, nullptr);
    if (c.consumed_first > 0) {
      ASSERT_EQ(msgreleasebytes(m.get(), c.consumed_first), 0);
    }
    // Starts after the preparing release, so the captured lines belong to the operation under
    // test.
    LogCapture cap;
    if (c.op == kGet) {
      // A start value other than 0 proves that the call itself writes the zero length when it
      // returns null.
      size_t length = 99;
      const uint8_t* p = msggetbytes(m.get(), &length);
      if (c.result < 0) {
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(length, 0u);
      } else {
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(length, static_cast<size_t>(c.result));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), length), c.out);
      }
    } else if (c.op == kRelease) {
      EXPECT_EQ(msgreleasebytes(m.get(), c.n), c.result);
    } else {
      char buf[128] = {};
      const int64_t got = msgread(m.get(), buf, c.n);
      EXPECT_EQ(got, c.result);
      // Skips the -1 result, which would turn into a huge size_t length.
      if (got > 0) {
        EXPECT_EQ(std::string(buf, static_cast<size_t>(got)), c.out);
      }
    }
    EXPECT_EQ(m->remaining, c.remaining);
    if (c.logged != nullptr) {
      EXPECT_TRUE(cap.contains(c.logged)) << c.logged;
    } else {
      EXPECT_TRUE(cap.lines().empty());
    }
    // What is left is what the next reader sees.
    size_t length = 0;
    // The log was checked before this point, because a get on a context without data logs a line
    // of its own.
    const uint8_t* rest = msggetbytes(m.get(), &length);
    if (c.remaining > 0) {
      ASSERT_NE(rest, nullptr);
      // With 5 bytes read, remaining is 9 and the expected rest is kBody from offset 5, "-rank
      // 5\n\n".
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(rest), length),
                kBody.substr(kBody.size() - c.remaining));
    }
  }
}

}  // namespace
}  // namespace ovd
