// The generational store of conflict losers on a real store folder and a real db: generations a
// client adds, removes and saves (reported through note_gen_store_change), the store's own
// operations, the remap merge, statistics, and the store's index across a restart.
#include "tracking/genstore.h"

#include <sys/stat.h>

#include <fstream>

#include "itemdb/iidb.h"
#include "itemdb/iidb_losers.h"
#include "itemdb/peerdb.h"
#include "itemdb/item_flags.h"
#include "support/log_capture.h"
#include "sync/kill.h"
#include "sync/peer.h"
#include "tracking/item_lock.h"
#include "tracking/scan_fixture.h"

namespace ovd::testing {
namespace {

using namespace layrith;

// Collects what the three replaced services were called with, so a test can check the calls after
// the fact. import_result works the other way round: the test sets it to choose what rec_import
// answers.
struct gen_calls {
  std::vector<uint64_t> imports;
  int import_result = 0;
  std::vector<uint64_t> ftr_dels;
  std::vector<std::pair<uint64_t, int64_t>> charges;  // item, used (total must match)
  // Starts true and is only ever cleared, so one charge that doesn't fit stays visible whatever
  // charges follow it.
  bool totals_match = true;
};
// The recorders are free functions and their parameters carry no fixture, hence a global. SetUp
// assigns a fresh value, which keeps calls of one test out of the counts of the next.
gen_calls g_gen;

// Notes the id before answering, so a failing import leaves its id behind too; the folder test
// compares that id with the one passed to rec_gen_ftr_del.
int rec_import(ovd_state*, const char*, item_info* root, int, fsinfo_stat_cb) {
  g_gen.imports.push_back(root->item_id);
  return g_gen.import_result;
}
int rec_gen_ftr_del(ovd_state*, uint64_t id) {
  g_gen.ftr_dels.push_back(id);
  return 0;
}
// A generation is charged with nothing reserved and with a total equal to the used bytes; any
// other combination is remembered in totals_match rather than failing here, where no test context
// is at hand.
int rec_charge(ovd_state*, const item_info* ii, int64_t used, int64_t reserved, int64_t total) {
  g_gen.charges.emplace_back(ii->item_id, used);
  if (reserved != 0 || total != used) g_gen.totals_match = false;
  return 0;
}

// The upper 16 bits of an id are a peer alias and the lower 48 that peer's own number:
// 0x0001000000000050 is number 0x50 of alias 1, the alias SetUp gives this peer.
constexpr uint64_t kOriginal = 0x0001000000000050;
constexpr uint64_t kWinner = 0x0001000000000060;
constexpr uint64_t kCollection = 0x0001000000000077;
// A loser's name is the original's name with a UUID put between stem and extension, from which the
// display name report.txt can be won back.
constexpr char kLoserName[] = "report.0F3A5C1E-2B4D-4E6F-8A9B-0C1D2E3F4A5B.txt";

// Gives each test a store folder of its own, a peer with alias 1 and one original, report.txt, in
// the db. Putting a generation into a store with client_adds and telling the daemon through
// note_gen_store_change are separate steps, so a test may do the first alone and look at the store
// without any generation item in the db.
class GenStoreTest : public ScanTest {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    g_gen = gen_calls{};
    genstore_services s{rec_import, rec_gen_ftr_del, rec_charge};
    genstore_set_services(&s);
    base_ = dir_.sub("genstore");
    gen_store_set_base(base_);
    // Counts up from 0xA0 to 0xAF, which makes the peer's folder name predictable:
    // peer-A0A1A2A3-A4A5-A6A7-A8A9-AAABACADAEAF, as the test of another peer's item expects it.
    for (int i = 0; i < 16; ++i) ovd_.uuid[i] = static_cast<uint8_t>(0xA0 + i);
    peer_state_ptr me = create_peer_state(&ovd_);
    std::memcpy(me->uuid, ovd_.uuid, 16);
    me->alias = 1;
    ovd_.this_peer = append_peer(&ovd_, std::move(me));
    ovd_.computer_name = "desk";

    owned_item orig;
    make_file(orig, kOriginal, kRootId, "report.txt");
    orig->root_id = kRootId;
    // An editor id that nothing else here uses. When it turns up on a generation item, it can only
    // have been taken from the original.
    orig->last_editor_id = 0x0001000000000555;
    // Has to come before put, which writes the record: a collection added afterwards would stay in
    // this local copy and never reach the row that the tests load.
    ASSERT_EQ(add_item_to_collection(orig.get(), kCollection), 0);
    put(orig.get());
  }
  void TearDown() override {
    // The services and the base folder are set without reference to a daemon state, so they
    // outlive the fixture object and have to be reset here, before the base fixture goes.
    genstore_set_services(nullptr);
    gen_store_set_base("");
    ScanTest::TearDown();
  }

