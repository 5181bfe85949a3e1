// The cache checked against the db alone: two daemon states start from the same rows and run
// the same random operations through the item routines, one with the item cache in front of its
// db and one without. Every answer must be the same, and so must both dbs once the cache has
// written its work back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "itemdb/iidb_services.h"
#include "itemdb/iidb_xattr.h"
#include "itemdb/iiproxy_fixture.h"
#include "tracking/item_lock.h"

namespace ovd::testing {
namespace {

// Has to equal the root_id that fill_row gives each row.
constexpr uint64_t kRoot = 0x10;
constexpr uint64_t kPkg = 0x20;
constexpr uint64_t kFolderA = 0x21;
constexpr uint64_t kFolderB = 0x22;
// So few names make inserts, renames and lookups meet the same name often, including names that
// only a tombstone still has.
const char* const kNames[] = {"a", "b", "c", "d", "e", "f"};

// The transfer callback of the needed-transfer walk: the ids it was handed, in ctx.
int ftr_collect(void* ctx, item_info* ii) {
  static_cast<std::vector<uint64_t>*>(ctx)->push_back(ii->item_id);
  return 0;
}

// The parameter seeds the random generator. Each random choice is drawn once and applied to both
// states, so a difference in the answers comes from the states and not from the draws.
class CacheModel : public ::testing::TestWithParam<unsigned> {
 protected:
  void SetUp() override {
    iidb_services s = iidb_default_services();
    // The needed-transfer walk then reports ids to the test, into the vector passed as its
    // context.
    s.item_needing_ftr = ftr_collect;
    iidb_set_services(&s);
    // Rows without an explicit rank take their id as rank, so these occupy ranks 0x10 to 0x37.
    // Folder B holds a live and a dead item that are both named "a", so a lookup there has to tell
    // them apart.
    const std::vector<item_row> rows = {
        {kRoot, 0, "/R/", kStateRootDir, kDirMode},
        {kPkg, kRoot, "P.pkg", kStatePkgRoot, kDirMode, kPkg},
        {kFolderA, kRoot, "A", 0, kDirMode},
        {kFolderB, kRoot, "B", 0, kDirMode},
        {0x30, kRoot, "a"},
        {0x31, kRoot, "b", kStateNeedsFtr},
        {0x32, kFolderA, "a", kStateDead},
        {0x33, kFolderA, "c", kStateInCloud},
        {0x34, kPkg, "a", kStateInPkg, kFileMode, kPkg},
        {0x35, kPkg, "b", kStateInPkg | kStateNeedsFtr, kFileMode, kPkg},
        {0x36, kFolderB, "a", kStateFailedFtr},
        {0x37, kFolderB, "a", kStateDead},
    };
    // Equal rows and equal counters make both states hand out the same ids and ranks later. That
    // holds only while every draw from one state's counter is matched by a draw from the other's.
    for (daemon_db* d : {&plain_, &cached_}) {
      put_rows(d->get(), rows);
      // Ids and ranks go on above the rows.
      d->get()->max_change_id = (uint64_t{1} << 48) | 0x100;
      d->get()->max_local_rank = 0x100;
    }
    for (const item_row& r : rows) {
      ids_.push_back(r.id);
      // The package is a folder too, so a picked parent can be kPkg and the operations have to
      // allow for it.
      if (r.mode == kDirMode) folders_.push_back(r.id);
    }
    rng_.seed(GetParam());
  }
  void TearDown() override { iidb_set_services(nullptr); }

  // The list must not be empty, as the modulus would be zero. SetUp fills both lists and nothing
  // removes entries from them.
  uint64_t pick(const std::vector<uint64_t>& v) { return v[rng_() % v.size()]; }
  const char* pick_name() { return kNames[rng_() % (sizeof kNames / sizeof *kNames)]; }
  // The remainder runs from 0 to 99, so 30 is true for 0 to 29, 0 is never true and 100 always is.
  bool chance(int percent) { return static_cast<int>(rng_() % 100) < percent; }

