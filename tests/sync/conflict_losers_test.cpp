/*
 * Checks how the version that loses a conflict is kept as a separate item, from naming it to
 * copying a whole package. The first tests cover the loser's name and create_conflict_loser, which
 * fills a new generation linked to the original item. The Rollback tests build a package with
 * shadow rows, call rollback_pkg and then look at both the copy and the restored live rows. A last
 * test walks a folder with the directory stack near the path limit. Rows go through a test
 * database, and calls to neighbouring modules are recorded in apply_world().
 */
#include "sync/conflict_losers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "itemdb/iidb_iter.h"
#include "itemdb/iidb_xattr.h"
#include "platform/omnivel/file_ops.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "sync/apply_fakes.h"
#include "tracking/item_lock.h"

namespace ovd {
namespace {

using testing::apply_world;
using testing::id;
using testing::kDir;
using testing::kDirMode;
using testing::kFileMode;
using testing::make_item;
using testing::recorded;
using testing::stage_path_of;
using testing::test_item;

TEST(LoserNames, RevisionsOfOneFileGetTheirOwnNames) {
  struct name_case {
    const char* name;
    uint64_t revision;
    const char* expected;  // null: refused
  };
  const std::string long_name(240, 'x');
  // The revision goes before the last extension as 16 hex digits. A leading dot does not start an
  // extension, so .profile gets it at the end. The addition is 28 characters long, which takes the
  // 240-character name to 268.
  const name_case cases[] = {
      {"report.txt", 0x1000000000123, "report (revision 0001000000000123).txt"},
      {"report.txt", 0x1000000000124, "report (revision 0001000000000124).txt"},
      {"archive.tar.gz", 1, "archive.tar (revision 0000000000000001).gz"},
      {".profile", 2, ".profile (revision 0000000000000002)"},
      {"Makefile", 3, "Makefile (revision 0000000000000003)"},
      {"", 4, nullptr},
      {"a/b", 5, nullptr},
      {long_name.c_str(), 6, nullptr},  // would pass the longest file name
  };
  for (const name_case& c : cases) {
    SCOPED_TRACE(c.name);
    char out[OVD_NAME_MAX + 1];
    const size_t n = omnivel::OVMakeRevisionLoserName(c.name, c.revision, out, sizeof out);
    if (c.expected == nullptr) {
      // A length of 0 is the refusal, and out is not looked at in that case.
      EXPECT_EQ(n, 0u);
    } else {
      EXPECT_STREQ(out, c.expected);
      EXPECT_EQ(n, std::strlen(c.expected));
    }
  }
  // A buffer that is too small gives 0 as well, never a shortened name that could collide with
  // another.
  char small[8];
  EXPECT_EQ(omnivel::OVMakeRevisionLoserName("a.txt", 1, small, sizeof small), 0u);
}

class ConflictLosers : public testing::ApplyWorld {};

TEST_F(ConflictLosers, CreationRefusesWhatCannotBeAGeneration) {
  const uint64_t original = id(1, 0x700);
  // Revision id(2, 0x41) of a.txt yields exactly this name in the same folder, so the case that
  // brings the revision again collides. Id 0x40 or 0x42 would give another name.
  test_item existing;  // a generation the original already has for revision id(2, 0x41)
  make_item(existing, id(1, 0x701), id(1, 0x701), "a (revision 0002000000000041).txt", 0,
            kFileMode, 1000, id(1, 1));
  existing->hardlink_id = original;
  put(existing);
  // An empty log string means that the refusal is expected but its message is not compared.
  struct refusal {
    const char* name;
    uint64_t state;
    uint32_t mode;
    uint64_t pkg_root;
    const char* filename;
    uint64_t change;
    const char* log;  // null: accepted
  };
  // 250 characters and the 28 of the revision make 278, too long for a name.
  const std::string long_name(250, 'y');
  const refusal cases[] = {
      {"lacks permissions", kStateLacksPerms, kFileMode, 0, "a.txt", id(2, 0x40), ""},
      {"strong package member", kStateInPkg, kFileMode, id(2, 0x30), "a.txt", id(2, 0x40),
       "in non-weak package"},
      {"plain folder", 0, kDirMode, 0, "d", id(2, 0x40), "conflict loser for folder"},
      {"no loser name", 0, kFileMode, 0, long_name.c_str(), id(2, 0x40),
       "couldn't create loser name"},
      {"the same revision again", 0, kFileMode, 0, "a.txt", id(2, 0x41),
       "can't create a second generation named"},
      {"weak package member", kStateInPkg | kStateWeakPkg, kFileMode, id(2, 0x30), "a.txt",
       id(2, 0x42), nullptr},
      {"package root", kStatePkgRoot, kDirMode, 0, "p.pkg", id(2, 0x43), nullptr},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    test_item losing;
    // Each losing version is marked in-cloud and dead on top of the case's own state, so the
    // accepted cases can show which of the two is carried over.
    make_item(losing, id(2, 0x900), c.change, c.filename, c.state | kStateInCloud | kStateDead,
              c.mode);
    losing->pkg_root_id = c.pkg_root;
    test_item gen;
    testing::LogCapture log;
    const int rc = create_conflict_loser(gen.get(), losing.get(), &ovd_, original, 0);
    if (c.log != nullptr) {
      EXPECT_EQ(rc, -1);
      if (c.log[0] != '\0') {
        EXPECT_TRUE(log.contains(c.log));
      }
      // A refused call must leave the output record blank, so a caller cannot mistake it for a
      // usable item.
      EXPECT_EQ(gen->item_id, 0u);
      EXPECT_EQ(gen->filename, nullptr);
      continue;
    }
    ASSERT_EQ(rc, 0);
    // The generation is placed under id(1, 1), whatever the parent of the losing version is.
    EXPECT_EQ(gen->parent_id, id(1, 1));
    EXPECT_EQ(gen->hardlink_id, original);
    // A generation is a new item of ours: its first change is also its id, and the owner is device
    // 1 although the losing version came from device 2.
    EXPECT_EQ(gen->item_id, gen->change_id);
    EXPECT_EQ(gen->owner_id, 1);
    EXPECT_EQ(gen->file_id, 0u);
    // Placement and in-cloud stay; a weak package's member stands alone; dead does not travel.
    EXPECT_EQ(gen->state, (c.state & kStatePkgRoot) | kStateInCloud);
    // The weak member was given a package root, and its generation must not point to it any more.
    EXPECT_EQ(gen->pkg_root_id, 0u);
    // The generation comes back with a lock for its own new id attached.
    ASSERT_NE(gen->lock, nullptr);
    EXPECT_EQ(gen->lock->item_id, gen->item_id);
  }
}

TEST_F(ConflictLosers, AGenerationTakesTheStoredBlobOfItsVersion) {
  test_item losing;
  make_item(losing, id(2, 0x900), id(2, 0x40), "a.txt", kStateMeta);
  const uint8_t blob[] = {1, 2, 3, 4};
  uint8_t sum[21] = {0x01, 0x55};
  // The blob is stored under the losing item's id; the generation has to find it there and carry
  // both the bytes and the 21-byte checksum.
  ASSERT_EQ(iidb_store_xattr_blob(&ovd_, &losing->item_id, blob, sizeof blob, sum, 0), 0);
  test_item gen;
  ASSERT_EQ(create_conflict_loser(gen.get(), losing.get(), &ovd_, id(1, 0x700), 0), 0);
  EXPECT_TRUE(gen->state & kStateMeta);
  ASSERT_EQ(gen->xattr_size, sizeof blob);
  EXPECT_EQ(std::memcmp(gen->xattr_blob, blob, sizeof blob), 0);
  EXPECT_EQ(std::memcmp(gen->xattr_checksum, sum, 21), 0);

  test_item bare;  // marked meta, but nothing stored
  make_item(bare, id(2, 0x901), id(2, 0x44), "b.txt", kStateMeta);
  test_item gen2;
  testing::LogCapture log;
  // A missing blob is not an error. The generation is created without the meta flag, since
  // otherwise it would announce attributes it does not have.
  ASSERT_EQ(create_conflict_loser(gen2.get(), bare.get(), &ovd_, id(1, 0x700), 0), 0);
  EXPECT_TRUE(log.contains("ii has meta but no xattr"));
  EXPECT_FALSE(gen2->state & kStateMeta);
}

// A strong package: root P (shadowed: its shadow row holds the version before the package
// transaction), file f1 (shadowed), folder d holding f2 (new in the transaction).
class Rollback : public testing::ApplyWorld {
 protected:
  static constexpr uint64_t kPkg = id(1, 0x200);
  static constexpr uint64_t kF1 = id(1, 0x201);
  static constexpr uint64_t kD = id(1, 0x202);
  static constexpr uint64_t kF2 = id(1, 0x203);

