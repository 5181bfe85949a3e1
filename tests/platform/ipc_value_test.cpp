/*
 * Checks how ipc_value_encode and ipc_value_decode carry basalt object trees through text: what
 * must come back unchanged, which text is refused with which errno, and which trees cannot be
 * encoded. Decoded trees land in a Ref, which releases them at the end of its scope, while get
 * hands out borrowed pointers that are valid only while the tree lives. The last test leaves the
 * text form aside and checks the number equality and hashing that dictionary lookup rests on.
 */
#include "platform/omnivel/ipc_value.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

namespace ovd::omnivel {
namespace {

using namespace basalt;

// Owns one reference.
struct Ref {
  BSTypeRef v = nullptr;
  Ref() = default;
  explicit Ref(BSTypeRef p) : v(p) {}
  // Runs with null after every refused decode, so bs_release has to accept null.
  ~Ref() { bs_release(v); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
};

BSString* str(const char* s) { return bs_string_create_with_cstring(nullptr, s); }

// Consumes the caller's reference to value, so a freshly created object can be passed inline; the
// dictionary holds its own afterwards.
void put(BSDictionary* d, const char* key, BSTypeRef value) {
  BSString* k = str(key);
  bs_dictionary_set_value(d, k, value);
  bs_release(k);
  bs_release(value);
}

// The result is borrowed and must not be released; it is null when the key is absent.
BSTypeRef get(BSTypeRef dict, const char* key) {
  BSString* k = str(key);
  BSTypeRef v = bs_dictionary_get_value(static_cast<const BSDictionary*>(dict), k);
  bs_release(k);
  return v;
}

// Writes straight into out->v, and nothing here releases what it held before, so pass a Ref that
// is still null.
int decode(const std::string& text, Ref* out) {
  return ipc_value_decode(text.data(), text.size(), &out->v);
}

TEST(IpcValue, EveryKindSurvivesTheRoundTrip) {
  BSDictionary* d =
      bs_dictionary_create_mutable(nullptr, BSCallbacks::kValues, BSCallbacks::kValues);
  Ref owner(d);
  // This is 2^63 + 1: too big for int64_t, and a double would round it to 2^63, so only a true
  // unsigned path keeps it.
  put(d, "u64", sr_number_create_u64(0x8000000000000001ull));
  put(d, "i64", sr_number_create_i64(INT64_MIN));
  put(d, "one", sr_number_create_i64(1));
  // Equal in value to an integer, so the text has to mark it as real for the kind to survive.
  put(d, "real", sr_number_create_double(1.0));
  put(d, "yes", sr_boolean_get(true));
  put(d, "no", sr_boolean_get(false));
  // Zero bytes at both ends catch any handling as a C string, and 0xFF is never valid UTF-8.
  const uint8_t bytes[] = {0, 1, 0xFF, 'x', 0};
  put(d, "data", bs_data_create(nullptr, bytes, sizeof bytes));
  put(d, "empty data", bs_data_create(nullptr, nullptr, 0));
  put(d, "text", str("caf\xC3\xA9 \xF0\x9F\x98\x80"));
  // An object such as {"$data":"QQ=="} stands for bytes in the text, so a real key starting with
  // '$' must be escaped on the way out and restored on the way in.
  put(d, "$data", str("a key that looks like the tag"));
  put(d, "$$x", str("two dollars"));
  BSArray* a = bs_array_create_mutable(nullptr, BSCallbacks::kValues);
  bs_array_append_value(a, bs_array_create_mutable(nullptr, BSCallbacks::kValues));
  // Drops the creation reference through the borrowed element pointer, leaving the outer array as
  // the inner one's only owner.
  bs_release(bs_array_get_value_at_index(a, 0));
  put(d, "nested", a);

  std::string text;
  ASSERT_EQ(ipc_value_encode(d, &text), 0);
  Ref back;
  ASSERT_EQ(decode(text, &back), 0) << text;
  ASSERT_EQ(bs_get_type_id(back.v), kBSDictionaryTypeID);
  EXPECT_EQ(bs_dictionary_get_count(static_cast<const BSDictionary*>(back.v)),
            bs_dictionary_get_count(d));

  uint64_t u = 0;
  const SRNumber* n = sr_number_cast(get(back.v, "u64"));
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(sr_number_get_kind(n), SRNumberKind::kUnsigned);
  ASSERT_TRUE(sr_number_get_u64(n, &u));
  EXPECT_EQ(u, 0x8000000000000001ull);
  int64_t i = 0;
  // The getter must report failure here instead of wrapping to a negative number.
  EXPECT_FALSE(sr_number_get_i64(n, &i));  // does not fit
  ASSERT_TRUE(sr_number_get_i64(sr_number_cast(get(back.v, "i64")), &i));
  EXPECT_EQ(i, INT64_MIN);
  // true and 1 stay apart in both directions.
  EXPECT_EQ(sr_boolean_cast(get(back.v, "one")), nullptr);
  EXPECT_NE(sr_number_cast(get(back.v, "one")), nullptr);
  EXPECT_EQ(sr_number_cast(get(back.v, "yes")), nullptr);
  ASSERT_NE(sr_boolean_cast(get(back.v, "yes")), nullptr);
  EXPECT_TRUE(sr_boolean_get_value(sr_boolean_cast(get(back.v, "yes"))));
  EXPECT_FALSE(sr_boolean_get_value(sr_boolean_cast(get(back.v, "no"))));
  const SRNumber* real = sr_number_cast(get(back.v, "real"));
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(sr_number_get_kind(real), SRNumberKind::kReal);
  EXPECT_EQ(sr_number_get_double(real), 1.0);

  BSTypeRef data = get(back.v, "data");
  ASSERT_EQ(bs_get_type_id(data), kBSDataTypeID);
  ASSERT_EQ(bs_data_get_length(static_cast<const BSData*>(data)), sizeof bytes);
  EXPECT_EQ(std::memcmp(bs_data_get_bytes(static_cast<const BSData*>(data)), bytes, sizeof bytes),
            0);
  BSTypeRef empty = get(back.v, "empty data");
  ASSERT_EQ(bs_get_type_id(empty), kBSDataTypeID);
  EXPECT_EQ(bs_data_get_length(static_cast<const BSData*>(empty)), 0u);

  BSTypeRef t = get(back.v, "$data");
  ASSERT_EQ(bs_get_type_id(t), kBSStringTypeID);
  EXPECT_STREQ(bs_string_get_cstring(static_cast<const BSString*>(t)),
               "a key that looks like the tag");
  EXPECT_NE(get(back.v, "$$x"), nullptr);
  EXPECT_STREQ(bs_string_get_cstring(static_cast<const BSString*>(get(back.v, "text"))),
               "caf\xC3\xA9 \xF0\x9F\x98\x80");

  // And the whole value writes back as the same text.
  std::string again;
  // Comparing text also requires that two equal dictionaries write their keys in the same order.
  ASSERT_EQ(ipc_value_encode(back.v, &again), 0);
  EXPECT_EQ(again, text);
}

// A null tree is a legal value, so a decoded null does not signal failure; only the return code
// does. Inside an array or object null is refused.
TEST(IpcValue, NoneIsAWholeValueOnly) {
  std::string text;
  ASSERT_EQ(ipc_value_encode(nullptr, &text), 0);
  Ref v;
  ASSERT_EQ(decode(text, &v), 0);
  EXPECT_EQ(v.v, nullptr);
  EXPECT_EQ(decode("[null]", &v), EINVAL);
  EXPECT_EQ(decode("{\"a\":null}", &v), EINVAL);
}

TEST(IpcValue, MalformedInputIsRefused) {
  struct Case {
    std::string text;
    int err;
  };
  // Both strings are balanced, so they differ only in depth: exactly the limit passes, and one
  // level more gives ELOOP.
  std::string deep_ok(kIpcValueMaxDepth, '[');
  deep_ok += std::string(kIpcValueMaxDepth, ']');
  std::string too_deep(kIpcValueMaxDepth + 1, '[');
  too_deep += std::string(kIpcValueMaxDepth + 1, ']');
  // In base64 "QQ==" is 010000 010000: the first eight bits give 0x41 and the four left over are
  // zero. "QR==" ends in 010001, so its spare bits are 0001 and it is refused, which leaves one
  // spelling per byte string. 1e400 is valid JSON but exceeds the range of a double.
  const Case cases[] = {
      {"", EINVAL},
      {"{", EINVAL},
      {"[1,]", EINVAL},
      {"1 2", EINVAL},
      {"\"\xFF\"", EINVAL},           // not UTF-8
      {"\"\xC0\xAF\"", EINVAL},       // overlong
      {"\"\xED\xA0\x80\"", EINVAL},   // an encoded surrogate
      {"\"\\ud800\"", EINVAL},        // a lone escaped surrogate
      {"\"a\\u0000b\"", EINVAL},      // NUL inside a string
      {"{\"a\\u0000b\":1}", EINVAL},  // ... or a key
      {"{\"k\":1,\"k\":2}", EINVAL},  // repeated key
      {"{\"$data\":5}", EINVAL},
      {"{\"$data\":\"QQ\"}", EINVAL},    // no padding
      {"{\"$data\":\"QR==\"}", EINVAL},  // stray bits
      {"{\"$data\":\"Q Q=\"}", EINVAL},
      {"{\"$data\":\"QQ==\",\"x\":1}", EINVAL},
      {"{\"x\":1,\"$data\":\"QQ==\"}", EINVAL},
      {"{\"$x\":1}", EINVAL},  // an unescaped '$' key
      {"1e400", EINVAL},
      {too_deep, ELOOP},
      {deep_ok, 0},
      {"{\"$data\":\"QQ==\"}", 0},
      {"{\"$$x\":1}", 0},
  };
  for (const Case& c : cases) {
    // A fresh Ref per row keeps a tree decoded by one row from reaching the null check of another.
    Ref v;
    EXPECT_EQ(decode(c.text, &v), c.err) << c.text;
    if (c.err != 0) {
      EXPECT_EQ(v.v, nullptr) << c.text;
    }
  }
}

// The text is well formed, so nothing but the item count can refuse it.
TEST(IpcValue, CountBoundStopsAHugeArray) {
  std::string text = "[";
  for (size_t i = 0; i < kIpcValueMaxItems; ++i) text += "0,";
  text += "0]";  // the array itself and one element too many
  Ref v;
  EXPECT_EQ(decode(text, &v), E2BIG);
  EXPECT_EQ(v.v, nullptr);
}

TEST(IpcValue, WhatJsonCannotCarryIsNotEncoded) {
  std::string text;
  // JSON has no number form for NaN.
  Ref nan(sr_number_create_double(std::nan("")));
  EXPECT_EQ(ipc_value_encode(nan.v, &text), EINVAL);
  Ref url(bs_url_create_with_string(nullptr, bs_string_constant("http://h/"), nullptr));
  ASSERT_NE(url.v, nullptr);
  EXPECT_EQ(ipc_value_encode(url.v, &text), EINVAL);

  BSDictionary* d =
      bs_dictionary_create_mutable(nullptr, BSCallbacks::kValues, BSCallbacks::kValues);
  Ref owner(d);
  // JSON object keys are strings, so a dictionary keyed by a number has no text form.
  Ref key(sr_number_create_u64(7));
  bs_dictionary_set_value(d, key.v, bs_string_constant("x"));
  EXPECT_EQ(ipc_value_encode(d, &text), EINVAL);

  BSArray* outer = bs_array_create_mutable(nullptr, BSCallbacks::kValues);
  Ref top(outer);
  BSArray* at = outer;
  // Builds a chain of kIpcValueMaxDepth arrays below outer, one level over the limit. Each parent
  // keeps its child alive after the release, so at stays valid.
  for (size_t i = 0; i < kIpcValueMaxDepth; ++i) {
    BSArray* inner = bs_array_create_mutable(nullptr, BSCallbacks::kValues);
    bs_array_append_value(at, inner);
    bs_release(inner);
    at = inner;
  }
  EXPECT_EQ(ipc_value_encode(outer, &text), ELOOP);
}

// Signed and unsigned 5 are the same key, while -5 and the real 5.0 are different ones.
TEST(IpcValue, NumbersKeyDictionariesByValue) {
  BSDictionary* d =
      bs_dictionary_create_mutable(nullptr, BSCallbacks::kValues, BSCallbacks::kValues);
  Ref owner(d);
  Ref key(sr_number_create_u64(5));
  bs_dictionary_set_value(d, key.v, bs_string_constant("five"));
  Ref same(sr_number_create_i64(5));
  Ref negative(sr_number_create_i64(-5));
  Ref real(sr_number_create_double(5.0));
  EXPECT_NE(bs_dictionary_get_value(d, same.v), nullptr);
  EXPECT_EQ(bs_dictionary_get_value(d, negative.v), nullptr);
  EXPECT_EQ(bs_dictionary_get_value(d, real.v), nullptr);
  // Equal keys must hash alike, or a lookup could search the wrong bucket and miss the entry.
  EXPECT_EQ(bs_hash(key.v), bs_hash(same.v));
  EXPECT_FALSE(bs_equal(sr_boolean_get(true), key.v));
}

}  // namespace
}  // namespace ovd::omnivel
