// The start-up's root check: a top-level root whose folder is empty, or gone, while the db still
// expects items in it stops the start-up instead of being read as deletions.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "daemon/docs_dir.h"
#include "itemdb/iidb_iter.h"
#include "itemdb/item_flags.h"
#include "itemdb/item_rows_fixture.h"

namespace ovd::testing {
namespace {

class RootCheckTest : public ItemRowsTest {};

TEST_F(RootCheckTest, EmptiedOrMissingRootFolderWithExpectedItemsStopsTheWalk) {
  constexpr uint64_t kRoot = 3;
  struct Child {
    const char* name;
    uint64_t state;
  };
  struct Case {
    const char* what;
    const char* local_name;  // "<dir>" is the case's folder; absolute means top level
    bool make_folder;
    std::vector<const char*> files;  // put in the folder
    std::vector<Child> children;     // rows under the root
    uint64_t root_state;
    int ok, rc;
  };
  const std::vector<Case> cases = {
      {"folder with a file", "<dir>", true, {"a.txt"}, {{"a.txt", 0}}, 0, 1, 0},
      {"emptied folder", "<dir>", true, {}, {{"a.txt", 0}, {"b.txt", 0}}, 0, 0, -1},
      {"missing folder counts as empty", "<dir>", false, {}, {{"a.txt", 0}}, 0, 0, -1},
      {"only bookkeeping files left", "<dir>", true, {".ovd", ".localized", ".do-not-delete"},
       {{"a.txt", 0}}, 0, 0, -1},
      {"empty, nothing expected", "<dir>", true, {}, {}, 0, 1, 0},
      {"empty, only bookkeeping rows", "<dir>", true, {}, {{".do-not-delete", 0}, {".localized", 0}},
       0, 1, 0},
      {"empty, only dead rows", "<dir>", true, {}, {{"gone.txt", kStateDead}}, 0, 1, 0},
      {"dead root", "<dir>", false, {}, {{"a.txt", 0}}, kStateDead, 1, 0},
      {"root below another root", "docs", false, {}, {{"a.txt", 0}}, 0, 1, 0},
  };
  uint64_t next_id = 100;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(exec("delete from item_table;"), 0);
    const std::string rel = "root" + std::to_string(n++);
    const std::string folder = dir_.sub(rel);
    if (c.make_folder) {
      ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
      for (const char* f : c.files) dir_.write_file(rel + "/" + f, "x");
    }
    owned_item root;
    make_file(root, kRoot, 1, "root", c.root_state | kStateRootDir);
    root.set_local_name(std::string(c.local_name) == "<dir>" ? folder.c_str() : c.local_name);
    put(root.get());
    for (const Child& ch : c.children) put_file(next_id++, kRoot, ch.name, ch.state);

    // As the start-up runs it: over the db's roots, the callback under the db lock.
    int ok = 1;
    const int rc = iidb_iterate_roots(&ovd_, validate_root_cb, &ok, 0);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(rc != 0, c.rc != 0) << rc;
  }
}

}  // namespace
}  // namespace ovd::testing
