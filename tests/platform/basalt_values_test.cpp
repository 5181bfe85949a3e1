#include "platform/basalt/values.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace ovd::basalt {
namespace {

TEST(BasaltString, Utf8IsCheckedOnCreation) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},           // outside the basic plane
      {"bad \xC3\x28", false},              // broken continuation
      {"\xC0\xAF", false},                  // overlong
      {"\xED\xA0\x80", false},              // surrogate
      {"\xF4\x90\x80\x80", false},          // above U+10FFFF
      {"cut \xE2\x82", false},              // sequence cut short
      {"\xFF", false},
  };
  for (const Case& c : cases) {
    BSString* s = bs_string_create_with_cstring(kBSAllocatorDefault, c.text);
    EXPECT_EQ(s != nullptr, c.ok) << c.text;
    if (s != nullptr) {
      EXPECT_STREQ(bs_string_get_cstring(s), c.text);
    }
    bs_release(s);
  }
}

TEST(BasaltString, FormatWithValuesAndPrintfConversions) {
  BSString* name = bs_string_create_with_cstring(nullptr, "peer");
  BSString* s = bs_string_create_with_format(
      nullptr, "%@|%d|%5.2f|%-4s|%llx|%zu|%c|%%|%*d|%@|%.3s", name, -42, 3.14159, "ab",
      0x1234567890ULL, static_cast<size_t>(7), 'z', 3, 9, nullptr, "abcdef");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(bs_string_get_cstring(s), "peer|-42| 3.14|ab  |1234567890|7|z|%|  9|(null)|abc");
  bs_release(s);
  std::string long_text(2000, 'L');
  s = bs_string_create_with_format(nullptr, "[%s]", long_text.c_str());
  EXPECT_EQ(bs_string_get_length(s), 2002u);
  bs_release(s);
  bs_release(name);
}

TEST(BasaltValues, RetainReleaseAndContainers) {
  BSString* key = bs_string_create_with_cstring(nullptr, "k");
  BSString* same_key = bs_string_create_with_cstring(nullptr, "k");
  BSString* value = bs_string_create_with_cstring(nullptr, "v");
  BSDictionary* d = bs_dictionary_create_mutable(nullptr, BSCallbacks::kValues, BSCallbacks::kValues);
  bs_dictionary_set_value(d, key, value);
  EXPECT_EQ(bs_get_retain_count(value), 2);
  EXPECT_EQ(bs_dictionary_get_value(d, same_key), value) << "keys compare by content";
  BSString* other = bs_string_create_with_cstring(nullptr, "w");
  bs_dictionary_set_value(d, same_key, other);
  EXPECT_EQ(bs_dictionary_get_count(d), 1u);
  EXPECT_EQ(bs_get_retain_count(value), 1) << "a replaced value is released";
  bs_dictionary_remove_value(d, key);
  EXPECT_EQ(bs_dictionary_get_count(d), 0u);
  EXPECT_EQ(bs_get_retain_count(other), 1);

  BSArray* a = bs_array_create_mutable(nullptr, BSCallbacks::kValues);
  bs_array_append_value(a, value);
  bs_array_append_value(a, other);
  EXPECT_EQ(bs_get_retain_count(value), 2);
  BSString* desc = bs_copy_description(a);
  EXPECT_STREQ(bs_string_get_cstring(desc), "(v, w)");
  bs_release(desc);
  bs_release(a);
  EXPECT_EQ(bs_get_retain_count(value), 1);

  int plain = 0;
  BSArray* p = bs_array_create_mutable(nullptr, BSCallbacks::kPlainPointers);
  bs_array_append_value(p, &plain);
  EXPECT_EQ(bs_array_get_value_at_index(p, 0), &plain);
  EXPECT_EQ(bs_array_get_value_at_index(p, 1), nullptr);
  bs_release(p);

  const BSString* c = bs_string_constant("constant");
  EXPECT_EQ(bs_string_constant("constant"), c);
  bs_release(c);
  bs_release(c);
  EXPECT_STREQ(bs_string_get_cstring(c), "constant") << "constants outlive any release";

  for (BSTypeRef v : {static_cast<BSTypeRef>(key), static_cast<BSTypeRef>(same_key),
                      static_cast<BSTypeRef>(value), static_cast<BSTypeRef>(other),
                      static_cast<BSTypeRef>(d)})
    bs_release(v);
}

