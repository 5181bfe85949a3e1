/*
 * Keeps item records whole: it copies and frees their owned parts, edits their collection lists,
 * carries folder values down to children, and turns a record into a line of text and back. The
 * total membership count decides whether the union holds an id or a pointer, so counts and union
 * have to change together. set_inherited_fields works through the same add and remove routines
 * that callers use. Reading a line yields counts without ids, and memberships_unfilled stops edits
 * that would dereference the missing array.
 */
#include "itemdb/item.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/omnivel/log.h"
#include "port/crypto.h"
#include "sync/http_shared.h"
#include "tracking/checksum.h"
#include "tracking/item_lock.h"

namespace ovd {
namespace {

constexpr uint64_t kLow48 = 0xFFFFFFFFFFFF;

// Owned copy of s (null stays null) into *dst, replacing what it held. 0 or ENOMEM.
int replace_string(const char* routine, const char* s, char** dst) {
  // The copy is made before the old string is freed, so a failed strdup leaves *dst as it was.
  char* copy = nullptr;
  if (s != nullptr) {
    copy = ::strdup(s);
    if (copy == nullptr) {
      OVLOG_DIAG_AS(routine, omnivel::kLogErr, "strdup failed\n");
      return ENOMEM;
    }
  }
  std::free(*dst);
  *dst = copy;
  return 0;
}

// Owned copy of n bytes at p (null stays null) into *dst, replacing what it held. 0 or ENOMEM.
int replace_bytes(const char* routine, const uint8_t* p, size_t n, uint8_t** dst) {
  uint8_t* copy = nullptr;
  if (p != nullptr) {
    // malloc(0) may return null, which would read as out of memory here; asking for at least one
    // byte avoids that for an empty blob.
    copy = static_cast<uint8_t*>(std::malloc(std::max<size_t>(n, 1)));
    if (copy == nullptr) {
      OVLOG_DIAG_AS(routine, omnivel::kLogErr, "malloc failed (%s)\n", std::strerror(errno));
      return ENOMEM;
    }
    std::memcpy(copy, p, n);
  }
  std::free(*dst);
  *dst = copy;
  return 0;
}

// Counts above one with no array: a record read from a line whose ids are not filled in yet.
bool memberships_unfilled(const char* routine, const item_info* ii) {
  if (item_membership_total(ii) > 1 && ii->membership_array == nullptr) {
    OVLOG_DIAG_AS(routine, omnivel::kLogErr, "item 0x%016llx has %u collection memberships but no ids\n",
                 static_cast<unsigned long long>(ii->item_id), item_membership_total(ii));
    return true;
  }
  return false;
}

// Frees by the old counts, so they must be cleared after the free: with a total of one the union
// holds an id, which must not reach free as an address.
void drop_memberships(item_info* ii) {
  if (item_membership_total(ii) > 1) std::free(ii->membership_array);
  ii->membership_array = nullptr;
  ii->pos_membership_count = 0;
  ii->rem_membership_count = 0;
}

// The memberships of src into dst, which holds none. Only the positive ids with positive_only.
// 0, or ENOMEM with dst left without memberships.
int put_memberships(const char* routine, const item_info* src, item_info* dst, bool positive_only) {
  const uint32_t pos = src->pos_membership_count;
  const uint32_t rem = positive_only ? 0 : src->rem_membership_count;
  const uint32_t total = pos + rem;
  dst->membership_array = nullptr;
  dst->pos_membership_count = 0;
  dst->rem_membership_count = 0;
  if (total == 0) return 0;
  // Where the ids lie follows from the source's own total, not from the number copied. With one
  // positive and two removed ids and positive_only, total is 1, yet the id is read from the source
  // array.
  const uint64_t* ids = item_membership_total(src) == 1 ? &src->membership : src->membership_array;
  if (ids == nullptr) {
    // Nothing to copy yet: the copy is left in the same not-filled state.
    dst->pos_membership_count = static_cast<uint16_t>(pos);
    dst->rem_membership_count = static_cast<uint16_t>(rem);
    if (total == 1) dst->membership = 0;
    return 0;
  }
  if (total == 1) {
    // Either the one positive id, or (without the flag) the one removed id, which comes after
    // the positive ones in the array.
    dst->membership = ids[0];
  } else {
    auto* copy = static_cast<uint64_t*>(std::malloc(total * sizeof(uint64_t)));
    if (copy == nullptr) {
      OVLOG_DIAG_AS(routine, omnivel::kLogErr, "malloc failed (%s)\n", std::strerror(errno));
      return ENOMEM;
    }
    std::memcpy(copy, ids, total * sizeof(uint64_t));
    dst->membership_array = copy;
  }
  dst->pos_membership_count = static_cast<uint16_t>(pos);
  dst->rem_membership_count = static_cast<uint16_t>(rem);
  return 0;
}

// True for a plain folder and for a weak package root, whose two bits together differ from
// kStatePkgRoot alone. The writer and the reader of the item line both ask this, so they have to
// agree on which lines carry a real checksum.
bool folder_without_checksum(uint32_t mode, uint64_t state) {
  return (mode & kModeTypeMask) == kModeDir &&
         (state & (kStatePkgRoot | kStateWeakPkg)) != kStatePkgRoot;
}

// A word from another device, cut for a log line.
struct shown_word {
  char text[80];
  explicit shown_word(const char* w) {
    const size_t n = w == nullptr ? 0 : ::strnlen(w, sizeof(text) - 1);
    if (n > 0) std::memcpy(text, w, n);
    text[n] = '\0';
  }
};

}  // namespace

// ---- Record life ----

void free_item_info_fields(item_info* ii) {
  if (ii->lock != nullptr) release_item_lock(ii);
  std::free(ii->filename);
  ii->filename = nullptr;
  std::free(ii->local_filename);
  ii->local_filename = nullptr;
  if (item_membership_total(ii) > 1) drop_memberships(ii);
  std::free(ii->xattr_blob);
  ii->xattr_blob = nullptr;
  std::free(ii->xattr_checksum);
  ii->xattr_checksum = nullptr;
}

// Works group by group without rollback: on ENOMEM the groups handled earlier already have their
// new values, so a caller needing all or nothing must discard dst, as copy_item_info does.
int copy_item_info_fields(uint64_t mask, const item_info* src, item_info* dst) {
  // Copying onto itself must stop here, since drop_memberships below would free the array that
  // put_memberships then reads.
  if (src == dst) return 0;
  if (mask & kFieldItemId) dst->item_id = src->item_id;
  if (mask & kFieldChangeId) dst->change_id = src->change_id;
  if (mask & kFieldLocalRank) dst->local_rank = src->local_rank;
  if (mask & kFieldParentId) dst->parent_id = src->parent_id;
  if (mask & kFieldFileId) {
    dst->file_id = src->file_id;
    dst->btime_ns = src->btime_ns;
  }
  if (mask & kFieldOwnerId) dst->owner_id = src->owner_id;
  if (mask & kFieldSize) dst->size = src->size;
  if ((mask & kFieldFilename) && replace_string(__func__, src->filename, &dst->filename) != 0)
    return ENOMEM;
  if ((mask & kFieldLocalFilename) &&
      replace_string(__func__, src->local_filename, &dst->local_filename) != 0)
    return ENOMEM;
  if (mask & kFieldChecksum) std::memcpy(dst->checksum, src->checksum, sizeof(dst->checksum));
  if (mask & kFieldTypeId) dst->type_id = src->type_id;
  if (mask & kFieldState) dst->state = src->state;
  if (mask & kFieldModTime) {
    dst->mtime = src->mtime;
    dst->ct = src->ct;
  }
  if (mask & kFieldMode) dst->mode = src->mode;
  if (mask & kFieldPkgRootId) dst->pkg_root_id = src->pkg_root_id;
  if (mask & kFieldHardlinkId) dst->hardlink_id = src->hardlink_id;
  if (mask & kFieldMemberships) {
    drop_memberships(dst);
    if (put_memberships(__func__, src, dst, false) != 0) return ENOMEM;
  }
  if (mask & kFieldLastEditorId) dst->last_editor_id = src->last_editor_id;
  if (mask & kFieldRootId) dst->root_id = src->root_id;
  // Either bit brings over size, blob and blob checksum together, because the size gives the
  // blob's length and the checksum describes its bytes.
  if (mask & (kFieldEaSize | kFieldBlob)) {
    dst->xattr_size = src->xattr_size;
    if (replace_bytes(__func__, src->xattr_blob, src->xattr_size, &dst->xattr_blob) != 0)
      return ENOMEM;
    if (replace_bytes(__func__, src->xattr_checksum, kChecksumBytes, &dst->xattr_checksum) != 0)
      return ENOMEM;
  }
  if (mask & kFieldStoredState) dst->stored_state = src->stored_state;
  return 0;
}

int copy_item_info(item_info* dst, const item_info* src) {
  if (dst == src) return 0;
  // dst may be uninitialised on entry. Zeroing makes the frees inside copy_item_info_fields act on
  // null pointers and leaves the lock null; memory that dst still owned would be lost here.
  std::memset(dst, 0, sizeof(*dst));
  if (copy_item_info_fields(kAllFieldsMask, src, dst) != 0) {
    free_item_info_fields(dst);
    return -1;
  }
  return 0;
}

// ---- Predicates and names ----

const char* item_display_name(const item_info* ii) {
  // The local name wins. A root's local name is a path, so /data/Docs is shown as Docs. A record
  // without names gives an empty string, not null.
  const char* name = ii->local_filename != nullptr ? ii->local_filename : ii->filename;
  if (name == nullptr) return "";
  if (ii->state & kStateRootDir) {
    const char* slash = std::strrchr(name, '/');
    if (slash != nullptr) return slash + 1;
  }
  return name;
}

// Looks at both halves of the parent id: 0x0003000000000001 matches, while plain 1 has alias 0 and
// does not.
bool is_generation_item(const item_info* ii) {
  return (ii->parent_id & kLow48) == 1 && (ii->parent_id >> 48) != 0;
}

// Only a folder that is no package root lacks content. A weak package root counts as having
// content, although folder_without_checksum is true for it.
bool item_has_content(const item_info* ii) {
  return !((ii->mode & kModeTypeMask) == kModeDir && !(ii->state & kStatePkgRoot));
}

// ---- Memberships ----

int compare_u64(const void* a, const void* b) {
  const uint64_t x = *static_cast<const uint64_t*>(a);
  const uint64_t y = *static_cast<const uint64_t*>(b);
  // Compared rather than subtracted, because the difference of two 64-bit ids does not fit the int
  // that qsort reads.
  return x < y ? -1 : (x > y ? 1 : 0);
}

// With a total of one the result points into the record itself, so it goes stale when the record
// moves or its memberships change.
const uint64_t* item_membership_ids(const item_info* ii) {
  uint32_t total = item_membership_total(ii);
  if (total == 0) return nullptr;
  return total == 1 ? &ii->membership : ii->membership_array;
}

const uint64_t* item_positive_memberships(const item_info* ii) {
  return ii->pos_membership_count == 0 ? nullptr : item_membership_ids(ii);
}

bool item_memberships_in_order(const item_info* ii) {
  const uint32_t total = item_membership_total(ii);
  if (total <= 1) return true;
  const uint64_t* ids = ii->membership_array;
  if (ids == nullptr) return false;
  const uint32_t pos = ii->pos_membership_count;
  // The step from the last positive to the first removed id is skipped, as each list is sorted on
  // its own. With pos 2, {5, 9, 3, 7} passes: 9 and 3 are not compared.
  for (uint32_t i = 1; i < total; ++i) {
    if (i != pos && ids[i - 1] >= ids[i]) return false;
  }
  return true;
}

// Makes x a positive id, taking it off the removed list if it is there. An id already positive, or
// 0, changes nothing and returns 0. On -1 the record is unchanged.
int add_item_to_collection(item_info* ii, uint64_t x) {
  if (x == 0) return 0;
  const uint32_t pos = ii->pos_membership_count;
  const uint32_t total = item_membership_total(ii);
  if (total == 0) {
    ii->membership = x;
    ii->pos_membership_count = 1;
    return 0;
  }
  if (total == 1) {
    // Read out before membership_array is stored, because both share the union's bytes.
    const uint64_t old = ii->membership;
    if (old == x) {
      ii->pos_membership_count = 1;
      ii->rem_membership_count = 0;
      return 0;
    }
    auto* arr = static_cast<uint64_t*>(std::malloc(2 * sizeof(uint64_t)));
    if (arr == nullptr) {
      OVLOG_ERR("malloc failed (%s)\n", std::strerror(errno));
      return -1;
    }
    if (pos == 1) {
      arr[0] = std::min(old, x);
      arr[1] = std::max(old, x);
      ii->pos_membership_count = 2;
      ii->rem_membership_count = 0;
    } else {
      arr[0] = x;
      arr[1] = old;
      ii->pos_membership_count = 1;
      ii->rem_membership_count = 1;
    }
    ii->membership_array = arr;
    return 0;
  }

  if (memberships_unfilled(__func__, ii)) return -1;
  uint64_t* arr = ii->membership_array;
  uint32_t at = pos;  // first positive id greater than x
  for (uint32_t i = 0; i < pos; ++i) {
    if (arr[i] == x) return 0;
    if (arr[i] > x) {
      at = i;
      break;
    }
  }
  // Both ways below add a positive id; a full list would wrap its count to 0.
  if (pos >= UINT16_MAX) {
    OVLOG_ERR("too many collection memberships for item 0x%016llx\n",
              static_cast<unsigned long long>(ii->item_id));
    return -1;
  }
  // Example: {2, 9 | 4, 6} with x = 6 gives at = 1 and r = 3; 9 and 4 move up, 6 lands at index 1,
  // and the result is {2, 6, 9 | 4}.
  for (uint32_t r = pos; r < total; ++r) {
    if (arr[r] != x) continue;
    // x leaves the removed list: everything from its sorted place among the positive ids up to
    // its old slot (the larger positive ids and the smaller removed ids) moves up by one.
    std::memmove(arr + at + 1, arr + at, (r - at) * sizeof(uint64_t));
    arr[at] = x;
    ii->pos_membership_count = static_cast<uint16_t>(pos + 1);
    ii->rem_membership_count = static_cast<uint16_t>(ii->rem_membership_count - 1);
    return 0;
  }
  // Kept in its own variable because a failed realloc leaves the old array allocated, and the
  // record must still point at it.
  auto* grown = static_cast<uint64_t*>(std::realloc(arr, (total + 1) * sizeof(uint64_t)));
  if (grown == nullptr) {
    OVLOG_ERR("realloc failed (%s)\n", std::strerror(errno));
    return -1;
  }
  std::memmove(grown + at + 1, grown + at, (total - at) * sizeof(uint64_t));
  grown[at] = x;
  ii->membership_array = grown;
  ii->pos_membership_count = static_cast<uint16_t>(pos + 1);
  return 0;
}

// Moves x from the positive to the removed ids, so the removal stays on record and the total does
// not change. An id that is not positive is ignored with 0, so a caller who must know whether
// anything happened compares pos_membership_count.
int remove_item_from_collection(item_info* ii, uint64_t x) {
  const uint32_t pos = ii->pos_membership_count;
  const uint32_t total = item_membership_total(ii);
  if (pos == 0) return 0;
  if (total == 1) {
    if (ii->membership == x) {
      ii->pos_membership_count = 0;
      ii->rem_membership_count = 1;
    }
    return 0;
  }
  if (ii->rem_membership_count >= UINT16_MAX) {
    OVLOG_ERR("too many collection memberships for item 0x%016llx\n",
              static_cast<unsigned long long>(ii->item_id));
    return 0;
  }
  if (memberships_unfilled(__func__, ii)) return -1;
  uint64_t* arr = ii->membership_array;
  uint32_t i = 0;
  while (i < pos && arr[i] < x) ++i;
  if (i == pos || arr[i] != x) return 0;
  // Example: {2, 6, 9 | 4} with x = 6 gives i = 1 and to = 4, since 4 < 6; 9 and 4 move down, 6
  // lands at index 3: {2, 9 | 4, 6}.
  uint32_t to = pos;  // first removed id greater than x
  while (to < total && arr[to] < x) ++to;
  // The ids between x's slot and its sorted place among the removed ids move down by one.
  std::memmove(arr + i, arr + i + 1, (to - 1 - i) * sizeof(uint64_t));
  arr[to - 1] = x;
  ii->pos_membership_count = static_cast<uint16_t>(pos - 1);
  ii->rem_membership_count = static_cast<uint16_t>(ii->rem_membership_count + 1);
  return 0;
}

// Swaps the id within whichever list holds it, so a removed id stays removed. A record without
// positive ids is left as it is.
int replace_collection_membership(item_info* ii, uint64_t old_id, uint64_t new_id) {
  const uint32_t pos = ii->pos_membership_count;
  const uint32_t total = item_membership_total(ii);
  if (pos == 0) return 0;
  if (total == 1) {
    if (ii->membership == old_id) ii->membership = new_id;
    return 0;
  }
  if (memberships_unfilled(__func__, ii)) return -1;
  uint64_t* arr = ii->membership_array;
  for (uint32_t i = 0; i < total; ++i) {
    if (arr[i] != old_id) continue;
    arr[i] = new_id;
    if (i < pos) {
      // Only the list that changed is sorted; sorting the whole array would mix removed ids into
      // the positive ones.
      std::qsort(arr, pos, sizeof(uint64_t), compare_u64);
    } else {
      std::qsort(arr + pos, total - pos, sizeof(uint64_t), compare_u64);
    }
    break;
  }
  return 0;
}

bool item_is_in_collection(const item_info* ii, uint64_t id) {
  const uint64_t* ids = item_positive_memberships(ii);
  if (ids == nullptr) return false;
  // Relies on the ascending order of the positive ids; removed ids lie outside the searched range.
  return std::binary_search(ids, ids + ii->pos_membership_count, id);
}

int copy_collection_memberships(const item_info* src, item_info* dst, int positive_only) {
  if (put_memberships(__func__, src, dst, positive_only != 0) == 0) return 0;
  return positive_only ? 0 : -1;
}

// ---- Inheritance ----

int set_inherited_fields(item_info* child, const item_info* parent, uint64_t* changed) {
  uint64_t bits = 0;
  int rc = 0;
  if (child->root_id != parent->root_id) {
    child->root_id = parent->root_id;
    bits |= kFieldRootId;
  }
  if (child->parent_id != parent->item_id) {
    child->parent_id = parent->item_id;
    bits |= kFieldParentId;
  }
  if (parent->state & (kStatePkgRoot | kStateInPkg)) {
    // A package root hands down its own id and a member hands down its root's, so items at any
    // depth name the same root.
    const uint64_t pkg = (parent->state & kStatePkgRoot) ? parent->item_id : parent->pkg_root_id;
    if (child->pkg_root_id != pkg) {
      child->pkg_root_id = pkg;
      bits |= kFieldPkgRootId;
    }
    if ((child->state & (kStateInPkg | kStatePkgRoot)) != kStateInPkg) {
      child->state = (child->state | kStateInPkg) & ~kStatePkgRoot;
      bits |= kFieldState;
    }
  } else {
    if (child->pkg_root_id != 0) {
      child->pkg_root_id = 0;
      bits |= kFieldPkgRootId;
    }
    if (child->state & kStateInPkg) {
      child->state &= ~kStateInPkg;
      bits |= kFieldState;
    }
  }
  // XOR leaves the only-* bits in which the two differ. If there are any, the group is taken from
  // parent and the child's other state bits stay.
  if ((child->state ^ parent->state) & kStateOnlyMask) {
    child->state = (child->state & ~kStateOnlyMask) | (parent->state & kStateOnlyMask);
    bits |= kFieldState;
  }

  // The ids are read below, so both records need them. The fields above have changed by now, so
  // their bits are reported even with -1.
  if (memberships_unfilled(__func__, child) || memberships_unfilled(__func__, parent)) {
    if (changed != nullptr) *changed |= bits;
    return -1;
  }
  const uint32_t ppos = parent->pos_membership_count;
  const uint64_t* pids = item_positive_memberships(parent);
  const uint64_t* cids = item_positive_memberships(child);
  // Only positive ids are compared, so a different removed list alone changes nothing. The test
  // for 0 keeps the null pointers of empty lists away from memcmp.
  const bool same = child->pos_membership_count == ppos &&
                    (ppos == 0 || std::memcmp(cids, pids, ppos * sizeof(uint64_t)) == 0);
  if (!same && child != parent) {
    char before[512];
    char theirs[512];
    describe_memberships(before, sizeof(before), child);
    describe_memberships(theirs, sizeof(theirs), parent);
    OVLOG_DEBUG("item 0x%016llx changes memberships from %s to %s inherited from item 0x%016llx\n",
                static_cast<unsigned long long>(child->item_id), before, theirs,
                static_cast<unsigned long long>(parent->item_id));
    // The child gives up its positive ids, then takes the parent's. With child {5, 7} and parent
    // {5, 8}, both child ids first become removed ones; adding 5 brings it back, adding 8 inserts
    // it, and {5, 8 | 7} remains.
    while (child->pos_membership_count > 0) {
      const uint16_t before_pos = child->pos_membership_count;
      const uint64_t last = item_positive_memberships(child)[before_pos - 1];
      remove_item_from_collection(child, last);
      // Progress is judged by the count because a removal that did nothing can also return 0;
      // without this test the loop might never end.
      if (child->pos_membership_count == before_pos) {
        // Out of order, or no room left in the removed list: trying again changes nothing.
        OVLOG_ERR("item 0x%016llx cannot give up collection 0x%016llx\n",
                  static_cast<unsigned long long>(child->item_id),
                  static_cast<unsigned long long>(last));
        rc = -1;
        break;
      }
    }
    for (uint32_t i = 0; i < ppos; ++i) {
      if (add_item_to_collection(child, pids[i]) != 0) rc = -1;
    }
    char after[512];
    describe_memberships(after, sizeof(after), child);
    OVLOG_DEBUG("item 0x%016llx's new memberships are %s\n",
                static_cast<unsigned long long>(child->item_id), after);
    bits |= kFieldMemberships;
  }

  if (changed != nullptr) {
    *changed |= bits;
    char names[512];
    describe_item_fields(names, sizeof(names), bits);
    OVLOG_DEBUG("set fields (%s) of item 0x%016llx inherited from parent 0x%016llx\n", names,
                static_cast<unsigned long long>(child->item_id),
                static_cast<unsigned long long>(parent->item_id));
  }
  return rc;
}

// ---- Checksum of the extended-attribute blob ----

uint8_t* item_make_xattr_checksum(const item_info* ii) {
  // A size without bytes leaves nothing to hash, whereas a null blob of size 0 goes on with length
  // 0.
  if (ii->xattr_blob == nullptr && ii->xattr_size != 0) return nullptr;
  auto* out = static_cast<uint8_t*>(std::malloc(kChecksumBytes));
  if (out == nullptr) return nullptr;
  out[0] = 0x01;
  static_assert(kChecksumBytes - 1 == kSha1DigestLength);
  sha1_context ctx;
  if (sha1_init(&ctx) != 0 || sha1_update(&ctx, ii->xattr_blob, ii->xattr_size) != 0 ||
      sha1_final(&ctx, out + 1) != 0) {
    OVLOG_ERR("could not compute the checksum of the xattr blob of item 0x%016llx\n",
              static_cast<unsigned long long>(ii->item_id));
    std::free(out);
    return nullptr;
  }
  if (omnivel::gLogLevels[omnivel::kLogFacilityDiag].load() >= omnivel::kLogDebug) {
    char blob[256];
    char ck[64];
    describe_xattr_blob(blob, sizeof(blob), ii->xattr_blob, ii->xattr_size);
    describe_checksum(ck, sizeof(ck), out);
    OVLOG_DEBUG("xattr %s has checksum %s\n", blob, ck);
  }
  return out;
}

// ---- The item line ----

int serialize_item_info(const item_info* ii, char* buf, size_t size) {
  char name[kItemLineNameSize];
  if (escape_string(ii->filename, name, sizeof(name)) < 0) {
    OVLOG_ERR("filename of item 0x%016llx is too long for the item line (%zu bytes escaped)\n",
              static_cast<unsigned long long>(ii->item_id), escaped_length(ii->filename));
    if (size > 0) buf[0] = '\0';
    return -1;
  }
  char ck[kChecksumTextLen + 1];
  if (folder_without_checksum(ii->mode, ii->state)) {
    std::memcpy(ck, "FF", 3);
  } else {
    make_checksum_string_from_sha1(ii->checksum, ck);
  }
  using ull = unsigned long long;
  // The order of the values is a contract with deserialize_item_info, which reads the nth one from
  // argv[n]. mtime travels as unsigned: -1 is written as 18446744073709551615 and becomes -1 again
  // through the cast there.
  const int n = std::snprintf(
      buf, size,
      "0x%016llx 0x%016llx 0x%016llx 0x%016llx %d 0x%llx %llu %llu 0x%x 0x%llx %s 0x%04x "
      "0x%016llx \"%s\" 0x%016llx 0x%016llx 0x%x 0x%x\n",
      ull{ii->item_id}, ull{ii->change_id}, ull{ii->parent_id}, ull{ii->root_id}, ii->type_id,
      static_cast<ull>(ii->mtime), ull{ii->size}, ull{ii->xattr_size}, ii->mode,
      ull{ii->state & kSyncedStateMask}, ck, unsigned{ii->owner_id}, ull{ii->last_editor_id}, name,
      ull{ii->hardlink_id}, ull{ii->pkg_root_id}, unsigned{ii->pos_membership_count},
      unsigned{ii->rem_membership_count});
  // snprintf returns the length it wanted to write, so n equal to size already fails: the
  // terminator has no room.
  if (n < 0 || static_cast<size_t>(n) >= size) {
    OVLOG_ERR("failed serializing item 0x%016llx (needs %d bytes, has %d)\n", ull{ii->item_id}, n,
              static_cast<int>(std::min<size_t>(size, INT_MAX)));
    if (size > 0) buf[0] = '\0';
    return -1;
  }
  return n;
}

int deserialize_item_info(int argc, char* const* argv, item_info* ii) {
  if (argc < kItemLineWords) {
    const shown_word w(argc > 1 ? argv[1] : nullptr);
    OVLOG_ERR("incomplete serialized item-info (need 19, got %d): %s\n", argc, w.text);
    return -1;
  }
  // Fields are gathered here and assigned to ii at the end. That assignment frees nothing ii held
  // before.
  item_info tmp;
  std::memset(&tmp, 0, sizeof(tmp));
  // The first field that does not read, logged below.
  const char* bad = nullptr;
  int bad_word = 0;
  auto fail = [&](const char* what, int word) {
    bad = what;
    bad_word = word;
  };
  // After the first bad word the later calls do nothing and return 0, so the message names the
  // first failure. Each max is the target field's limit, so the narrowing casts below lose
  // nothing.
  auto u64 = [&](int word, const char* what, uint64_t max) -> uint64_t {
    uint64_t v = 0;
    if (bad == nullptr && parse_line_u64(argv[word], max, &v) != 0) fail(what, word);
    return v;
  };
  tmp.item_id = u64(1, "item id", UINT64_MAX);
  tmp.change_id = u64(2, "change id", UINT64_MAX);
  tmp.parent_id = u64(3, "parent id", UINT64_MAX);
  tmp.root_id = u64(4, "root id", UINT64_MAX);
  int64_t type_id = 0;
  // Written as a signed number, but any 32-bit pattern is accepted.
  if (bad == nullptr && parse_line_i64(argv[5], INT32_MIN, UINT32_MAX, &type_id) != 0)
    fail("type id", 5);
  tmp.type_id = static_cast<int32_t>(static_cast<uint32_t>(type_id));
  tmp.mtime = static_cast<int64_t>(u64(6, "mtime", UINT64_MAX));
  tmp.size = u64(7, "size", UINT64_MAX);
  tmp.xattr_size = u64(8, "xattr size", UINT64_MAX);
  tmp.mode = static_cast<uint32_t>(u64(9, "mode", UINT32_MAX));
  tmp.state = u64(10, "state", UINT64_MAX) & kSyncedStateMask;
  tmp.owner_id = static_cast<uint16_t>(u64(12, "owner id", UINT16_MAX));
  tmp.last_editor_id = u64(13, "last-editor id", UINT64_MAX);
  tmp.hardlink_id = u64(15, "hardlink id", UINT64_MAX);
  tmp.pkg_root_id = u64(16, "package root id", UINT64_MAX);
  // With a total above one, the zeroed array pointer is what memberships_unfilled detects; with a
  // total of one, the inline id is 0 until the caller sets it.
  tmp.pos_membership_count = static_cast<uint16_t>(u64(17, "membership count", UINT16_MAX));
  tmp.rem_membership_count = static_cast<uint16_t>(u64(18, "removed membership count", UINT16_MAX));
  if (bad != nullptr) {
    const shown_word w(argv[bad_word]);
    OVLOG_ERR("bad %s in serialized item-info: %s\n", bad, w.text);
    return -1;
  }

  const size_t escaped = escaped_length(argv[14]);
  // Measured in escaped form because serialize_item_info writes that form: 521 bytes and a
  // terminator fill its buffer, 522 do not fit.
  if (escaped >= kItemLineNameSize) {
    OVLOG_ERR("filename of item 0x%016llx in serialized item-info is too long (%zu bytes escaped)\n",
              static_cast<unsigned long long>(tmp.item_id), escaped);
    return -1;
  }
  // For such a folder argv[11] is not looked at and the checksum stays all zero.
  if (!folder_without_checksum(tmp.mode, tmp.state))
    make_sha1_from_checksum_string(argv[11], tmp.checksum);
  tmp.filename = ::strdup(argv[14]);
  if (tmp.filename == nullptr) {
    OVLOG_ERR("strdup failed\n");
    return -1;
  }
  *ii = tmp;
  return 0;
}

}  // namespace ovd