  void SetUp() override {
    ApplyWorld::SetUp();
    build_package();
  }
  // Starts again from the package alone.
  void build_package() {
    // Keeps just the two folder rows that the package hangs from, so copies made by an earlier
    // round cannot be found by name in the next one.
    exec("delete from item_table where item_id not in (" + std::to_string(testing::kRoot) + ", " +
         std::to_string(kDir) + "); delete from shadow_table;");
    apply_world().reset();
    member(kPkg, "p.pkg", kStatePkgRoot | kStateShadowed, kDirMode, kDir, 0, 0);
    shadow(kPkg, "p.pkg", kStatePkgRoot, kDirMode, kDir, 0, 0);
    // The live row has checksum 7 and size 100 and its shadow 6 and 90, so a test can tell which
    // version a row holds.
    member(kF1, "f1", kStateInPkg | kStateShadowed, kFileMode, kPkg, 7, 100);
    shadow(kF1, "f1", kStateInPkg, kFileMode, kPkg, 6, 90);
    member(kD, "d", kStateInPkg, kDirMode, kPkg, 0, 0);
    // No shadow is written for f2: it has no earlier version to go back to.
    member(kF2, "f2", kStateInPkg | kStateNotLiveYet | kStateNeedsFtr, kFileMode, kD, 8, 50);
  }
  // The change id takes the low 12 bits of the item id under device 2, so f1 gets id(2, 0x201).
  // Device 2 is the last editor as well, which later decides who owns the copied data.
  void build(test_item& t, uint64_t item_id, const char* name, uint64_t state, uint32_t mode,
             uint64_t parent, uint8_t sum, uint64_t size) {
    make_item(t, item_id, id(2, item_id & 0xfff), name, state, mode, 1000, parent);
    t->last_editor_id = id(2, 0x77);
    if (state & kStateInPkg) t->pkg_root_id = kPkg;
    t->checksum[0] = sum;
    t->size = size;
  }
  void member(uint64_t item_id, const char* name, uint64_t state, uint32_t mode, uint64_t parent,
              uint8_t sum, uint64_t size) {
    test_item t;
    build(t, item_id, name, state, mode, parent, sum, size);
    put(t);
  }
  void shadow(uint64_t item_id, const char* name, uint64_t state, uint32_t mode, uint64_t parent,
              uint8_t sum, uint64_t size) {
    test_item t;
    build(t, item_id, name, state, mode, parent, sum, size);
    // Shadow rows take their rank from the same rising counter of the fixture.
    t->local_rank = ++last_rank_;
    ASSERT_EQ(iidb_insert_shadow_item(&ovd_, t.get()), 0);
  }
  // The copy of the named item in the loser package.
  bool copy_named(const char* name, uint64_t parent, test_item& t) {
    const long long copy_id =
        query("select item_id from item_table where filename = '" + std::string(name) +
              "' and parent_id = " + std::to_string(parent) + ";");
    return copy_id != 0 && row(static_cast<uint64_t>(copy_id), t);
  }
};

TEST_F(Rollback, CopiesThePackageAndRestoresItsRowsInBothModes) {
  for (uint32_t mode : {kRollbackKeepShadows, 0u}) {
    SCOPED_TRACE(mode);
    // A rollback changes the live rows, so the second mode needs a fresh package.
    build_package();
    test_item root;
    ASSERT_TRUE(row(kPkg, root));
    uint64_t loser = 0;
    ASSERT_EQ(rollback_pkg(&loser, &ovd_, root.get(), mode), 0);
    ASSERT_NE(loser, 0u);

    test_item lroot;
    ASSERT_TRUE(row(loser, lroot));
    EXPECT_EQ(lroot->parent_id, id(1, 1));
    // The loser package is tied to the original root in the same way as a single file's
    // generation.
    EXPECT_EQ(lroot->hardlink_id, kPkg);
    EXPECT_TRUE(lroot->state & kStatePkgRoot);
    EXPECT_TRUE(lroot->state & kStateNotLiveYet);
    EXPECT_NE(std::string(lroot->filename).find("(revision"), std::string::npos);
    test_item c1, cd, c2;
    ASSERT_TRUE(copy_named("f1", loser, c1));
    ASSERT_TRUE(copy_named("d", loser, cd));
    // The lookup uses the id of the copied folder, so cd has to be found first.
    ASSERT_TRUE(copy_named("f2", cd->item_id, c2)) << "a member's copy hangs off its folder's copy";
    for (test_item* c : {&c1, &cd, &c2}) {
      EXPECT_EQ((*c)->pkg_root_id, loser);
      EXPECT_TRUE((*c)->state & kStateInPkg);
      EXPECT_TRUE((*c)->state & kStateNotLiveYet);
      EXPECT_EQ((*c)->last_editor_id, id(2, 0x77));
    }
    EXPECT_EQ(c1->owner_id, 2) << "data is owned by the root's last editor";
    EXPECT_EQ(cd->owner_id, 1);
    // A copied file still has to be fetched, whereas a folder has no data to fetch.
    EXPECT_TRUE(c1->state & kStateNeedsFtr);
    EXPECT_FALSE(cd->state & kStateNeedsFtr);
    EXPECT_EQ(c1->checksum[0], 7) << "the copy keeps the version that lost";

    // The live rows: restored from their shadows, the new member dead, the root conflicted.
    test_item f1, f2, p;
    ASSERT_TRUE(row(kF1, f1));
    EXPECT_EQ(f1->checksum[0], 6);
    EXPECT_EQ(f1->size, 90u);
    ASSERT_TRUE(row(kF2, f2));
    // With no shadow to restore, the member is marked dead, and the flags that would still have it
    // fetched or made live are cleared.
    EXPECT_TRUE(f2->state & kStateDead);
    EXPECT_FALSE(f2->state & (kStateNotLiveYet | kStateNeedsFtr));
    ASSERT_TRUE(row(kPkg, p));
    EXPECT_TRUE(p->state & kStateConflicted);
    // Both modes restore the rows. They differ in the shadows, which the keep flag leaves in place
    // and mode 0 deletes.
    const long long kept = mode == kRollbackKeepShadows ? 1 : 0;
    EXPECT_EQ(shadow_rows(kF1), kept);
    EXPECT_EQ(shadow_rows(kPkg), kept);
    // The rollback must release each lock it took, its copies' included.
    EXPECT_EQ(locks(), 0);
  }
}

// With one name the staged file can be moved to the copy. With two, its data also belongs to the
// live file, and a move would leave the copy and the live file sharing one inode, so the stage
// link is removed and the copy is fetched instead.
TEST_F(Rollback, AStagedMemberGivesItsDataToItsCopyOnlyWhenItIsTheOnlyName) {
  testing::TempDir stage;
  struct staged_case {
    const char* name;
    bool second_link;
    bool target_taken;  // the copy's stage name exists already
    bool copy_staged;
    bool stage_left;
    int failures;
  };
  const staged_case cases[] = {
      {"one name: moved to the copy", false, false, true, false, 0},
      {"two names: only the stage link goes", true, false, false, false, 0},
      {"a rename that fails leaves the copy to be fetched", false, true, false, true, 1},
  };
  for (const staged_case& c : cases) {
    SCOPED_TRACE(c.name);
    build_package();
    apply_world().stage_dir = stage.path();
    exec("update item_table set state = state | " + std::to_string(kStateStaged) +
         " where item_id = " + std::to_string(kF1) + ";");
    const std::string staged = stage_path_of(kF1);
    ::unlink(staged.c_str());
    // write_file takes a name relative to the stage folder, so the folder and the slash after it
    // are cut off. It returns the full path, which has to match the one derived from the item id.
    ASSERT_EQ(stage.write_file(stage_path_of(kF1).substr(stage.path().size() + 1), "data"),
              staged);
    const std::string other = stage.sub("live-name");
    ::unlink(other.c_str());
    if (c.second_link) {
      ASSERT_EQ(::link(staged.c_str(), other.c_str()), 0);
    }
    // The copy's id is the next one the counter gives after the loser root's.
    test_item root;
    ASSERT_TRUE(row(kPkg, root));
    // The loser root takes this id and f1, the first member copied, the one after it. The stage
    // path of the copy can therefore be worked out before the rollback runs.
    const uint64_t next = ovd_.max_change_id;
    const std::string copy_stage = stage_path_of(next + 1);
    ::unlink(copy_stage.c_str());
    if (c.target_taken) {
      // A file already at the copy's stage path makes the move fail.
      stage.write_file(copy_stage.substr(stage.path().size() + 1), "other");
    }

    uint64_t loser = 0;
    // The result counts members whose data could not be moved. A failure of that kind does not
    // stop the rollback: the loser package exists and its copy is marked for fetching.
    EXPECT_EQ(rollback_pkg(&loser, &ovd_, root.get(), kRollbackKeepShadows), c.failures);
    ASSERT_EQ(loser, next);
    test_item c1;
    ASSERT_TRUE(copy_named("f1", loser, c1));
    ASSERT_EQ(c1->item_id, next + 1);
    EXPECT_EQ((c1->state & kStateStaged) != 0, c.copy_staged);
    // The copy is either staged or waiting to be fetched, never both and never neither.
    EXPECT_EQ((c1->state & kStateNeedsFtr) != 0, !c.copy_staged);
    EXPECT_EQ(recorded(apply_world().ftr_added, c1->item_id), c.copy_staged);
    EXPECT_EQ(::access(staged.c_str(), F_OK) == 0, c.stage_left);
    if (c.copy_staged) {
      EXPECT_EQ(testing::read_file(copy_stage), "data");
    }
    if (c.second_link) {
      // Removing the stage link must not touch the data that the live name still reaches.
      EXPECT_EQ(testing::read_file(other), "data");
    }
  }
}

TEST_F(Rollback, AnythingButAPackageRootIsLeftAlone) {
  test_item f1;
  ASSERT_TRUE(row(kF1, f1));
  // Starts as 1 to show that the call itself resets it to 0. Being asked about a plain member
  // counts as success with nothing done.
  uint64_t loser = 1;
  EXPECT_EQ(rollback_pkg(&loser, &ovd_, f1.get(), 0), 0);
  EXPECT_EQ(loser, 0u);
  EXPECT_EQ(shadow_rows(kF1), 1);
}

TEST_F(ConflictLosers, APathWalkSkipsAChildWhosePathWouldNotFitAndGoesOn) {
  test_item folder;
  make_item(folder, id(1, 0x300), id(1, 0x300), "deep", 0, kDirMode);
  put(folder);
  const std::string long_name(200, 'n');
  for (auto [cid, name, mode] : {std::tuple{id(1, 0x301), long_name.c_str(), kDirMode},
                                 std::tuple{id(1, 0x302), "short", kFileMode}}) {
    test_item child;
    make_item(child, cid, cid, name, 0, mode, 1000, id(1, 0x300));
    put(child);
  }
  // About 100 characters are left below the limit, so the 200-character child cannot be appended
  // while /short can.
  const std::string base = "/" + std::string(OVD_PATH_MAX - 100, 'b');
  dir_stack stack;
  // In name order the long child, starting with n, comes before short, so the walk meets the one
  // it has to skip first.
  ASSERT_EQ(push_dir_on_stack(&ovd_, folder.get(), base.c_str(), 0, IIDB_ITER_BY_FILENAME, &stack),
            0);
  char* path = nullptr;
  int pops = 0;
  testing::LogCapture log;
  item_info* next = next_item_on_stack(&stack, &path, nullptr, &pops);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->item_id, id(1, 0x302));
  EXPECT_EQ(std::string(path), base + "/short");
  EXPECT_TRUE(log.contains("path is too long: can't append"));
  // The end of the walk pops the single frame and leaves the stack empty.
  EXPECT_EQ(next_item_on_stack(&stack, &path, nullptr, &pops), nullptr);
  EXPECT_EQ(pops, 1);
  EXPECT_TRUE(stack.frames.empty());

  // A folder whose own path would not fit is refused and the buffer cut back.
  dir_stack second;
  ASSERT_EQ(push_dir_on_stack(&ovd_, folder.get(), base.c_str(), 0, 0, &second), 0);
  test_item long_dir;
  make_item(long_dir, id(1, 0x301), id(1, 0x301), long_name.c_str(), 0, kDirMode);
  // A null base appends the folder's name to the path already on the stack. When that does not
  // fit, the path has to return to its old value, or later children would be joined to a partial
  // name.
  EXPECT_EQ(push_dir_on_stack(&ovd_, long_dir.get(), nullptr, 0, 0, &second), -1);
  EXPECT_EQ(std::string(second.path), base);
}

}  // namespace
}  // namespace ovd
