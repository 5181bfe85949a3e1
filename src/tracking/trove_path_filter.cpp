/*
 * Turns path rules into a radix trie, packs the trie into a blob, and answers queries straight
 * from the blob's bytes. Adding a rule splits labels until each component of its path ends at a
 * node; removal only clears bits, so node indices stay valid. Serialising sorts and measures the
 * lists first and then writes them, folding fields of higher rules into lower ones, so that a
 * query needs just the word of the nearest rule. The reader checks the blob's whole layout once,
 * and the match loop then follows its offsets without further checks.
 */
#include "tracking/trove_path_filter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "platform/omnivel/log.h"

namespace ovd {

namespace {

using Gen = TrovePathFilterGenerator;
using Node = TrovePathFilterGeneratorNode;

// All three marker bits and nothing else. No node carries both the ancestor and the split marker,
// so the first byte of a big-endian value word is never 0xE0 and a list end cannot be mistaken for
// a record.
constexpr uint8_t kListEnd = 0xE0;
constexpr char kWildcard = '\x01';
constexpr size_t kRecordHead = 12;  // value word, skip, label length
constexpr uint32_t kMaxSkip = 0xFFFFFF;
// A record stores the length minus 1 in one byte, so 1 to 256 fit.
constexpr size_t kMaxLabel = 256;
constexpr size_t kMaxComponent = 255;
constexpr int kMatchStack = 256;

// A decoded spec: 0x221 gives shift 33 and width 2, thus value bit 33 and defined bit 34.
struct Field {
  uint32_t shift = 0;
  uint32_t width = 0;
};

// Fields must stay below the marker bits.
bool field_from_spec(uint32_t spec, uint32_t min_width, Field* f) {
  if (spec > 0xFFFF) return false;
  f->shift = spec & 0xFF;
  f->width = (spec >> 8) & 0xFF;
  // With the sum at most 61, the shifts in field_mask stay below 64. Callers pass a min_width of 1
  // or more, without which field_defined_bit could shift by a negative count.
  return f->width >= min_width && f->shift + f->width <= 61;
}

uint64_t field_mask(const Field& f) { return ((1ull << f.width) - 1) << f.shift; }
uint64_t field_defined_bit(const Field& f) { return 1ull << (f.shift + f.width - 1); }

// 0 beats the ancestor marker, which beats the split marker.
int marker_rank(uint64_t v) {
  if (v & kTroveAncestor) return 1;
  if (v & kTroveNotRule) return 2;
  return 0;
}

// The slot that holds a link: the top list, or a node's child or sibling link. Held as indices
// because adding a node may move every node.
struct Slot {
  // kTroveNoNode stands for the top list, so a default Slot is where the trie starts.
  uint32_t node = kTroveNoNode;
  bool sibling = false;
};

// A reference into the nodes is invalid after the next new_node, whose push_back may move them, so
// callers ask again instead of keeping it.
uint32_t& slot_ref(Gen& g, Slot s) {
  if (s.node == kTroveNoNode) return g.first;
  return s.sibling ? g.nodes[s.node].sibling : g.nodes[s.node].child;
}

uint32_t new_node(Gen& g, std::string_view label, uint64_t mask, uint64_t value, uint32_t child,
                  uint32_t sibling) {
  Node n;
  n.label.assign(label);
  n.mask = mask;
  n.value = value;
  n.child = child;
  n.sibling = sibling;
  g.nodes.push_back(std::move(n));
  return static_cast<uint32_t>(g.nodes.size() - 1);
}

// Bits inside mask are replaced, the others kept, and the marker of lower rank wins. A rule word
// landing on an ancestor therefore makes it a rule, while an ancestor mark landing on a rule
// leaves it one.
bool merge_node(Gen& g, uint32_t idx, uint64_t mask, uint64_t value) {
  Node& n = g.nodes[idx];
  const uint64_t marker = (marker_rank(n.value) <= marker_rank(value) ? n.value : value) &
                          (kTroveAncestor | kTroveNotRule);
  uint64_t v = ((n.value & ~kTroveMarkers & ~mask) | (value & ~kTroveMarkers & mask)) | marker |
               (n.value & kTroveRulesBelow);
  if (n.child != kTroveNoNode && !(marker & kTroveNotRule)) v |= kTroveRulesBelow;
  const uint64_t m = n.mask | mask;
  if (m == n.mask && v == n.value) return false;
  n.mask = m;
  n.value = v;
  return true;
}

// Radix insertion of a label path into the top list. True when the trie changed.
bool insert_node(Gen& g, std::string_view path, uint64_t mask, uint64_t value) {
  // Each turn ends the insertion or moves on by one slot: to the sibling when the first bytes
  // differ, to the child when the whole label is used up. path must not be empty and shrinks to
  // the part still unmatched.
  Slot s;
  for (;;) {
    const uint32_t idx = slot_ref(g, s);
    if (idx == kTroveNoNode) {
      const uint32_t k = new_node(g, path, mask, value, kTroveNoNode, kTroveNoNode);
      slot_ref(g, s) = k;
      return true;
    }
    // A copy, because new_node can move the nodes while the label is still needed.
    const std::string label = g.nodes[idx].label;
    const size_t limit = std::min(label.size(), path.size());
    size_t common = 0;
    while (common < limit && label[common] == path[common]) ++common;
    if (common == 0) {
      s = Slot{idx, true};
      continue;
    }
    if (common == label.size() && common == path.size()) return merge_node(g, idx, mask, value);
    if (common == label.size()) {
      path.remove_prefix(common);
      s = Slot{idx, false};
      continue;
    }
    // The label matches only in part, so its tail moves to a new node with the old mask, value and
    // children. The node at idx keeps its index and sibling link, so links to it still hold.
    const Node old = g.nodes[idx];
    const uint32_t rest_old = new_node(g, std::string_view(label).substr(common), old.mask,
                                       old.value, old.child, kTroveNoNode);
    Node& n = g.nodes[idx];
    if (common == path.size()) {
      n.label.assign(path);
      n.mask = mask;
      n.value = value;
      n.child = rest_old;
      return true;
    }
    // Both paths go on after the shared part. Adding "/hotel" where "/home" stands leaves "/ho" as
    // a split node without fields, and below it "tel" with "me" as its sibling.
    const uint32_t rest_new = new_node(g, path.substr(common), mask, value, kTroveNoNode, rest_old);
    Node& parent = g.nodes[idx];
    parent.label.resize(common);
    parent.mask = 0;
    parent.value = kTroveNotRule;
    parent.child = rest_new;
    return true;
  }
}

uint32_t find_node(const Gen& g, std::string_view path) {
  uint32_t idx = g.first;
  while (idx != kTroveNoNode) {
    const Node& n = g.nodes[idx];
    // Labels in one list differ in their first byte, so a match here settles on this node; if the
    // rest of its label differs, no sibling can hold the path.
    if (n.label[0] != path[0]) {
      idx = n.sibling;
      continue;
    }
    if (path.size() < n.label.size() || path.compare(0, n.label.size(), n.label) != 0)
      return kTroveNoNode;
    if (path.size() == n.label.size()) return idx;
    path.remove_prefix(n.label.size());
    idx = n.child;
  }
  return kTroveNoNode;
}

// Checks a rule path and writes its label form (leading '/', wildcards not yet replaced).
int rule_path(const char* path, std::string* out) {
  if (path == nullptr) return -EINVAL;
  const size_t len = std::strlen(path);
  if (len >= kTrovePathFilterMaxPathLen) {
    OVLOG_ERR("path filter rule of %zu bytes refused\n", len);
    return -ENAMETOOLONG;
  }
  size_t run = 0;
  for (size_t i = 0; i < len; ++i) {
    run = path[i] == '/' ? 0 : run + 1;
    if (run > kMaxComponent) {
      OVLOG_ERR("path filter rule with a component over %zu bytes refused: %s\n", kMaxComponent,
                path);
      return -ENAMETOOLONG;
    }
  }
  out->clear();
  // An empty path becomes "/" too, since path[0] is then the NUL.
  if (path[0] != '/') out->push_back('/');
  out->append(path, len);
  return 0;
}

bool is_wildcard_at(const std::string& p, size_t i) {
  return p[i] == '*' && p[i - 1] == '/' && (i + 1 == p.size() || p[i + 1] == '/');
}

int add_rule(Gen* gen, uint32_t spec, int32_t value, const char* path) {
  Field f;
  if (gen == nullptr || !field_from_spec(spec, 1, &f)) return -EINVAL;
  std::string p;
  if (const int rc = rule_path(path, &p); rc < 0) return rc;
  const uint64_t mask = field_mask(f);
  // The defined bit is set even for a value of 0, which keeps it apart from a field never set.
  // Field 0x221 with value 1 gives bits 33 and 34, 0x600000000. Bits of the value that do not fit
  // the field are cut off.
  const uint64_t word =
      ((static_cast<uint64_t>(static_cast<int64_t>(value)) << f.shift) | field_defined_bit(f)) &
      mask;
  OVLOG_DEBUG("FILTER mask:%llx value:%llx %s\n", static_cast<unsigned long long>(mask),
              static_cast<unsigned long long>(word), p.c_str());
  gen->defined_bits |= field_defined_bit(f);
  for (size_t i = 1; i < p.size(); ++i) {
    if (!is_wildcard_at(p, i)) continue;
    // Puts a node boundary just before the wildcard, and the ancestor loop below cuts again before
    // the next '/'. match knows a wildcard only as a label of that single byte.
    insert_node(*gen, std::string_view(p).substr(0, i), 0, kTroveNotRule);
    p[i] = kWildcard;
  }
  // Only this insertion decides the result; those for prefixes do not count.
  const bool changed = insert_node(*gen, p, mask, word);
  // Cuts the trie before each later '/', so "/a/b/c" marks "/a/b" and "/a" as ancestors. The
  // leading '/' is left out, and a path that is already a rule stays one by its marker rank.
  for (size_t i = p.size() - 1; i >= 1; --i) {
    if (p[i] == '/') insert_node(*gen, std::string_view(p).substr(0, i), 0, kTroveAncestor);
  }
  return changed ? 1 : 0;
}

// ---- serialising

struct Inherited {
  uint64_t mask = 0;
  uint64_t value = 0;
};

// Writes only the low bytes of v, which is why sort_and_measure compares skip with kMaxSkip
// beforehand.
void put_be(uint8_t* p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

void put_le(uint8_t* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

uint64_t get_be(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

uint64_t get_le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Two passes that must run in order: write relies on the sorted links and on the list_size entries
// that sort_and_measure leaves behind.
struct Serializer {
  Gen& g;
  std::vector<size_t> list_size;  // per node: the size of the list it heads, subtrees included

  // Orders every list by label (the wildcard byte sorts first) and measures it. Labels in one
  // list differ in their first byte, so that byte orders them.
  int sort_and_measure(Slot head, size_t* size) {
    std::vector<uint32_t> list;
    for (uint32_t i = slot_ref(g, head); i != kTroveNoNode; i = g.nodes[i].sibling)
      list.push_back(i);
    // An empty list still takes up its end byte.
    if (list.empty()) {
      *size = 1;
      return 0;
    }
    // match needs the wildcard first: it stores it as an alternative and tries the plain labels
    // next, and once a plain label matches it does not come back for the siblings.
    std::sort(list.begin(), list.end(), [this](uint32_t a, uint32_t b) {
      return static_cast<uint8_t>(g.nodes[a].label[0]) < static_cast<uint8_t>(g.nodes[b].label[0]);
    });
    slot_ref(g, head) = list[0];
    for (size_t i = 0; i + 1 < list.size(); ++i) g.nodes[list[i]].sibling = list[i + 1];
    g.nodes[list.back()].sibling = kTroveNoNode;

    size_t records = 0;
    for (uint32_t i : list) {
      const size_t l = g.nodes[i].label.size();
      if (l == 0 || l > kMaxLabel) {
        OVLOG_ERR("path filter label of %zu bytes does not fit a record\n", l);
        return -EOVERFLOW;
      }
      records += kRecordHead + l;
    }
    size_t total = records + 1;
    // Each node's children lie after the list end and after the subtrees of the nodes behind it.
    size_t behind = 0;
    // Goes backwards because the last node's children come first. For two leaves with one-byte
    // labels the records take 26 bytes and the end byte sits at 26; the second node's child list
    // is at 27 and the first's at 28, so their skips are 1 and 15.
    for (size_t k = list.size(); k-- > 0;) {
      const uint32_t i = list[k];
      size_t child_size = 0;
      if (const int rc = sort_and_measure(Slot{i, false}, &child_size); rc < 0) return rc;
      size_t start = 0;
      for (size_t j = 0; j < k; ++j) start += kRecordHead + g.nodes[list[j]].label.size();
      // Cannot wrap: the children start behind the end byte of the whole list, and each record is
      // at least 13 bytes long.
      const size_t skip = records + 1 + behind - start - 13;
      if (skip > kMaxSkip) {
        OVLOG_ERR("path filter subtree of %zu bytes does not fit a record\n", skip);
        return -EOVERFLOW;
      }
      behind += child_size;
    }
    total += behind;
    // Filed under the first node after sorting, the one the parent's child link now names.
    list_size[list[0]] = total;
    *size = total;
    return 0;
  }

  // The stored word of a node: its own fields and markers, the inherited fields' values (never
  // their defined bits).
  uint64_t combine(const Node& n, const Inherited& inh) const {
    // Say "/a" has rule index 1 (0x100000001) and "/a/b" has the exclusion flag at 1
    // (0x600000000). The word for "/a/b" becomes 0x600000001: the index comes down without its
    // defined bit 32, which shows it was not set at "/a/b" itself.
    uint64_t v = n.value | (inh.value & inh.mask & ~n.mask & ~g.defined_bits & ~kTroveMarkers);
    if (n.child != kTroveNoNode && !(n.value & kTroveNotRule)) v |= kTroveRulesBelow;
    return v;
  }

  // Writes the list at p. A node inherits from its trie parent only when it begins a new
  // component below it (or the parent is the top "/"); a label that goes on within the parent's
  // component takes over what the parent itself inherited.
  size_t write(uint32_t first, uint8_t* out, const Inherited& parent_comb,
               const Inherited& parent_inh, bool parent_is_top_slash) const {
    if (first == kTroveNoNode) {
      out[0] = kListEnd;
      return 1;
    }
    std::vector<uint32_t> list;
    for (uint32_t i = first; i != kTroveNoNode; i = g.nodes[i].sibling) list.push_back(i);
    std::vector<Inherited> combs(list.size());
    std::vector<Inherited> inherited(list.size());
    size_t records = 0;
    for (size_t k = 0; k < list.size(); ++k) {
      const Node& n = g.nodes[list[k]];
      // Below the top "/" a label such as "home" begins a component without a leading '/', hence
      // the second test.
      const Inherited& inh = n.label[0] == '/' || parent_is_top_slash ? parent_comb : parent_inh;
      inherited[k] = inh;
      // Masks add up on the way down, so a field passes through nodes that do not set it.
      combs[k] = Inherited{n.mask | inh.mask, combine(n, inh)};
      records += kRecordHead + n.label.size();
    }
    size_t pos = 0;
    size_t behind = records + 1;
    std::vector<size_t> child_at(list.size());
    for (size_t k = list.size(); k-- > 0;) {
      child_at[k] = behind;
      const uint32_t c = g.nodes[list[k]].child;
      behind += c == kTroveNoNode ? 1 : list_size[c];
    }
    for (size_t k = 0; k < list.size(); ++k) {
      const Node& n = g.nodes[list[k]];
      put_be(out + pos, combs[k].value, 8);
      put_be(out + pos + 8, child_at[k] - pos - 13, 3);
      out[pos + 11] = static_cast<uint8_t>(n.label.size() - 1);
      std::memcpy(out + pos + kRecordHead, n.label.data(), n.label.size());
      pos += kRecordHead + n.label.size();
    }
    out[pos++] = kListEnd;
    // Must follow the order used for child_at, or the stored skips would point to the wrong lists.
    for (size_t k = list.size(); k-- > 0;) {
      const Node& n = g.nodes[list[k]];
      const bool top_slash = first == g.first && n.label == "/";
      pos += write(n.child, out + pos, combs[k], inherited[k], top_slash);
    }
    return pos;
  }
};

// ---- compiling and matching

// Walks the whole trie as the generator lays it out: each list's records end in 0xE0, and the
// child lists follow in depth-first order, the last node's first. Every position is checked
// against the blob before it is read, and the trie must end where the blob does. With this
// layout every node is reached from one parent only, so a query visits each node at most once.
bool trie_is_well_formed(const uint8_t* b, size_t len, size_t root, const char** why) {
  // Skips are never followed here, only compared with cur, which moves forward alone, so the walk
  // ends on any input. The last record read is on top, matching the order in which the child lists
  // are written.
  std::vector<size_t> expected;  // child-list starts still to come, the next one on top
  size_t cur = root;
  for (;;) {
    // One sibling list at cur.
    for (;;) {
      if (cur >= len) {
        *why = "a list runs past the end";
        return false;
      }
      if (b[cur] == kListEnd) {
        ++cur;
        break;
      }
      // cur is below len here, so the subtraction cannot wrap; the added 1 is the shortest label.
      if (len - cur < kRecordHead + 1) {
        *why = "a record runs past the end";
        return false;
      }
      const size_t l = static_cast<size_t>(b[cur + 11]) + 1;
      if (len - cur - kRecordHead < l) {
        *why = "a label runs past the end";
        return false;
      }
      expected.push_back(cur + 13 + get_be(b + cur + 8, 3));
      cur += kRecordHead + l;
    }
    if (expected.empty()) break;
    if (expected.back() != cur) {
      *why = "a child list is not where its node says";
      return false;
    }
    expected.pop_back();
  }
  if (cur != len) {
    *why = "bytes follow the trie";
    return false;
  }
  return true;
}

// Slot 0 of the stack holds the best rule so far, with pos where its part of the path ends. The
// slots above it are wildcard alternatives, with node at the list to go on from.
struct MatchEntry {
  size_t node;
  size_t pos;
  uint64_t value;
};

uint64_t match(const TrovePathFilter& f, const char* path, size_t len) {
  const uint8_t* b = f.blob.data();
  MatchEntry stack[kMatchStack];
  int depth = 1;
  // The default starts as a rule at position 0, so when nothing matches a non-empty path, the code
  // after the loop treats it as a rule above the path.
  stack[0] = MatchEntry{0, 0, f.default_answer.value};
  bool pending = false;
  bool exact_rule_below = false;
  size_t node = f.root_pos;
  size_t pos = 0;
  for (;;) {
    bool pop = b[node] == kListEnd || pos == len;
    if (!pop) {
      const uint64_t value = get_be(b + node, 8);
      const size_t children = node + 13 + get_be(b + node + 8, 3);
      const size_t l = static_cast<size_t>(b[node + 11]) + 1;
      const uint8_t* label = b + node + kRecordHead;
      const size_t next = node + kRecordHead + l;
      const bool is_rule = !(value & (kTroveAncestor | kTroveNotRule));
      // The wildcard takes the path up to the next '/', but is stored and not entered, so that
      // plain siblings are tried before it.
      if (l == 1 && label[0] == static_cast<uint8_t>(kWildcard) && path[pos] != '.') {
        size_t end = pos;
        while (end < len && path[end] != '/') ++end;
        if (is_rule) {
          // A rule found here becomes the answer and drops the older alternatives; its own entry
          // is pushed afterwards and so remains.
          stack[0] = MatchEntry{0, end, value};
          exact_rule_below = value & kTroveRulesBelow;
          depth = 1;
        }
        // With a full stack the alternative is dropped instead of written past the end.
        if (depth < kMatchStack) stack[depth++] = MatchEntry{children, end, value};
        node = next;
        continue;
      }
      if (label[0] != static_cast<uint8_t>(path[pos])) {
        node = next;
        continue;
      }
      if (len - pos < l || std::memcmp(label + 1, path + pos + 1, l - 1) != 0) {
        pop = true;
      } else {
        const size_t at = pos;
        pos += l;
        // A label may end inside a component, so a rule counts only at the path's end or before a
        // '/': "/ho" does not apply to "/home". The top "/" is a boundary whatever follows it.
        if (is_rule && (pos == len || path[pos] == '/' || (l == 1 && label[0] == '/' && at == 0))) {
          stack[0] = MatchEntry{0, pos, value};
          exact_rule_below = value & kTroveRulesBelow;
          depth = 1;
        }
        // Needed if no deeper rule is found: it then becomes the rules-below bit of the answer.
        pending = value & kTroveRulesBelow;
        node = children;
        continue;
      }
    }
    // Pop: back to the latest wildcard alternative whose path is not used up.
    bool done = false;
    for (;;) {
      if (depth == 1) {
        done = true;
        break;
      }
      const MatchEntry& e = stack[--depth];
      node = e.node;
      pos = e.pos;
      if (pos != len) break;
      pending = true;
    }
    if (done) break;
  }

  uint64_t v = stack[0].value;
  const size_t at = stack[0].pos;
  // The nearest rule ends before the path does. With "/a" excluded as the only rule, "/a/.b" keeps
  // value bit 33, loses defined bit 34 and gains bit 62; the loop below adds bit 63 for ".b",
  // which makes 0xC000000200000000.
  if (at != len) {
    v &= ~f.defined_bits;
    v = (v & ~kTroveMarkers) | kTroveNotRule | (pending ? kTroveAncestor : 0);
  } else {
    v = (v & ~kTroveMarkers) | (exact_rule_below ? kTroveAncestor : 0);
  }
  for (size_t i = at; i < len; ++i) {
    if (path[i] == '.' && (i == 0 || path[i - 1] == '/')) {
      v |= kTroveDotBelow;
      break;
    }
  }
  return v;
}

}  // namespace

std::unique_ptr<TrovePathFilterGenerator> TrovePathFilterGeneratorCreate(
    uint32_t rule_index_field) {
  Field f;
  // Width 2 is the least that holds a defined bit and one bit of index.
  if (!field_from_spec(rule_index_field, 2, &f)) return nullptr;
  try {
    auto gen = std::make_unique<TrovePathFilterGenerator>();
    gen->rule_index_field = rule_index_field;
    return gen;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

int TrovePathFilterGeneratorAddRuleCPath(TrovePathFilterGenerator* gen, uint32_t field,
                                         int32_t value, const char* path) {
  try {
    return add_rule(gen, field, value, path);
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
}

int TrovePathFilterGeneratorAddIndexedRuleCPath(TrovePathFilterGenerator* gen, uint64_t rule_id,
                                                const char* path) {
  Field f;
  if (gen == nullptr || !field_from_spec(gen->rule_index_field, 2, &f)) return -EINVAL;
  std::string p;
  // Comes before the id lookup, so that a refused path does not use up an index.
  if (const int rc = rule_path(path, &p); rc < 0) return rc;
  try {
    auto it = std::find(gen->rule_ids.begin(), gen->rule_ids.end(), rule_id);
    // Counts from 1 and serves new ids too: with three held, a missing id gives distance 3 and
    // index 4, its place after push_back. Index 0 names no id.
    size_t index = static_cast<size_t>(it - gen->rule_ids.begin()) + 1;
    if (it == gen->rule_ids.end()) {
      // The defined bit takes one bit of the width. For width 33 this allows 2^32 - 1, so the
      // limit of 1024 decides and at most 1023 ids are held, as many as
      // TrovePathFilterCreateWithData accepts.
      const uint64_t largest = (1ull << (f.width - 1)) - 1;
      if (gen->rule_ids.size() >= largest ||
          gen->rule_ids.size() + 1 >= kTrovePathFilterRuleIdLimit) {
        OVLOG_ERR("path filter holds %zu rule ids: no index left for 0x%016llx\n",
                  gen->rule_ids.size(), static_cast<unsigned long long>(rule_id));
        return -EOVERFLOW;
      }
      gen->rule_ids.push_back(rule_id);
    }
    return add_rule(gen, gen->rule_index_field, static_cast<int32_t>(index), path);
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
}

int TrovePathFilterGeneratorRemoveRuleCPath(TrovePathFilterGenerator* gen, uint32_t field,
                                            const char* path) {
  Field f;
  if (gen == nullptr || !field_from_spec(field, 1, &f)) return -EINVAL;
  try {
    std::string p;
    if (const int rc = rule_path(path, &p); rc < 0) return rc;
    // The same replacement as in add_rule; otherwise find_node would look for a literal '*'.
    for (size_t i = 1; i < p.size(); ++i)
      if (is_wildcard_at(p, i)) p[i] = kWildcard;
    const uint32_t idx = find_node(*gen, p);
    if (idx == kTroveNoNode) return 0;
    Node& n = gen->nodes[idx];
    const uint64_t mask = field_mask(f);
    if ((n.mask & mask) == 0) return 0;
    // The node stays in the trie, and defined_bits stays unchanged, since other rules may use the
    // field.
    n.mask &= ~mask;
    n.value &= ~mask;
    // Without a marker, match would still take the emptied node as the nearest rule.
    if (n.mask == 0 && marker_rank(n.value) == 0)
      n.value |= n.child != kTroveNoNode ? kTroveAncestor : kTroveNotRule;
    return 1;
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
}

int TrovePathFilterGeneratorCreateData(TrovePathFilterGenerator* gen, std::vector<uint8_t>* blob) {
  if (gen == nullptr || blob == nullptr) return -EINVAL;
  try {
    Serializer s{*gen, std::vector<size_t>(gen->nodes.size(), 0)};
    size_t trie = 0;
    if (const int rc = s.sort_and_measure(Slot{}, &trie); rc < 0) return rc;
    const size_t n = gen->rule_ids.size();
    // With two ids, these sit at 16 and 24, the skip byte at 32 and the trie at 33. An empty
    // generator gives 18 bytes, the last one a lone list end.
    const size_t head = 17 + 8 * n;
    blob->assign(head + trie, 0);
    uint8_t* out = blob->data();
    put_le(out, gen->defined_bits, 8);
    put_le(out + 8, gen->rule_index_field, 4);
    put_le(out + 12, n, 4);
    for (size_t i = 0; i < n; ++i) put_le(out + 16 + 8 * i, gen->rule_ids[i], 8);
    out[16 + 8 * n] = 0;
    const size_t written = s.write(gen->first, out + head, Inherited{}, Inherited{}, false);
    return written == trie ? 0 : -EOVERFLOW;
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
}

int TrovePathFilterCreateWithData(const uint8_t* data, size_t len,
                                  const TrovePathFilterAnswer& default_answer,
                                  std::unique_ptr<TrovePathFilter>* out) {
  const char* why = nullptr;
  uint32_t n = 0;
  Field index;
  // The order matters: n is read only once 17 bytes are known to be there, and is bounded before
  // it enters a size. The 18 covers the fixed 16 bytes, the skip byte and one list end.
  if (data == nullptr || len < 17) {
    why = "shorter than its header";
  } else if ((n = static_cast<uint32_t>(get_le(data + 12, 4))) >= kTrovePathFilterRuleIdLimit) {
    why = "too many rule ids";
  } else if (len < 18 + 8 * static_cast<size_t>(n)) {
    why = "shorter than its rule ids";
  } else if (!field_from_spec(static_cast<uint32_t>(get_le(data + 8, 4)), 1, &index)) {
    why = "a bad rule-index field";
  } else {
    // The outcome is taken from why, so each failing return in the check has to set it.
    trie_is_well_formed(data, len, 17 + 8 * static_cast<size_t>(n), &why);
  }
  if (why != nullptr) {
    OVLOG_ERR("path filter blob of %zu bytes refused: %s\n", len, why);
    return -EINVAL;
  }
  try {
    auto f = std::make_unique<TrovePathFilter>();
    f->default_answer = default_answer;
    f->blob.assign(data, data + len);
    f->defined_bits = get_le(data, 8);
    f->index_shift = index.shift;
    // Leaves out the defined bit, so an inherited index, whose defined bit is cleared, still names
    // its rule id.
    f->index_mask = ((1ull << (index.width - 1)) - 1) << index.shift;
    f->rule_ids.resize(n);
    for (uint32_t i = 0; i < n; ++i) f->rule_ids[i] = get_le(data + 16 + 8 * i, 8);
    f->skip_components = data[16 + 8 * n] & 0x7F;
    f->root_pos = 17 + 8 * static_cast<size_t>(n);
    *out = std::move(f);
    return 0;
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
}

TrovePathFilterAnswer TrovePathFilterQueryCPath(const TrovePathFilter* filter, const char* path) {
  if (filter == nullptr || path == nullptr)
    return filter ? filter->default_answer : TrovePathFilterAnswer{};
  size_t len = std::strlen(path);
  // Moves path to the '/' after the last skipped component. Skipping 2 turns "/a/b/c" into "/c"
  // and "/a/b" into "/", while "/a" gets the default answer. A relative path is not shortened.
  if (filter->skip_components > 0 && path[0] == '/') {
    size_t at = 0;
    for (uint32_t k = 0; k < filter->skip_components; ++k) {
      if (at + 1 >= len) return filter->default_answer;  // fewer components than skipped
      size_t next = at + 1;
      while (next < len && path[next] != '/') ++next;
      at = next;
    }
    if (at >= len) {
      path = "/";
      len = 1;
    } else {
      path += at;
      len -= at;
    }
  }
  TrovePathFilterAnswer a;
  a.value = match(*filter, path, len);
  a.rule_id = filter->default_answer.rule_id;
  const uint64_t index = (a.value & filter->index_mask) >> filter->index_shift;
  // Index 0 or one beyond the table keeps the default rule id.
  if (index >= 1 && index <= filter->rule_ids.size()) a.rule_id = filter->rule_ids[index - 1];
  return a;
}

}  // namespace ovd
