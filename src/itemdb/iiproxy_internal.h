// The item cache's own records and indexes, shared by the cache, its set queries and its dumps.
// Nothing outside those modules reaches in here: everything else goes through iiproxy.h.
//
// Every record is owned by its id key. The other indexes point at records: a filename key at the
// record that answers for its name, the extras of a parent at the children that answer for no
// name of their own (a tombstone beside the live item of the same name, a nameless remap entry),
// the package and collection lists at their members, the local-rank index at every record.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "itemdb/iidb.h"
#include "itemdb/iiproxy.h"
#include "itemdb/item.h"

namespace ovd {

struct iiproxy_record {
  item_info ii;  // first, so that the local-rank index's item_info* leads back to the record
  uint64_t changed_fields;
  uint64_t last_indexed_state;
  int is_new;
  // The package list the record is in (0: none) and the collection lists.
  uint64_t listed_pkg;
  std::vector<uint64_t> listed_cols;
};

struct iiproxy_record_deleter {
  void operator()(iiproxy_record* rec) const noexcept;
};
using iiproxy_record_ptr = std::unique_ptr<iiproxy_record, iiproxy_record_deleter>;

struct iiproxy_id_key {
  uint64_t item_id;
  iiproxy_record_ptr rec;
  bool needs_fetch;
};

struct iiproxy_name_key {
  std::string filename;
  iiproxy_record* rec;
  bool needs_fetch;
  // The fetch during which the key was made: one made by a row arriving in a fetch was never
  // asked of the db, and keeps its needs-fetch flag.
  uint64_t epoch;
  // Every row the db holds under the name has been loaded (a live item met by its id answers for
  // its name, but tombstones beside it are only known once the name was asked).
  bool complete;
};

struct iiproxy_parent_key {
  uint64_t parent_id;
  std::vector<iiproxy_name_key> names;  // by byte-wise filename order
  std::vector<iiproxy_record*> extras;
  bool needs_fetch;
};

// A package's members or a collection's roots.
struct iiproxy_list_key {
  uint64_t id;
  std::vector<iiproxy_record*> recs;  // null slots are members that left
  bool needs_fetch;
};

struct iiproxy_state_map {
  uint64_t mask;
  std::vector<uint64_t> ids;  // ascending
  uint32_t max_count;         // 0: no maximum
};

struct iiproxy_remap {
  uint64_t old_id;
  uint64_t new_id;
  uint64_t state;
};

struct iiproxy {
  std::vector<iiproxy_id_key> ids;
  std::vector<iiproxy_parent_key> parents;
  std::vector<iiproxy_list_key> pkgs;
  std::vector<iiproxy_list_key> cols;
  std::vector<iiproxy_state_map> state_maps;
  std::vector<iiproxy_rank_entry> ranks;
  std::vector<std::array<uint8_t, 21>> checksums;
  std::vector<uint64_t> deleted_ids;
  std::vector<uint64_t> rec_query_roots;
  std::vector<iiproxy_remap> remaps;
  uint64_t last_db_item_id = 0;
  uint64_t pending_min_local_rank = ~0ULL;
  uint64_t min_local_rank_fetched = ~0ULL;
  uint64_t fetch_epoch = 0;  // fetches begun
};

// Phases of item_key_iterator; 0 is the end.
enum : int {
  kKeyPhaseEnd = 0,
  kKeyPhaseMinRank = 1,
  kKeyPhaseItemId = 2,
  kKeyPhaseFilename = 3,
  kKeyPhaseRecRoot = 4,
  kKeyPhaseChecksum = 5,
  kKeyPhaseColId = 6,
  kKeyPhaseState = 7,
  kKeyPhasePkgId = 8,
  kKeyPhaseDeleted = 9,
  kKeyPhaseUpdated = 10,
  kKeyPhaseRemap = 11,
};

inline iiproxy_record* record_of(item_info* ii) { return reinterpret_cast<iiproxy_record*>(ii); }

// ---- Lookups inside the cache (the caller holds the db lock) ----

// The key of the id, or null; with create a missing key is made with needs-fetch (null when that
// fails, logged under routine).
iiproxy_id_key* iiproxy_id_entry(iiproxy* c, uint64_t item_id, bool create, const char* routine);
iiproxy_parent_key* iiproxy_parent_entry(iiproxy* c, uint64_t parent_id, bool create,
                                         const char* routine);
// The filename key under the parent, made as the cache's rules say when create is set.
iiproxy_name_key* iiproxy_name_entry(iiproxy* c, uint64_t parent_id, const char* filename,
                                     bool create, const char* routine);
// The package or collection key.
iiproxy_list_key* iiproxy_list_entry(std::vector<iiproxy_list_key>* keys, uint64_t id, bool create,
                                     const char* routine);

// A full copy of the record into out (zeroed first). 0, or 3 with out released.
int iiproxy_copy_out(const iiproxy_record* rec, item_info* out);

// The cache's miss rule: flush, queue what queue() queues, fetch. 0 or -1. The caller holds the db
// lock.
template <typename Queue>
int iiproxy_refetch(ovd_state* ovd, Queue&& queue);
int iiproxy_flush_locked(ovd_state* ovd);
int iiproxy_fetch_locked(ovd_state* ovd);

// Holds the db lock for a cache entry point unless the calling thread holds it already. The
// cache has no lock of its own: every thread reaches it only under the db lock.
class iiproxy_lock {
 public:
  explicit iiproxy_lock(ovd_state* ovd, const char* routine = __builtin_FUNCTION());
  iiproxy_lock(const iiproxy_lock&) = delete;
  iiproxy_lock& operator=(const iiproxy_lock&) = delete;
  // True when the lock is held and the cache is there to be used.
  bool usable() const { return usable_; }

 private:
  std::optional<iidb_lock_guard> guard_;
  bool usable_ = false;
};

template <typename Queue>
int iiproxy_refetch(ovd_state* ovd, Queue&& queue) {
  if (iiproxy_flush_locked(ovd) != 0) return -1;
  if (queue() != 0) return -1;
  return iiproxy_fetch_locked(ovd);
}

}  // namespace ovd
