#include "itemdb/iiproxy_selftest.h"

#include <stdlib.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iiproxy.h"
#include "itemdb/iiproxy_internal.h"
#include "itemdb/iiproxy_queries.h"
#include "itemdb/item.h"
#include "platform/omnivel/log.h"
#include "sync/id_counters.h"
#include "tracking/checksum.h"

namespace ovd {

namespace {

using ull = unsigned long long;

constexpr uint64_t id(uint64_t alias, uint64_t counter) { return (alias << 48) | counter; }

constexpr uint64_t kTop = id(2, 0x35);  // a folder the db never holds
constexpr uint64_t kFoo = id(2, 0x24);
constexpr uint64_t kBar = id(1, 0x24);
constexpr uint64_t kD1 = id(1, 0x100);
constexpr uint64_t kD2 = id(1, 0x102);
constexpr uint64_t kPkg = id(1, 0x380);
constexpr uint64_t kCol1 = id(4, 0x5F0);
constexpr uint64_t kCol2 = id(4, 0x6A0);
constexpr uint64_t kF1 = id(1, 0x200);
constexpr uint64_t kF2 = id(1, 0x202);
constexpr uint64_t kG = id(3, 0x209);
constexpr uint64_t kMissing = id(1, 0x999);

#define S(action, item, parent, name, arg) {__LINE__, (action), (item), (parent), (name), 0, (arg)}

// Items of odd ids wait for a transfer: only those of the state group have them. Each group of
// steps in turn: the inserts the rest of the script finds in the db; lookups before
// and after a fetch; names under stored and unknown parents; field updates; a rename and a delete
// seen before and after the write-back; a package's stale members; collection roots; names that
// are not ASCII; state queues with maximum counts; xattr blobs.
const iiproxy_test_step kScript[] = {
    // 1: the items later groups find in the db.
    S(kTestInsert, kFoo, kTop, "foo.txt", 0),
    S(kTestInsert, kBar, kTop, "bar.txt", 0),
    S(kTestInsert, kD1, kTop, "d1", 0),
    S(kTestInsert, kD2, kD1, "d2", 0),
    S(kTestFlush, 0, 0, nullptr, 0),
    S(kTestInsert, kPkg, kTop, "p.rtfd", kPkg),
    S(kTestInsert, id(1, 0x382), kPkg, "px0001", kPkg),
    S(kTestInsert, id(1, 0x384), kPkg, "px0002", kPkg),
    S(kTestInsert, id(1, 0x386), kPkg, "px0003", kPkg),
    S(kTestInsert, id(4, 0x10), 0, "root-1", kCol1),
    S(kTestInsert, id(4, 0x11), 0, "root-2", kCol1),
    S(kTestInsert, id(4, 0x12), 0, "root-3", kCol2),
    S(kTestInsert, kF1, kD1, "f1.txt", 0),
    S(kTestInsert, kF2, kD1, "f2.txt", 0),
    S(kTestFlush, 0, 0, nullptr, 0),
    S(kTestClear, 0, 0, nullptr, 0),
    // 2: lookups miss before the fetch and are answered after it.
    S(kTestLookupId, kFoo, kTop, "foo.txt", 2),
    S(kTestLookupFilename, kFoo, kTop, "foo.txt", 2),
    S(kTestPrepareId, kFoo, 0, nullptr, 0),
    S(kTestPrepareId, kMissing, 0, nullptr, 0),
    S(kTestPrepareFilename, 0, kTop, "bar.txt", 0),
    S(kTestPrepareFilename, 0, kTop, "nope", 0),
    S(kTestFetch, 0, 0, nullptr, 0),
    S(kTestLookupId, kFoo, kTop, "foo.txt", 0),
    S(kTestLookupId, kMissing, 0, nullptr, 1),
    S(kTestLookupFilename, kBar, kTop, "bar.txt", 0),
    S(kTestLookupFilename, 0, kTop, "nope", 1),
    S(kTestLookupId, kBar, kTop, "bar.txt", 0),
    S(kTestClear, 0, 0, nullptr, 0),
    S(kTestLookupId, kFoo, kTop, "foo.txt", 2),
    S(kTestClear, 0, 0, nullptr, 0),
    // 3: names under stored parents and under parents the db does not hold.
    S(kTestPrepareFilename, 0, kD1, "f1.txt", 0),
    S(kTestPrepareFilename, 0, kD1, "f3.txt", 0),
    S(kTestPrepareFilename, 0, kD1, "d2", 0),
    S(kTestPrepareFilename, 0, id(3, 0x500), "x", 0),
    S(kTestFetch, 0, 0, nullptr, 0),
    S(kTestLookupFilename, kF1, kD1, "f1.txt", 0),
    S(kTestLookupFilename, 0, kD1, "f3.txt", 1),
    S(kTestLookupFilename, 0, id(3, 0x500), "x", 1),
    S(kTestLookupFilename, kD2, kD1, "d2", 0),
    S(kTestLookupFilename, 0, kD1, "f2.txt", 2),
    S(kTestClear, 0, 0, nullptr, 0),
    // 4: inserts under new and unknown folders, field updates, written back and read again.
    S(kTestPrepareId, kF1, 0, nullptr, 0),
    S(kTestFetch, 0, 0, nullptr, 0),
    S(kTestInsert, kG, kTop, "g", 0),
    S(kTestInsert, id(1, 0x300), kG, "g1", 0),
    S(kTestInsert, id(1, 0x302), id(3, 0x207), "g2", 0),
    S(kTestLookupFilename, id(1, 0x300), kG, "g1", 0),
    S(kTestUpdateFields, kF1, kD1, "f1.txt", 0x1002),
    S(kTestUpdateFields, id(1, 0x300), kG, "g1", 0x242),
    S(kTestUpdateFields, id(1, 0x302), id(3, 0x207), "g2", 0x800),
    S(kTestFlush, 0, 0, nullptr, 0),
    S(kTestClear, 0, 0, nullptr, 0),
    S(kTestPrepareId, id(1, 0x300), 0, nullptr, 0),
    S(kTestPrepareId, id(1, 0x302), 0, nullptr, 0),
    S(kTestFetch, 0, 0, nullptr, 0),
    S(kTestLookupId, id(1, 0x300), kG, "g1", 0),
    S(kTestLookupId, id(1, 0x302), id(3, 0x207), "g2", 0),
    S(kTestClear, 0, 0, nullptr, 0),
    // 5: a rename and a delete, before and after the write-back.
    S(kTestPrepareId, kBar, 0, nullptr, 0),
    S(kTestPrepareId, kFoo, 0, nullptr, 0),
    S(kTestFetch, 0, 0, nullptr, 0),
    S(kTestUpdateFields, kBar, kTop, "bar2.txt", 0x80),
    S(kTestLookupFilename, kBar, kTop, "bar2.txt", 0),
    S(kTestLookupFilename, 0, kTop, "bar.txt", 2),
    S(kTestFlush, 0, 0, nullptr, 0),
    S(kTestLookupFilename, 0, kTop, "bar.txt", 2),
    S(kTestPrepareFilename, 0, kTop, "bar.txt", 0),
    S(kTestFetch, 0, 0, nullptr, 0),
    S(kTestLookupFilename, 0, kTop, "bar.txt", 1),
    S(kTestDelete, kFoo, 0, nullptr, 0),
    S(kTestLookupId, kFoo, 0, nullptr, 1),
    // The name is asked of the db again: another row may lie under it.
    S(kTestLookupFilename, 0, kTop, "foo.txt", 2),
    S(kTestFlush, 0, 0, nullptr, 0),
    S(kTestPrepareFilename, 0, kTop, "foo.txt", 0),
    S(kTestFetch, 0, 0, nullptr, 0),
    S(kTestLookupFilename, 0, kTop, "foo.txt", 1),
    S(kTestClear, 0, 0, nullptr, 0),
    S(kTestPrepareId, kFoo, 0, nullptr, 0),
    S(kTestPrepareId, kBar, 0, nullptr, 0),
    S(kTestFetch, 0, 0, nullptr, 0),
    S(kTestLookupId, kFoo, 0, nullptr, 1),
    S(kTestLookupId, kBar, kTop, "bar2.txt", 0),
    S(kTestClear, 0, 0, nullptr, 0),
    // 6: after the mark the package changes; its members that did not are stale.
    S(kTestPreparePkg, 0, 0, nullptr, kPkg),
    S(kTestFetch, 0, 0, nullptr, 0),
    S(kTestMark, 0, 0, nullptr, 0),
    S(kTestUpdateFields, kPkg, kTop, "p.rtfd", 0x2),
    S(kTestUpdateFields, id(1, 0x382), kPkg, "px0001-new", 0x82),
    S(kTestInsert, id(1, 0x388), kPkg, "px0004", kPkg),
    S(kTestDeleteStale, 0, 0, nullptr, kPkg),
    S(kTestLookupId, id(1, 0x384), 0, nullptr, 1),
    S(kTestFlush, 0, 0, nullptr, 0),
    S(kTestClear, 0, 0, nullptr, 0),
    S(kTestPreparePkg, 0, 0, nullptr, kPkg),
    S(kTestPrepareFilename, 0, kTop, "p.rtfd", 0),
    S(kTestPreparePkg, 0, 0, nullptr, id(1, 0x390)),
    S(kTestFetch, 0, 0, nullptr, 0),
    S(kTestLookupId, kPkg, kTop, "p.rtfd", 0),
    S(kTestLookupId, id(1, 0x382), kPkg, "px0001-new", 0),
    S(kTestLookupId, id(1, 0x384), 0, nullptr, 2),
    S(kTestLookupId, id(1, 0x388), kPkg, "px0004", 0),
    S(kTestLookupFilename, 0, kPkg, "px0003", 2),
    S(kTestClear, 0, 0, nullptr, 0),
    // 7: collection roots by collection.
    S(kTestPrepareCol, 0, 0, nullptr, kCol1),
    S(kTestFetch, 0, 0, nullptr, 0),
    S(kTestLookupId, id(4, 0x10), 0, "root-1", 0),
    S(kTestLookupId, id(4, 0x11), 0, "root-2", 0),
    S(kTestLookupId, id(4, 0x12), 0, "root-3", 2),
    S(kTestClear, 0, 0, nullptr, 0),
    // 8: names of two-byte letters, as a chain of folders.
    S(kTestPrepareFilename, 0, kTop, "\xC3\xA9\xC3\xA9\xC3\xA9", 0),
    S(kTestFetch, 0, 0, nullptr, 0),
    S(kTestLookupFilename, 0, kTop, "\xC3\xA9\xC3\xA9\xC3\xA9", 1),
    S(kTestInsert, id(1, 0x600), kTop, "\xC3\xA9\xC3\xA9\xC3\xA9", 0),
    S(kTestInsert, id(1, 0x602), id(1, 0x600), "\xC3\xA8\xC3\xA8\xC3\xA8", 0),
    S(kTestInsert, id(1, 0x604), id(1, 0x602), "\xC3\xAE\xC3\xAE\xC3\xAE", 0),
    S(kTestInsert, id(1, 0x606), id(1, 0x604), "\xC3\xBC\xC3\xBC\xC3\xBC", 0),
    S(kTestInsert, id(1, 0x608), id(1, 0x606), "\xC3\xA7\xC3\xA7\xC3\xA7", 0),
    S(kTestLookupFilename, id(1, 0x606), id(1, 0x604), "\xC3\xBC\xC3\xBC\xC3\xBC", 0),
    S(kTestFlush, 0, 0, nullptr, 0),
    S(kTestClear, 0, 0, nullptr, 0),
    S(kTestPrepareFilename, 0, id(1, 0x606), "\xC3\xA7\xC3\xA7\xC3\xA7", 0),
    S(kTestPrepareFilename, 0, kTop, "\xC3\xA9\xC3\xA9\xC3\xA9", 0),
    S(kTestFetch, 0, 0, nullptr, 0),
    S(kTestLookupFilename, id(1, 0x608), id(1, 0x606), "\xC3\xA7\xC3\xA7\xC3\xA7", 0),
    S(kTestLookupFilename, id(1, 0x600), kTop, "\xC3\xA9\xC3\xA9\xC3\xA9", 0),
    S(kTestClear, 0, 0, nullptr, 0),
    // 9: items waiting for transfers, fetched by state up to a maximum count.
    S(kTestInsert, id(1, 0x701), kTop, "w1", 0),
    S(kTestInsert, id(1, 0x703), kTop, "w3", 0),
    S(kTestInsert, id(1, 0x705), kTop, "w5", 0),
    S(kTestInsert, id(1, 0x707), kTop, "w7", 0),
    S(kTestInsert, id(1, 0x709), kTop, "w9", 0),
    S(kTestInsert, id(1, 0x70B), kTop, "w11", 0),
    S(kTestInsert, id(1, 0x70D), kTop, "w13", 0),
    S(kTestFlush, 0, 0, nullptr, 0),
    S(kTestClear, 0, 0, nullptr, 0),
    S(kTestPrepareState, 0, 6, nullptr, kStateNeedsFtr),
    S(kTestFetch, 0, 0, nullptr, 0),
    S(kTestLookupId, id(1, 0x709), kTop, "w9", 0),
    S(kTestLookupId, id(1, 0x70B), kTop, "w11", 0),
    S(kTestLookupId, id(1, 0x70D), 0, nullptr, 2),
    S(kTestClearState, id(1, 0x701), 0, nullptr, kStateNeedsFtr),
    S(kTestAddState, id(1, 0x703), 0, nullptr, kStateFailedFtr),
    S(kTestSetState, id(1, 0x705), kTop, "w5", kStateInCloud),
    S(kTestFlush, 0, 0, nullptr, 0),
    S(kTestClear, 0, 0, nullptr, 0),
    S(kTestPrepareState, 0, 10, nullptr, kStateNeedsFtr),
    S(kTestFetch, 0, 0, nullptr, 0),
    S(kTestLookupId, id(1, 0x701), 0, nullptr, 2),
    S(kTestLookupId, id(1, 0x703), kTop, "w3", 0),
    S(kTestLookupId, id(1, 0x705), 0, nullptr, 2),
    S(kTestLookupId, id(1, 0x70D), kTop, "w13", 0),
    S(kTestClear, 0, 0, nullptr, 0),
    S(kTestPrepareRange, 0, 0, nullptr, 0),
    S(kTestFetch, 0, 0, nullptr, 0),
    S(kTestWalkRange, 0, 0, nullptr, 0),
    S(kTestWalkRange, 0, 0, nullptr, 0),
    S(kTestClear, 0, 0, nullptr, 0),
    S(kTestWalkRange, 0, 0, nullptr, 2),
    // 10: xattr blobs, kept in the cache and written back.
    S(kTestPrepareId, kF1, 0, nullptr, 0),
    S(kTestFetch, 0, 0, nullptr, 0),
    S(kTestSetXattr, kF1, 0, "blob", 0),
    S(kTestCheckXattr, kF1, 0, "blob", 0),
    S(kTestSetXattr, kF1, 0, nullptr, 0),
    S(kTestCheckXattr, kF1, 0, nullptr, 0),
    S(kTestSetXattr, kF1, 0, "blo", 0),
    S(kTestFlush, 0, 0, nullptr, 0),
    S(kTestClear, 0, 0, nullptr, 0),
    S(kTestPrepareId, kF1, 0, nullptr, 0),
    S(kTestFetch, 0, 0, nullptr, 0),
    S(kTestCheckXattr, kF1, 0, "blo", 0),
    S(kTestSetXattr, kF1, 0, "blob2", 0),
    S(kTestSetXattr, kF2, 0, "blob1", 0),
    S(kTestFlush, 0, 0, nullptr, 0),
    S(kTestClear, 0, 0, nullptr, 0),
    S(kTestPrepareId, kF1, 0, nullptr, 0),
    S(kTestPrepareId, kF2, 0, nullptr, 0),
    S(kTestFetch, 0, 0, nullptr, 0),
    S(kTestCheckXattr, kF1, 0, "blob2", 0),
    S(kTestCheckXattr, kF2, 0, "blob1", 0),
    S(kTestEnd, 0, 0, nullptr, 0),
};

#undef S

const char* text_or_none(const char* s) { return s ? s : "(null)"; }

std::string state_names(uint64_t state) {
  char buf[1000];
  describe_item_state(buf, sizeof buf, state);
  return buf;
}

std::string field_names(uint64_t fields) {
  char buf[1000];
  describe_item_fields(buf, sizeof buf, fields);
  return buf;
}

// An item record that owns its fields.
struct scratch_item {
  item_info ii{};
  ~scratch_item() { free_item_info_fields(&ii); }
};

uint64_t last_valid_rank(ovd_state* ovd) {
  std::lock_guard<std::mutex> g(ovd->state_lock);
  return ovd->last_valid_local_rank;
}

class script_run {
 public:
  script_run(ovd_state* ovd, const iiproxy_test_step* steps) : ovd_(ovd), steps_(steps) {
    while (steps_[count_].action != kTestEnd) ++count_;
  }

