/*
 * Tests the item record through its public routines: collection memberships, deep and masked
 * copies, freeing, fields inherited from a parent folder, and the one-line text form in which an
 * item is sent. The membership tests fill a record with set_memberships, run an operation, and
 * read both lists back with positive and removed, so they follow the storage layout of the record
 * itself. The line tests write with serialize_item_info and read back through read_back, which
 * splits the text into words before deserialize_item_info sees it. Most tests are tables of cases
 * run in one loop, and refusals are checked by return code, by captured log text and by the record
 * staying as it was.
 */
#include "itemdb/item.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "daemon/ovd_state.h"
#include "support/log_capture.h"
#include "sync/http_shared.h"
#include "tracking/item_lock.h"

namespace ovd {
namespace {

using ovd::testing::LogCapture;
using Ids = std::vector<uint64_t>;

// Zeroing gives null pointers and zero counts, which free_item_info_fields, the copy routines and
// the "stays zero" checks below rely on. A record left uninitialised would hand stray pointers to
// free.
item_info blank() {
  item_info ii;
  std::memset(&ii, 0, sizeof(ii));
  return ii;
}

// Owns a record's fields for the length of a test.
struct Rec {
  // Starting from a blank record lets the destructor run even when a test fails before it has set
  // a single field.
  item_info ii = blank();
  Rec() = default;
  // A copied Rec would hold the same heap pointers, and both destructors would free them.
  Rec(const Rec&) = delete;
  ~Rec() { free_item_info_fields(&ii); }
  item_info* operator->() { return &ii; }
};

// Builds the storage layout directly, without the routines under test. One id in total goes inline
// in membership; two or more go in one heap array, positive ids first and removed ids after them.
// Nothing is sorted or checked, which lets tests build disordered records on purpose. The record
// must not already hold an array, because the pointer is overwritten without being freed.
void set_memberships(item_info* ii, const Ids& pos, const Ids& rem) {
  const size_t total = pos.size() + rem.size();
  ii->pos_membership_count = static_cast<uint16_t>(pos.size());
  ii->rem_membership_count = static_cast<uint16_t>(rem.size());
  // With a total of 1 the counts alone tell which list the inline id belongs to: {} and {7} gives
  // counts 0 and 1, so the 7 is a removed id.
  if (total == 1) {
    ii->membership = pos.empty() ? rem[0] : pos[0];
  } else if (total > 1) {
    ii->membership_array = static_cast<uint64_t*>(std::malloc(total * sizeof(uint64_t)));
    std::copy(pos.begin(), pos.end(), ii->membership_array);
    // The removed ids start at index pos.size(): {2, 8} and {1, 4, 9} are stored as 2 8 1 4 9.
    std::copy(rem.begin(), rem.end(), ii->membership_array + pos.size());
  }
}

// A null result stands for an empty list here, so a record with no positive ids compares equal to
// Ids{}.
Ids positive(const item_info* ii) {
  const uint64_t* p = item_positive_memberships(ii);
  return p == nullptr ? Ids{} : Ids(p, p + ii->pos_membership_count);
}

// Reads the layout by hand, as the mirror of set_memberships. The empty case has to be settled
// first: once the removed count is known to be nonzero, a total of 1 can only mean that the inline
// id is the removed one.
Ids removed(const item_info* ii) {
  const uint32_t total = item_membership_total(ii);
  if (ii->rem_membership_count == 0) return {};
  if (total == 1) return {ii->membership};
  return Ids(ii->membership_array + ii->pos_membership_count, ii->membership_array + total);
}

// Sorted, without duplicates, and no id in both lists.
void expect_membership_invariants(const item_info* ii) {
  const Ids p = positive(ii);
  const Ids r = removed(ii);
  EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
  EXPECT_TRUE(std::is_sorted(r.begin(), r.end()));
  std::set<uint64_t> all(p.begin(), p.end());
  all.insert(r.begin(), r.end());
  // The set drops duplicates, so the sizes agree only if no id occurs twice. {3, 5} and {5} give a
  // set of 2 against a sum of 3 and fail.
  EXPECT_EQ(all.size(), p.size() + r.size());
}

// One step of a case, applied in order to the same record.
struct Op {
  char kind;  // '+' add, '-' remove
  uint64_t id;
};

// Runs short sequences of adds and removes from a given starting state. Removing a positive id
// moves it to the removed list instead of forgetting it, and adding it again moves it back, so an
// id is in one list at most.
TEST(Memberships, Table) {
  // The top bit is set, so a signed comparison would sort this id before 1.
  constexpr uint64_t kHigh = 0x8000000000000001;
  struct Case {
    const char* what;
    Ids pos, rem;
    std::vector<Op> ops;
    Ids want_pos, want_rem;
  };
  // The case that drops 5 and adds it back goes through positive {5}, {3, 5}, {3, 5, 9}, then {3,
  // 9} with 5 removed, and ends at {3, 5, 9} with nothing removed. The cases also cross the change
  // between one inline id and an array, in which the stored ids must not get lost.
  const Case cases[] = {
      {"re-add the one removed id", {}, {7}, {{'+', 7}}, {7}, {}},
      {"add beside a removed id", {}, {7}, {{'+', 3}}, {3}, {7}},
      {"add beside a removed id (greater)", {}, {7}, {{'+', 9}}, {9}, {7}},
      {"5 3 9, drop 5, add it back", {}, {}, {{'+', 5}, {'+', 3}, {'+', 9}, {'-', 5}, {'+', 5}},
       {3, 5, 9}, {}},
      {"drop 5 of 3 5 9", {}, {}, {{'+', 5}, {'+', 3}, {'+', 9}, {'-', 5}}, {3, 9}, {5}},
      {"re-add a removed id that is not the first removed", {3}, {1, 5}, {{'+', 5}}, {3, 5}, {1}},
      {"re-add the first removed id", {3}, {1, 5}, {{'+', 1}}, {1, 3}, {5}},
      {"re-add from the middle of both lists", {2, 8}, {1, 4, 9}, {{'+', 4}}, {2, 4, 8}, {1, 9}},
      {"re-add past every positive id", {2, 8}, {1, 4, 9}, {{'+', 9}}, {2, 8, 9}, {1, 4}},
      {"add 0 does nothing", {4}, {}, {{'+', 0}}, {4}, {}},
      {"add a present id does nothing", {2, 8}, {5}, {{'+', 8}}, {2, 8}, {5}},
      {"remove the last positive id", {3, 9}, {5}, {{'-', 9}}, {3}, {5, 9}},
      {"remove the first positive id", {3, 9}, {1, 5}, {{'-', 3}}, {9}, {1, 3, 5}},
      {"remove a non-member", {3, 9}, {5}, {{'-', 4}, {'-', 5}}, {3, 9}, {5}},
      {"remove from removed-only does nothing", {}, {6}, {{'-', 6}}, {}, {6}},
      {"remove the only positive", {6}, {}, {{'-', 6}}, {}, {6}},
      {"unsigned order", {}, {}, {{'+', kHigh}, {'+', 1}, {'+', 2}}, {1, 2, kHigh}, {}},
      {"grow past the single inline id", {5}, {}, {{'+', 2}, {'+', 7}}, {2, 5, 7}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rec r;
    set_memberships(&r.ii, c.pos, c.rem);
    for (const Op& op : c.ops) {
      if (op.kind == '+') {
        EXPECT_EQ(add_item_to_collection(&r.ii, op.id), 0);
      } else {
        // Removing an id that is not a positive member is no error: the call still returns 0 and
        // both lists stay the same.
        EXPECT_EQ(remove_item_from_collection(&r.ii, op.id), 0);
      }
    }
    EXPECT_EQ(positive(&r.ii), c.want_pos);
    EXPECT_EQ(removed(&r.ii), c.want_rem);
    expect_membership_invariants(&r.ii);
    for (uint64_t id : c.want_pos) EXPECT_TRUE(item_is_in_collection(&r.ii, id)) << id;
    // An id in the removed list is remembered but does not count as membership.
    for (uint64_t id : c.want_rem) EXPECT_FALSE(item_is_in_collection(&r.ii, id)) << id;
  }
}

// Random adds and removes against a model of two sets.
TEST(Memberships, MatchesAModelOverRandomOperations) {
  // The fixed seed repeats the same operations on each run, so a failing round can be reproduced.
  std::mt19937_64 rng(20240611);
  for (int round = 0; round < 200; ++round) {
    Rec r;
    std::set<uint64_t> pos, rem;
    for (int step = 0; step < 40; ++step) {
      // Twelve possible ids over 40 steps make repeats certain, so adds of present ids and removes
      // of absent ones come up as well as plain changes.
      const uint64_t id = 1 + rng() % 12;
      // Adds are about twice as likely as removes, which lets the lists grow to several ids
      // instead of hovering around empty.
      if (rng() % 3 != 0) {
        ASSERT_EQ(add_item_to_collection(&r.ii, id), 0);
        pos.insert(id);
        rem.erase(id);
      } else {
        ASSERT_EQ(remove_item_from_collection(&r.ii, id), 0);
        // The model records a removal only when the id was positive; removing an unknown or
        // already removed id changes neither set.
        if (pos.erase(id) != 0) rem.insert(id);
      }
      // std::set iterates in ascending unsigned order, so this checks the order of the stored ids
      // along with their content. Checking after each step stops at the first operation that goes
      // wrong.
      ASSERT_EQ(positive(&r.ii), Ids(pos.begin(), pos.end())) << "round " << round;
      ASSERT_EQ(removed(&r.ii), Ids(rem.begin(), rem.end())) << "round " << round;
    }
  }
}

// Replacing an id keeps it in the list it was in and puts the new id in sorted position: 3
// replaced by 10 in {3, 9} gives {9, 10}, not {10, 9}. A removed id is replaced too, provided that
// the record has some positive membership. An old id found in neither list changes nothing and
// still returns 0.
TEST(Memberships, Replace) {
  struct Case {
    Ids pos, rem;
    uint64_t old_id, new_id;
    Ids want_pos, want_rem;
  };
  const Case cases[] = {
      {{3, 9}, {5}, 3, 10, {9, 10}, {5}},
      {{3, 9}, {5}, 5, 1, {3, 9}, {1}},
      {{4}, {}, 4, 2, {2}, {}},
      {{}, {4}, 4, 2, {}, {4}},  // no positive membership: nothing is replaced
      {{3, 9}, {}, 7, 1, {3, 9}, {}},
  };
  for (const Case& c : cases) {
    Rec r;
    set_memberships(&r.ii, c.pos, c.rem);
    EXPECT_EQ(replace_collection_membership(&r.ii, c.old_id, c.new_id), 0);
    EXPECT_EQ(positive(&r.ii), c.want_pos);
    EXPECT_EQ(removed(&r.ii), c.want_rem);
  }
}

// With positive_only set, the removed ids stay behind and the destination's counts must shrink to
// match. {3} and {5} are an array of two in the source but a single inline id in the copy, while a
// source with removed ids alone copies as no memberships.
TEST(Memberships, CopyAllOrPositiveOnly) {
  struct Case {
    Ids pos, rem;
    int positive_only;
    Ids want_pos, want_rem;
  };
  const Case cases[] = {
      {{3, 9}, {5}, 0, {3, 9}, {5}},  {{3, 9}, {5}, 1, {3, 9}, {}},
      {{3}, {5}, 1, {3}, {}},         {{}, {5}, 0, {}, {5}},
      {{}, {5, 6}, 1, {}, {}},        {{8}, {}, 0, {8}, {}},
  };
  for (const Case& c : cases) {
    // Each Rec frees its own fields, so the copy needs an array of its own.
    Rec src, dst;
    set_memberships(&src.ii, c.pos, c.rem);
    EXPECT_EQ(copy_collection_memberships(&src.ii, &dst.ii, c.positive_only), 0);
    EXPECT_EQ(positive(&dst.ii), c.want_pos);
    EXPECT_EQ(removed(&dst.ii), c.want_rem);
  }
}

// Each list has to be strictly ascending by itself, compared as unsigned numbers. Equal neighbours
// count as out of order, and the last positive id may be greater than the first removed one, as in
// {2, 9} and {1, 5}.
TEST(Memberships, OrderCheckOfReadIds) {
  constexpr uint64_t kHigh = 0x8000000000000001;
  struct Case {
    const char* what;
    Ids pos, rem;
    bool in_order;
  };
  const Case cases[] = {
      {"none", {}, {}, true},
      {"one positive", {4}, {}, true},
      {"one removed", {}, {4}, true},
      {"both lists ascending", {2, 9}, {1, 5}, true},
      {"unsigned order", {1, kHigh}, {}, true},
      {"positive out of order", {9, 2}, {}, false},
      {"positive repeated", {2, 2}, {5}, false},
      {"removed out of order", {3}, {7, 5}, false},
      {"removed repeated", {}, {5, 5}, false},
      {"above 2^63 first", {kHigh, 1}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rec r;
    set_memberships(&r.ii, c.pos, c.rem);
    EXPECT_EQ(item_memberships_in_order(&r.ii), c.in_order);
  }
  // Counts read from a line before the ids are: nothing to check yet, so not accepted.
  Rec unfilled;
  // The count says two ids while the array pointer is still null, so the check has to answer false
  // before it follows the pointer.
  unfilled->pos_membership_count = 2;
  EXPECT_FALSE(item_memberships_in_order(&unfilled.ii));
}

// Full lists: a change that would need a 65536th slot is refused and leaves the record as it
// was, so that neither count wraps around to 0 and loses the array.
TEST(Memberships, FullListsAreRefusedWithoutWrapping) {
  constexpr uint32_t kFull = UINT16_MAX;
  Ids full(kFull);
  // Fills the list with the even ids 2 to 131070 in ascending order, which leaves the odd ids 1
  // and 3 free for the cases below.
  for (uint32_t i = 0; i < kFull; ++i) full[i] = 2 * (i + 1);
  struct Case {
    const char* what;
    Ids pos, rem;
    bool adding;
    uint64_t id;
    int want_rc;
  };
  // The return codes differ: an add that finds the positive list full returns -1, while a remove
  // that finds the removed list full returns 0. Both log the same message, so a caller of the
  // remove cannot tell from the result that the id is still a member.
  const Case cases[] = {
      {"re-add a removed id beside 65535 positive ids", full, {1}, true, 1, -1},
      {"add a new id beside 65535 positive ids", full, {}, true, 3, -1},
      {"remove beside 65535 removed ids", {1}, full, false, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rec r;
    set_memberships(&r.ii, c.pos, c.rem);
    LogCapture cap;
    const int rc = c.adding ? add_item_to_collection(&r.ii, c.id)
                            : remove_item_from_collection(&r.ii, c.id);
    EXPECT_EQ(rc, c.want_rc);
    EXPECT_TRUE(cap.contains("too many collection memberships for item"));
    EXPECT_EQ(r->pos_membership_count, c.pos.size());
    EXPECT_EQ(r->rem_membership_count, c.rem.size());
    // Compared with == inside EXPECT_TRUE so that a failure does not print the contents of these
    // long lists.
    EXPECT_TRUE(positive(&r.ii) == c.pos);
    EXPECT_TRUE(removed(&r.ii) == c.rem);
  }
}

// Freeing leaves an inline id and its count in place because no heap memory belongs to them. An
// array is different: once it is freed the counts have to drop to 0, or later readers would look
// for three ids that are gone. The filename pointer must become null so that a second free does no
// harm.
TEST(ItemRecord, FreeKeepsASingleInlineMembership) {
  item_info ii = blank();
  ii.filename = ::strdup("f");
  ii.membership = 42;
  ii.rem_membership_count = 1;
  free_item_info_fields(&ii);
  EXPECT_EQ(ii.filename, nullptr);
  EXPECT_EQ(ii.membership, 42u);
  EXPECT_EQ(ii.rem_membership_count, 1);
  // Overwrites the inline id 42 with an array of three, so the second free takes the other path.
  set_memberships(&ii, {1, 2}, {3});
  free_item_info_fields(&ii);
  EXPECT_EQ(item_membership_total(&ii), 0u);
}

// Fills a record with recognisable nonzero values, so that a field missed by a copy shows up as 0
// or null. The strings, the blob and the arrays are on the heap because the owning Rec frees them.
// Returns its argument.
Rec* full_record(Rec* r) {
  r->ii.item_id = 0x0001000000000105;
  r->ii.change_id = 0x0001000000000200;
  r->ii.local_rank = 9;
  r->ii.parent_id = 0x0001000000000100;
  r->ii.root_id = 0x0001000000000100;
  r->ii.pkg_root_id = 0x0001000000000101;
  r->ii.file_id = 12345;
  r->ii.size = 777;
  r->ii.stored_state = kStateDead;
  r->ii.state = kStateInPkg | kStateScanned;
  r->ii.last_editor_id = 0x0002000000000001;
  r->ii.filename = ::strdup("name");
  r->ii.local_filename = ::strdup("local");
  r->ii.mtime = -5;
  r->ii.ct = 6;
  r->ii.owner_id = 3;
  r->ii.checksum[0] = 0x0B;
  // Index 20 is the last of the 21 checksum bytes, so a copy of only 20 bytes would be noticed.
  r->ii.checksum[20] = 0x77;
  r->ii.type_id = 1;
  r->ii.mode = 0x81A4;
  r->ii.hardlink_id = 0x55;
  set_memberships(&r->ii, {10, 20}, {15});
  r->ii.xattr_size = 4;
  r->ii.xattr_blob = static_cast<uint8_t*>(std::malloc(4));
  std::memcpy(r->ii.xattr_blob, "meta", 4);
  // Has to come after the blob and its size are set, since the checksum is computed from them.
  r->ii.xattr_checksum = item_make_xattr_checksum(&r->ii);
  return r;
}

// Compares pointers with EXPECT_NE and contents separately: equal contents alone would also pass
// if both records shared one buffer.
TEST(ItemRecord, CopyIsDeepAndHoldsNoLock) {
  ovd_state d;
  Rec src;
  full_record(&src);
  // The source has to hold a lock for the null check on the copy to mean anything. A lock belongs
  // to one record and does not travel with its fields.
  ASSERT_EQ(take_item_lock(&d, &src.ii), 0);
  Rec dst;
  ASSERT_EQ(copy_item_info(&dst.ii, &src.ii), 0);
  EXPECT_EQ(dst->lock, nullptr);
  // Every field came over, in its own storage.
  EXPECT_EQ(dst->item_id, src->item_id);
  EXPECT_EQ(dst->stored_state, src->stored_state);
  EXPECT_EQ(dst->mtime, -5);
  EXPECT_EQ(dst->ct, 6);
  EXPECT_EQ(std::memcmp(dst->checksum, src->checksum, 21), 0);
  EXPECT_NE(dst->filename, src->filename);
  EXPECT_STREQ(dst->filename, "name");
  EXPECT_STREQ(dst->local_filename, "local");
  EXPECT_NE(dst->xattr_blob, src->xattr_blob);
  EXPECT_EQ(std::memcmp(dst->xattr_blob, "meta", 4), 0);
  ASSERT_NE(dst->xattr_checksum, nullptr);
  EXPECT_EQ(std::memcmp(dst->xattr_checksum, src->xattr_checksum, 21), 0);
  EXPECT_NE(dst->membership_array, src->membership_array);
  EXPECT_EQ(positive(&dst.ii), (Ids{10, 20}));
  EXPECT_EQ(removed(&dst.ii), Ids{15});
  // Given back while both the record and the daemon state it was taken under still exist.
  release_item_lock(&src.ii);
}

// Each case copies a single mask into a fresh destination. Some masks carry related fields along:
// the modification time brings ct with it, the blob brings its size, and the attribute size brings
// both the blob and its checksum.
TEST(ItemRecord, CopyUnderAMaskTouchesOnlyThoseFields) {
  Rec src;
  full_record(&src);
  struct Case {
    uint64_t mask;
    std::function<bool(const item_info&)> copied;
  };
  const Case cases[] = {
      {kFieldItemId, [](const item_info& d) { return d.item_id == 0x0001000000000105; }},
      {kFieldFilename, [](const item_info& d) { return d.filename && !std::strcmp(d.filename, "name"); }},
      {kFieldLocalFilename, [](const item_info& d) { return d.local_filename != nullptr; }},
      {kFieldModTime, [](const item_info& d) { return d.mtime == -5 && d.ct == 6; }},
      {kFieldMemberships, [](const item_info& d) { return item_membership_total(&d) == 3; }},
      {kFieldEaSize, [](const item_info& d) { return d.xattr_size == 4 && d.xattr_blob && d.xattr_checksum; }},
      {kFieldBlob, [](const item_info& d) { return d.xattr_size == 4 && d.xattr_blob; }},
      {kFieldStoredState, [](const item_info& d) { return d.stored_state == kStateDead; }},
      {kFieldState, [](const item_info& d) { return d.state == (kStateInPkg | kStateScanned); }},
      {kFieldChecksum, [](const item_info& d) { return d.checksum[20] == 0x77; }},
      {kFieldPkgRootId, [](const item_info& d) { return d.pkg_root_id == 0x0001000000000101; }},
  };
  for (const Case& c : cases) {
    Rec dst;
    // An existing name checks two things: the filename mask must replace it, and the other masks
    // must leave it alone.
    dst->filename = ::strdup("old");
    ASSERT_EQ(copy_item_info_fields(c.mask, &src.ii, &dst.ii), 0);
    EXPECT_TRUE(c.copied(dst.ii)) << std::hex << c.mask;
    // The id, the filename and the memberships serve as witnesses. Under a mask that does not name
    // them they have to keep the destination's own values.
    if (c.mask != kFieldItemId) {
      EXPECT_EQ(dst->item_id, 0u) << std::hex << c.mask;
    }
    if (c.mask != kFieldFilename) {
      EXPECT_STREQ(dst->filename, "old") << std::hex << c.mask;
    }
    if (c.mask != kFieldMemberships) {
      EXPECT_EQ(item_membership_total(&dst.ii), 0u);
    }
  }
  // An absent source blob leaves the destination's absent.
  Rec empty, dst;
  // The destination starts with a blob and size 1, so the copy has to clear both. A null blob with
  // the old size left behind would make the record contradict itself.
  dst->xattr_blob = static_cast<uint8_t*>(std::malloc(1));
  dst->xattr_size = 1;
  ASSERT_EQ(copy_item_info_fields(kFieldBlob | kFieldFilename, &empty.ii, &dst.ii), 0);
  EXPECT_EQ(dst->xattr_blob, nullptr);
  EXPECT_EQ(dst->xattr_size, 0u);
  EXPECT_EQ(dst->filename, nullptr);
}

// The digest covers the blob's bytes alone and sits behind one type byte, 01, which makes 21 bytes
// or 42 hex digits. The rest of the expected text is the well-known SHA-1 of "abc".
TEST(ItemRecord, XattrChecksumIsTypeByteAndSha1) {
  Rec r;
  r->xattr_blob = static_cast<uint8_t*>(std::malloc(3));
  std::memcpy(r->xattr_blob, "abc", 3);
  r->xattr_size = 3;
  uint8_t* ck = item_make_xattr_checksum(&r.ii);
  ASSERT_NE(ck, nullptr);
  char text[64];
  describe_checksum(text, sizeof(text), ck);
  EXPECT_STREQ(text, "01a9993e364706816aba3e25717850c26c9cd0d89d");
  // The checksum was returned on its own and not stored in the record, so the caller has to free
  // it.
  std::free(ck);
}

// Covers three questions asked of a record: whether it is a generation item, whether it has
// content, and what name to show.
TEST(ItemRecord, PredicatesAndDisplayName) {
  struct Case {
    uint64_t parent_id;
    uint64_t state;
    uint32_t mode;
    const char* filename;
    const char* local_filename;
    bool generation;
    bool content;
    const char* display;
  };
  // The modes are a regular file (0x81A4), a directory (0x41ED) and a symbolic link (0xA1FF). A
  // directory has content only when it is a package root. In the generation cases the parent id
  // needs a low part of 1 and a nonzero high part: 0x0002000000000001 qualifies, while 1 alone and
  // 0x0002000000000002 do not. A root folder's full path is shown as its last part, and a missing
  // name as an empty string.
  const Case cases[] = {
      {0x0002000000000001, 0, 0x81A4, "f", nullptr, true, true, "f"},
      {0x0000000000000001, 0, 0x81A4, "f", "g", false, true, "g"},
      {0x0002000000000002, 0, 0x41ED, "d", nullptr, false, false, "d"},
      {5, kStatePkgRoot, 0x41ED, "p", nullptr, false, true, "p"},
      {0, kStateRootDir, 0x41ED, "/c/Users/me/Docs", "/c/Users/me/Docs", false, false, "Docs"},
      {0, kStateRootDir, 0x41ED, "Docs", nullptr, false, false, "Docs"},
      {0, 0, 0xA1FF, nullptr, nullptr, false, true, ""},
  };
  for (const Case& c : cases) {
    item_info ii = blank();
    ii.parent_id = c.parent_id;
    ii.state = c.state;
    ii.mode = c.mode;
    // The names point at string literals, so this record is a plain item_info and is never passed
    // to free_item_info_fields.
    ii.filename = const_cast<char*>(c.filename);
    ii.local_filename = const_cast<char*>(c.local_filename);
    EXPECT_EQ(is_generation_item(&ii), c.generation) << std::hex << c.parent_id;
    EXPECT_EQ(item_has_content(&ii), c.content) << std::hex << c.mode;
    EXPECT_STREQ(item_display_name(&ii), c.display);
  }
}

// Checks that a child takes its package, its only bits and its memberships from the parent, and
// that the mask reports just the fields that changed. A child of a package root points at the
// parent itself, while a child of a member takes over the parent's own package root id, here 0x99.
TEST(Inheritance, Table) {
  constexpr uint64_t kParent = 0x0001000000000010;
  constexpr uint64_t kA = 0x0001000000000003, kB = 0x0001000000000005, kC = 0x0001000000000007;
  struct Case {
    const char* what;
    uint64_t parent_state, parent_pkg;
    Ids parent_pos;
    uint64_t child_state, child_pkg;
    Ids child_pos;
    uint64_t want_state, want_pkg;
    Ids want_pos, want_rem;
    uint64_t want_bits;
  };
  // In the first case the child stops being a package root once it lies inside one. In the
  // only-bits case the three such bits are replaced as a group, while kStateDead survives because
  // it belongs to the child. With parent {kA, kB} and child {kA, kC}, the child gains kB and gives
  // up kC, which stays on record as removed.
  const Case cases[] = {
      {"child of a package root", kStatePkgRoot, 0, {}, kStatePkgRoot, 0, {},
       kStateInPkg, kParent, {}, {}, kFieldPkgRootId | kFieldState},
      {"child of a package member", kStateInPkg, 0x99, {}, 0, 0, {},
       kStateInPkg, 0x99, {}, {}, kFieldPkgRootId | kFieldState},
      {"already a member", kStateInPkg, 0x99, {}, kStateInPkg, 0x99, {}, kStateInPkg, 0x99, {}, {}, 0},
      {"outside packages", 0, 0, {}, kStateInPkg, 0x99, {}, 0, 0, {}, {},
       kFieldPkgRootId | kFieldState},
      {"only bits follow the parent", kStateOnlyDesktop | kStateOnlyServer, 0, {},
       kStateOnlyEmbedded | kStateDead, 0, {}, kStateOnlyDesktop | kStateOnlyServer | kStateDead, 0,
       {}, {}, kFieldState},
      {"memberships follow the parent", 0, 0, {kA, kB}, 0, 0, {kA, kC}, 0, 0, {kA, kB}, {kC},
       kFieldMemberships},
      {"same memberships", 0, 0, {kA}, 0, 0, {kA}, 0, 0, {kA}, {}, 0},
      {"parent without memberships", 0, 0, {}, 0, 0, {kB, kC}, 0, 0, {}, {kB, kC}, kFieldMemberships},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rec parent, child;
    parent->item_id = kParent;
    parent->root_id = 0x0001000000000001;
    parent->state = c.parent_state;
    parent->pkg_root_id = c.parent_pkg;
    set_memberships(&parent.ii, c.parent_pos, {});
    child->item_id = 0x0001000000000020;
    child->parent_id = kParent;
    // Parent and root already agree, so neither of their bits can appear in the mask and want_bits
    // covers the inherited state alone.
    child->root_id = 0x0001000000000001;
    child->state = c.child_state;
    child->pkg_root_id = c.child_pkg;
    set_memberships(&child.ii, c.child_pos, {});
    uint64_t bits = 0x80000000;  // bits already in the caller's mask stay
    EXPECT_EQ(set_inherited_fields(&child.ii, &parent.ii, &bits), 0);
    EXPECT_EQ(child->state, c.want_state);
    EXPECT_EQ(child->pkg_root_id, c.want_pkg);
    EXPECT_EQ(positive(&child.ii), c.want_pos);
    EXPECT_EQ(removed(&child.ii), c.want_rem);
    EXPECT_EQ(bits, c.want_bits | 0x80000000);
  }
}

// The child starts with parent and root ids of 0, so both change, and the log has to name these
// two fields and no others.
TEST(Inheritance, TakesRootAndParentAndLogsTheFields) {
  Rec parent, child;
  parent->item_id = 0x10;
  parent->root_id = 0x1;
  child->item_id = 0x20;
  LogCapture cap;
  uint64_t bits = 0;
  EXPECT_EQ(set_inherited_fields(&child.ii, &parent.ii, &bits), 0);
  EXPECT_EQ(bits, kFieldParentId | kFieldRootId);
  EXPECT_EQ(child->parent_id, 0x10u);
  EXPECT_EQ(child->root_id, 0x1u);
  EXPECT_TRUE(cap.contains("set fields (parent-id|root-id) of item 0x0000000000000020 inherited "
                           "from parent 0x0000000000000010"));
  // Without a mask pointer the fields still change.
  Rec other;
  other->item_id = 0x30;
  EXPECT_EQ(set_inherited_fields(&other.ii, &parent.ii, nullptr), 0);
  EXPECT_EQ(other->parent_id, 0x10u);
}

// Memberships the child cannot give up (out of order, or no room left to record the removal)
// end the inheritance with -1 instead of retrying for ever. Each call runs first in a child
// process under an alarm, so that a hang fails the test instead of stopping it.
TEST(Inheritance, MembershipsThatCannotChangeEndTheCall) {
  constexpr uint64_t kA = 0x0001000000000003, kB = 0x0001000000000005, kC = 0x0001000000000007;
  Ids full_removed(UINT16_MAX);
  // Ascending ids above the three collection ids, so the list is valid and full without
  // overlapping them.
  for (uint32_t i = 0; i < UINT16_MAX; ++i) full_removed[i] = 0x0002000000000000 + i;
  struct Case {
    const char* what;
    Ids child_pos, child_rem;
    Ids want_pos;
  };
  // kB is added before anything is given up, and it stays when the call then fails. The disordered
  // {kC, kA} becomes {kB, kC, kA}; with a full removed list, {kA} becomes {kA, kB} and kA cannot
  // leave.
  const Case cases[] = {
      {"child's positive ids out of order", {kC, kA}, {}, {kB, kC, kA}},
      {"child's removed list full", {kA}, full_removed, {kA, kB}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto run = [&c](item_info* child, uint64_t* bits) {
      Rec parent;
      parent->item_id = 0x10;
      set_memberships(&parent.ii, {kB}, {});
      child->item_id = 0x20;
      child->parent_id = 0x10;
      set_memberships(child, c.child_pos, c.child_rem);
      return set_inherited_fields(child, &parent.ii, bits);
    };
    // A hang ends in SIGALRM after 20 seconds, which is not an exit with code 0 and so fails the
    // expectation. _Exit leaves the child process at once without running destructors or exit
    // handlers, and turns the expected -1 into code 0.
    EXPECT_EXIT(
        {
          ::alarm(20);
          Rec child;
          uint64_t bits = 0;
          std::_Exit(run(&child.ii, &bits) == -1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    if (HasFailure()) return;  // the call did not end: running it here would hang
    Rec child;
    uint64_t bits = 0;
    LogCapture cap;
    EXPECT_EQ(run(&child.ii, &bits), -1);
    EXPECT_TRUE(cap.contains("item 0x0000000000000020 cannot give up collection"));
    // The mask reports the memberships even though the call returned -1, because the added kB did
    // change the record.
    EXPECT_EQ(bits, kFieldMemberships);
    Ids got = positive(&child.ii);
    EXPECT_TRUE(got == c.want_pos);
    EXPECT_EQ(child->rem_membership_count, c.child_rem.size());
  }
}

// ---- The item line ----

struct LineRec {
  const char* what;
  item_info ii;
};

// Splits "item-file <line>" the way the message reader does and reads it back.
int read_back(const std::string& line, item_info* out, int* argc_out = nullptr) {
  // The splitter takes a writable, NUL-terminated buffer, so the line is copied first. The buffer
  // is gone when this function returns, while the tests go on reading the record's strings.
  std::vector<char> buf(line.begin(), line.end());
  buf.push_back('\0');
  int argc = 0;
  char** argv = split_line_into_words(buf.data(), &argc);
  if (argv == nullptr) return -2;
  if (argc_out) *argc_out = argc;
  const int rc = deserialize_item_info(argc, argv, out);
  std::free(argv);
  return rc;
}

// Compares a record read from a line with the one that was sent, allowing for what the line
// changes: state bits outside the synced mask are dropped, a null name comes back as an empty
// string, and the checksum is zero when zero_checksum is set. The membership counts travel, but
// their ids do not.
void expect_line_fields_equal(const item_info& got, const item_info& sent, bool zero_checksum) {
  EXPECT_EQ(got.item_id, sent.item_id);
  EXPECT_EQ(got.change_id, sent.change_id);
  EXPECT_EQ(got.parent_id, sent.parent_id);
  EXPECT_EQ(got.root_id, sent.root_id);
  EXPECT_EQ(got.type_id, sent.type_id);
  EXPECT_EQ(got.mtime, sent.mtime);
  EXPECT_EQ(got.size, sent.size);
  EXPECT_EQ(got.xattr_size, sent.xattr_size);
  EXPECT_EQ(got.mode, sent.mode);
  EXPECT_EQ(got.state, sent.state & kSyncedStateMask);
  EXPECT_EQ(got.owner_id, sent.owner_id);
  EXPECT_EQ(got.last_editor_id, sent.last_editor_id);
  EXPECT_STREQ(got.filename, sent.filename ? sent.filename : "");
  EXPECT_EQ(got.hardlink_id, sent.hardlink_id);
  EXPECT_EQ(got.pkg_root_id, sent.pkg_root_id);
  EXPECT_EQ(got.pos_membership_count, sent.pos_membership_count);
  EXPECT_EQ(got.rem_membership_count, sent.rem_membership_count);
  uint8_t zero[21] = {};
  EXPECT_EQ(std::memcmp(got.checksum, zero_checksum ? zero : sent.checksum, 21), 0);
  // What the line does not carry stays zero.
  EXPECT_EQ(got.local_rank, 0u);
  EXPECT_EQ(got.file_id, 0u);
  EXPECT_EQ(got.local_filename, nullptr);
  EXPECT_EQ(got.stored_state, 0u);
  EXPECT_EQ(got.ct, 0);
  EXPECT_EQ(got.xattr_blob, nullptr);
  EXPECT_EQ(got.lock, nullptr);
}

TEST(ItemLine, RoundTripTable) {
  const std::string max_name = std::string(260, '"') + "x";  // escapes to exactly 521 bytes
  std::string every_byte;
  // Starts at 1 because a zero byte would end the C string.
  for (int c = 1; c < 256; ++c) every_byte += static_cast<char>(c);

  // Builds a valid file record that borrows its name, so the strings must outlive the cases and
  // the sent records are never freed.
  auto base = [](const char* name) {
    item_info ii = blank();
    ii.item_id = 0x0001000000000105;
    ii.change_id = 0x0003000000000200;
    ii.parent_id = 0x0001000000000100;
    ii.root_id = 0x0001000000000001;
    ii.type_id = 1;
    ii.mtime = 1700000000;
    ii.size = 4096;
    ii.mode = 0x81A4;
    ii.owner_id = 1;
    ii.last_editor_id = 0x0003000000000001;
    ii.filename = const_cast<char*>(name);
    // The step of 37 gives 21 different bytes, so swapped or shifted bytes would be noticed.
    for (int i = 0; i < 21; ++i) ii.checksum[i] = static_cast<uint8_t>(0x0B + 37 * i);
    return ii;
  };
  std::vector<std::pair<std::string, item_info>> cases;
  cases.push_back({"plain file", base("report.txt")});
  cases.push_back({"escapes and quotes", base("a \"quoted\" name\\with\nline feed\tand 'single'")});
  cases.push_back({"every byte value", base(every_byte.c_str())});
  cases.push_back({"empty name", base("")});
  cases.push_back({"no name", base(nullptr)});
  cases.push_back({"longest name", base(max_name.c_str())});
  {
    item_info ii = base("all bits");
    ii.state = ~uint64_t{0};
    cases.push_back({"every state bit", ii});
  }
  {
    item_info ii = base("extremes");
    // Extreme values show whether any field is narrowed, or loses its sign, on the way through the
    // text. The large membership counts need no ids behind them, as the line carries the counts
    // alone.
    ii.item_id = ii.change_id = ii.parent_id = ii.root_id = UINT64_MAX;
    ii.size = ii.xattr_size = ii.last_editor_id = ii.hardlink_id = ii.pkg_root_id = UINT64_MAX;
    ii.type_id = INT32_MIN;
    ii.mtime = INT64_MIN;
    ii.mode = UINT32_MAX;
    ii.owner_id = UINT16_MAX;
    ii.pos_membership_count = UINT16_MAX;
    ii.rem_membership_count = UINT16_MAX;
    cases.push_back({"largest values", ii});
  }
  {
    item_info ii = base("negative");
    ii.type_id = -7;
    ii.mtime = -1;
    ii.pos_membership_count = 2;
    ii.rem_membership_count = 1;
    ii.state = kStateScanned | kStateFault | 0x0001000000000000 | kStateConflicted;
    cases.push_back({"negatives and unsynced bits", ii});
  }
  {
    item_info ii = base("pkg");
    ii.mode = 0x41ED;
    // A folder normally loses its checksum on the line, but a package root keeps it, which is why
    // this case can share the loop's expectation of an unchanged checksum.
    ii.state = kStatePkgRoot;
    cases.push_back({"package root folder", ii});
  }
  for (auto& [what, ii] : cases) {
    SCOPED_TRACE(what);
    char line[kItemLineSize];
    const int n = serialize_item_info(&ii, line);
    ASSERT_GT(n, 0);
    ASSERT_EQ(static_cast<size_t>(n), std::strlen(line));
    EXPECT_EQ(line[n - 1], '\n');
    // The first line feed must also be the last character; a raw one from a name would cut the
    // message in two.
    EXPECT_EQ(std::strchr(line, '\n'), line + n - 1) << "a raw line feed inside the line";
    item_info got = blank();
    int argc = 0;
    ASSERT_EQ(read_back("item-file " + std::string(line), &got, &argc), 0);
    // An exact word count shows that names with spaces, quotes or no characters at all still
    // arrive as a single word.
    EXPECT_EQ(argc, kItemLineWords);
    expect_line_fields_equal(got, ii, false);
    free_item_info_fields(&got);
  }
}

// A folder's checksum is replaced by the word FF unless the folder is a package root without
// kStateWeakPkg. Files and links always send theirs, whatever that bit says. FF is read back as an
// all-zero checksum.
TEST(ItemLine, FolderChecksumTravelsAsFF) {
  struct Case {
    uint32_t mode;
    uint64_t state;
    bool ff;
  };
  const Case cases[] = {
      {0x41ED, 0, true},
      {0x41ED, kStateWeakPkg, true},
      {0x41ED, kStatePkgRoot | kStateWeakPkg, true},
      {0x41ED, kStatePkgRoot, false},
      {0x81A4, 0, false},
      {0xA1FF, kStateWeakPkg, false},
  };
  for (const Case& c : cases) {
    item_info ii = blank();
    ii.item_id = 1;
    ii.mode = c.mode;
    ii.state = c.state;
    ii.filename = const_cast<char*>("d");
    std::memset(ii.checksum, 0xAB, sizeof(ii.checksum));
    char line[kItemLineSize];
    ASSERT_GT(serialize_item_info(&ii, line), 0);
    const std::string text(line);
    EXPECT_EQ(text.find(" FF ") != std::string::npos, c.ff) << text;
    // Spells out the 21 bytes of 0xAB as they would appear on the line, to check that the digits
    // are absent when FF is sent and present otherwise.
    std::string hex;
    for (int i = 0; i < 21; ++i) hex += "ab";
    EXPECT_EQ(text.find(hex) != std::string::npos, !c.ff) << text;
    item_info got = blank();
    ASSERT_EQ(read_back("item-file " + text, &got), 0);
    expect_line_fields_equal(got, ii, c.ff);
    free_item_info_fields(&got);
  }
}

// Pins the exact text, because the reader finds fields by position. Ids are padded to 16 hex
// digits and the owner to 4, the time, mode, state and counts are unpadded hex, and the type and
// both sizes are decimal. Of the three state bits set, only 0x0001000000000000 is written.
TEST(ItemLine, WrittenFormat) {
  item_info ii = blank();
  ii.item_id = 0x0001000000000105;
  ii.change_id = 0x0001000000000200;
  ii.parent_id = 0x0001000000000100;
  ii.root_id = 0x0001000000000001;
  ii.type_id = -2;
  ii.mtime = 0x65;
  ii.size = 10;
  ii.xattr_size = 3;
  ii.mode = 0x41ED;
  ii.state = kStateScanned | kStateFault | 0x0001000000000000;
  ii.owner_id = 2;
  ii.last_editor_id = 7;
  ii.filename = const_cast<char*>("a \"b\"");
  ii.hardlink_id = 8;
  ii.pkg_root_id = 9;
  ii.pos_membership_count = 0x12;
  ii.rem_membership_count = 1;
  char line[kItemLineSize];
  ASSERT_GT(serialize_item_info(&ii, line), 0);
  EXPECT_STREQ(line,
               "0x0001000000000105 0x0001000000000200 0x0001000000000100 0x0001000000000001 -2 "
               "0x65 10 3 0x41ed 0x1000000000000 FF 0x0002 0x0000000000000007 \"a \\\"b\\\"\" "
               "0x0000000000000008 0x0000000000000009 0x12 0x1\n");
}

// A refused write returns -1 and logs the reason. For a name that is too long the buffer is left
// as an empty string, so no partial line can be sent by mistake. The limit applies to the escaped
// length: 521 bytes pass in the round trip, 522 fail here.
TEST(ItemLine, WritingRefusals) {
  const std::string too_long = std::string(261, '\\');  // 522 escaped bytes
  item_info ii = blank();
  ii.item_id = 0x44;
  ii.filename = const_cast<char*>(too_long.c_str());
  char line[kItemLineSize];
  {
    LogCapture cap;
    EXPECT_EQ(serialize_item_info(&ii, line), -1);
    EXPECT_STREQ(line, "");
    EXPECT_TRUE(cap.contains("too long for the item line"));
  }
  ii.filename = const_cast<char*>("fine");
  {
    LogCapture cap;
    // The four leading ids already take 76 characters with their spaces, so the line cannot fit in
    // 100.
    char small[100];
    EXPECT_EQ(serialize_item_info(&ii, small, sizeof(small)), -1);
    EXPECT_TRUE(cap.contains("failed serializing item 0x0000000000000044 (needs "));
    EXPECT_TRUE(cap.contains("has 100)"));
  }
}

TEST(ItemLine, MalformedLinesAreRefused) {
  const std::string ck(42, 'a');
  // Field values of a good line, by word number (1 to 18).
  const std::vector<std::string> good = {
      "0x0001000000000105", "0x0001000000000200", "0x0001000000000100", "0x0001000000000001",
      "1", "0x65", "10", "0", "0x81a4", "0x0", ck, "0x0001", "0x0000000000000007", "\"n\"",
      "0x8", "0x9", "0x0", "0x0"};
  // Rebuilds the good line with one word replaced, so that each refusal can be traced to that
  // single field. Word 0 is the message name and the fields start at 1.
  auto line_with = [&](int word, const std::string& value) {
    std::string line = "item-file";
    for (int i = 1; i <= 18; ++i) line += " " + (i == word ? value : good[i - 1]);
    return line;
  };
  struct Case {
    std::string line;
    const char* log;
  };
  // The message name and 17 fields make 18 words, one short of the 19 needed.
  std::string eighteen = "item-file";
  for (int i = 1; i <= 17; ++i) eighteen += " " + good[i - 1];
  // Several values sit just past the range of their field: 4294967296 and 0x10000 would become 0
  // if they were cut to 32 or 16 bits. 099 fails because a leading 0 means octal, and the quoted
  // "0x1 0x2" is one word with text left over after the number. The checksum, word 11, has no case
  // because a bad one does not cause a refusal.
  const Case cases[] = {
      {eighteen, "incomplete serialized item-info (need 19, got 18): 0x0001000000000105"},
      {"item-file", "incomplete serialized item-info (need 19, got 1): "},
      // The line names the reader, not a helper inside it.
      {line_with(1, "0xZZ"), "deserialize_item_info: bad item id in serialized item-info: 0xZZ"},
      {line_with(1, "0x10000000000000000"), "bad item id"},
      {line_with(2, "\"\""), "bad change id"},
      {line_with(3, "12abc"), "bad parent id"},
      {line_with(4, "-1"), "bad root id"},
      {line_with(5, "4294967296"), "bad type id"},
      {line_with(5, "-2147483649"), "bad type id"},
      {line_with(6, "0x"), "bad mtime"},
      {line_with(7, "099"), "bad size"},
      {line_with(8, "1e3"), "bad xattr size"},
      {line_with(9, "0x100000000"), "bad mode"},
      {line_with(10, "\"0x1 0x2\""), "bad state"},
      {line_with(12, "0x10000"), "bad owner id"},
      {line_with(13, "+7"), "bad last-editor id"},
      {line_with(14, "\"" + std::string(261, '\\') + std::string(261, '\\') + "\""),
       "in serialized item-info is too long (522 bytes escaped)"},
      {line_with(15, "0x1g"), "bad hardlink id"},
      {line_with(16, "ninety"), "bad package root id"},
      {line_with(17, "0x10000"), "bad membership count"},
      {line_with(18, "65536"), "bad removed membership count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 120));
    LogCapture cap;
    item_info got = blank();
    // A marker value, to show that a bad field late in the line leaves even the first field of the
    // record unwritten.
    got.item_id = 0xDEAD;
    // The result has to be -1; a -2 would mean that the line failed in the splitter and never
    // reached the parser.
    EXPECT_EQ(read_back(c.line, &got), -1);
    EXPECT_EQ(got.item_id, 0xDEADu) << "a refused line must leave the record alone";
    EXPECT_EQ(got.filename, nullptr);
    EXPECT_TRUE(cap.contains(c.log)) << c.log;
  }
}

TEST(ItemLine, AcceptedOddities) {
  const std::string ck(42, 'A');
  // Holds the message name and the first ten fields, so each case continues with the checksum.
  const std::string head =
      "item-file 0105 0x200 0x100 0x1 -1 0 10 0 0x81a4 0xffffffffffffffff ";
  struct Case {
    std::string line;
    bool zero_checksum;
    bool logs_malformed;
  };
  const Case cases[] = {
      // Extra words after the 18 fields are ignored.
      {head + ck + " 0x1 0x7 \"n\" 0x8 0x9 0x0 0x0 extra words", false, false},
      // A short or non-hexadecimal checksum text zeroes the checksum but keeps the item.
      {head + "abc 0x1 0x7 \"n\" 0x8 0x9 0x0 0x0", true, true},
      {head + std::string(41, 'a') + "z 0x1 0x7 \"n\" 0x8 0x9 0x0 0x0", true, true},
  };
  for (const Case& c : cases) {
    LogCapture cap;
    item_info got = blank();
    ASSERT_EQ(read_back(c.line, &got), 0) << c.line;
    EXPECT_EQ(got.item_id, 0105u);  // octal
    EXPECT_EQ(got.type_id, -1);
    // All 64 state bits were on the line, so the reader applies the mask itself and does not rely
    // on the sender having done so.
    EXPECT_EQ(got.state, kSyncedStateMask);
    // In the last case the first 41 digits are valid and only the final z is not, yet the first
    // byte must be 0 as well: a checksum is taken whole or not at all.
    EXPECT_EQ(got.checksum[0], c.zero_checksum ? 0 : 0xAA);
    EXPECT_EQ(cap.contains("malformed sha1 str"), c.logs_malformed);
    free_item_info_fields(&got);
  }
}

}  // namespace
}  // namespace ovd

namespace ovd {
namespace {

// The line gives only the membership counts, 2 and 1 here, so the record is incomplete until the
// caller supplies the ids. Meanwhile the routines must cope with a total of 3 and a null array:
// lookups answer false, changes are refused with -1, and a copy keeps the counts and the null
// pointer.
TEST(ItemLine, MembershipIdsAreLeftForTheCaller) {
  const std::string line =
      "item-file 0x5 0x6 0x1 0x1 1 0 0 0 0x81a4 0x0 " + std::string(42, '0') +
      " 0x1 0x0 \"m\" 0x0 0x0 0x2 0x1";
  Rec got;
  ASSERT_EQ(read_back(line, &got.ii), 0);
  EXPECT_EQ(item_membership_total(&got.ii), 3u);
  EXPECT_EQ(got->membership_array, nullptr);
  char text[64];
  describe_memberships(text, sizeof(text), &got.ii);
  EXPECT_STREQ(text, "{...}");
  // Asks for id 0, the value that a lookup in zeroed storage would be most likely to match.
  EXPECT_FALSE(item_is_in_collection(&got.ii, 0));
  {
    LogCapture cap;
    EXPECT_EQ(add_item_to_collection(&got.ii, 9), -1);
    EXPECT_EQ(remove_item_from_collection(&got.ii, 9), -1);
    for (const char* routine : {"add_item_to_collection", "remove_item_from_collection"}) {
      EXPECT_TRUE(cap.contains(std::string(routine) +
                               ": item 0x0000000000000005 has 3 collection memberships but no ids"))
          << routine;
    }
  }
  Rec copy;
  ASSERT_EQ(copy_item_info(&copy.ii, &got.ii), 0);
  EXPECT_EQ(copy->pos_membership_count, 2);
  EXPECT_EQ(copy->membership_array, nullptr);
  // Once the caller fills the ids in, the record is whole.
  got->membership_array = static_cast<uint64_t*>(std::malloc(3 * sizeof(uint64_t)));
  // The caller must keep the storage order: positive ids 2 and 4 first, then the removed id 3.
  // Adding 3 afterwards moves it between its neighbours and gives {2, 3, 4}.
  got->membership_array[0] = 2;
  got->membership_array[1] = 4;
  got->membership_array[2] = 3;
  EXPECT_EQ(add_item_to_collection(&got.ii, 3), 0);
  EXPECT_EQ(positive(&got.ii), (Ids{2, 3, 4}));
}

}  // namespace
}  // namespace ovd