  // The path is worked out from the id alone and is returned for a store that doesn't exist yet or
  // no longer does, so tests can ask for it before adding and after removing.
  std::string store_dir(uint64_t id) {
    char buf[OVD_PATH_MAX];
    EXPECT_EQ(gen_store_path_for_item_id(&ovd_, id, buf, sizeof buf), 0);
    return buf;
  }
  // Adds a generation as a client program would: straight through the library.
  void client_adds(uint64_t original, const std::string& name, const std::string& data,
                   bool folder = false) {
    // Makes the store when the item has none, which is how the first generation for kWinner gets a
    // place to go.
    LYLibraryRef lib = gen_store_for_item_id(&ovd_, original);
    // A failing ASSERT in a helper ends the helper and not the calling test; the test goes on and
    // fails at a later check.
    ASSERT_TRUE(lib);
    const std::string src = dir_.sub("client-" + name);
    if (folder) {
      // The data sits one level down, in Contents/a, so anything that counts or copies a folder
      // generation has to descend to find its bytes.
      std::filesystem::create_directories(src + "/Contents");
      std::ofstream(src + "/Contents/a", std::ios::binary) << data;
    } else {
      std::ofstream(src, std::ios::binary) << data;
    }
    LYError err;
    // The file is moved, so the source path is free again afterwards. That lets the remap test add
    // the name "both" to two stores in turn, although both calls build the same source path.
    ASSERT_TRUE(LYLibraryAddGenerationWithOptionsByMovingFile(lib.get(), name, src.c_str(),
                                                              kGenOptions, &err))
        << err.description;
  }
  void load_original(owned_item& o) { ASSERT_EQ(get_by_id(kOriginal, o), 0); }
  // Loads the row anew on each call. update_original_item_conflicted_state gets only an id, so its
  // change shows in the db and not in a record the test loaded earlier.
  uint64_t original_state() {
    owned_item o;
    EXPECT_EQ(get_by_id(kOriginal, o), 0);
    return o->state;
  }
  // Counts the rows tied to the original by hardlink_id. With live_only false, rows with state bit
  // 8 count as well, so a row that was inserted and then taken back would still be noticed.
  long long generation_items(uint64_t original, bool live_only = true) {
    return query_int("select count(*) from item_table where hardlink_id = " +
                     std::to_string(static_cast<long long>(original)) +
                     (live_only ? " and (state & 8) = 0;" : ";"));
  }
  bool generation_item(const char* name, owned_item& out) {
    // The record may still own strings and a lock from an earlier lookup. They are freed first,
    // and the zeroing then removes what is left of the old values before the lookup fills the
    // record.
    free_item_info_fields(out.get());
    std::memset(out.get(), 0, sizeof out.ii);
    return iidb_get_item_by_hardlink_and_name(&ovd_, name, kOriginal, out.get()) == 0;
  }
  std::string gen_bytes(uint64_t original, const char* name) {
    char buf[OVD_PATH_MAX];
    // A marker instead of an empty string, so that a missing generation can't be mistaken for one
    // with an empty file.
    if (get_path_in_gen_store(&ovd_, original, name, buf, sizeof buf, 0) < 0) return "<none>";
    return read_file(buf);
  }

  std::string base_;
};

TEST_F(GenStoreTest, NamesThatCouldMakeAPathAreRefused) {
  struct row {
    std::string name;
    bool valid;
  };
  // The explicit length 8 keeps the NUL inside the string (3 + 1 + 4 bytes); built from the bare
  // literal it would end as "nul" and be valid. The two long rows mark the limit: 255 bytes pass,
  // 256 don't. Dots are refused only as the whole names "." and "..".
  const row rows[] = {
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"../../victim", false},
      {"/abs", false},
      {std::string("nul\0name", 8), false},
      {std::string(256, 'n'), false},
      {std::string(255, 'n'), true},
      {"...", true},
      {".hidden", true},
      {kLoserName, true},
  };
  // Prints the length and not the name, since a name here can hold a NUL or run to 256 characters.
  for (const row& r : rows) EXPECT_EQ(LYGenerationNameIsValid(r.name), r.valid) << r.name.size();