  int run() {
    for (size_t i = 0;; ++i) {
      const iiproxy_test_step& s = steps_[i];
      std::printf("\n**********TEST ACTION line %d (%u/%lu)***********\n", s.line,
                  static_cast<unsigned>(i + 1), static_cast<unsigned long>(count_));
      if (s.action == kTestEnd) break;
      if (!act(s)) {
        print_iiproxy(ovd_);
        std::printf("tests interrupted line %d\n", s.line);
        std::fflush(stdout);
        return -1;
      }
      if (s.action != kTestMark) print_iiproxy(ovd_);
    }
    std::printf("\ncompleted tests succesfully!\n");
    std::fflush(stdout);
    return 0;
  }

 private:
  bool fail(const char* text) {
    std::printf("%s", text);
    return false;
  }

  bool insert(const iiproxy_test_step& s) {
    scratch_item it;
    item_info& ii = it.ii;
    ii.item_id = s.item_id;
    ii.parent_id = s.parent_id;
    ii.filename = s.filename ? ::strdup(s.filename) : nullptr;
    ii.change_id = next_change_id(ovd_);
    ii.local_rank = next_local_rank(ovd_);
    ii.mode = 0x81a4;
    ii.type_id = 1;
    if (s.arg != 0) {
      if (s.parent_id == 0) {
        add_item_to_collection(&ii, s.arg);
        ii.state |= kStateRootDir;
      } else {
        ii.pkg_root_id = s.arg;
        ii.state |= s.arg == s.item_id ? kStatePkgRoot : kStateInPkg;
      }
    }
    if ((s.item_id & 1) && !(ii.state & (kStateRootDir | kStatePkgRoot)))
      ii.state |= kStateNeedsFtr;
    if (iiproxy_insert_item(ovd_, &ii) != 0) {
      std::printf("failed inserting (i:0x%016llx p:0x%016llx n:\"%s\") in proxy\n",
                  ull{s.item_id}, ull{s.parent_id}, text_or_none(s.filename));
      return false;
    }
    std::lock_guard<std::mutex> g(ovd_->state_lock);
    ovd_->last_valid_local_rank = ii.local_rank;
    if ((s.item_id >> 48) == 1 && s.item_id >= ovd_->max_change_id)
      ovd_->max_change_id = s.item_id + 1;
    std::printf("inserted (i:0x%016llx p:0x%016llx n:\"%s\") in proxy\n", ull{s.item_id},
                ull{s.parent_id}, text_or_none(s.filename));
    return true;
  }

