// Two checks of the path filter. An even first byte: the rest is a blob read from storage; an
// accepted one must answer queries (along its own labels and beside them) without fault, naming
// only its own rule ids or the default's. An odd first byte: the rest describes rule changes and
// queries; the generated blob must compile and answer as the plain reference matcher does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tracking/trove_path_filter_model.h"
#include "platform/omnivel/log.h"
#include "tracking/trove_path_filter.h"

namespace {

using ovd::TrovePathFilter;
using ovd::TrovePathFilterAnswer;

// The default's rule id lies outside the 0x1000 to 0x1003 that fuzz_rules hands out, so an answer
// from the default can't pass for one from a rule.
constexpr TrovePathFilterAnswer kDefault{0x3, 0xD0D0};

// Reads n bytes, highest first: 01 02 03 gives 0x010203. The caller must know that n bytes are
// there.
uint64_t be(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

void check_answer(const TrovePathFilter& f, const char* path) {
  const TrovePathFilterAnswer a = ovd::TrovePathFilterQueryCPath(&f, path);
  bool known = a.rule_id == kDefault.rule_id;
  for (uint64_t id : f.rule_ids) known = known || a.rule_id == id;
  if (!known) std::abort();
}

// Paths spelled by the labels from the top down to each node, so that queries reach deep nodes.
void query_along_labels(const TrovePathFilter& f) {
  struct At {
    size_t list;
    std::string path;
  };
  // Indexes into the blob go unchecked here, so f must come from a successful
  // TrovePathFilterCreateWithData.
  std::vector<At> todo{{f.root_pos, ""}};
  int queries = 0;
  // The limit ends the walk even if many nodes lead to the same list. It is tested before each
  // node, which adds three queries, so the total can reach 258.
  while (!todo.empty() && queries < 256) {
    At at = std::move(todo.back());
    todo.pop_back();
    for (size_t p = at.list; f.blob[p] != 0xE0 && queries < 256;) {
      // The length byte holds one less than the label's length, so labels run from 1 to 256 bytes.
      const size_t len = static_cast<size_t>(f.blob[p + 11]) + 1;
      std::string path = at.path;
      for (size_t i = 0; i < len && path.size() < 8192; ++i) {
        const char c = static_cast<char>(f.blob[p + 12 + i]);
        // A zero byte would end the C string early and hide the rest of the path.
        path.push_back(c == '\x01' ? 'x' : c == '\0' ? '0' : c);
      }
      check_answer(f, path.c_str());
      check_answer(f, (path + "/.d/e").c_str());
      check_answer(f, (path + "z").c_str());
      queries += 3;
      // The three-byte offset at p + 8 counts from p + 13, whatever the label's length; the next
      // sibling starts right after the label.
      todo.push_back(At{p + 13 + be(f.blob.data() + p + 8, 3), path});
      p += 12 + len;
    }
  }
}

void fuzz_blob(const uint8_t* data, size_t size) {
  std::unique_ptr<TrovePathFilter> f;
  // A refusal must leave f null, and success must set it.
  if (ovd::TrovePathFilterCreateWithData(data, size, kDefault, &f) != 0) {
    if (f) std::abort();
    return;
  }
  if (!f) std::abort();
  static const char* const fixed[] = {"", "/", "//", "/a", "/a/b", "/r/.ovd/x", "a/b", "/.x/y"};
  for (const char* p : fixed) check_answer(*f, p);
  query_along_labels(*f);
}

struct Bytes {
  const uint8_t* p;
  size_t n;
  bool empty() const { return n == 0; }
  // Yields 0 once the input is used up, so decoding can't fail partway.
  uint8_t next() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
};

ovd::model::Components components(Bytes& in, bool wildcards) {
  static const char* const names[] = {"a", "b", "ab", ".a", "b.c", "x", ".x", "a*", "*"};
  // Leaving out the wildcard drops the last name, so "*" must stay at the end of the table.
  const size_t count = sizeof(names) / sizeof(names[0]) - (wildcards ? 0 : 1);
  // Bytes 8, 0, 3 give two components, "a" and ".a".
  ovd::model::Components c(in.next() % 6);
  for (std::string& s : c) s = names[in.next() % count];
  return c;
}

void fuzz_rules(Bytes in) {
  static const uint32_t specs[] = {ovd::kTroveFieldExcluded, ovd::kTroveFieldRuleFlag2,
                                   ovd::kTroveFieldRuleIndex};
  auto g = ovd::TrovePathFilterGeneratorCreate(ovd::kTroveFieldRuleIndex);
  if (!g) std::abort();
  ovd::model::Filter m;
  for (int ops = in.next() % 24 + 1; ops > 0; --ops) {
    // The low two bits choose the action, and the higher bits are shared by the other choices:
    // 0x41 adds an indexed rule with id 0x1002, 0x56 adds kTroveFieldExcluded with value 1. Each
    // change goes to generator and model alike, in the same order.
    const uint8_t k = in.next();
    const ovd::model::Components pattern = components(in, true);
    const std::string path = ovd::model::path_of(pattern);
    const uint32_t spec = specs[(k >> 2) % 3];
    int rc = 0;
    if ((k & 3) <= 1) {
      const uint64_t id = 0x1000 + ((k >> 5) & 3);
      rc = ovd::TrovePathFilterGeneratorAddIndexedRuleCPath(g.get(), id, path.c_str());
      ovd::model::add_indexed(m, id, pattern);
    } else if ((k & 3) == 2) {
      const int32_t v = (k >> 4) & 1;
      rc = ovd::TrovePathFilterGeneratorAddRuleCPath(g.get(), spec, v, path.c_str());
      ovd::model::add(m, spec, v, pattern);
    } else {
      rc = ovd::TrovePathFilterGeneratorRemoveRuleCPath(g.get(), spec, path.c_str());
      ovd::model::remove(m, spec, pattern);
    }
    if (rc < 0) std::abort();
  }
  std::vector<uint8_t> blob;
  if (ovd::TrovePathFilterGeneratorCreateData(g.get(), &blob) != 0) std::abort();
  std::unique_ptr<TrovePathFilter> f;
  if (ovd::TrovePathFilterCreateWithData(blob.data(), blob.size(), kDefault, &f) != 0) std::abort();
  // Each round takes at least the count byte, so the loop ends.
  while (!in.empty()) {
    const ovd::model::Components path = components(in, false);
    const auto want = ovd::model::query(m, path, kDefault);
    if (!want) continue;
    const TrovePathFilterAnswer got =
        ovd::TrovePathFilterQueryCPath(f.get(), ovd::model::path_of(path).c_str());
    // These two flags are masked from the filter's answer only, so the model's value must come
    // without them.
    if ((got.value & ~(ovd::kTroveNotRule | ovd::kTroveAncestor)) != want->value ||
        got.rule_id != want->rule_id)
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ovd::omnivel::log_set_all_levels(ovd::omnivel::kLogEmerg);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A lone odd byte still compiles one rule, with an empty pattern, but runs no query.
  if (size == 0) return 0;
  if (data[0] & 1)
    fuzz_rules(Bytes{data + 1, size - 1});
  else
    fuzz_blob(data + 1, size - 1);
  return 0;
}
