// Fakes of the services that applying items, conflict losers, rollback and kills call in file
// tracking, transfers and the transfer engine, recording each call; and a world on a real item db
// with them in place, whose stage paths lie in the test's folder.
#pragma once

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "itemdb/iidb_items.h"
#include "sync/apply_services.h"
#include "sync/sync_items_fixture.h"
#include "sync/update_plan.h"

namespace ovd::testing {

// What the fake services were called with, next to the answers a test wants from them. The fakes
// capture nothing, so they reach this state through apply_world() and take mu to record a call.
struct fake_apply_world {
  std::mutex mu;
  std::vector<std::pair<uint64_t, uint32_t>> handled;  // item id, plan flags
  uint64_t remote_update_seen = 0;  // the daemon's remote update item while handing on
  // What the fake handle_updated_fields returns; the apply tests set 1 to make the hand-on fail.
  int handle_result = 0;
  std::vector<uint64_t> ftr_added, ftr_deleted, ftr_stopped;
  std::vector<uint64_t> genstore_removed, generations_removed;
  std::vector<std::string> coordinated_reads;  // paths
  int pending_read = 0;
  std::vector<uint64_t> made_live;
  std::vector<uint64_t> failed_added, failed_removed;
  std::vector<uint64_t> saved_with_link;
  std::string stage_dir;  // empty: no stage paths
  int online = 1;

