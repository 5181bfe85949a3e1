/*
 * Tracks which changes have been seen, as sorted lists of 64-bit change ids with a peer alias in
 * the top 16 bits and that peer's counter in the low 48. One entry stands for everything up to its
 * counter, so queries compare counters and updates keep the larger value. The vector functions
 * lock the vectors they are given, while the lookup in a set leaves locking to its caller.
 * update_local_knowledge_with_item joins the two levels: it picks the deferred set or this
 * device's own, finds the collections' entries and raises them to the item's change id.
 */
#include "sync/knowledge.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>

#include "daemon/ovd_state.h"
#include "platform/omnivel/log.h"
#include "sync/peer.h"

namespace ovd {

namespace {

// Locks two different vectors, the one whose mutex has the lower address first.
class pair_lock {
 public:
  // The two vectors must differ, since one thread may not lock the same std::mutex twice;
  // merge_knowledge therefore returns early when dst equals src.
  pair_lock(const knowledge* a, const knowledge* b) {
    std::mutex* first = a->lock.get();
    std::mutex* second = b->lock.get();
    // std::less orders unrelated pointers consistently, which plain < does not promise.
    if (std::less<std::mutex*>()(second, first)) std::swap(first, second);
    first_ = std::unique_lock<std::mutex>(*first);
    second_ = std::unique_lock<std::mutex>(*second);
  }