  // Both states' answers for a lookup, compared; the record of the plain one in *out.
  int get_both(uint32_t kind, uint64_t id, uint64_t parent, const char* name, int flags,
               owned_item* out = nullptr) {
    owned_item a, b;
    // Both records get the same key. Lookups by id pass a null name, lookups by name pass an id of
    // 0.
    for (owned_item* it : {&a, &b}) {
      it->ii.item_id = id;
      it->ii.parent_id = parent;
      it->set_name(name);
    }
    int ra = iidb_get_item(plain_.get(), kind, a.get(), flags);
    int rb = iidb_get_item(cached_.get(), kind, b.get(), flags);
    // On a mismatch the message shows the record of the side that found the item.
    EXPECT_EQ(ra, rb) << trace_ << " key 0x" << std::hex << id << "/0x" << parent << "/"
                      << (name ? name : "") << " flags " << flags << ": "
                      << (ra == 0 ? view_of(a.get()) : view_of(b.get()));
    if (ra == 0 && rb == 0) {
      EXPECT_EQ(view_of(a.get()), view_of(b.get())) << trace_;
    }
    // The output is filled only when the plain state found the item, so callers check for 0 before
    // using it.
    if (out != nullptr && ra == 0) copy_item_info(out->get(), a.get());
    return ra;
  }

  // A name under the folder that no live item has.
  const char* free_name(uint64_t parent) {
    for (int tries = 0; tries < 12; ++tries) {
      const char* n = pick_name();
      // A result of 2 means no match. Flags of 0 leave tombstones out, so a dead item's name
      // counts as free. Names are drawn at random and can repeat, so null after 12 tries does not
      // prove that every name is taken; callers just skip their step.
      if (get_both(IIDB_KEY_PARENT_AND_NAME, 0, parent, n, 0) == 2) return n;
    }
    return nullptr;
  }

  void insert() {
    const uint64_t parent = pick(folders_);
    const char* name = free_name(parent);
    if (name == nullptr) return;
    // No folder is created in the package, so its members all lie directly under kPkg.
    const bool folder = chance(20) && parent != kPkg;
    uint64_t state = parent == kPkg ? kStateInPkg : 0;
    if (!folder && chance(30)) state |= kStateNeedsFtr;
    if (chance(30)) state |= kStateInCloud;
    owned_item a, b;
    for (owned_item* it : {&a, &b}) {
      // The id is still 0 here, so fill_row leaves local_rank at 0 as well. The ranks compared
      // after the insert show whether both states ended up with the same one.
      fill_row(*it, {0, parent, name, state, folder ? kDirMode : kFileMode});
      if (parent == kPkg) it->ii.pkg_root_id = kPkg;
    }
    // Item id first, then change id, in the same order on both states, or the counters would no
    // longer pair up.
    a->item_id = next_change_id(plain_.get());
    b->item_id = next_change_id(cached_.get());
    a->change_id = next_change_id(plain_.get());
    b->change_id = next_change_id(cached_.get());
    // ids_ keeps one id for both states, so a differing pair could not be used by later steps.
    ASSERT_EQ(a->item_id, b->item_id);
    int ra = iidb_insert_item(plain_.get(), a.get());
    int rb = iidb_insert_item(cached_.get(), b.get());
    EXPECT_EQ(ra, rb) << trace_;
    EXPECT_EQ(a->local_rank, b->local_rank) << trace_;
    release_item_lock(a.get());
    // Added whatever the insert returned, as long as both states agreed; picking an id that has no
    // row is a valid step.
    ids_.push_back(a->item_id);
    if (folder) folders_.push_back(a->item_id);
  }

  void rename() {
    owned_item cur;
    // Without IIDB_WITH_DEAD a tombstone is not found, so only live items are renamed.
    if (get_both(IIDB_KEY_ITEM_ID, pick(ids_), 0, nullptr, 0, &cur) != 0) return;
    // Files move; folders and package members are renamed where they are (no folder may end up
    // inside itself).
    const bool stays = cur->pkg_root_id != 0 || cur->mode == kDirMode;
    const uint64_t parent = stays ? cur->parent_id : pick(folders_);
    // The mask below does not write pkg_root_id, so a file moved in here would lie under the
    // package without belonging to it.
    if (!stays && parent == kPkg) return;
    const char* name = free_name(parent);
    if (name == nullptr) return;
    owned_item a, b;
    copy_item_info(a.get(), cur.get());
    copy_item_info(b.get(), cur.get());
    const uint64_t change = next_change_id(plain_.get());
    EXPECT_EQ(next_change_id(cached_.get()), change);
    for (owned_item* it : {&a, &b}) {
      it->ii.parent_id = parent;
      it->set_name(name);
      it->ii.change_id = change;
    }
    // local_rank is not in the mask, yet it is compared after the update, so both states must
    // leave the same rank in the record.
    const uint64_t mask = kFieldParentId | kFieldFilename | kFieldChangeId;
    EXPECT_EQ(iidb_update_item(plain_.get(), a.get(), mask, 0),
              iidb_update_item(cached_.get(), b.get(), mask, 0))
        << trace_;
    EXPECT_EQ(a->local_rank, b->local_rank) << trace_;
  }