  bool lookup_id(const iiproxy_test_step& s) {
    scratch_item it;
    const int expected = static_cast<int>(s.arg);
    int a = iiproxy_probe_item_by_id(ovd_, &it.ii, s.item_id);
    if (a == kIiproxyFailure) {
      std::printf("error in lookup with item-id 0x%016llx\n", ull{s.item_id});
      return false;
    }
    if (a != expected) {
      std::printf("lookup with item-id 0x%016llx returned %d, expected %d\n", ull{s.item_id}, a,
                  expected);
      return false;
    }
    if (a == kIiproxyNeedsFetch) {
      std::printf("lookup with item-id 0x%016llx: cache miss as expected\n", ull{s.item_id});
    } else if (a == kIiproxyAbsent) {
      std::printf("lookup with item-id 0x%016llx: iidb miss as expected\n", ull{s.item_id});
    } else {
      if (it.ii.parent_id != s.parent_id) {
        std::printf("lookup with item-id 0x%016llx mismatch on parent-id (0x%016llx != 0x%016llx)\n",
                    ull{s.item_id}, ull{it.ii.parent_id}, ull{s.parent_id});
        return false;
      }
      if (s.filename != nullptr &&
          (it.ii.filename == nullptr || std::strcmp(it.ii.filename, s.filename) != 0)) {
        std::printf("lookup with item-id 0x%016llx mismatch on filename ('%s' != '%s')\n",
                    ull{s.item_id}, text_or_none(it.ii.filename), s.filename);
        return false;
      }
      std::printf("lookup with item-id 0x%016llx matches parent-id 0x%016llx and filename \"%s\"\n",
                  ull{s.item_id}, ull{s.parent_id}, text_or_none(s.filename));
    }
    return true;
  }