 private:
  std::unique_lock<std::mutex> first_;
  std::unique_lock<std::mutex> second_;
};

// Appends formatted text at *len, never writing past size - 1. Returns false once the text no
// longer fits (the buffer then holds what fitted).
bool append(char* buf, size_t size, size_t* len, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
bool append(char* buf, size_t size, size_t* len, const char* format, ...) {
  if (*len >= size) return false;
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buf + *len, size - *len, format, ap);
  va_end(ap);
  if (n < 0) return false;
  *len += static_cast<size_t>(n);
  // vsnprintf returns the length the whole text needed, so a cut leaves *len at or past size and
  // later calls stop at their first check. With size 8 and *len 5, a 6-character text writes 2
  // characters and a NUL and sets *len to 11.
  return *len < size;
}

// Writes the entries of a vector whose lock the caller holds.
bool append_entries(char* buf, size_t size, size_t* len, const knowledge* kv) {
  if (!append(buf, size, len, "{")) return false;
  // A null vector prints like an empty one, as "{}".
  if (kv != nullptr) {
    for (size_t i = 0; i < kv->entries.size(); ++i) {
      if (!append(buf, size, len, i == 0 ? "0x%016llx" : ", 0x%016llx",
                  static_cast<unsigned long long>(kv->entries[i])))
        return false;
    }
  }
  return append(buf, size, len, "}");
}

size_t finish(size_t size, size_t len, bool fitted) {
  if (size == 0) return 0;
  // After a cut, len counts characters that were not written, so the real length, size - 1, is
  // returned instead.
  return fitted ? len : size - 1;
}

}  // namespace

knowledge::knowledge() : lock(std::make_unique<std::mutex>()) {}

size_t knowledge_count(const knowledge* kv) {
  std::lock_guard<std::mutex> g(*kv->lock);
  return kv->entries.size();
}

uint64_t knowledge_change_for_alias(uint16_t alias, const knowledge* kv) {
  std::lock_guard<std::mutex> g(*kv->lock);
  for (uint64_t e : kv->entries) {
    uint16_t a = change_id_alias(e);
    if (a == alias) return e;
    // Entries ascend by alias, so once a higher one appears the alias cannot follow.
    if (a > alias) break;
  }
  return static_cast<uint64_t>(alias) << 48;
}

bool knowledge_includes_change(const knowledge* kv, uint64_t change_id) {
  // The lookup takes and releases the vector's lock, so the answer describes that moment only.
  // With 0x0002000000000009 stored, counter 9 of alias 2 is included and counter 10 is not; an
  // alias without entry counts as 0.
  uint64_t known = knowledge_change_for_alias(change_id_alias(change_id), kv);
  return change_id_counter(change_id) <= change_id_counter(known);
}

int knowledge_is_contained(const knowledge* covering, const knowledge* covered) {
  pair_lock g(covering, covered);
  const std::vector<uint64_t>& have = covering->entries;
  // One walk over both sorted lists: i never moves back, because the aliases wanted only grow.
  size_t i = 0;
  for (uint64_t want : covered->entries) {
    uint16_t alias = change_id_alias(want);
    while (i < have.size() && change_id_alias(have[i]) < alias) ++i;
    if (i == have.size() || change_id_alias(have[i]) != alias) return 0;
    // The aliases are equal here, so comparing whole ids compares the counters.
    if (have[i] < want) return 0;
    ++i;
  }
  return 1;
}

int update_knowledge(knowledge* kv, uint64_t change_id) {
  uint16_t alias = change_id_alias(change_id);
  // Alias 0 must never enter a vector; the error is returned before the lock is taken.
  if (alias == 0) {
    OVLOG_ERR("ignoring bogus looking change-id of 0x%016llx for peer-id 0x%04x.\n",
              static_cast<unsigned long long>(change_id), alias);
    return EINVAL;
  }
  std::lock_guard<std::mutex> g(*kv->lock);
  std::vector<uint64_t>& e = kv->entries;
  size_t pos = 0;
  while (pos < e.size() && change_id_alias(e[pos]) < alias) ++pos;
  if (pos < e.size() && change_id_alias(e[pos]) == alias) {
    // An entry is only ever raised, so changes that arrive late or twice do no harm.
    if (change_id > e[pos]) e[pos] = change_id;
    return 0;
  }
  try {
    // pos is the first entry with a higher alias, or the end, so inserting there keeps the order.
    e.insert(e.begin() + static_cast<std::ptrdiff_t>(pos), change_id);
  } catch (const std::bad_alloc&) {
    OVLOG_ERR("realloc failed (%s)\n", std::strerror(ENOMEM));
    return ENOMEM;
  }
  return 0;
}

int merge_knowledge(knowledge* dst, const knowledge* src) {
  if (dst == src) return 0;
  pair_lock g(dst, src);
  std::vector<uint64_t>& d = dst->entries;
  const std::vector<uint64_t>& s = src->entries;

  // First pass in place: raise the aliases both hold and see whether src has any dst lacks.
  bool missing = false;
  size_t i = 0;
  for (uint64_t v : s) {
    uint16_t alias = change_id_alias(v);
    while (i < d.size() && change_id_alias(d[i]) < alias) ++i;
    if (i < d.size() && change_id_alias(d[i]) == alias) {
      // Raising the counter leaves the alias alone, so d stays sorted while it is edited in place.
      if (d[i] < v) d[i] = v;
    } else {
      missing = true;
    }
  }
  if (!missing) return 0;

  // Some aliases are new to dst: build the union once and swap it in.
  std::vector<uint64_t> merged;
  try {
    // Room for the largest possible union is taken up front, so the push_backs below cannot run
    // out of memory halfway.
    merged.reserve(d.size() + s.size());
  } catch (const std::bad_alloc&) {
    // The raised entries stay; the aliases new to dst are not added.
    OVLOG_ERR("realloc failed (%s)\n", std::strerror(ENOMEM));
    return ENOMEM;
  }
  size_t a = 0, b = 0;
  // An ordinary merge of two sorted lists. With dst {1:5, 3:2} and src {2:7, 3:9}, the first pass
  // made alias 3 hold 9, and this loop yields {1:5, 2:7, 3:9}.
  while (a < d.size() || b < s.size()) {
    if (b == s.size() || (a < d.size() && change_id_alias(d[a]) < change_id_alias(s[b]))) {
      merged.push_back(d[a++]);
    } else if (a == d.size() || change_id_alias(s[b]) < change_id_alias(d[a])) {
      merged.push_back(s[b++]);
    } else {
      merged.push_back(d[a]);  // already raised above
      ++a;
      ++b;
    }
  }
  d.swap(merged);
  return 0;
}

knowledge_entry* get_collection_knowledge(knowledge_set* set, uint64_t collection_id,
                                          int create) {
  std::vector<knowledge_entry>& e = set->entries;
  size_t pos = 0;
  while (pos < e.size() && e[pos].collection_id < collection_id) ++pos;
  if (pos < e.size() && e[pos].collection_id == collection_id) return &e[pos];
  if (!create) return nullptr;
  try {
    knowledge_entry fresh;
    fresh.collection_id = collection_id;
    // Inserting shifts the later entries and may move the whole array, so pointers got earlier
    // from this set must not be used afterwards.
    auto it = e.insert(e.begin() + static_cast<std::ptrdiff_t>(pos), std::move(fresh));
    return &*it;
  } catch (const std::bad_alloc&) {
    OVLOG_ERR("failed in realloc\n");
    return nullptr;
  }
}

size_t describe_knowledge(char* buf, size_t size, const knowledge* kv) {
  if (size == 0) return 0;
  buf[0] = '\0';
  size_t len = 0;
  bool fitted;
  if (kv == nullptr) {
    fitted = append_entries(buf, size, &len, nullptr);
  } else {
    std::lock_guard<std::mutex> g(*kv->lock);
    fitted = append_entries(buf, size, &len, kv);
  }
  return finish(size, len, fitted);
}

size_t describe_collection_knowledge(char* buf, size_t size, const knowledge_set* set) {
  if (size == 0) return 0;
  buf[0] = '\0';
  size_t len = 0;
  bool fitted = append(buf, size, &len, "[");
  if (set != nullptr) {
    for (size_t i = 0; fitted && i < set->entries.size(); ++i) {
      const knowledge_entry& ke = set->entries[i];
      fitted = append(buf, size, &len, "%s0x%016llx:", i == 0 ? "" : "; ",
                      static_cast<unsigned long long>(ke.collection_id));
      if (fitted) {
        // Each vector is locked just while it is printed; the list of entries itself is protected
        // only by the caller's lock on the set.
        std::lock_guard<std::mutex> g(*ke.kv.lock);
        fitted = append_entries(buf, size, &len, &ke.kv);
      }
    }
  }
  if (fitted) fitted = append(buf, size, &len, "]");
  return finish(size, len, fitted);
}

namespace {

// The memberships as "{+0x... -0x...}" for the debug line.
void describe_item_memberships(char* buf, size_t size, const item_info& item) {
  size_t len = 0;
  const uint64_t* ids = item_membership_ids(&item);
  // The positive memberships come first in the array and the negative ones after them, which is
  // how the loop picks the sign.
  size_t total = ids != nullptr ? item_membership_total(&item) : 0;
  bool fitted = append(buf, size, &len, "{");
  for (size_t i = 0; fitted && i < total; ++i) {
    fitted = append(buf, size, &len, "%s%c0x%016llx", i == 0 ? "" : " ",
                    i < item.pos_membership_count ? '+' : '-',
                    static_cast<unsigned long long>(ids[i]));
  }
  if (fitted) fitted = append(buf, size, &len, "}");
  // The four bytes are three dots and the NUL, so a cut text ends visibly and stays terminated.
  if (!fitted && size > 4) std::memcpy(buf + size - 4, "...", 4);
}

}  // namespace

int update_local_knowledge_with_item(ovd_state* ovd, const item_info& item) {
  if (item.state & kStateLacksPerms) return 0;
  knowledge_set* target = nullptr;
  if (ovd->deferring_knowledge)
    target = ovd->deferred_knowledge.get();
  else if (ovd->this_peer != nullptr)
    target = &ovd->this_peer->col_knowledge;
  if (target == nullptr) return -1;

  // Both texts are costly to build, so the level is tested before any of it is done.
  if (omnivel::gLogLevels[omnivel::kLogFacilityDiag].load(std::memory_order_relaxed) >=
      omnivel::kLogDebug) {
    char kbuf[1024];
    char mbuf[512];
    describe_collection_knowledge(kbuf, sizeof kbuf, target);
    describe_item_memberships(mbuf, sizeof mbuf, item);
    OVLOG_DEBUG(
        "updating %s knowledge from %s by adding item 0x%016llx with change-id 0x%016llx in "
        "cols %s\n",
        ovd->deferred_knowledge ? "deferred" : "local", kbuf,
        static_cast<unsigned long long>(item.item_id),
        static_cast<unsigned long long>(item.change_id), mbuf);
  }

  // Collection 0 is the default one, created on first use. If its update fails, the item's
  // memberships are not touched.
  if (knowledge_entry* def = get_collection_knowledge(target, 0, 1)) {
    int rc = update_knowledge(&def->kv, item.change_id);
    if (rc != 0) {
      OVLOG_DEBUG(
          "failed to update local knowledge for default collection with change-id 0x%016llx\n",
          static_cast<unsigned long long>(item.change_id));
      return rc;
    }
  }
  const uint64_t* ids = item_membership_ids(&item);
  size_t total = ids != nullptr ? item_membership_total(&item) : 0;
  // Negative memberships are updated as well as positive ones, since total covers both.
  for (size_t i = 0; i < total; ++i) {
    knowledge_entry* ke = get_collection_knowledge(target, ids[i], 0);
    // Without an entry the collection is skipped, not created: membership alone does not start
    // tracking it.
    if (ke == nullptr) continue;
    int rc = update_knowledge(&ke->kv, item.change_id);
    if (rc != 0) {
      OVLOG_ERR("failed to update local knowledge for collection 0x%016llx with change-id "
                "0x%016llx\n",
                static_cast<unsigned long long>(ids[i]),
                static_cast<unsigned long long>(item.change_id));
      return rc;
    }
  }
  return 0;
}

}  // namespace ovd