  void set_state() {
    const uint64_t id = pick(ids_);
    if (get_both(IIDB_KEY_ITEM_ID, id, 0, nullptr, IIDB_WITH_DEAD) != 0) return;
    static const uint64_t kBits[] = {kStateNeedsFtr, kStateFailedFtr, kStateInCloud, kStateDead,
                                     kStateForceFetch};
    // The modulus must match the number of entries in kBits.
    const uint64_t bit = kBits[rng_() % 5];
    // A tombstone stays one: a second live item under its name would be a duplicate.
    const bool set = bit == kStateDead || chance(50);
    // The third argument holds the bits to clear and the fourth those to set. For kStateDead the
    // pair is always 0 and kStateDead; another bit goes either way with even odds.
    EXPECT_EQ(iidb_update_item_state(plain_.get(), id, set ? 0 : bit, set ? bit : 0, 0),
              iidb_update_item_state(cached_.get(), id, set ? 0 : bit, set ? bit : 0, 0))
        << trace_;
  }

  void remove() {
    const uint64_t id = pick(ids_);
    // The root and the package stay because other steps name kPkg directly. Other deleted ids
    // remain in ids_, so deleting one twice is compared as well.
    if (id == kRoot || id == kPkg) return;
    EXPECT_EQ(iidb_delete_item(plain_.get(), id, 0), iidb_delete_item(cached_.get(), id, 0))
        << trace_;
  }