  // A store whose index is asked for an outside name never touches the outside file.
  client_adds(kOriginal, "ok", "kept");
  const std::string victim = dir_.write_file("victim", "outside");
  const std::string store = store_dir(kOriginal);
  // The store lies three folders below the test directory (genstore, the peer's folder, the store
  // itself), so three steps up reach the victim file.
  const std::string rel = "../../../victim";
  // Proves that the path does lead to the victim when simply appended to the store. Without this,
  // the -1 results below could just mean that no such file was found.
  ASSERT_EQ(read_file(store + "/" + rel), "outside");
  char buf[OVD_PATH_MAX];
  EXPECT_EQ(remove_from_genstore(&ovd_, kOriginal, rel.c_str(), 0), -1);
  EXPECT_EQ(get_path_in_gen_store(&ovd_, kOriginal, rel.c_str(), buf, sizeof buf, 0), -1);
  EXPECT_EQ(set_gen_store_generation_saved_state(&ovd_, kOriginal, rel.c_str(), true), -1);
  owned_item o;
  load_original(o);
  EXPECT_EQ(note_gen_store_change(kGenStoreOpAdded, &ovd_, rel.c_str(), o.get()), -1);
  EXPECT_EQ(note_gen_store_change(kGenStoreOpRemoved, &ovd_, "..", o.get()), -1);
  EXPECT_EQ(read_file(victim), "outside");
  EXPECT_EQ(gen_bytes(kOriginal, "ok"), "kept");
}

TEST_F(GenStoreTest, AddedGenerationBecomesOneItemWithTheOriginalsFields) {
  client_adds(kOriginal, kLoserName, "the losing version");
  owned_item o;
  load_original(o);
  const uint64_t valid_before = ovd_.last_valid_change_id;
  ASSERT_EQ(note_gen_store_change(kGenStoreOpAdded, &ovd_, kLoserName, o.get()), 0);

  owned_item g;
  ASSERT_TRUE(generation_item(kLoserName, g));
  char path[OVD_PATH_MAX];
  const int len = get_path_in_gen_store(&ovd_, kOriginal, kLoserName, path, sizeof path, 0);
  ASSERT_GT(len, 0);
  // The result is the length without the terminating zero.
  EXPECT_EQ(static_cast<size_t>(len), std::strlen(path));
  char tiny[8] = "junk";
  // With 8 bytes of room the call still returns the full length, so a caller can see that the path
  // didn't fit, and it leaves an empty string instead of a cut-off path. The "junk" filled in
  // before shows that the buffer really was written.
  EXPECT_EQ(get_path_in_gen_store(&ovd_, kOriginal, kLoserName, tiny, sizeof tiny, 0), len);
  EXPECT_STREQ(tiny, "");
  struct ::stat st {};
  ASSERT_EQ(::lstat(path, &st), 0);
  // Number 1 of alias 1. The parent says nothing about which file the generation belongs to; that
  // tie is hardlink_id, which holds the original's item id.
  EXPECT_EQ(g->parent_id, (uint64_t{1} << 48) | 1);
  EXPECT_EQ(g->hardlink_id, kOriginal);
  EXPECT_EQ(g->root_id, kRootId);
  EXPECT_EQ(g->owner_id, 1);
  // Masking with both bits checks two things at once: the saved-conflict bit is set, although
  // client_adds passed kGenOptions and not kGenOptionsSaved, and the package bit is clear for a
  // plain file.
  EXPECT_EQ(g->state & (kStateSavedConflict | kStatePkgRoot), kStateSavedConflict);
  // "the losing version" is 18 bytes long; the same number has to appear in the charge below.
  EXPECT_EQ(g->size, 18u);
  EXPECT_EQ(g->file_id, st.st_ino);
  EXPECT_EQ(g->mode & 0xFFFF, st.st_mode & 0xFFFF);
  EXPECT_EQ(g->type_id, 1);
  EXPECT_EQ(g->last_editor_id, 0x0001000000000555u);  // not what the refresh chose
  EXPECT_TRUE(item_is_in_collection(g.get(), kCollection));
  EXPECT_GT(g->change_id, g->item_id);  // the second id, taken just before the insert
  EXPECT_GT(ovd_.last_valid_change_id, valid_before);
  ASSERT_EQ(g_gen.charges.size(), 1u);
  EXPECT_EQ(g_gen.charges[0], std::make_pair(g->item_id, int64_t{18}));
  EXPECT_TRUE(g_gen.totals_match);
  // The import service is for folder generations; a plain file must not reach it.
  EXPECT_TRUE(g_gen.imports.empty());

  // The generation got the computer name, its time and the display name.
  LYLibraryRef lib = gen_store_for_item_id(&ovd_, kOriginal);
  LYGeneration gen;
  ASSERT_TRUE(LYLibraryCopyGeneration(lib.get(), kLoserName, &gen));
  EXPECT_EQ(gen.display_name, "report.txt");
  EXPECT_EQ(gen.info[kOVGenerationStoreOmnivelRevisionPeerName].text, "desk");
  EXPECT_EQ(gen.info[kOVGenerationStoreOmnivelRevisionModDate].date, st.st_mtime);
  free_item_info_fields(g.get());  // lets go of the item lock

  // Reported twice: still one item, no second charge.
  EXPECT_EQ(note_gen_store_change(kGenStoreOpAdded, &ovd_, kLoserName, o.get()), 0);
  EXPECT_EQ(generation_items(kOriginal), 1);
  EXPECT_EQ(g_gen.charges.size(), 1u);

  // The original is conflicted now, and no longer once its only loser is removed; the caller
  // may hold the original's item lock meanwhile.
  ASSERT_EQ(take_item_lock(&ovd_, o.get()), 0);
  // Run once after the add and once after the removal, since the state depends on whether the
  // original still has live losers at that moment.
  ASSERT_EQ(update_original_item_conflicted_state(&ovd_, kOriginal), 0);
  EXPECT_NE(original_state() & kStateConflicted, 0u);
  ASSERT_EQ(note_gen_store_change(kGenStoreOpRemoved, &ovd_, kLoserName, o.get()), 0);
  ASSERT_EQ(update_original_item_conflicted_state(&ovd_, kOriginal), 0);
  EXPECT_EQ(original_state() & kStateConflicted, 0u);
}

