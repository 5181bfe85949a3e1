// The daemon made the emulated cloud peer: its peer flags, the item cache unless the environment
// says no, and the cache's self-test as the result when asked for.
#include "daemon/emulated_cloud.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iiproxy.h"
#include "itemdb/item_flags.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "sync/id_counters.h"
#include "sync/peer.h"

namespace ovd::testing {
namespace {

TEST(EmulatedCloud, WhatTheFlagBrings) {
  struct case_t {
    const char* name;
    int flag;
    bool no_cache_env;
    bool self_test;
    bool cache;
    uint64_t peer_flags;
    const char* line;  // a log line it writes, or null
  };
  const uint64_t kCloud = kPeerNimbrel | kPeerFakeNbl;
  const case_t cases[] = {
      {"flag clear", 0, false, false, false, 0, nullptr},
      {"flag set", 1, false, false, true, kCloud, "faking that we're a nbl server!"},
      {"without the cache", 1, true, false, false, kCloud, "not initializing iiproxy for fake_nbl"},
      {"with the self-test", 1, false, true, true, kCloud, "faking that we're a nbl server!"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ovd_state ovd;
    ASSERT_EQ(iidb_open(&ovd, dir.path().c_str()), 0);
    init_id_counters(&ovd, 1);
    peer_state me;
    me.flags = kPeerMe;
    ovd.this_peer = &me;
    ovd.emulated_cloud = c.flag;
    if (c.no_cache_env)
      setenv("OVD_NO_IIPROXY", "1", 1);
    else
      unsetenv("OVD_NO_IIPROXY");
    LogCapture log;
    ::testing::internal::CaptureStdout();
    int rc = ovd_start_emulated_cloud(&ovd, c.self_test);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ovd.item_cache != nullptr, c.cache);
    EXPECT_EQ(me.flags, kPeerMe | c.peer_flags);
    if (c.line != nullptr) {
      EXPECT_TRUE(log.contains(c.line));
    }
    EXPECT_EQ(out.find("completed tests succesfully!") != std::string::npos, c.self_test);
    unsetenv("OVD_NO_IIPROXY");
    iiproxy_free(&ovd);
    iidb_close(&ovd);
  }
}

}  // namespace
}  // namespace ovd::testing
