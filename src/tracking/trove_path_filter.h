// Path filter: rules attach small bit fields to absolute paths, and so to everything below them.
// A generator collects the rules in a radix trie of path labels, writes them into one compact
// blob, and a filter compiled from that blob answers, for any path, the fields of its nearest
// rule combined with those inherited from the rules above it, without allocating.
//
// A field spec is shift | width << 8: the field occupies bits shift .. shift+width-1 of the 64-bit
// value word; its top bit says the field is defined and the bits below it hold the value. Bits
// 61-63 are markers, never part of a field.
//
// Blob layout (offsets in bytes; header little-endian, node records big-endian):
//   0   u64  defined bits of every field ever added
//   8   u32  rule-index field spec
//   12  u32  n, the number of rule ids
//   16  u64  x n rule ids (rule index i names the i-th, counting from 1)
//   +0  u8   leading path components a query skips (low 7 bits)
//   +1  ...  the top sibling list
// Node record: u64 value word, u24 skip, u8 label length - 1, the label. A sibling list is its
// records back to back, ended by the byte 0xE0; then the child lists of its nodes follow, the
// last node's first. A node's children start at its start + 13 + skip.
//
// Not thread-safe: callers serialise access to a generator; a compiled filter may be queried
// from any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ovd {

// The fields the daemon uses: the exclusion flag, the second rule flag, and the rule index that
// names a path's root.
constexpr uint32_t kTroveFieldExcluded = 0x221;
constexpr uint32_t kTroveFieldRuleFlag2 = 0x223;
constexpr uint32_t kTroveFieldRuleIndex = 0x2100;

// Marker bits of stored node words.
constexpr uint64_t kTroveRulesBelow = 1ull << 63;  // the node has rules below it
constexpr uint64_t kTroveNotRule = 1ull << 62;     // a split or wildcard parent, no rule itself
constexpr uint64_t kTroveAncestor = 1ull << 61;    // an ancestor of a rule, no rule itself
constexpr uint64_t kTroveMarkers = kTroveRulesBelow | kTroveNotRule | kTroveAncestor;
// In an answer, bit 63 says that a component of the path below its nearest rule begins with '.';
// bit 62 that no rule sits at the path itself; bit 61 that rules lie below the path.
constexpr uint64_t kTroveDotBelow = kTroveRulesBelow;

// Rule paths are refused from this length on (a leading '/' and the NUL must still fit in
// OVD_PATH_MAX), and so is any component longer than a file name.
constexpr size_t kTrovePathFilterMaxPathLen = 4095;
// A compiled filter holds fewer rule ids than this; the generator refuses the id that would
// reach it.
constexpr uint32_t kTrovePathFilterRuleIdLimit = 1024;

constexpr uint32_t kTroveNoNode = 0xFFFFFFFFu;

struct TrovePathFilterGeneratorNode {
  std::string label;  // the wildcard component "*" is the single byte 0x01
  uint64_t mask = 0;
  uint64_t value = 0;
  uint32_t child = kTroveNoNode;    // first child, an index into the generator's nodes
  uint32_t sibling = kTroveNoNode;  // next sibling
};

struct TrovePathFilterGenerator {
  std::vector<TrovePathFilterGeneratorNode> nodes;  // every node ever made; links are indices
  uint32_t first = kTroveNoNode;                    // the top sibling list
  uint64_t defined_bits = 0;
  uint32_t rule_index_field = 0;
  std::vector<uint64_t> rule_ids;  // rule index i refers to rule_ids[i - 1]
};

struct TrovePathFilterAnswer {
  uint64_t value = 0;
  uint64_t rule_id = 0;
};

struct TrovePathFilter {
  TrovePathFilterAnswer default_answer;
  std::vector<uint8_t> blob;  // owned copy, checked whole when compiled
  uint32_t skip_components = 0;
  size_t root_pos = 0;
  uint64_t defined_bits = 0;
  uint64_t index_mask = 0;
  uint32_t index_shift = 0;
  std::vector<uint64_t> rule_ids;
};

// An empty generator whose indexed rules use the given field (kTroveFieldRuleIndex in the daemon).
// Null when the field spec cannot hold an index (width below 2, or reaching the marker bits) or
// when memory runs out.
std::unique_ptr<TrovePathFilterGenerator> TrovePathFilterGeneratorCreate(uint32_t rule_index_field);

// Sets the field to value on path (a leading '/' is added when missing; a "*" component matches
// any one component that does not begin with '.'). Returns 1 when the trie changed, 0 when it
// already held exactly this, -EINVAL for a bad field spec or a null path, -ENAMETOOLONG for a path
// of kTrovePathFilterMaxPathLen bytes or more or a component over 255 bytes, -ENOMEM.
int TrovePathFilterGeneratorAddRuleCPath(TrovePathFilterGenerator* gen, uint32_t field,
                                         int32_t value, const char* path);

// Sets the rule-index field on path to the index of rule_id: the index it already has when the id
// was added before (so re-adding a root, or adding it at a new path, keeps its index), else the
// next one. Results as above, and -EOVERFLOW when a new id would not fit the index field or would
// reach kTrovePathFilterRuleIdLimit.
int TrovePathFilterGeneratorAddIndexedRuleCPath(TrovePathFilterGenerator* gen, uint64_t rule_id,
                                                const char* path);

// Takes the field off the rule on path (written as for adding). A rule left with no field is a
// rule no more: the path then answers as its nearest rule above it does. Rule ids keep their
// indices. Returns 1 when the trie changed, 0 when path had no such field, or the errors above.
int TrovePathFilterGeneratorRemoveRuleCPath(TrovePathFilterGenerator* gen, uint32_t field,
                                            const char* path);

// Writes the serialised trie into *blob (sorting the generator's sibling lists first). Returns 0,
// -EOVERFLOW (logged) when a label or a subtree does not fit its record field, -ENOMEM.
int TrovePathFilterGeneratorCreateData(TrovePathFilterGenerator* gen, std::vector<uint8_t>* blob);

// Compiles a blob into *out, answering default_answer where no rule applies. A blob that is
// short, damaged or not laid out as the generator writes it is refused with a logged line and
// -EINVAL (*out untouched); -ENOMEM.
int TrovePathFilterCreateWithData(const uint8_t* data, size_t len,
                                  const TrovePathFilterAnswer& default_answer,
                                  std::unique_ptr<TrovePathFilter>* out);

// The answer for a NUL-terminated path: the value word of its nearest rule at a component
// boundary with the inherited fields (fields' defined bits cleared when that rule lies above the
// path), and the rule id named by its rule-index field, else the default rule id. Allocates
// nothing. A null path answers the default.
TrovePathFilterAnswer TrovePathFilterQueryCPath(const TrovePathFilter* filter, const char* path);

}  // namespace ovd