  void blob() {
    const uint64_t id = pick(ids_);
    if (get_both(IIDB_KEY_ITEM_ID, id, 0, nullptr, IIDB_WITH_DEAD) != 0) return;
    // The other 40 percent only read, which also covers items that never had a blob.
    if (chance(60)) {
      const std::string text = "blob-" + std::to_string(rng_() % 1000);
      uint8_t sum[21] = {1};
      // Ties the checksum to the text: "blob-42" has 7 bytes, so its checksum begins with 1 and 7.
      sum[1] = static_cast<uint8_t>(text.size());
      // As an item with a blob is written: its row says meta and the blob's size, then the
      // blob itself.
      for (daemon_db* d : {&plain_, &cached_}) {
        owned_item cur;
        cur->item_id = id;
        ASSERT_EQ(iidb_get_item(d->get(), IIDB_KEY_ITEM_ID, cur.get(), IIDB_WITH_DEAD), 0);
        cur->state |= kStateMeta;
        // The record owns its blob, so a buffer loaded with the item is freed before the pointer
        // is replaced.
        std::free(cur->xattr_blob);
        cur->xattr_blob = static_cast<uint8_t*>(std::malloc(text.size()));
        std::memcpy(cur->xattr_blob, text.data(), text.size());
        cur->xattr_size = text.size();
        // The mask covers only state and size; the bytes reach the blob table through the store
        // call that follows.
        EXPECT_EQ(iidb_update_item(d->get(), cur.get(), kFieldState | kFieldEaSize, 0), 0);
        EXPECT_EQ(iidb_store_xattr_blob(d->get(), &id, text.data(), text.size(), sum, 0), 0);
      }
    }
    uint64_t sa = 0, sb = 0;
    uint8_t ca[21] = {}, cb[21] = {};
    uint8_t* a = iidb_copy_xattr_blob(plain_.get(), &id, ca, &sa, 0);
    uint8_t* b = iidb_copy_xattr_blob(cached_.get(), &id, cb, &sb, 0);
    // Two nulls are a valid answer, meaning neither state has a blob. Bytes and checksums are
    // compared only if both returned one.
    EXPECT_EQ(a == nullptr, b == nullptr) << trace_;
    if (a != nullptr && b != nullptr) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(a), sa),
                std::string(reinterpret_cast<char*>(b), sb))
          << trace_;
      EXPECT_EQ(0, std::memcmp(ca, cb, 21)) << trace_;
    }
    std::free(a);
    std::free(b);
  }

  void children() {
    static const int kFlags[] = {0, IIDB_ITER_WITH_DEAD, IIDB_ITER_BY_FILENAME,
                                 IIDB_ITER_WITH_DEAD | IIDB_ITER_BY_FILENAME};
    const int flags = kFlags[rng_() % 4];
    const uint64_t parent = pick(folders_);
    collected a, b;
    EXPECT_EQ(iidb_iterate_children(plain_.get(), parent, collected::cb, &a, flags),
              iidb_iterate_children(cached_.get(), parent, collected::cb, &b, flags))
        << trace_;
    // Both results are sorted before the comparison, so this checks which children came back and
    // not their order.
    EXPECT_EQ(a.by_name(), b.by_name()) << trace_ << " children of 0x" << std::hex << parent;
  }

  void pkg_contents() {
    // Low runs from 0 to 0x11F and high lies up to 0x7F above it, so a window can fall on the
    // first rows, on the gap up to 0x100 or on later ranks. Here the order of the items counts
    // too.
    const uint64_t low = rng_() % 0x120;
    const uint64_t high = low + rng_() % 0x80;
    collected a, b;
    EXPECT_EQ(iidb_iterate_pkg_contents(plain_.get(), kPkg, low, high, collected::cb, &a, 0),
              iidb_iterate_pkg_contents(cached_.get(), kPkg, low, high, collected::cb, &b, 0))
        << trace_;
    EXPECT_EQ(a.items, b.items) << trace_ << " ranks " << low << ".." << high;
  }

  void local_range() {
    const uint64_t low = rng_() % 0x120;
    // In 30 percent of the draws high is 0, which can lie below low; both states must read that
    // bound alike.
    const uint64_t high = chance(30) ? 0 : low + rng_() % 0x60;
    collected a, b;
    EXPECT_EQ(iidb_find_changes_in_local_range(plain_.get(), low, high, collected::cb, &a, 0),
              iidb_find_changes_in_local_range(cached_.get(), low, high, collected::cb, &b, 0))
        << trace_;
    EXPECT_EQ(a.items, b.items) << trace_ << " ranks " << low << ".." << high;
  }

  void match() {
    // No item has the id 0x7777, so in a fifth of the steps only the parent and name can match.
    const uint64_t id = chance(80) ? pick(ids_) : 0x7777;
    const uint64_t parent = pick(folders_);
    const char* name = pick_name();
    owned_item ia, pa, ib, pb;
    int ra = iidb_find_matching_item(plain_.get(), id, parent, name, ia.get(), pa.get(), 0);
    int rb = iidb_find_matching_item(cached_.get(), id, parent, name, ib.get(), pb.get(), 0);
    EXPECT_EQ(ra, rb) << trace_;
    // Unlike in get_both, the records are compared even when nothing matched, so what a miss
    // leaves in them must agree as well.
    EXPECT_EQ(view_of(ia.get()), view_of(ib.get())) << trace_;
    EXPECT_EQ(view_of(pa.get()), view_of(pb.get())) << trace_;
  }

  // The most items waiting in one transfer state since the message began.
  void note_pending_peak() {
    // The two states are counted apart because the cache's batch limit applies to each. The plain
    // db is asked, as it shows every waiting item.
    for (uint64_t bit : {kStateNeedsFtr, kStateFailedFtr}) {
      collected n;
      iidb_iterate_by_state(plain_.get(), bit, collected::cb, &n, 0, nullptr);
      pending_peak_ = std::max(pending_peak_, n.items.size());
    }
  }

  void needed_ftrs() {
    const int only_cloud = chance(50);
    std::vector<uint64_t> a, b;
    EXPECT_EQ(iidb_iterate_needed_ftrs(plain_.get(), only_cloud, &a),
              iidb_iterate_needed_ftrs(cached_.get(), only_cloud, &b))
        << trace_;
    // Multisets keep repeated ids and hold them in the sorted order that std::includes needs. With
    // a peak of 15 both lists must be equal; from 16 on, the batch only has to be contained in the
    // full list.
    const std::multiset<uint64_t> all(a.begin(), a.end());
    const std::multiset<uint64_t> batch(b.begin(), b.end());
    // The cache hands out a batch of at most 16 per state and message: all of them while no
    // more were ever waiting, else some of them.
    if (pending_peak_ < 16)
      EXPECT_EQ(all, batch) << trace_;
    else
      EXPECT_TRUE(std::includes(all.begin(), all.end(), batch.begin(), batch.end())) << trace_;
  }

  void pending_in_pkg() {
    uint64_t a = 0, b = 0;
    const uint64_t mask = kStateInFtr | kStateNeedsFtr | kStateFailedFtr;
    EXPECT_EQ(iidb_get_item_in_pkg_with_state(plain_.get(), kPkg, mask, 0, &a),
              iidb_get_item_in_pkg_with_state(cached_.get(), kPkg, mask, 0, &b))
        << trace_;
    // Several members may match and each state may name a different one, so only whether one was
    // found is compared.
    EXPECT_EQ(a != 0, b != 0) << trace_;
  }

  // Loading ahead concerns the cached state alone, so there is no answer to compare here. A wrong
  // load shows up in later steps, as it must not change what the cache answers.
  void prepare_and_fetch() {
    ovd_state* c = cached_.get();
    // Three requests are gathered before one fetch, so different kinds can mix in a batch. Some
    // name deleted items, and the fetch must still return 0.
    for (int i = 0; i < 3; ++i) {
      switch (rng_() % 5) {
        case 0: iiproxy_prepare_fetch_by_id(c, pick(ids_)); break;
        case 1: iiproxy_prepare_fetch_by_filename(c, pick(folders_), pick_name()); break;
        case 2: iiproxy_prepare_fetch_all_descendants(c, pick(folders_)); break;
        case 3: iiproxy_prepare_fetch_by_pkg_id(c, kPkg); break;
        default: iiproxy_prepare_find_changes_in_local_range(c, rng_() % 0x120); break;
      }
    }
    EXPECT_EQ(iiproxy_fetch_items(c, 0), 0) << trace_;
  }

  // The end of a message: the work written back, the cache emptied.
  void end_message() {
    // The flush has to come first: db_rows reads item_table with its own SQL and would miss
    // changes that exist only in the cache.
    EXPECT_EQ(iiproxy_flush_items(cached_.get(), 0), 0) << trace_;
    EXPECT_EQ(iiproxy_clear(cached_.get()), 0);
    EXPECT_EQ(db_rows(plain_.get()), db_rows(cached_.get())) << trace_;
    // The peak starts over for the new message, but items still waiting count at once, so it is
    // measured again right away.
    pending_peak_ = 0;
    note_pending_peak();
    // The next message starts with the items waiting for transfers.
    if (chance(50)) {
      EXPECT_EQ(iiproxy_prepare_fetch_pending(cached_.get()), 0);
      EXPECT_EQ(iiproxy_fetch_items(cached_.get(), 0), 0) << trace_;
    }
  }

  daemon_db plain_{false};
  daemon_db cached_{true};
  // Ids of deleted items stay in both lists, so later steps also ask for missing items and use
  // missing folders as parents.
  std::vector<uint64_t> ids_;
  std::vector<uint64_t> folders_;
  std::mt19937 rng_;
  size_t pending_peak_ = 0;
  // Names the current step in failure messages; it is set before the step runs.
  std::string trace_;
};