TEST_F(GenStoreTest, FolderGenerationIsAPackageAndAFailedImportInsertsNothing) {
  client_adds(kOriginal, "pkg.bundle", "member", true);
  owned_item o;
  load_original(o);
  g_gen.import_result = -1;
  EXPECT_EQ(note_gen_store_change(kGenStoreOpAdded, &ovd_, "pkg.bundle", o.get()), -1);
  ASSERT_EQ(g_gen.imports.size(), 1u);
  // The id handed to the failed import is the one passed on for deletion, so what the import may
  // have left under that id is dropped with it.
  EXPECT_EQ(g_gen.ftr_dels, g_gen.imports);
  // Dead rows are counted too. Zero therefore means that no row was ever inserted, not that one
  // was inserted and killed.
  EXPECT_EQ(generation_items(kOriginal, false), 0);
  EXPECT_TRUE(g_gen.charges.empty());

  g_gen.import_result = 0;
  ASSERT_EQ(note_gen_store_change(kGenStoreOpAdded, &ovd_, "pkg.bundle", o.get()), 0);
  owned_item g;
  ASSERT_TRUE(generation_item("pkg.bundle", g));
  EXPECT_NE(g->state & kStatePkgRoot, 0u);
  EXPECT_EQ(g_gen.imports.size(), 2u);
  // The import got the very id the item ends up with, so the id is chosen before the import and
  // kept for the insert.
  EXPECT_EQ(g_gen.imports.back(), g->item_id);
}

