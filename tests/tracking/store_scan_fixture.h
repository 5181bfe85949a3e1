// The scanner's root and db with a generational store under the temp folder (importing and
// deleting nothing of its own) and this device's identity set, for the tests of the tasks that
// put versions into the store: the coordinated writes and going live.
#pragma once

#include <cstring>
#include <string>

#include "support/temp_dir.h"
#include "tracking/genstore.h"
#include "tracking/scan_fixture.h"

namespace ovd::testing {

inline int no_store_import(ovd_state*, const char*, item_info*, int, fsinfo_stat_cb) { return 0; }
inline int no_store_delete(ovd_state*, uint64_t) { return 0; }

class StoreScanTest : public ScanTest {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    genstore_services gs{no_store_import, no_store_delete, rec_quota};
    genstore_set_services(&gs);
    gen_store_set_base(dir_.sub("genstore"));
    for (int i = 0; i < 16; ++i) ovd_.uuid[i] = static_cast<uint8_t>(0xA0 + i);
    std::memcpy(peer_.uuid, ovd_.uuid, 16);
    ovd_.computer_name = "desk";
  }
  void TearDown() override {
    genstore_set_services(nullptr);
    gen_store_set_base("");
    ScanTest::TearDown();
  }
};

}  // namespace ovd::testing
