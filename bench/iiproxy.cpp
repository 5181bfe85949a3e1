// One message of 5,000 item updates (each item read by id, changed and written), handled with
// the item cache in front of the db and without it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_items.h"
#include "itemdb/iiproxy.h"
#include "itemdb/item.h"
#include "platform/omnivel/log.h"
#include "sync/id_counters.h"

namespace {

using ovd::item_info;
using ovd::ovd_state;

constexpr uint64_t kItems = 5000;
constexpr uint64_t kFirst = 0x1000;

// A daemon state on a db of its own holding the items, removed afterwards.
class message_bench {
 public:
  explicit message_bench(bool cache) {
    char tmpl[] = "/tmp/ovd-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    if (ovd::iidb_open(&ovd_, dir_.c_str()) != 0) return;
    ovd::init_id_counters(&ovd_, 1);
    for (uint64_t i = 0; i < kItems; ++i) {
      item_info ii{};
      ii.item_id = kFirst + i;
      ii.change_id = kFirst + i;
      ii.local_rank = i + 1;
      ii.parent_id = 0x10 + i / 100;
      ii.mode = 0x81a4;
      std::string name = "file-" + std::to_string(i);
      ii.filename = ::strdup(name.c_str());
      bool ok = ovd::insert_item(&ovd_, &ii, 0, ovd::IIDB_NO_STATUS_NOTE) == 0;
      ovd::free_item_info_fields(&ii);
      if (!ok) return;
    }
    ovd::iidb_flush(0, &ovd_);
    if (cache && ovd::iiproxy_init(&ovd_) != 0) return;
    ready_ = true;
  }
  ~message_bench() {
    ovd::iiproxy_free(&ovd_);
    if (ovd_.db) ovd::iidb_close(&ovd_);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  bool ready() const { return ready_; }

  // One message: (with the cache) the ids queued and loaded, every item read, changed and
  // written, (with the cache) the work written back and the cache emptied. False on a failure.
  bool message(uint64_t round) {
    const bool cache = ovd_.item_cache != nullptr;
    if (cache) {
      for (uint64_t i = 0; i < kItems; ++i) ovd::iiproxy_prepare_fetch_by_id(&ovd_, kFirst + i);
      if (ovd::iiproxy_fetch_items(&ovd_, 0) != 0) return false;
    }
    for (uint64_t i = 0; i < kItems; ++i) {
      item_info ii{};
      ii.item_id = kFirst + i;
      if (ovd::iidb_get_item(&ovd_, ovd::IIDB_KEY_ITEM_ID, &ii, 0) != 0) return false;
      ii.size = round;
      int rc = ovd::iidb_update_item(&ovd_, &ii, ovd::kFieldSize, 0);
      ovd::free_item_info_fields(&ii);
      if (rc != 0) return false;
    }
    if (cache && ovd::iiproxy_flush_and_clear(&ovd_, 0) != 0) return false;
    return ovd::iidb_flush(0, &ovd_) == 0;
  }

 private:
  std::string dir_;
  ovd_state ovd_;
  bool ready_ = false;
};

void BM_MessageOfItemUpdates(benchmark::State& state) {
  ovd::omnivel::log_set_all_levels(ovd::omnivel::kLogErr);
  message_bench b(state.range(0) != 0);
  if (!b.ready()) {
    state.SkipWithError("could not set up the db");
    return;
  }
  uint64_t round = 0;
  for (auto _ : state) {
    if (!b.message(++round)) {
      state.SkipWithError("a message failed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kItems));
  state.SetLabel(state.range(0) ? "with the item cache" : "db alone");
}
BENCHMARK(BM_MessageOfItemUpdates)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