TEST_P(CacheModel, AnswersAsTheDbAloneDoes) {
  static const char* const kOps[] = {"get-id",  "get-name", "insert",   "rename", "state",
                                     "delete",  "blob",     "children", "pkg",    "range",
                                     "match",   "ftrs",     "pending",  "fetch",  "end"};
  // Names, weights and the case numbers below share one index, so an operation must be added at
  // the same place in all three. The weights add up to 100: about 3 steps in 100 end a message, or
  // some 24 in a full run of 800.
  static const int kWeights[] = {10, 10, 12, 8, 10, 3, 4, 10, 5, 8, 6, 3, 2, 6, 3};
  std::discrete_distribution<int> op(std::begin(kWeights), std::end(kWeights));
  // Stops at the first failure, because states that have drifted apart would fail in nearly every
  // later step. A failed ASSERT in a helper leaves only that helper, so it too is caught here.
  for (int step = 0; step < 800 && !HasFailure(); ++step) {
    const int o = op(rng_);
    trace_ = "step " + std::to_string(step) + " (" + kOps[o] + ")";
    switch (o) {
      case 0: get_both(IIDB_KEY_ITEM_ID, chance(90) ? pick(ids_) : 0x7777, 0, nullptr,
                       chance(50) ? IIDB_WITH_DEAD : 0); break;
      case 1: get_both(IIDB_KEY_PARENT_AND_NAME, 0, pick(folders_), pick_name(),
                       chance(50) ? IIDB_WITH_DEAD : 0); break;
      case 2: insert(); break;
      case 3: rename(); break;
      case 4: set_state(); break;
      case 5: remove(); break;
      case 6: blob(); break;
      case 7: children(); break;
      case 8: pkg_contents(); break;
      case 9: local_range(); break;
      case 10: match(); break;
      case 11: needed_ftrs(); break;
      case 12: pending_in_pkg(); break;
      case 13: prepare_and_fetch(); break;
      default: end_message(); break;
    }
    // Measured after every step, so a peak that a later step brings down again is still
    // remembered.
    note_pending_peak();
  }
  trace_ = "at the end";
  // Changes made since the last message end are still in the cache; this writes them back and
  // compares the dbs a final time.
  end_message();
}

// The upper bound is excluded, so the seeds are 1 to 40. A failing seed replays the same steps
// with the same standard library.
INSTANTIATE_TEST_SUITE_P(Seeds, CacheModel, ::testing::Range(1u, 41u));

}  // namespace
}  // namespace ovd::testing
