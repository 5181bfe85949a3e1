// The item cache's built-in test and its dumps.
//
// The test drives the cache through a fixed script against a db of its own in a temporary folder
// (never the user's: its items would stay and sync), printing every step and the whole cache
// after it to standard output, and stops at the first step whose outcome differs from the
// script. Its lookups see the cache's first answer (a key not loaded yet is a miss), not the
// answer after the miss rule's fetch.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovd {

struct item_info;
struct iiproxy_record;
struct ovd_state;

// What a step does.
enum iiproxy_test_action : int {
  kTestPrepareId = 0,
  kTestPrepareFilename = 1,
  kTestPreparePkg = 2,
  kTestPrepareCol = 3,
  kTestPrepareState = 4,     // arg: the state bits, parent_id: the maximum count
  kTestPrepareRange = 5,     // item_id: the rank
  kTestFetch = 6,
  kTestWalkRange = 7,        // item_id: low, parent_id: high, arg: the expected answer
  kTestLookupId = 8,         // arg: the expected answer; parent and filename to compare
  kTestLookupFilename = 9,   // arg: the expected answer; item id to compare
  kTestInsert = 10,          // arg: collection of a root, else package root id
  kTestUpdateFields = 11,    // arg: the changed-field mask
  kTestSetState = 12,        // arg: the state
  kTestAddState = 13,
  kTestClearState = 14,
  kTestSetXattr = 15,        // filename: the blob's text, none to remove it
  kTestCheckXattr = 16,      // filename: the expected text, none for no blob
  kTestDelete = 17,
  kTestMark = 18,            // the last valid local rank becomes the mark
  kTestDeleteStale = 19,     // arg: the package root id
  kTestFlush = 20,
  kTestClear = 21,
  kTestEnd = 22,
};

struct iiproxy_test_step {
  int line;
  int action;
  uint64_t item_id;
  uint64_t parent_id;
  const char* filename;
  uint32_t unused;
  uint64_t arg;
};

// Runs the built-in script on a fresh db in a temporary folder, which it removes afterwards.
// ovd is the daemon's state; it is left untouched. 0, or -1 at the first failing step.
int iiproxy_self_test(ovd_state* ovd);
// Runs steps (ended by kTestEnd) against the cache of scratch, a daemon state with its own db,
// item cache and id counters. 0, or -1.
int iiproxy_run_test_script(ovd_state* scratch, const iiproxy_test_step* steps);
// The built-in script (ended by kTestEnd) and its number of steps.
const iiproxy_test_step* iiproxy_test_script(size_t* count);

// ---- Dumps, to standard output ----
void print_cached_item(const iiproxy_record* rec);
void print_iiproxy(ovd_state* ovd);
// An iteration callback printing the item's id; goes on.
int print_item_id_cb(void* ctx, item_info* ii);

}  // namespace ovd
