// Knowledge vectors: for one collection, the highest change id seen from every peer alias.
//
// A vector holds at most one entry per alias (the top 16 bits of a change id), in ascending alias
// order; an alias without entry reads as alias << 48 (nothing seen). Every operation takes the
// vector's own mutex. Two vectors are always locked in the order of their mutexes' addresses, so
// that two threads working on the same pair in opposite roles cannot deadlock. The mutex lives on
// the heap so that a vector can move (knowledge sets grow and shift their entries).
//
// A knowledge set holds one vector per collection, in ascending collection-id order. Sets are
// changed under the daemon's deferred_knowledge_lock; get_collection_knowledge takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "itemdb/item.h"

namespace ovd {

struct ovd_state;

struct knowledge {
  knowledge();
  knowledge(knowledge&&) noexcept = default;
  knowledge& operator=(knowledge&&) noexcept = default;

  // Sorted by alias; never an alias 0. Read it only under lock.
  std::vector<uint64_t> entries;
  std::unique_ptr<std::mutex> lock;
};

struct knowledge_entry {
  uint64_t collection_id = 0;
  uint64_t local_rank = 0;
  uint32_t flags = 0;  // copy of the collection's flags
  knowledge kv;
};

struct knowledge_set {
  std::vector<knowledge_entry> entries;  // ascending collection id
};

inline constexpr uint16_t change_id_alias(uint64_t change_id) {
  return static_cast<uint16_t>(change_id >> 48);
}
inline constexpr uint64_t change_id_counter(uint64_t change_id) {
  return change_id & 0xFFFFFFFFFFFFULL;
}

// ---- Vectors ----

// Number of entries (under the vector's lock).
size_t knowledge_count(const knowledge* kv);
// The entry for the alias, or alias << 48 when there is none.
uint64_t knowledge_change_for_alias(uint16_t alias, const knowledge* kv);
// True when the change's counter is not above the vector's counter for the change's alias.
bool knowledge_includes_change(const knowledge* kv, uint64_t change_id);
// 1 when every entry of covered has an entry of the same alias in covering that is not smaller.
// The two must be different vectors.
int knowledge_is_contained(const knowledge* covering, const knowledge* covered);
// 0 (also when nothing changed), EINVAL for a change id of alias 0, ENOMEM when out of memory.
int update_knowledge(knowledge* kv, uint64_t change_id);
// Per-alias maximum of dst and src, written into dst. 0, or ENOMEM when out of memory: the
// aliases both hold are then already raised in dst, but those only src holds are not added.
int merge_knowledge(knowledge* dst, const knowledge* src);

// ---- Sets ----

// The set's entry for the collection; with create, a new empty entry is inserted at its place
// when there is none. Null when absent (and not created) or out of memory ("failed in realloc").
// The pointer stays valid until the set next grows.
knowledge_entry* get_collection_knowledge(knowledge_set* set, uint64_t collection_id, int create);

// ---- Text forms for the log ----
// Both write at most size - 1 characters and a NUL, and return the length of the finished text,
// or size - 1 when it was cut (0 for size 0).

// "{0x...., 0x....}"; no vector or an empty one gives "{}".
size_t describe_knowledge(char* buf, size_t size, const knowledge* kv);
// "[0x<collection id>:{...}; 0x<collection id>:{...}]"; no set gives "[]".
size_t describe_collection_knowledge(char* buf, size_t size, const knowledge_set* set);

// ---- The item's change in this device's knowledge ----

// Adds the item's change to the deferred set while deferring, else to this device's own
// knowledge: always to the default collection (created when missing), and to every collection of
// the item's memberships that already has an entry. Items that lack permissions are left out.
// 0, -1 when there is no set to update, or the error of update_knowledge.
// The caller holds deferred_knowledge_lock.
int update_local_knowledge_with_item(ovd_state* ovd, const item_info& item);

}  // namespace ovd