TEST_F(GenStoreTest, RemovedAndSavedChangesAndUnknownOperations) {
  client_adds(kOriginal, "v1", "one");
  owned_item o;
  load_original(o);
  ASSERT_EQ(note_gen_store_change(kGenStoreOpAdded, &ovd_, "v1", o.get()), 0);
  owned_item g;
  ASSERT_TRUE(generation_item("v1", g));
  const uint64_t old_change = g->change_id;
  // Adding already set the saved bit. It is taken off here, because otherwise the check after
  // kGenStoreOpSaved would pass even if that operation did nothing.
  ASSERT_EQ(iidb_update_item_state(&ovd_, g->item_id, kStateSavedConflict, 0, 0), 0);
  // Gives back the item lock held through g. The lock tests show that a second record on the same
  // thread is refused while the first still holds the lock.
  free_item_info_fields(g.get());

  const uint64_t valid_before = ovd_.last_valid_change_id;
  ASSERT_EQ(note_gen_store_change(kGenStoreOpSaved, &ovd_, "v1", o.get()), 0);
  ASSERT_TRUE(generation_item("v1", g));
  EXPECT_NE(g->state & kStateSavedConflict, 0u);
  EXPECT_GT(g->change_id, old_change);
  // The new change id must also be covered by last_valid_change_id, which therefore has to move
  // past its old value.
  EXPECT_GE(ovd_.last_valid_change_id, g->change_id);
  EXPECT_GT(ovd_.last_valid_change_id, valid_before);
  // Kept for the end of the test, where the dead item is fetched by id with IIDB_WITH_DEAD.
  const uint64_t gen_id = g->item_id;
  free_item_info_fields(g.get());

  for (int op : {kGenStoreOpRemoved, kGenStoreOpSaved}) {
    // A capture per round, so a line logged for the first operation can't satisfy the check for
    // the second.
    LogCapture log;
    EXPECT_EQ(note_gen_store_change(op, &ovd_, "never-added", o.get()), -1) << op;
    EXPECT_TRUE(log.contains("original_item_id = 0x0001000000000050, filename = \"never-added\""));
  }
  for (int op : {0, 4, -1}) {
    LogCapture log;
    // An unknown operation is logged and otherwise ignored with result 0. The generation is
    // untouched, which the later removal of "v1" depends on.
    EXPECT_EQ(note_gen_store_change(op, &ovd_, "v1", o.get()), 0);
    EXPECT_TRUE(log.contains("Got unknown op type " + std::to_string(op)));
  }

  ASSERT_EQ(note_gen_store_change(kGenStoreOpRemoved, &ovd_, "v1", o.get()), 0);
  owned_item dead;
  ASSERT_EQ(get_by_id(gen_id, dead, IIDB_WITH_DEAD), 0);
  EXPECT_NE(dead->state & kStateDead, 0u);
}

TEST_F(GenStoreTest, SavedOptionSetAndCleared) {
  client_adds(kOriginal, "v1", "one");
  // This handle is taken before the options change and is used to read them afterwards, so changes
  // made through the daemon's calls have to be visible through it.
  LYLibraryRef lib = gen_store_for_item_id(&ovd_, kOriginal);
  uint32_t options = 0;
  ASSERT_EQ(set_gen_store_generation_saved_state(&ovd_, kOriginal, "v1", true), 0);
  ASSERT_TRUE(LYLibraryGetGenerationOptions(lib.get(), "v1", &options));
  EXPECT_EQ(options, kGenOptionsSaved);
  // Saved options are the ordinary 7 plus the bits 0x18, together 0x1f; clearing the saved state
  // takes those two bits away and leaves 7.
  EXPECT_EQ(options, 0x1fu);
  ASSERT_EQ(set_gen_store_generation_saved_state(&ovd_, kOriginal, "v1", false), 0);
  ASSERT_TRUE(LYLibraryGetGenerationOptions(lib.get(), "v1", &options));
  EXPECT_EQ(options, 7u);
  // A name that isn't in the store is an error and doesn't create an entry.
  EXPECT_EQ(set_gen_store_generation_saved_state(&ovd_, kOriginal, "v2", true), -1);
  EXPECT_EQ(set_gen_store_generation_saved_state(&ovd_, kWinner, "v1", true), -1);  // no store
}

TEST_F(GenStoreTest, RemoveOneGenerationAndAWholeStore) {
  client_adds(kOriginal, "v1", "one");
  client_adds(kOriginal, "v2", "two");
  ASSERT_EQ(remove_from_genstore(&ovd_, kOriginal, "v1", 0), 0);
  EXPECT_EQ(gen_bytes(kOriginal, "v1"), "<none>");
  EXPECT_EQ(gen_bytes(kOriginal, "v2"), "two");
  // Removing a single generation that is gone fails, whereas removing a whole store that is gone
  // counts as done, as the end of this test shows.
  EXPECT_EQ(remove_from_genstore(&ovd_, kOriginal, "v1", 0), -1);
  gen_store_stats stats;
  ASSERT_EQ(gather_gen_store_statistics(&ovd_, &stats), 0);
  EXPECT_EQ(stats.generations, 1u);  // the removed one's data went too
  // Only "two" is left, 3 bytes. Data of "v1" left on disk would show up in this sum.
  EXPECT_EQ(stats.bytes, 3u);

  const std::string store = store_dir(kOriginal);
  ASSERT_EQ(remove_all_generations(&ovd_, kOriginal, 0), 0);
  EXPECT_FALSE(std::filesystem::exists(store));
  EXPECT_EQ(remove_all_generations(&ovd_, kOriginal, 0), 0);  // nothing left to remove
}