  bool lookup_name(const iiproxy_test_step& s) {
    scratch_item it;
    const int expected = static_cast<int>(s.arg);
    const char* name = text_or_none(s.filename);
    int a = iiproxy_probe_item_by_filename(ovd_, &it.ii, s.parent_id, s.filename);
    if (a == kIiproxyFailure) {
      std::printf("error in lookup with parent-id 0x%016llx and filename '%s'\n",
                  ull{s.parent_id}, name);
      return false;
    }
    if (a != expected) {
      std::printf("lookup with parent-id 0x%016llx and filename '%s' returned %d, expected %d\n",
                  ull{s.parent_id}, name, a, expected);
      return false;
    }
    if (a == kIiproxyNeedsFetch) {
      std::printf("lookup with parent-id 0x%016llx and filename '%s': cache miss as expected\n",
                  ull{s.parent_id}, name);
    } else if (a == kIiproxyAbsent) {
      std::printf("lookup with parent-id 0x%016llx and filename '%s': iidb miss as expected\n",
                  ull{s.parent_id}, name);
    } else {
      if (it.ii.item_id != s.item_id) {
        std::printf("lookup with parent-id 0x%016llx and filename '%s' mismatch on item-id "
                    "(0x%016llx != 0x%016llx)\n",
                    ull{s.parent_id}, name, ull{it.ii.item_id}, ull{s.item_id});
        return false;
      }
      std::printf("lookup with parent-id 0x%016llx and filename '%s' matches item-id 0x%016llx\n",
                  ull{s.parent_id}, name, ull{s.item_id});
    }
    return true;
  }

