// The cache's built-in test: its script runs to the end on a db of its own, and a step whose
// outcome differs from the script stops it there.
#include "itemdb/iiproxy_selftest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "itemdb/iiproxy_fixture.h"

namespace ovd::testing {
namespace {

TEST(IiproxySelfTest, ScriptRunsToTheEndOnADbOfItsOwn) {
  daemon_db user(false);
  const auto before = db_rows(user.get());
  size_t count = 0;
  iiproxy_test_script(&count);
  ::testing::internal::CaptureStdout();
  int rc = iiproxy_self_test(user.get());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, 0) << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
  EXPECT_NE(out.find("\ncompleted tests succesfully!\n"), std::string::npos);
  EXPECT_NE(out.find("(" + std::to_string(count) + "/" + std::to_string(count) + ")"),
            std::string::npos);
  EXPECT_NE(out.find("cache miss as expected"), std::string::npos);
  EXPECT_NE(out.find("iidb miss as expected"), std::string::npos);
  // The daemon's own db saw none of it.
  EXPECT_EQ(db_rows(user.get()), before);
  EXPECT_EQ(user->item_cache, nullptr);
}

// The first steps of the script up to and including step n, then the end.
std::vector<iiproxy_test_step> first_steps(size_t n) {
  size_t count = 0;
  const iiproxy_test_step* script = iiproxy_test_script(&count);
  std::vector<iiproxy_test_step> steps(script, script + n);
  steps.push_back({0, kTestEnd, 0, 0, nullptr, 0, 0});
  return steps;
}

TEST(IiproxySelfTest, AStepThatDiffersStopsTheRunThere) {
  // Find the first lookup that expects a served item and expect a miss instead.
  size_t count = 0;
  const iiproxy_test_step* script = iiproxy_test_script(&count);
  size_t at = 0;
  while (!(script[at].action == kTestLookupId && script[at].arg == 0)) ++at;
  std::vector<iiproxy_test_step> steps = first_steps(at + 3);
  steps[at].arg = 2;
  const int line = steps[at].line;
  const int next_line = steps[at + 1].line;

  struct case_t {
    const char* name;
    int action;  // replaces the step's action, -1: keep it
    const char* reason;
  };
  const case_t cases[] = {
      {"wrong answer", -1, "returned 0, expected 2"},
      {"unknown action", 99, "unknown test action\n"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<iiproxy_test_step> run = steps;
    if (c.action >= 0) run[at].action = c.action;
    daemon_db scratch(true);
    ::testing::internal::CaptureStdout();
    int rc = iiproxy_run_test_script(scratch.get(), run.data());
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, -1);
    EXPECT_NE(out.find(c.reason), std::string::npos);
    EXPECT_NE(out.find("tests interrupted line " + std::to_string(line) + "\n"), std::string::npos);
    // Nothing after the failing step ran, and the run did not claim success.
    EXPECT_EQ(out.find("TEST ACTION line " + std::to_string(next_line) + " "), std::string::npos);
    EXPECT_EQ(out.find("completed tests"), std::string::npos);
  }
}

}  // namespace
}  // namespace ovd::testing