TEST_F(GenStoreTest, RemapOntoAnExistingStoreKeepsBothSetsOfGenerations) {
  client_adds(kOriginal, "only-old", "old 1");
  client_adds(kOriginal, "both", "old 2");
  client_adds(kWinner, "both", "winner 2");
  client_adds(kWinner, "only-winner", "winner 1");
  LogCapture log;
  // A clash of names doesn't make the merge fail. Of the four generations added, three end up
  // under kWinner and the old "both" remains under kOriginal; the target's own version keeps the
  // name.
  ASSERT_EQ(move_gen_store_for_id_remap(&ovd_, kOriginal, kWinner), 0);
  EXPECT_EQ(gen_bytes(kWinner, "only-old"), "old 1");
  EXPECT_EQ(gen_bytes(kWinner, "both"), "winner 2");
  EXPECT_EQ(gen_bytes(kWinner, "only-winner"), "winner 1");
  // The clash stays behind, logged, rather than being lost.
  EXPECT_EQ(gen_bytes(kOriginal, "both"), "old 2");
  EXPECT_EQ(gen_bytes(kOriginal, "only-old"), "<none>");
  EXPECT_TRUE(log.contains("generation named \"both\" exists for both"));

  // Without a clash the old store goes; without a target the store is renamed.
  ASSERT_EQ(remove_from_genstore(&ovd_, kOriginal, "both", 0), 0);
  client_adds(kOriginal, "fresh", "f");
  ASSERT_EQ(move_gen_store_for_id_remap(&ovd_, kOriginal, kWinner), 0);
  EXPECT_FALSE(std::filesystem::exists(store_dir(kOriginal)));
  EXPECT_EQ(gen_bytes(kWinner, "fresh"), "f");
  constexpr uint64_t kThird = 0x0001000000000070;
  // kThird has no store yet, so nothing needs merging and the generations of kWinner arrive
  // complete.
  ASSERT_EQ(move_gen_store_for_id_remap(&ovd_, kWinner, kThird), 0);
  EXPECT_EQ(gen_bytes(kThird, "only-winner"), "winner 1");
  EXPECT_FALSE(std::filesystem::exists(store_dir(kWinner)));
  LogCapture none;
  // With no store to move the call still succeeds, since an item without losers is an ordinary
  // case in a remap.
  EXPECT_EQ(move_gen_store_for_id_remap(&ovd_, kWinner, kThird), 0);
  EXPECT_TRUE(none.contains("No genstore exists for item id 0x0001000000000060"));
}

TEST_F(GenStoreTest, StatisticsOnASmallStore) {
  client_adds(kOriginal, "a", "12345");
  client_adds(kOriginal, "pkg", "123", true);
  client_adds(kWinner, "b", "1234567");
  gen_store_stats stats;
  ASSERT_EQ(gather_gen_store_statistics(&ovd_, &stats), 0);
  EXPECT_EQ(stats.libraries, 2u);
  EXPECT_EQ(stats.generations, 3u);
  // 5 + 3 + 7 bytes. The folder counts as one generation, with the 3 bytes of the file inside it.
  EXPECT_EQ(stats.bytes, 15u);  // the index files do not count
}