  // The item as the cache has it, for a change; false (logged) when it cannot be had.
  bool current(const iiproxy_test_step& s, scratch_item* it) {
    if (iiproxy_lookup_item_by_id(ovd_, &it->ii, s.item_id) != kIiproxyServed) {
      std::printf("lookup with item-id 0x%016llx was expected to succeed but failed\n",
                  ull{s.item_id});
      return false;
    }
    return true;
  }

  bool update_fields(const iiproxy_test_step& s) {
    const std::string fields = field_names(s.arg);
    scratch_item it;
    if (!current(s, &it)) return false;
    if (s.arg & kFieldChangeId) it.ii.change_id = next_change_id(ovd_);
    it.ii.parent_id = s.parent_id;
    std::free(it.ii.filename);
    it.ii.filename = s.filename ? ::strdup(s.filename) : nullptr;
    if (iiproxy_update_item(ovd_, &it.ii, s.arg) != 0) {
      std::printf("failed updating fields (%s) of (i:0x%016llx p:0x%016llx n:\"%s\")\n",
                  fields.c_str(), ull{s.item_id}, ull{s.parent_id}, text_or_none(s.filename));
      return false;
    }
    std::printf("updating fields (%s) of (i:0x%016llx p:0x%016llx n:\"%s\")\n", fields.c_str(),
                ull{s.item_id}, ull{s.parent_id}, text_or_none(s.filename));
    return true;
  }

