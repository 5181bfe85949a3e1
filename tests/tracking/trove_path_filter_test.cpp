/*
 * Checks the path filter end to end: rules go into a generator, the generator writes a blob, the
 * blob is compiled into a filter, and the filter is asked about paths. Tables of small rule sets
 * pin the answers, fixed byte strings pin the blob format, and other tests cover limits, return
 * codes and damaged blobs. The last test feeds random rule sets to both the trie and the plain
 * reference model and compares their answers. The helpers up front carry a list of Op records
 * through the same steps, so most tables state only rules, a path and the expected answer.
 */
#include "tracking/trove_path_filter.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "tracking/trove_path_filter_model.h"

namespace ovd {
namespace {

// These bits are written out by hand, not computed from the field specs, so a changed spec shows
// up as a failing test. A field's top bit is its defined bit and the value lies below it: the
// exclusion field has its value in bit 33 and its defined bit in 34, the index field has values in
// bits 0 to 31 and its defined bit in 32.
constexpr uint64_t kExclValue = 1ull << 33;
constexpr uint64_t kExclDefined = 1ull << 34;
constexpr uint64_t kIndexDefined = 1ull << 32;
constexpr uint64_t kAllBits = ~0ull;
// For cases that are about the fields only and leave the marker bits open.
constexpr uint64_t kNoMarkers = ~kTroveMarkers;

// One generator call held as data, so that a rule set can sit in a table and be replayed in order.
// Order matters: ids get their indices in the order they are first added, and a removal acts only
// on what came before it.
struct Op {
  enum Kind { kField, kIndexed, kRemove } kind;
  uint32_t spec;  // field spec (kField, kRemove)
  uint64_t arg;   // value (kField) or rule id (kIndexed)
  std::string path;
};

Op field(uint32_t spec, int32_t v, std::string p) {
  // The value passes through uint32_t so that a negative one is not sign-extended into arg;
  // apply() casts it back, so -1 is stored as 0xFFFFFFFF and arrives as -1 again.
  return Op{Op::kField, spec, static_cast<uint64_t>(static_cast<uint32_t>(v)), std::move(p)};
}
Op excl(std::string p) { return field(kTroveFieldExcluded, 1, std::move(p)); }
// The spec stays 0 and is not read for this kind: the generator was told its index field when it
// was created.
Op root(uint64_t id, std::string p) { return Op{Op::kIndexed, 0, id, std::move(p)}; }
Op unset(uint32_t spec, std::string p) { return Op{Op::kRemove, spec, 0, std::move(p)}; }

// Hands back the generator's own result: 1 when the rules changed, 0 when the call made no
// difference, a negative errno when it was refused. Callers that only want success therefore test
// for >= 0, not for 1.
int apply(TrovePathFilterGenerator* g, const Op& op) {
  switch (op.kind) {
    case Op::kField:
      return TrovePathFilterGeneratorAddRuleCPath(g, op.spec, static_cast<int32_t>(op.arg),
                                                  op.path.c_str());
    case Op::kIndexed:
      return TrovePathFilterGeneratorAddIndexedRuleCPath(g, op.arg, op.path.c_str());
    case Op::kRemove:
      return TrovePathFilterGeneratorRemoveRuleCPath(g, op.spec, op.path.c_str());
  }
  // Reached only if kind holds a value outside the enum.
  return -EINVAL;
}

// Uses EXPECT because a function that returns a value cannot use ASSERT; after a failure the
// caller still gets whatever the blob holds.
std::vector<uint8_t> blob_of(TrovePathFilterGenerator* g) {
  std::vector<uint8_t> blob;
  EXPECT_EQ(TrovePathFilterGeneratorCreateData(g, &blob), 0);
  return blob;
}

// Gives back null when the blob is refused, besides recording a failure, so callers check the
// pointer with ASSERT_NE before they query it.
std::unique_ptr<TrovePathFilter> compile(const std::vector<uint8_t>& blob,
                                         const TrovePathFilterAnswer& dflt = {}) {
  std::unique_ptr<TrovePathFilter> f;
  EXPECT_EQ(TrovePathFilterCreateWithData(blob.data(), blob.size(), dflt, &f), 0);
  return f;
}

// The generator and the blob are both gone by the time the caller queries the filter, so tests
// built on this helper also need the filter to stand on its own. Each call starts a new generator,
// so indices begin at 1 again.
std::unique_ptr<TrovePathFilter> build(const std::vector<Op>& ops,
                                       const TrovePathFilterAnswer& dflt = {}) {
  auto g = TrovePathFilterGeneratorCreate(kTroveFieldRuleIndex);
  for (const Op& op : ops) EXPECT_GE(apply(g.get(), op), 0) << op.path;
  return compile(blob_of(g.get()), dflt);
}

// Spaces are skipped wherever they stand, which lets the byte strings be grouped for reading. Only
// digits and lower-case a to f are understood, and a lone last digit would be dropped without a
// word, so digits must come in pairs.
std::vector<uint8_t> hex(const char* text) {
  std::vector<uint8_t> out;
  unsigned v = 0;
  int n = 0;
  for (const char* p = text; *p; ++p) {
    if (*p == ' ') continue;
    v = v * 16 + static_cast<unsigned>(*p <= '9' ? *p - '0' : *p - 'a' + 10);
    if (++n == 2) {
      out.push_back(static_cast<uint8_t>(v));
      v = 0;
      n = 0;
    }
  }
  return out;
}

// An expected answer for one path. Cases that do not care about some bits narrow compare; the rest
// check the whole word, including the markers.
struct QueryCase {
  const char* name;
  std::vector<Op> rules;
  const char* path;
  uint64_t value;
  uint64_t rule_id;
  uint64_t compare = kAllBits;  // bits of the value word the case is about
};

// A field's defined bit appears only at the path of the rule that sets it. With /r as the first
// root and /r/.ovd excluded, asking for /r/.ovd gives the exclusion's value and defined bit, but
// index 1 comes down from /r without its defined bit; one level deeper, at /r/.ovd/x, the
// exclusion's defined bit is gone too.
TEST(TrovePathFilter, AnswersTable) {
  const std::vector<Op> nested = {root(0xA, "/a"), root(0xB, "/a/b")};
  const std::vector<Op> private_dir = {root(7, "/r"), excl("/r/.ovd")};
  const std::vector<Op> wild = {excl("/a/*/c")};
  const QueryCase cases[] = {
      {"below the deeper root", nested, "/a/b/c", 2 | kTroveNotRule, 0xB},
      {"a longer name is no child", nested, "/a/bc", 1 | kTroveNotRule, 0xA},
      {"a root with rules below", nested, "/a", 1 | kIndexDefined | kTroveAncestor, 0xA},
      {"a rule without rules below", nested, "/a/b", 2 | kIndexDefined, 0xB},
      {"outside every rule", nested, "/b", kTroveNotRule, 0},
      {"a prefix of a rule is no match", nested, "/", kTroveNotRule, 0, kNoMarkers},
      {"inside the private folder", private_dir, "/r/.ovd/x", kExclValue | 1 | kTroveNotRule, 7},
      {"the private folder itself", private_dir, "/r/.ovd", kExclValue | kExclDefined | 1, 7},
      {"the root itself", private_dir, "/r", 1 | kIndexDefined | kTroveAncestor, 7},
      {"a dot component below the rule", private_dir, "/r/.ovd/.y/z",
       kExclValue | 1 | kTroveNotRule | kTroveDotBelow, 7},
      {"a dot component beside it", private_dir, "/r/.cache", 1 | kTroveDotBelow, 7,
       ~(kTroveNotRule | kTroveAncestor)},
      {"a wildcard component", wild, "/a/x/c", kExclValue | kExclDefined, 0},
      {"below a wildcard rule", wild, "/a/x/c/d", kExclValue | kTroveNotRule, 0},
      {"a wildcard skips dot names", wild, "/a/.x/c", kTroveDotBelow, 0,
       kNoMarkers | kTroveDotBelow},
      {"a wildcard is one component", wild, "/a/x/y/c", 0, 0, kNoMarkers},
      {"a rule on / covers everything", {root(3, "/"), excl("/t")}, "/u/v", 1, 3, kNoMarkers},
      {"a path without its slash", {root(5, "a/b")}, "/a/b/x", 1 | kTroveNotRule, 5},
      {"the second rule flag",
       {field(kTroveFieldRuleFlag2, 1, "/f")},
       "/f/g",
       (1ull << 35) | kTroveNotRule,
       0},
      {"a value of 0 is still defined",
       {excl("/z"), field(kTroveFieldExcluded, 0, "/z/y")},
       "/z/y",
       kExclDefined,
       0},
      // Radix splits inside a name must not hand one rule's fields to the next.
      {"no inheritance within a name",
       {root(1, "/a"), root(2, "/a/b"), excl("/a/bc")},
       "/a/bc/x",
       kExclValue | 1 | kTroveNotRule,
       1},
      {"no exclusion from a shorter name",
       {root(8, "/r"), excl("/r/tmp"), root(9, "/r/tmpx")},
       "/r/tmpx/f",
       2 | kTroveNotRule,
       9},
      {"a removed root hands back to the outer one",
       {root(1, "/a"), root(2, "/a/b"), unset(kTroveFieldRuleIndex, "/a/b"), root(2, "/a/c")},
       "/a/b/x",
       1 | kTroveNotRule,
       1,
       kNoMarkers},
      {"the moved root keeps its index",
       {root(1, "/a"), root(2, "/a/b"), unset(kTroveFieldRuleIndex, "/a/b"), root(2, "/a/c")},
       "/a/c/x",
       2 | kTroveNotRule,
       2},
      {"an exclusion taken off",
       {root(4, "/p"), excl("/p/q"), unset(kTroveFieldExcluded, "/p/q")},
       "/p/q/r",
       1,
       4,
       kNoMarkers},
  };
  // A filter that fails to compile ends the whole test, since a query needs one; a wrong answer is
  // only recorded and the next case still runs.
  for (const QueryCase& c : cases) {
    auto f = build(c.rules);
    ASSERT_NE(f, nullptr) << c.name;
    const TrovePathFilterAnswer a = TrovePathFilterQueryCPath(f.get(), c.path);
    EXPECT_EQ(a.value & c.compare, c.value & c.compare)
        << c.name << ": 0x" << std::hex << a.value << " for " << c.path;
    EXPECT_EQ(a.rule_id, c.rule_id) << c.name;
  }
}

TEST(TrovePathFilter, DefaultAnswerWhereNoRuleApplies) {
  // The default carries index 5 as well as an id of its own, so the two sources of rule_id can be
  // told apart.
  const TrovePathFilterAnswer dflt{kExclValue | 0x5, 0x77};
  auto f = build({root(1, "/a")}, dflt);
  ASSERT_NE(f, nullptr);
  TrovePathFilterAnswer a = TrovePathFilterQueryCPath(f.get(), "/b/c");
  EXPECT_EQ(a.rule_id, 0x77u) << "index 5 of the default names no id here";
  // Now five ids exist and the fifth one added is 6, so index 5 of the default resolves to 6 and
  // takes the place of 0x77.
  f = build({root(1, "/a"), root(2, "/b"), root(3, "/c"), root(4, "/d"), root(6, "/e")}, dflt);
  a = TrovePathFilterQueryCPath(f.get(), "/x");
  EXPECT_EQ(a.value & kNoMarkers, dflt.value);
  EXPECT_EQ(a.rule_id, 6u);
  // Once a rule matches, nothing of the default's value is mixed in: the exclusion bit is absent
  // and the index is 1, not 5.
  a = TrovePathFilterQueryCPath(f.get(), "/a/x");
  EXPECT_EQ(a.value & kNoMarkers, 1u);
  EXPECT_EQ(a.rule_id, 1u);
  // This filter would turn index 5 into id 6, so 0x77 shows that a null path gets the default as
  // the caller gave it, with no index lookup.
  EXPECT_EQ(TrovePathFilterQueryCPath(f.get(), nullptr).rule_id, 0x77u);
}

// Pins the format in both directions: the generator must write exactly these bytes, and the filter
// must accept the same bytes from the table. A change to the order of nodes or the way names are
// split fails here even if all answers stay the same.
TEST(TrovePathFilter, GoldenBlobs) {
  struct Golden {
    const char* name;
    std::vector<Op> rules;
    const char* bytes;
  };
  const Golden goldens[] = {
      {"empty", {}, "0000000000000000 00210000 00000000 00 e0"},
      {"one exclusion",
       {excl("/a")},
       "0000000004000000 00210000 00000000 00"
       " 0000000600000000 000002 01 2f61 e0"
       " e0"},
      {"root and private folder",
       {root(0x1122334455667788, "/r"), excl("/r/.ovd")},
       "0000000005000000 00210000 01000000 8877665544332211 00"
       " 8000000100000001 000002 01 2f72 e0"
       " 0000000600000001 000005 04 2f2e6f7664 e0"
       " e0"},
      // Two siblings: the last one's children come first.
      {"split top",
       {excl("/b/y"), excl("/a/x")},
       "0000000004000000 00210000 00000000 00"
       " 4000000000000000 000001 00 2f e0"
       " a000000000000000 00001e 00 61  a000000000000000 000001 00 62 e0"
       " 0000000600000000 000002 01 2f79 e0 e0"
       " 0000000600000000 000002 01 2f78 e0 e0"},
  };
  for (const Golden& gd : goldens) {
    auto g = TrovePathFilterGeneratorCreate(kTroveFieldRuleIndex);
    for (const Op& op : gd.rules) ASSERT_GE(apply(g.get(), op), 0);
    EXPECT_EQ(blob_of(g.get()), hex(gd.bytes)) << gd.name;
    EXPECT_NE(compile(hex(gd.bytes)), nullptr) << gd.name;
  }
}

// The return value tells a caller whether the blob has to be rebuilt, so it must be 1 only for a
// real change.
TEST(TrovePathFilter, SameRuleTwiceChangesNothing) {
  auto g = TrovePathFilterGeneratorCreate(kTroveFieldRuleIndex);
  EXPECT_EQ(TrovePathFilterGeneratorAddIndexedRuleCPath(g.get(), 9, "/r"), 1);
  EXPECT_EQ(TrovePathFilterGeneratorAddRuleCPath(g.get(), kTroveFieldExcluded, 1, "/r/.ovd"), 1);
  const std::vector<uint8_t> before = blob_of(g.get());
  EXPECT_EQ(TrovePathFilterGeneratorAddRuleCPath(g.get(), kTroveFieldExcluded, 1, "/r/.ovd"), 0);
  EXPECT_EQ(TrovePathFilterGeneratorAddIndexedRuleCPath(g.get(), 9, "/r"), 0);
  EXPECT_EQ(blob_of(g.get()), before);
  // Setting the value to 0 is a change, not a removal: the field remains defined, which is why it
  // can still be removed below.
  EXPECT_EQ(TrovePathFilterGeneratorAddRuleCPath(g.get(), kTroveFieldExcluded, 0, "/r/.ovd"), 1);
  // Neither removal finds anything: the first names a field this path does not set, the second a
  // path that is only the beginning of a rule's last name.
  EXPECT_EQ(TrovePathFilterGeneratorRemoveRuleCPath(g.get(), kTroveFieldRuleFlag2, "/r/.ovd"), 0);
  EXPECT_EQ(TrovePathFilterGeneratorRemoveRuleCPath(g.get(), kTroveFieldExcluded, "/r/.ov"), 0);
  EXPECT_EQ(TrovePathFilterGeneratorRemoveRuleCPath(g.get(), kTroveFieldExcluded, "/r/.ovd"), 1);
  EXPECT_EQ(TrovePathFilterGeneratorRemoveRuleCPath(g.get(), kTroveFieldExcluded, "/r/.ovd"), 0);
}

TEST(TrovePathFilter, RefusedRules) {
  auto g = TrovePathFilterGeneratorCreate(kTroveFieldRuleIndex);
  // Names of 200 bytes stay well under the 255-byte limit for one component, so the extra byte in
  // too_long can be refused only for the total length.
  std::string longest = "/";
  while (longest.size() < kTrovePathFilterMaxPathLen - 1) longest += std::string(200, 'n') + "/";
  longest.resize(kTrovePathFilterMaxPathLen - 1);
  const std::string too_long = longest + "x";
  const std::string long_name = "/a/" + std::string(255, 'n');
  const std::string too_long_name = long_name + "x";
  // The two accepted paths sit exactly at the limits, one byte short of the refused ones. Of the
  // specs, 0x021 is shift 33 with width 0, 0x043C is shift 60 with width 4 and so covers bits 60
  // to 63, and 0x10221 has a bit set above the shift and width bytes.
  struct Refusal {
    uint32_t spec;
    const char* path;
    int rc;
  } const cases[] = {
      {kTroveFieldExcluded, too_long.c_str(), -ENAMETOOLONG},
      {kTroveFieldExcluded, too_long_name.c_str(), -ENAMETOOLONG},
      {kTroveFieldExcluded, nullptr, -EINVAL},
      {0x021, "/a", -EINVAL},    // no width
      {0x043C, "/a", -EINVAL},   // reaches the marker bits
      {0x10221, "/a", -EINVAL},  // stray bits
      {kTroveFieldExcluded, longest.c_str(), 1},
      {kTroveFieldExcluded, long_name.c_str(), 1},
  };
  // The message guards against the null path, because strlen must not be given one.
  for (const Refusal& c : cases)
    EXPECT_EQ(TrovePathFilterGeneratorAddRuleCPath(g.get(), c.spec, 1, c.path), c.rc)
        << std::hex << c.spec << " " << (c.path ? std::strlen(c.path) : 0);
  EXPECT_EQ(TrovePathFilterGeneratorAddIndexedRuleCPath(g.get(), 1, too_long.c_str()),
            -ENAMETOOLONG);
  // The path has to be checked before the id is given an index; otherwise refused calls would use
  // up indices.
  EXPECT_TRUE(g->rule_ids.empty()) << "a refused path takes no index";
  // With a width of 1 the only bit is the defined bit, which leaves no room for an index of 1.
  EXPECT_EQ(TrovePathFilterGeneratorCreate(0x100), nullptr)
      << "a one-bit index field holds no index";
  // Shift 48 plus width 33 would end at bit 80, past the 64-bit word.
  EXPECT_EQ(TrovePathFilterGeneratorCreate(0x2130), nullptr);
}

TEST(TrovePathFilter, LongRootPath) {
  std::string path;
  // Eleven components of 251 bytes make 2761, so a twelfth is added and then cut to bring the path
  // to exactly 3000 bytes.
  for (int i = 0; path.size() < 3000; ++i)
    path += "/" + std::string(250, static_cast<char>('a' + i));
  path.resize(3000);
  auto f = build({root(0x42, path), excl(path + "/.ovd")});
  ASSERT_NE(f, nullptr);
  TrovePathFilterAnswer a = TrovePathFilterQueryCPath(f.get(), (path + "/doc").c_str());
  EXPECT_EQ(a.rule_id, 0x42u);
  EXPECT_EQ(a.value & kExclValue, 0u);
  a = TrovePathFilterQueryCPath(f.get(), (path + "/.ovd/x").c_str());
  EXPECT_EQ(a.rule_id, 0x42u);
  EXPECT_NE(a.value & kExclValue, 0u);
  // One byte less makes the last name a different, shorter one, so the path is no longer inside
  // the root and gets the empty default.
  EXPECT_EQ(TrovePathFilterQueryCPath(f.get(), path.substr(0, 2999).c_str()).rule_id, 0u);

  // As deep as a rule path goes: one node per component.
  std::string deep;
  while (deep.size() + 2 < kTrovePathFilterMaxPathLen) deep += "/d";
  // The index is set at the very top and the exclusion at the very bottom, so the next answer must
  // carry the index down through all the levels between.
  f = build({root(0x43, "/d"), excl(deep)});
  ASSERT_NE(f, nullptr);
  // With /x added the queried path reaches or passes the length limit for rules; queries must
  // still be answered there.
  a = TrovePathFilterQueryCPath(f.get(), (deep + "/x").c_str());
  EXPECT_EQ(a.rule_id, 0x43u);
  EXPECT_NE(a.value & kExclValue, 0u);
  // One /d fewer, so the path has as many components as the excluded rule but ends in x instead of
  // d.
  EXPECT_EQ(TrovePathFilterQueryCPath(f.get(), (deep.substr(2) + "/x").c_str()).value & kExclValue,
            0u);
}

// Adds the same three roots over and over. 5000 calls are far more than the 1023 ids a blob may
// hold, so giving a new index to a known id would run out long before the end.
TEST(TrovePathFilter, ReAddedRootsKeepTheirIndex) {
  auto g = TrovePathFilterGeneratorCreate(kTroveFieldRuleIndex);
  for (int i = 0; i < 5000; ++i) {
    ASSERT_GE(TrovePathFilterGeneratorAddIndexedRuleCPath(
                  g.get(), 0x100 + i % 3, ("/home/u/r" + std::to_string(i % 3)).c_str()),
              0);
    ASSERT_GE(TrovePathFilterGeneratorAddRuleCPath(
                  g.get(), kTroveFieldExcluded, 1,
                  ("/home/u/r" + std::to_string(i % 3) + "/.ovd").c_str()),
              0);
  }
  EXPECT_EQ(g->rule_ids.size(), 3u);
  auto f = compile(blob_of(g.get()));
  ASSERT_NE(f, nullptr);
  for (int r = 0; r < 3; ++r) {
    const std::string base = "/home/u/r" + std::to_string(r);
    EXPECT_EQ(TrovePathFilterQueryCPath(f.get(), (base + "/f").c_str()).rule_id, 0x100u + r);
    EXPECT_NE(TrovePathFilterQueryCPath(f.get(), (base + "/.ovd/f").c_str()).value & kExclValue,
              0u);
  }
}

TEST(TrovePathFilter, IndexCapacity) {
  // A three-bit field holds indices 1 to 3: a fourth id would wrap to "no rule".
  auto small = TrovePathFilterGeneratorCreate(0x300);
  for (uint64_t id = 1; id <= 3; ++id)
    ASSERT_EQ(TrovePathFilterGeneratorAddIndexedRuleCPath(small.get(), id * 10,
                                                          ("/r" + std::to_string(id)).c_str()),
              1);
  EXPECT_EQ(TrovePathFilterGeneratorAddIndexedRuleCPath(small.get(), 40, "/r4"), -EOVERFLOW);
  // An id that already has an index needs no new one, so it can be added at further paths even
  // when the field is full; both paths then answer with id 30.
  EXPECT_EQ(TrovePathFilterGeneratorAddIndexedRuleCPath(small.get(), 30, "/r3b"), 1) << "known id";
  auto f = compile(blob_of(small.get()));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(TrovePathFilterQueryCPath(f.get(), "/r3/x").rule_id, 30u);
  EXPECT_EQ(TrovePathFilterQueryCPath(f.get(), "/r3b/x").rule_id, 30u);
  // The refused call must leave no rule behind, not one with a useless index.
  EXPECT_EQ(TrovePathFilterQueryCPath(f.get(), "/r4/x").rule_id, 0u);

  // Every blob the generator writes compiles: it stops short of the filter's id limit.
  auto g = TrovePathFilterGeneratorCreate(kTroveFieldRuleIndex);
  for (uint32_t id = 1; id < kTrovePathFilterRuleIdLimit; ++id)
    ASSERT_EQ(TrovePathFilterGeneratorAddIndexedRuleCPath(g.get(), id,
                                                          ("/r" + std::to_string(id)).c_str()),
              1);
  testing::LogCapture log;
  // The index field has 32 value bits and could go on counting, so this refusal comes from the
  // limit on ids, unlike the one for the three-bit field above.
  EXPECT_EQ(TrovePathFilterGeneratorAddIndexedRuleCPath(g.get(), 5000, "/last"), -EOVERFLOW);
  EXPECT_TRUE(log.contains("no index left"));
  f = compile(blob_of(g.get()));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(TrovePathFilterQueryCPath(f.get(), "/r1023/x").rule_id, 1023u);
}

TEST(TrovePathFilter, SkippedComponents) {
  auto g = TrovePathFilterGeneratorCreate(kTroveFieldRuleIndex);
  ASSERT_EQ(TrovePathFilterGeneratorAddIndexedRuleCPath(g.get(), 0x51, "/"), 1);
  ASSERT_EQ(TrovePathFilterGeneratorAddIndexedRuleCPath(g.get(), 0x52, "/a/b"), 1);
  std::vector<uint8_t> blob = blob_of(g.get());
  // The skip byte follows the 16 fixed bytes and the id list, here two ids of 8 bytes, so it sits
  // at offset 32. The generator wrote 0 there, so the test has to set it by hand.
  blob[16 + 8 * 2] = 0x81;  // skip one component; the top bit is not part of the count
  const TrovePathFilterAnswer dflt{0, 0x99};
  auto f = compile(blob, dflt);
  ASSERT_NE(f, nullptr);
  // The first component is dropped before matching: /x/a/b/c is looked up as /a/b/c and finds
  // 0x52, while /a/b/c becomes /b/c and falls to the rule on /. With nothing to skip, as in /, or
  // no leading slash, the default answers, even though a rule on / exists.
  struct {
    const char* path;
    uint64_t rule_id;
  } const cases[] = {
      {"/x/a/b/c", 0x52}, {"/a/b/c", 0x51}, {"/x", 0x51}, {"/", 0x99}, {"a/b/c", 0x99},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TrovePathFilterQueryCPath(f.get(), c.path).rule_id, c.rule_id) << c.path;
}

TEST(TrovePathFilter, RefusesDamagedBlobs) {
  auto g = TrovePathFilterGeneratorCreate(kTroveFieldRuleIndex);
  ASSERT_GE(TrovePathFilterGeneratorAddIndexedRuleCPath(g.get(), 7, "/r"), 0);
  ASSERT_GE(TrovePathFilterGeneratorAddRuleCPath(g.get(), kTroveFieldExcluded, 1, "/r/.ovd"), 0);
  const std::vector<uint8_t> good = blob_of(g.get());
  // The offsets below are counted by hand for this exact blob: 16 fixed bytes, one 8-byte id and
  // the skip byte put the trie at 25. If the size changes, they may point at other bytes and the
  // cases would no longer test what their names say.
  ASSERT_EQ(good.size(), 59u);
  auto with = [&](size_t at, uint8_t v) {
    std::vector<uint8_t> b = good;
    b[at] = v;
    return b;
  };
  // Each entry spoils the good blob in one place. For example, a count of 6 ids would need 16 + 48
  // = 64 bytes where only 59 exist.
  struct Damage {
    const char* name;
    std::vector<uint8_t> blob;
  } const cases[] = {
      {"empty", {}},
      {"13 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 13)},
      {"15 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 15)},
      {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 25)},
      {"cut in the trie", std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"trailing byte",
       [&] {
         auto b = good;
         b.push_back(0xE0);
         return b;
       }()},
      {"over 1023 ids", with(13, 0x04)},
      {"more ids than bytes", with(12, 0x06)},
      {"index field too wide", with(9, 0x40)},
      {"label past the end", with(25 + 11, 0xF0)},
      {"child list moved", with(25 + 10, 0x03)},
      {"skip far past the end", with(25 + 8, 0x7F)},
      {"no list end", with(25 + 14, 0x00)},
  };
  // A refusal has three parts that callers rely on: the error code, a null filter and a log line.
  for (const Damage& c : cases) {
    testing::LogCapture log;
    std::unique_ptr<TrovePathFilter> f;
    EXPECT_EQ(TrovePathFilterCreateWithData(c.blob.data(), c.blob.size(), {}, &f), -EINVAL)
        << c.name;
    EXPECT_EQ(f, nullptr) << c.name;
    EXPECT_TRUE(log.contains("path filter blob of")) << c.name;
  }
  // The undamaged blob must compile, or the refusals above would prove nothing.
  EXPECT_NE(compile(good), nullptr);
}

// ---- the trie against the reference, over random rule sets

struct RandomRules {
  std::mt19937 rng;
  explicit RandomRules(uint32_t seed) : rng(seed) {}
  // Gives 0 to n - 1; n must not be 0, because n - 1 would wrap around to the largest size_t.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }

  model::Components components(size_t max_depth, bool wildcards) {
    // Names that begin alike (a, ab, abc) force splits inside a name, and a* must be taken
    // literally since only a lone * is a wildcard. The * has to stay last, because the next line
    // leaves it out by shortening the count.
    static const char* const names[] = {"a", "b", "ab", "abc", "b.c", ".a", "a*", "ba", "*"};
    const size_t n = sizeof(names) / sizeof(names[0]) - (wildcards ? 0 : 1);
    // Zero components is a valid draw and stands for the path /.
    model::Components c(pick(max_depth + 1));
    for (std::string& s : c) s = names[pick(n)];
    return c;
  }
};

// Applies one random list of operations to the generator and the model in step, then asks both
// about 40 paths. The ASSERTs leave only this function, so the caller must look for a fatal
// failure itself. Queries that were really compared are added to *compared.
void check_against_model(uint32_t seed, bool wildcards, size_t* compared) {
  RandomRules r(seed);
  auto g = TrovePathFilterGeneratorCreate(kTroveFieldRuleIndex);
  model::Filter m;
  std::vector<model::Components> patterns;
  const size_t ops = 1 + r.pick(14);
  for (size_t i = 0; i < ops; ++i) {
    // About one time in four an earlier path is used again, so that rules gain second fields, get
    // overwritten and are removed, which unrelated random paths would seldom do.
    model::Components p = r.pick(4) == 0 && !patterns.empty() ? patterns[r.pick(patterns.size())]
                                                              : r.components(4, wildcards);
    // Kept even if the operation is a removal, so paths whose rule has gone are queried too.
    patterns.push_back(p);
    const std::string path = model::path_of(p);
    static const uint32_t specs[] = {kTroveFieldExcluded, kTroveFieldRuleFlag2,
                                     kTroveFieldRuleIndex};
    const uint32_t spec = specs[r.pick(3)];
    switch (r.pick(5)) {
      case 0:
      case 1: {
        // Only four ids for up to 14 operations, so the same id often turns up at several paths.
        const uint64_t id = 0x1000 + r.pick(4);
        ASSERT_GE(TrovePathFilterGeneratorAddIndexedRuleCPath(g.get(), id, path.c_str()), 0);
        model::add_indexed(m, id, p);
        break;
      }
      case 4:
        ASSERT_GE(TrovePathFilterGeneratorRemoveRuleCPath(g.get(), spec, path.c_str()), 0);
        model::remove(m, spec, p);
        break;
      default: {
        // When spec is the index field this writes a raw index of 0 or 1 without registering an
        // id. Index 1 may then name no id at all, and both sides must fall back to the default's
        // rule_id.
        const int32_t v = static_cast<int32_t>(r.pick(2));
        ASSERT_GE(TrovePathFilterGeneratorAddRuleCPath(g.get(), spec, v, path.c_str()), 0);
        model::add(m, spec, v, p);
      }
    }
  }
  // Index 2 in the default names an id only if at least two were added, so both outcomes of that
  // lookup occur across seeds.
  const TrovePathFilterAnswer dflt{r.pick(2) ? 0u : (kExclValue | 2), r.pick(2) ? 0u : 0x77u};
  auto f = compile(blob_of(g.get()), dflt);
  ASSERT_NE(f, nullptr);
  for (int q = 0; q < 40; ++q) {
    // Up to five components, one more than a rule can have, and never a *, which is meant for
    // rules only.
    model::Components path = r.components(5, false);
    if (q < static_cast<int>(patterns.size())) {  // rule paths and paths just below them
      path = patterns[q];
      // A query needs a real name where the rule has a wildcard: x is matched by it, .x is not,
      // because a wildcard passes over dot names.
      for (std::string& s : path)
        if (s == "*") s = r.pick(2) ? "x" : ".x";
      if (r.pick(2)) path.push_back(r.pick(3) ? "z" : ".z");
    }
    const auto want = model::query(m, path, dflt);
    // The model gives no answer when matching rules lie on different branches, so there is nothing
    // to compare.
    if (!want) continue;
    ++*compared;
    const TrovePathFilterAnswer got =
        TrovePathFilterQueryCPath(f.get(), model::path_of(path).c_str());
    // The two masked markers are not modelled; the marker for dot components stays in the
    // comparison.
    ASSERT_EQ(got.value & ~(kTroveNotRule | kTroveAncestor), want->value)
        << "seed " << seed << " path " << model::path_of(path) << std::hex << " got 0x"
        << got.value;
    ASSERT_EQ(got.rule_id, want->rule_id) << "seed " << seed << " path " << model::path_of(path);
  }
}

TEST(TrovePathFilter, AgreesWithReference) {
  size_t compared = 0;
  for (uint32_t seed = 1; seed <= 3000; ++seed) {
    // Even seeds use wildcards and odd ones do not. Without wildcards the rules matching a path
    // are all beginnings of it, so the model always has an answer.
    check_against_model(seed, seed % 2 == 0, &compared);
    if (::testing::Test::HasFatalFailure()) return;
  }
  // The 1500 odd seeds alone give 1500 * 40 = 60000 comparisons, so passing this bound also takes
  // some from the wildcard seeds.
  EXPECT_GT(compared, 60000u) << "too few unambiguous queries to mean anything";
}

}  // namespace
}  // namespace ovd