TEST_F(GenStoreTest, IndexIsReadBackAfterARestartAndFoldersAre0700) {
  {
    client_adds(kOriginal, "v1", "one");
    // The reference ends with this block, before the store is opened again from its path alone.
    LYLibraryRef lib = gen_store_for_item_id(&ovd_, kOriginal);
    ASSERT_EQ(set_metadata_on_generation("laptop", lib.get(), "v1", 1700000000, "shown.txt"), 0);
    ASSERT_TRUE(LYLibrarySetGenerationOptions(lib.get(), "v1", kGenOptionsSaved));
  }
  // A new process: nothing in memory but the folder.
  LYError err;
  LYLibraryRef again = LYLibraryCreateClientManaged(store_dir(kOriginal).c_str(), &err);
  ASSERT_TRUE(again) << err.description;
  std::vector<LYGeneration> gens;
  ASSERT_TRUE(LYLibraryCopyGenerations(again.get(), &gens));
  ASSERT_EQ(gens.size(), 1u);
  EXPECT_EQ(gens[0].name, "v1");
  EXPECT_EQ(gens[0].options, 0x1fu);
  EXPECT_EQ(gens[0].display_name, "shown.txt");
  EXPECT_EQ(gens[0].info[kOVGenerationStoreOmnivelRevisionPeerName].text, "laptop");
  EXPECT_EQ(gens[0].info[kOVGenerationStoreOmnivelRevisionModDate].date, 1700000000);
  EXPECT_EQ(read_file(LYLibraryCopyURLForGeneration(again.get(), "v1")), "one");

  const std::string store = store_dir(kOriginal);
  // Base folder, peer folder and store are checked one by one, because each is a directory of its
  // own with its own mode.
  for (const std::string& d : {base_, std::filesystem::path(store).parent_path().string(), store}) {
    struct ::stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }

  // A damaged index is refused, never written over: one that is no JSON, and numbers that do not
  // fit their fields (reading those as they stand would be undefined).
  const std::string gen =
      R"("generations":[{"name":"v1","entry":"g-1","options":OPT,"info":{"d":{"date":DATE}}}])";
  // Writes the index as text so that it can hold numbers no library call would take. The
  // placeholders are in capitals, so find hits them and not the keys "options" and "date".
  auto index = [&](const std::string& next, const std::string& opt, const std::string& date) {
    std::string g = gen;
    g.replace(g.find("OPT"), 3, opt);
    g.replace(g.find("DATE"), 4, date);
    return R"({"format":1,"next":)" + next + "," + g + "}";
  };
  // Each row breaks one thing. next must be whole, not negative and within 64 bits; 4294967296 is
  // 2^32, one more than 32-bit options can hold; 9223372036854775808 is 2^63, one past the largest
  // signed 64-bit date.
  const std::string damaged[] = {
      "{ not json",
      index("11111111111111111111111113", "7", "1"),
      index("1.5", "7", "1"),
      index("-2", "7", "1"),
      index("2", "4294967296", "1"),
      index("2", "7.25", "1"),
      index("2", "7", "1e300"),
      index("2", "7", "9223372036854775808"),
      R"({"format":1e300,"next":2,"generations":[]})",
  };
  for (const std::string& text : damaged) {
    SCOPED_TRACE(text);
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the store is opened.
    std::ofstream(store + "/.index", std::ios::trunc) << text;
    EXPECT_FALSE(LYLibraryCreateClientManaged(store.c_str(), &err));
    EXPECT_EQ(read_file(store + "/.index"), text);
  }
  // The same shape with numbers that fit is read.
  std::ofstream(store + "/.index", std::ios::trunc) << index("2", "7", "-5");
  EXPECT_TRUE(LYLibraryCreateClientManaged(store.c_str(), &err)) << err.description;
}

TEST_F(GenStoreTest, PutMovesALoserInAndKeepsOtherDataUnderATakenName) {
  owned_item loser;
  make_file(loser, 0x0001000000000080, (uint64_t{1} << 48) | 1, kLoserName, kStateHiddenExt);
  // This field selects the store: the file goes to the original's generations, not to a store for
  // the loser's own id 0x80.
  loser->hardlink_id = kOriginal;
  const std::string src = dir_.write_file("loser", "lost edit");
  ASSERT_EQ(put_file_in_gen_store(&ovd_, loser.get(), src.c_str(), kLoserName, "laptop",
                                  1600000000, kGenStoreMove),
            0);
  EXPECT_FALSE(std::filesystem::exists(src));
  EXPECT_EQ(gen_bytes(kOriginal, kLoserName), "lost edit");
  LYLibraryRef lib = gen_store_for_item_id(&ovd_, kOriginal);
  LYGeneration gen;
  ASSERT_TRUE(LYLibraryCopyGeneration(lib.get(), kLoserName, &gen));
  EXPECT_EQ(gen.display_name, "report");  // hidden extension
  EXPECT_EQ(gen.options, 7u);
  EXPECT_EQ(gen.info[kOVGenerationStoreOmnivelRevisionModDate].date, 1600000000);

  // The same bytes again: done, and the second source goes.
  const std::string same = dir_.write_file("same", "lost edit");
  // Repeating a put that already went through succeeds, so a move that was interrupted after
  // storing the data can simply be run again.
  EXPECT_EQ(put_file_in_gen_store(&ovd_, loser.get(), same.c_str(), kLoserName, "laptop",
                                  1600000000, kGenStoreMove),
            0);
  EXPECT_FALSE(std::filesystem::exists(same));
  // Other bytes under that name: refused, and the source stays.
  const std::string other = dir_.write_file("other", "another edit");
  EXPECT_EQ(put_file_in_gen_store(&ovd_, loser.get(), other.c_str(), kLoserName, "laptop",
                                  1600000000, kGenStoreMove),
            -1);
  EXPECT_EQ(read_file(other), "another edit");
  EXPECT_EQ(gen_bytes(kOriginal, kLoserName), "lost edit");
  // A mode that is neither copy nor move.
  EXPECT_EQ(put_file_in_gen_store(&ovd_, loser.get(), other.c_str(), "x", "", 0, 3), -1);

  // Copying keeps the source; a saved conflict gets the saved options.
  loser->state |= kStateSavedConflict;
  EXPECT_EQ(put_file_in_gen_store(&ovd_, loser.get(), other.c_str(), "copy", "", 0,
                                  kGenStoreCopy),
            0);
  EXPECT_EQ(read_file(other), "another edit");
  uint32_t options = 0;
  ASSERT_TRUE(LYLibraryGetGenerationOptions(lib.get(), "copy", &options));
  EXPECT_EQ(options, 0x1fu);
}