  bool set_state(const iiproxy_test_step& s) {
    const std::string names = state_names(s.arg);
    scratch_item it;
    if (!current(s, &it)) return false;
    it.ii.state = s.arg;
    if (iiproxy_update_item(ovd_, &it.ii, kFieldState) != 0) {
      std::printf("failed updating state of (i:0x%016llx p:0x%016llx n:\"%s\") to %s\n",
                  ull{s.item_id}, ull{s.parent_id}, text_or_none(s.filename), names.c_str());
      return false;
    }
    std::printf("updating state of (i:0x%016llx p:0x%016llx n:\"%s\") to %s\n", ull{s.item_id},
                ull{s.parent_id}, text_or_none(s.filename), names.c_str());
    return true;
  }

  bool change_state(const iiproxy_test_step& s, bool add) {
    const std::string names = state_names(s.arg);
    int rc = add ? iiproxy_update_item_state(ovd_, s.item_id, 0, s.arg)
                 : iiproxy_update_item_state(ovd_, s.item_id, s.arg, 0);
    if (rc != 0) {
      if (add)
        std::printf("failed updating state of (i:0x%016llx ) to %s\n", ull{s.item_id},
                    names.c_str());
      else
        std::printf("failed updating state of (i:0x%016llx) to %s\n", ull{s.item_id},
                    names.c_str());
      return false;
    }
    if (add)
      std::printf("adding to (i:0x%016llxlx) state of %s\n", ull{s.item_id}, names.c_str());
    else
      std::printf("clearing in (i:0x%016llx) %s\n", ull{s.item_id}, names.c_str());
    return true;
  }

  bool set_xattr(const iiproxy_test_step& s) {
    const uint64_t item_id = s.item_id;
    if (s.filename == nullptr) {
      if (iiproxy_remove_xattr_blob(ovd_, &item_id) != 0) {
        std::printf("failed removing xattr of (i:0x%016llx)\n", ull{item_id});
        return false;
      }
    } else {
      // The blob is the text with its terminating zero.
      item_info blob{};
      blob.xattr_blob = reinterpret_cast<uint8_t*>(const_cast<char*>(s.filename));
      blob.xattr_size = std::strlen(s.filename) + 1;
      uint8_t* sum = item_make_xattr_checksum(&blob);
      int rc = sum == nullptr ? -1
                              : iiproxy_store_xattr_blob(ovd_, &item_id, blob.xattr_blob, sum,
                                                         blob.xattr_size);
      std::free(sum);
      if (rc != 0) {
        std::printf("failed updating xattr of (i:0x%016llx) to %s\n", ull{item_id}, s.filename);
        return false;
      }
    }
    std::printf("set xattr of (i:0x%016llx) to %s\n", ull{item_id}, text_or_none(s.filename));
    return true;
  }

  bool check_xattr(const iiproxy_test_step& s) {
    const uint64_t item_id = s.item_id;
    std::printf("checking if xattr of (i:0x%016llx) is %s\n", ull{item_id},
                text_or_none(s.filename));
    uint64_t size = 0;
    uint8_t sum[kChecksumBytes];
    uint8_t* blob = iiproxy_copy_xattr_blob(ovd_, &item_id, &size, sum);
    const uint64_t want = s.filename ? std::strlen(s.filename) + 1 : 0;
    const bool same = s.filename == nullptr
                          ? blob == nullptr
                          : blob != nullptr && size == want && std::memcmp(blob, s.filename, want) == 0;
    if (!same) {
      std::printf("blob of (i:0x%016llx) is \"%.*s\", should be \"%s\" with size:%llu\n",
                  ull{item_id}, blob ? static_cast<int>(size) : 0,
                  blob ? reinterpret_cast<const char*>(blob) : "", text_or_none(s.filename),
                  ull{want});
    }
    std::free(blob);
    return same;
  }