  // The object outlives the single test, so a field added above needs its default restored here
  // too, or one test's records and answers would show up in the next.
  void reset() {
    std::lock_guard<std::mutex> g(mu);
    handled.clear();
    remote_update_seen = 0;
    handle_result = 0;
    ftr_added.clear();
    ftr_deleted.clear();
    ftr_stopped.clear();
    genstore_removed.clear();
    generations_removed.clear();
    coordinated_reads.clear();
    pending_read = 0;
    made_live.clear();
    failed_added.clear();
    failed_removed.clear();
    saved_with_link.clear();
    stage_dir.clear();
    online = 1;
  }
};

// A static inside an inline function is one object for the whole program, so the fakes and the
// tests see the same records whichever source file they are built in.
inline fake_apply_world& apply_world() {
  static fake_apply_world w;
  return w;
}

// The name is the id as 16 hex digits with leading zeros: item 0x0002000000000900 lies at
// stage_dir + "/0002000000000900". Sixteen digits and the terminating zero fit the 32 bytes.
inline std::string stage_path_of(uint64_t item_id) {
  char name[32];
  std::snprintf(name, sizeof name, "%016" PRIx64, item_id);
  return apply_world().stage_dir + "/" + name;
}

// The table starts zeroed, so a service that gets no fake below stays null. The fakes record the
// id or path they were given and do no real work on files or transfers.
inline apply_services fake_apply_services() {
  apply_services s{};
  s.handle_updated_fields = [](ovd_state* ovd, peer_state*, item_info* newii,
                               item_update_plan* plan) {
    std::lock_guard<std::mutex> g(apply_world().mu);
    apply_world().handled.emplace_back(newii->item_id, plan->flags);
    // Taken during the call, because the daemon's value is back at 0 once the apply has returned
    // and a test could not see it then.
    apply_world().remote_update_seen = ovd->remote_update_item.load();
    return apply_world().handle_result;
  };
  s.remove_from_genstore = [](ovd_state*, uint64_t original, const char*, uint32_t) {
    std::lock_guard<std::mutex> g(apply_world().mu);
    apply_world().genstore_removed.push_back(original);
    return 0;
  };
  s.remove_all_generations = [](ovd_state*, uint64_t id, uint32_t) {
    std::lock_guard<std::mutex> g(apply_world().mu);
    apply_world().generations_removed.push_back(id);
    return 0;
  };
  s.has_pending_coordinated_read = [](uint64_t) { return apply_world().pending_read; };
  s.schedule_coordinated_read = [](ovd_state*, uint64_t, uint64_t, const char* path, uint32_t,
                                   int) {
    std::lock_guard<std::mutex> g(apply_world().mu);
    // Kept as a std::string, so the record does not depend on the caller's path buffer.
    apply_world().coordinated_reads.push_back(path);
    return 0;
  };
  s.ftr_stage_path = [](ovd_state*, uint64_t id, uint64_t, char* buf, size_t size) {
    // Without a stage folder the answer is -1, no stage path. Otherwise the result is the path's
    // length as snprintf counts it.
    if (apply_world().stage_dir.empty()) return -1;
    return std::snprintf(buf, size, "%s", stage_path_of(id).c_str());
  };
  s.ftr_save_with_link = [](item_info* ii, const char*, ovd_state*) {
    std::lock_guard<std::mutex> g(apply_world().mu);
    apply_world().saved_with_link.push_back(ii->item_id);
    return 0;
  };
  s.make_item_live_if_ready = [](ovd_state*, peer_state*, item_info* ii, int) {
    std::lock_guard<std::mutex> g(apply_world().mu);
    apply_world().made_live.push_back(ii->item_id);
    return 0;
  };
  s.peer_is_online = [](peer_state*) { return apply_world().online; };
  s.add_failed_transfer = [](ovd_state*, const item_info* ii, peer_state*) {
    std::lock_guard<std::mutex> g(apply_world().mu);
    apply_world().failed_added.push_back(ii->item_id);
    return 0;
  };
  s.remove_failed_transfer = [](ovd_state*, const item_info* ii, peer_state*) {
    std::lock_guard<std::mutex> g(apply_world().mu);
    apply_world().failed_removed.push_back(ii->item_id);
    return 0;
  };
  s.ftr_add = [](ovd_state*, uint64_t id, const uint8_t*) {
    std::lock_guard<std::mutex> g(apply_world().mu);
    apply_world().ftr_added.push_back(id);
    return 0;
  };
  s.ftr_del = [](ovd_state*, uint64_t id) {
    std::lock_guard<std::mutex> g(apply_world().mu);
    apply_world().ftr_deleted.push_back(id);
    return 0;
  };
  s.ftr_stop = [](ovd_state*, uint64_t id) {
    std::lock_guard<std::mutex> g(apply_world().mu);
    apply_world().ftr_stopped.push_back(id);
    return 0;
  };
  s.note_item_id_change = [](ovd_state*, uint64_t, uint64_t) { return 0; };
  return s;
}

// Takes mu itself, so a caller must not hold it already: std::mutex cannot be locked twice by one
// thread. The lock protects v only when v is one of apply_world()'s lists.
inline bool recorded(const std::vector<uint64_t>& v, uint64_t id) {
  std::lock_guard<std::mutex> g(apply_world().mu);
  for (uint64_t x : v)
    if (x == id) return true;
  return false;
}

// Puts the fakes in place around each test. The base world is set up first and torn down last.
// apply_set_services gets the address of the member services_, so TearDown passes null before the
// fixture goes away.
class ApplyWorld : public SyncItemsWorld {
 protected:
  void SetUp() override {
    SyncItemsWorld::SetUp();
    apply_world().reset();
    services_ = fake_apply_services();
    apply_set_services(&services_);
  }
  void TearDown() override {
    apply_set_services(nullptr);
    SyncItemsWorld::TearDown();
  }
  // The item's live row (dead ones too) into t; false when there is none.
  bool row(uint64_t item_id, test_item& t) {
    // Tests read several rows into one test_item, so the strings of the previous row are freed
    // before the struct is zeroed; the other way round their pointers would be lost.
    free_item_info_fields(&t.ii);
    std::memset(&t.ii, 0, sizeof t.ii);
    t->item_id = item_id;
    return iidb_get_item(&ovd_, IIDB_KEY_ITEM_ID, t.get(), IIDB_WITH_DEAD | IIDB_KEEP_LIVE_ROW) ==
           0;
  }
  long long shadow_rows(uint64_t item_id) {
    return query("select count(*) from shadow_table where item_id = " + std::to_string(item_id) +
                 ";");
  }
  // cond goes into the statement as it stands, so it is SQL text and brings its own quotes, such
  // as x'..' around a checksum.
  long long rows_where(const std::string& cond) {
    return query("select count(*) from item_table where " + cond + ";");
  }
  // Item locks still held. The tests expect 0 after successful and failed applies alike, which
  // catches a path that returns without unlocking.
  int locks() {
    std::lock_guard<std::mutex> g(ovd_.item_locks_lock);
    return ovd_.num_item_locks;
  }
  uint64_t quota_total() { return quota_snapshot(&ovd_).total; }

  apply_services services_{};
};

}  // namespace ovd::testing