TEST_F(GenStoreTest, StoreOfAnotherPeersItemWorksUnderTheCallersDbLock) {
  uint8_t other[16];
  for (int i = 0; i < 16; ++i) other[i] = static_cast<uint8_t>(0x10 + i);
  // The alias has to be known before the path is asked for, because the folder name spells out the
  // other peer's UUID and not the alias 2.
  ASSERT_EQ(peerdb_insert_alias(&ovd_, other, 2, 0), 0);
  constexpr uint64_t kTheirs = 0x0002000000000050;
  const std::string store = store_dir(kTheirs);
  // The store lies in this peer's folder even for another peer's item. The alias bits are dropped
  // from the number, 0x0002000000000050 becoming 0x0000000000000050, since the UUID in front
  // already names the peer.
  EXPECT_NE(store.find("/peer-A0A1A2A3-A4A5-A6A7-A8A9-AAABACADAEAF/"
                       "10111213-1415-1617-1819-1A1B1C1D1E1F-0x0000000000000050"),
            std::string::npos)
      << store;
  client_adds(kTheirs, "v1", "theirs");
  // The kill of an item (and the path of a generation) run with the db lock held.
  iidb_lock_guard held(&ovd_, 0);
  char buf[OVD_PATH_MAX];
  EXPECT_GT(get_path_in_gen_store(&ovd_, kTheirs, "v1", buf, sizeof buf, IIDB_LOCK_HELD), 0);
  EXPECT_EQ(remove_all_generations(&ovd_, kTheirs, kKillLockHeld), 0);
  EXPECT_FALSE(std::filesystem::exists(store));
}

TEST(GenStoreNames, DisplayNameOfALoserName) {
  struct row {
    const char* name;
    int hidden;
    int rc;
    const char* odn;
  };
  // The UUID must be the next to last part between dots, in either case, with a non-empty stem
  // before it and an extension after it. The fourth row has 36 characters in that place, the
  // length of a UUID, so length alone isn't enough.
  const row rows[] = {
      {"report.0F3A5C1E-2B4D-4E6F-8A9B-0C1D2E3F4A5B.txt", 0, 0, "report.txt"},
      {"report.0F3A5C1E-2B4D-4E6F-8A9B-0C1D2E3F4A5B.txt", 1, 0, "report"},
      {"a.b.0f3a5c1e-2b4d-4e6f-8a9b-0c1d2e3f4a5b.tar", 0, 0, "a.b.tar"},
      {"report.not-a-uuid-at-all-but-36-chars-longg.txt", 0, -1, ""},
      {"report.0F3A5C1E-2B4D-4E6F-8A9B-0C1D2E3F4A5B", 0, -1, ""},
      {"nodot", 0, -1, ""},
      {".0F3A5C1E-2B4D-4E6F-8A9B-0C1D2E3F4A5B.txt", 0, -1, ""},
  };
  for (const row& r : rows) {
    // Filled beforehand so that the empty result expected on failure shows the function cleared
    // the buffer.
    char out[OVD_NAME_MAX + 1] = "junk";
    EXPECT_EQ(odn_from_conflict_loser_name(out, sizeof out, r.name, r.hidden), r.rc) << r.name;
    EXPECT_STREQ(out, r.odn) << r.name;
  }
}

}  // namespace
}  // namespace ovd::testing