  bool act(const iiproxy_test_step& s) {
    switch (s.action) {
      case kTestPrepareId:
        if (iiproxy_prepare_fetch_by_id(ovd_, s.item_id) != 0) return fail("failed preparing fetch\n");
        std::printf("prepared fetch for i:0x%016llx\n", ull{s.item_id});
        return true;
      case kTestPrepareFilename:
        if (iiproxy_prepare_fetch_by_filename(ovd_, s.parent_id, s.filename) != 0)
          return fail("failed preparing fetch\n");
        std::printf("prepared fetch for p:0x%016llx n:\"%s\"\n", ull{s.parent_id},
                    text_or_none(s.filename));
        return true;
      case kTestPreparePkg:
        if (iiproxy_prepare_fetch_by_pkg_id(ovd_, s.arg) != 0) return fail("failed preparing fetch\n");
        std::printf("prepared fetch for pkg:0x%016llx\n", ull{s.arg});
        return true;
      case kTestPrepareCol:
        if (iiproxy_prepare_fetch_by_col_id(ovd_, s.arg) != 0) return fail("failed preparing fetch\n");
        std::printf("prepared fetch for col:0x%016llx\n", ull{s.arg});
        return true;
      case kTestPrepareState:
        if (iiproxy_prepare_fetch_by_state(ovd_, s.arg, static_cast<uint32_t>(s.parent_id)) != 0)
          return fail("failed preparing fetch\n");
        std::printf("prepared fetch for state:%s, max-count:%u\n", state_names(s.arg).c_str(),
                    static_cast<unsigned>(s.parent_id));
        return true;
      case kTestPrepareRange:
        if (iiproxy_prepare_find_changes_in_local_range(ovd_, s.item_id) != 0) {
          std::printf("failed finding changes after %llu\n", ull{s.item_id});
          return false;
        }
        std::printf("prepared find by local_rank:%llu\n", ull{s.item_id});
        return true;
      case kTestFetch:
        if (iiproxy_fetch_items(ovd_, 0) != 0) return fail("failed in fetch\n");
        std::printf("fetched prepared items\n");
        return true;
      case kTestWalkRange: {
        int a = iiproxy_iterate_changes_in_local_range(ovd_, s.item_id, s.parent_id,
                                                       print_item_id_cb, nullptr);
        if (a != static_cast<int>(s.arg)) {
          std::printf("failed iterating changes in %llu\n", ull{s.item_id});
          return false;
        }
        std::printf("fetched for local_rank:%llu\n", ull{s.item_id});
        return true;
      }
      case kTestLookupId: return lookup_id(s);
      case kTestLookupFilename: return lookup_name(s);
      case kTestInsert: return insert(s);
      case kTestUpdateFields: return update_fields(s);
      case kTestSetState: return set_state(s);
      case kTestAddState: return change_state(s, true);
      case kTestClearState: return change_state(s, false);
      case kTestSetXattr: return set_xattr(s);
      case kTestCheckXattr: return check_xattr(s);
      case kTestDelete:
        if (iiproxy_delete_item(ovd_, s.item_id) != 0) {
          std::printf("error in delete with item-id 0x%016llx\n", ull{s.item_id});
          return false;
        }
        std::printf("deleted item with item-id 0x%016llx\n", ull{s.item_id});
        return true;
      case kTestMark:
        mark_ = last_valid_rank(ovd_);
        return true;
      case kTestDeleteStale:
        if (iiproxy_delete_stale_pkg_items(ovd_, s.arg, mark_) != 0)
          return fail("failed in iiproxy_delete_stale_pkg_items()\n");
        std::printf("deleted items in pkg 0x%016llx with local-rank < %llu\n", ull{s.arg},
                    ull{mark_});
        return true;
      case kTestFlush:
        if (iiproxy_flush_items(ovd_, 0) != 0) return fail("failed in flush\n");
        std::printf("flushed updated items\n");
        return true;
      case kTestClear:
        if (iiproxy_clear(ovd_) != 0) return fail("failed in clear\n");
        std::printf("cleared item-proxy\n");
        return true;
      default:
        return fail("unknown test action\n");
    }
  }

