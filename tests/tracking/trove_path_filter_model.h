// A plain reference for the path filter, to check the trie against: rules are kept as lists of
// components and a path is answered by comparing it with every rule. Shared by the unit test and
// the fuzz target.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tracking/trove_path_filter.h"

namespace ovd::model {

using Components = std::vector<std::string>;

struct FieldBits {
  uint64_t mask = 0;
  uint64_t word = 0;  // value bits and defined bit
};

struct Filter {
  uint32_t index_field = kTroveFieldRuleIndex;
  std::vector<uint32_t> specs;                                // every field ever added
  std::map<Components, std::map<uint32_t, FieldBits>> rules;  // pattern -> field -> bits
  std::vector<uint64_t> ids;
};

inline uint32_t field_shift(uint32_t spec) { return spec & 0xFF; }
inline uint32_t field_width(uint32_t spec) { return (spec >> 8) & 0xFF; }
inline uint64_t defined_bit(uint32_t spec) {
  return 1ull << (field_shift(spec) + field_width(spec) - 1);
}

inline std::string path_of(const Components& c) {
  if (c.empty()) return "/";
  std::string p;
  for (const std::string& s : c) p += "/" + s;
  return p;
}

inline void add(Filter& m, uint32_t spec, int32_t value, const Components& pattern) {
  const uint32_t shift = field_shift(spec);
  const uint64_t mask = ((1ull << field_width(spec)) - 1) << shift;
  bool known = false;
  for (uint32_t s : m.specs) known = known || s == spec;
  if (!known) m.specs.push_back(spec);
  m.rules[pattern][spec] = FieldBits{
      mask,
      ((static_cast<uint64_t>(static_cast<int64_t>(value)) << shift) | defined_bit(spec)) & mask};
}

inline void add_indexed(Filter& m, uint64_t id, const Components& pattern) {
  size_t i = 0;
  while (i < m.ids.size() && m.ids[i] != id) ++i;
  if (i == m.ids.size()) m.ids.push_back(id);
  add(m, m.index_field, static_cast<int32_t>(i + 1), pattern);
}

inline void remove(Filter& m, uint32_t spec, const Components& pattern) {
  auto it = m.rules.find(pattern);
  if (it == m.rules.end()) return;
  it->second.erase(spec);
  if (it->second.empty()) m.rules.erase(it);
}

inline bool component_matches(const std::string& pattern, const std::string& name) {
  if (pattern == "*") return !name.empty() && name[0] != '.';
  return pattern == name;
}

inline bool matches(const Components& pattern, const Components& path) {
  if (pattern.size() > path.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i)
    if (!component_matches(pattern[i], path[i])) return false;
  return true;
}

inline bool is_prefix(const Components& a, const Components& b) {
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// The answer without bits 61-62, or nothing when rules that match the path do not lie on one line
// (say /a/* and /a/x both match /a/x): which of them wins is the trie's walk order, not a rule.
inline std::optional<TrovePathFilterAnswer> query(const Filter& m, const Components& path,
                                                  const TrovePathFilterAnswer& dflt) {
  uint64_t defined = 0;
  for (uint32_t s : m.specs) defined |= defined_bit(s);
  const Components* best = nullptr;
  for (const auto& [pattern, fields] : m.rules)
    if (matches(pattern, path) && (best == nullptr || pattern.size() > best->size()))
      best = &pattern;
  for (const auto& [pattern, fields] : m.rules)
    if (best != nullptr && matches(pattern, path) && !is_prefix(pattern, *best))
      return std::nullopt;

  TrovePathFilterAnswer a;
  a.rule_id = dflt.rule_id;
  size_t matched = 0;
  if (best == nullptr) {
    a.value = dflt.value & ~defined;
  } else {
    matched = best->size();
    // Own fields with their defined bits; the rest from the nearest rule above that sets them.
    std::map<uint32_t, uint64_t> got;
    for (const auto& [spec, bits] : m.rules.at(*best)) got[spec] = bits.word;
    for (size_t len = best->size(); len-- > 0;) {
      const Components up(best->begin(), best->begin() + static_cast<long>(len));
      auto it = m.rules.find(up);
      if (it == m.rules.end()) continue;
      for (const auto& [spec, bits] : it->second)
        if (!got.count(spec)) got[spec] = bits.word & ~defined_bit(spec);
    }
    for (const auto& [spec, word] : got) a.value |= word;
    if (best->size() != path.size()) a.value &= ~defined;
  }
  const uint32_t shift = field_shift(m.index_field);
  const uint64_t index = (a.value >> shift) & ((1ull << (field_width(m.index_field) - 1)) - 1);
  if (index >= 1 && index <= m.ids.size()) a.rule_id = m.ids[index - 1];
  a.value &= ~kTroveMarkers;
  for (size_t i = matched; i < path.size(); ++i)
    if (!path[i].empty() && path[i][0] == '.') a.value |= kTroveDotBelow;
  return a;
}

}  // namespace ovd::model