TEST(BasaltValues, DictionaryVisitsEveryEntryInInsertionOrder) {
  BSDictionary* d = bs_dictionary_create_mutable(nullptr, BSCallbacks::kValues, BSCallbacks::kValues);
  for (const char* k : {"b", "a", "c", "gone"})
    bs_dictionary_set_value(d, bs_string_constant(k), bs_string_constant(k));
  bs_dictionary_remove_value(d, bs_string_constant("gone"));
  bs_dictionary_set_value(d, bs_string_constant("a"), bs_string_constant("A"));
  std::string seen;
  bs_dictionary_apply_function(
      d,
      [](const void* k, const void* v, void* ctx) {
        auto* out = static_cast<std::string*>(ctx);
        *out += bs_string_get_cstring(static_cast<const BSString*>(k));
        *out += "=";
        *out += bs_string_get_cstring(static_cast<const BSString*>(v));
        *out += ";";
      },
      &seen);
  EXPECT_EQ(seen, "b=b;a=A;c=c;");
  bs_release(d);
}

TEST(BasaltData, GrowsAndCopiesThroughItsAllocator) {
  static int allocs = 0, frees = 0;
  allocs = frees = 0;
  BSAllocatorContext ctx{};
  ctx.allocate = [](BSIndex n, unsigned long, void*) -> void* {
    ++allocs;
    return std::malloc(static_cast<size_t>(n));
  };
  ctx.reallocate = [](void* p, BSIndex n, unsigned long, void*) -> void* {
    return std::realloc(p, static_cast<size_t>(n));
  };
  ctx.deallocate = [](void* p, void*) {
    ++frees;
    std::free(p);
  };
  ctx.preferred_size = [](BSIndex n, unsigned long, void*) -> BSIndex { return n < 64 ? 64 : n; };
  BSAllocator* alloc = bs_allocator_create(nullptr, &ctx);
  ASSERT_NE(alloc, nullptr);
  BSData* d = bs_data_create_mutable(alloc, 0);
  EXPECT_EQ(allocs, 0);
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    std::string chunk = std::to_string(i) + ",";
    ASSERT_EQ(bs_data_append_bytes(d, chunk.data(), chunk.size()), 0);
    expected += chunk;
  }
  EXPECT_EQ(allocs, 1);
  ASSERT_EQ(bs_data_get_length(d), expected.size());
  EXPECT_EQ(std::memcmp(bs_data_get_bytes(d), expected.data(), expected.size()), 0);
  ASSERT_EQ(bs_data_set_length(d, expected.size() + 10), 0);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(bs_data_get_bytes(d)[expected.size() + i], 0);
  BSData* same = bs_data_create(nullptr, bs_data_get_bytes(d), bs_data_get_length(d));
  EXPECT_TRUE(bs_equal(d, same));
  bs_release(same);
  bs_release(alloc);  // the data object keeps its allocator
  bs_release(d);
  EXPECT_EQ(frees, 1);

  BSAllocatorContext broken{};
  EXPECT_EQ(bs_allocator_create(nullptr, &broken), nullptr) << "no allocate callback";
}

TEST(BasaltUrl, WellFormedTextOnly) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"https://example.org:443/ftr/?a=b&c=%2F#frag", true},
      {"/relative/path", true},
      {"mailto:someone@example.org", true},
      {"", false},
      {"http://host/with space", false},
      {"http://host/%zz", false},
      {"http://host/%4", false},
      {"1http://host/", false},
      {"ht_tp://host/", false},
      {"http://host/\x01", false},
      {"http://host/\"quoted\"", false},
  };
  for (const Case& c : cases) {
    BSString* s = bs_string_create_with_cstring(nullptr, c.text);
    ASSERT_NE(s, nullptr);
    BSURL* u = bs_url_create_with_string(nullptr, s, nullptr);
    EXPECT_EQ(u != nullptr, c.ok) << c.text;
    if (u != nullptr) {
      EXPECT_TRUE(bs_equal(bs_url_get_string(u), s));
    }
    bs_release(u);
    bs_release(s);
  }
}

}  // namespace
}  // namespace ovd::basalt