  ovd_state* ovd_;
  const iiproxy_test_step* steps_;
  size_t count_ = 0;
  uint64_t mark_ = 0;
};

void print_record_line(const iiproxy_record* rec) {
  print_cached_item(rec);
  std::printf("\n");
}

}  // namespace

const iiproxy_test_step* iiproxy_test_script(size_t* count) {
  *count = sizeof kScript / sizeof kScript[0] - 1;
  return kScript;
}

int iiproxy_run_test_script(ovd_state* scratch, const iiproxy_test_step* steps) {
  script_run run(scratch, steps);
  return run.run();
}

int iiproxy_self_test(ovd_state*) {
  // A db of its own: what the script inserts and writes back must never reach the user's.
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/ovd-iiproxy-test-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    OVLOG_ERR("could not make a folder for the item cache test (%s)\n", std::strerror(errno));
    return -1;
  }
  int result = -1;
  {
    ovd_state scratch;
    if (iidb_open(&scratch, templ.c_str()) == 0) {
      init_id_counters(&scratch, 1);
      if (iiproxy_init(&scratch) == 0) result = iiproxy_run_test_script(&scratch, kScript);
      iiproxy_free(&scratch);
      iidb_close(&scratch);
    } else {
      OVLOG_ERR("could not open the item cache test's db in %s\n", templ.c_str());
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(templ, ec);
  return result;
}

// ---- Dumps ----

void print_cached_item(const iiproxy_record* rec) {
  std::printf("item at %p", static_cast<const void*>(rec));
  if (rec == nullptr) return;
  const item_info& ii = rec->ii;
  std::printf(" (r:%llu i:0x%016llx c:0x%016llx p:0x%016llx", ull{ii.local_rank}, ull{ii.item_id},
              ull{ii.change_id}, ull{ii.parent_id});
  if (ii.pkg_root_id != 0) std::printf(" pkg:0x%016llx", ull{ii.pkg_root_id});
  if (ii.xattr_blob != nullptr && ii.xattr_size != 0) {
    // Up to the blob's first zero: the test's blobs are texts.
    size_t n = strnlen(reinterpret_cast<const char*>(ii.xattr_blob), ii.xattr_size);
    std::printf(" blob:\"%.*s\"", static_cast<int>(n), reinterpret_cast<const char*>(ii.xattr_blob));
  }
  std::printf(" n:\"%s\" s:%s)", text_or_none(ii.filename), state_names(ii.state).c_str());
  if (rec->is_new) std::printf(" new");
  if (rec->changed_fields != 0) std::printf(" changed:(%s)", field_names(rec->changed_fields).c_str());
}

void print_iiproxy(ovd_state* ovd) {
  iiproxy_lock g(ovd);
  const iiproxy* c = ovd->item_cache;
  if (c == nullptr) return;
  std::printf("id-map: count:%u, capacity:%u\n", static_cast<unsigned>(c->ids.size()),
              static_cast<unsigned>(c->ids.capacity()));
  for (const iiproxy_id_key& k : c->ids) {
    std::printf("  item-id: 0x%016llx%s, ", ull{k.item_id}, k.needs_fetch ? " needs fetch" : "");
    print_record_line(k.rec.get());
  }
  std::printf("parent-map: count:%u, capacity:%u\n", static_cast<unsigned>(c->parents.size()),
              static_cast<unsigned>(c->parents.capacity()));
  for (const iiproxy_parent_key& p : c->parents) {
    std::printf("  parent-id: 0x%016llx, children: count:%u, capacity:%u\n", ull{p.parent_id},
                static_cast<unsigned>(p.names.size()), static_cast<unsigned>(p.names.capacity()));
    for (const iiproxy_name_key& n : p.names) {
      std::printf("    filename: \"%s\"%s, ", n.filename.c_str(), n.needs_fetch ? " needs fetch" : "");
      print_record_line(n.rec);
    }
  }
  auto lists = [](const char* what, const char* key, const std::vector<iiproxy_list_key>& keys) {
    std::printf("%s-map: count:%u\n", what, static_cast<unsigned>(keys.size()));
    for (const iiproxy_list_key& k : keys) {
      std::printf("  %s-id: 0x%016llx, %s: count:%u, capacity:%u\n", what, ull{k.id}, key,
                  static_cast<unsigned>(k.recs.size()), static_cast<unsigned>(k.recs.capacity()));
      for (const iiproxy_record* r : k.recs) {
        std::printf("    ");
        print_record_line(r);
      }
    }
  };
  lists("pkg", "pkg-items", c->pkgs);
  lists("col", "col-roots", c->cols);
  std::printf("state-maps: count:%u\n", static_cast<unsigned>(c->state_maps.size()));
  for (const iiproxy_state_map& m : c->state_maps) {
    std::printf("  state:%s, count:%u, max-count:%u, ", state_names(m.mask).c_str(),
                static_cast<unsigned>(m.ids.size()), m.max_count);
    for (uint64_t v : m.ids) std::printf("0x%016llx ", ull{v});
    std::printf("\n");
  }
  std::printf("deleted-ids: count:%u\n", static_cast<unsigned>(c->deleted_ids.size()));
  for (uint64_t v : c->deleted_ids) std::printf("  deleted-id: 0x%016llx\n", ull{v});
  std::printf("local-rank: count:%u\n", static_cast<unsigned>(c->ranks.size()));
  for (const iiproxy_rank_entry& e : c->ranks) {
    std::printf("%llu -> ", ull{e.local_rank});
    print_record_line(record_of(e.record));
  }
  std::fflush(stdout);
}

int print_item_id_cb(void*, item_info* ii) {
  std::printf("   item: 0x%016llx\n", ull{ii->item_id});
  return 0;
}

}  // namespace ovd
