// Staging metadata and the related-transfer checks on a real item db and a temp folder: a
// received blob puts only the synced attributes on the target, and an item goes live only once
// its package members and conflict losers have finished transferring.
#include "transfer/download_complete.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "itemdb/iidb.h"
#include "itemdb/iidb_items.h"
#include "port/copyfile.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "sync/cloud_commands.h"
#include "sync/sync_items_fixture.h"
#include "transfer/cloud_transfer.h"
#include "transfer/emulated_store.h"
#include "transfer/file_transfer.h"
#include "transfer/http.h"

namespace ovd::testing {
namespace {

// The fakes are lambdas without captures, since the service table holds plain function pointers,
// so they can't reach the fixture. What they need or record lives in globals instead: g_seen and
// this folder, which SetUp sets anew because each test has its own temp folder.
std::string g_ftr_dir;

// What the fakes of going live, purgatory and restarting saw.
struct seen {
  // Item ids in call order, noted by schedule_write, make_items_live_for_master, ftr_add and
  // note_transfer_end. Lists rather than flags let a test prove that a call came exactly once.
  std::vector<uint64_t> writes, made_live, added, ended;
  std::vector<std::string> removed_aside;
  // Peers are compared by address, which is enough to tell a retry to fourth_ from one to sender_.
  std::vector<peer_state*> gets, failed_for;
  peer_state* allowed = nullptr;  // the one peer the back-off lets a retry go to
};
// SetUp clears this, and the table tests clear it again for each row, so an expectation covers one
// completion and not the sum of those before it.
seen g_seen;

// Looks at the path itself, not at a link's target. Any error reads as absent, even ERANGE for a
// value above 64 bytes, so the values used with it must stay short.
bool has_attr(const std::string& path, const char* name) {
  char buf[64];
  return ::lgetxattr(path.c_str(), (std::string("user.") + name).c_str(), buf, sizeof buf) >= 0;
}

// Starts from the real service table and swaps the entries for paths, retries and follow-up work,
// while the item db, the stage files and the attributes stay real. Tests judge a completion by its
// return code, the rows and files it leaves, and the calls noted in g_seen.
class DownloadComplete : public SyncItemsWorld {
 protected:
  void SetUp() override {
    SyncItemsWorld::SetUp();
    g_ftr_dir = dir_.sub("ftr");
    ASSERT_EQ(0, ::mkdir(g_ftr_dir.c_str(), 0700));
    download_complete_services s = download_complete_default_services();
    // Puts stage files and packed metadata into the temp folder and returns the length without the
    // final null. ArrivalsAreCheckedStagedOrRetried relies on stage paths starting with this
    // folder.
    s.ftr_dir_for_root = [](ovd_state*, uint64_t, char* buf, size_t size) {
      return std::snprintf(buf, size, "%s", g_ftr_dir.c_str());
    };
    // Notes the write without doing it, so a staged file is still at its stage path when the test
    // looks.
    s.schedule_write = [](ovd_state*, item_info* ii, peer_state*, int) {
      g_seen.writes.push_back(ii->item_id);
      return 0;
    };
    s.make_items_live_for_master = [](ovd_state*, item_info* ii, const char*, int) {
      g_seen.made_live.push_back(ii->item_id);
      return 0;
    };
    s.ftr_remove = [](ovd_state*, uint64_t, const char* path) {
      g_seen.removed_aside.emplace_back(path);
      return 0;
    };
    // While allowed is null no peer passes, so a failed arrival isn't retried. A test that wants a
    // retry names the one peer here.
    s.transfer_may_retry = [](ovd_state*, const item_info*, peer_state* p) {
      return p == g_seen.allowed;
    };
    // Read under the lock: a delayed cloud ping may change the flags meanwhile.
    s.peer_is_online = [](peer_state* p) { return (peer_flags(p) & kPeerNimbrel) ? 0 : 1; };
    // Reports success without starting anything; a restart shows up only as a peer in gets.
    s.ftr_schedule_get = [](ovd_state*, peer_state* p, item_info*, int) {
      g_seen.gets.push_back(p);
      return 0;
    };
    s.add_failed_transfer = [](ovd_state*, const item_info*, peer_state* p) {
      g_seen.failed_for.push_back(p);
      return 0;
    };
    s.remove_failed_transfer = [](ovd_state*, const item_info*, peer_state*) { return 0; };
    s.ftr_add = [](ovd_state*, uint64_t id, const uint8_t*) {
      g_seen.added.push_back(id);
      return 0;
    };
    s.note_transfer_end = [](ovd_state*, uint64_t id) { g_seen.ended.push_back(id); };
    download_complete_set_services(&s);
    g_seen = seen{};
  }
  void TearDown() override {
    download_complete_set_services(nullptr);
    SyncItemsWorld::TearDown();
  }
  // Reads the row from the db, because download_complete is given just the item id and can't
  // update the test's own struct. Dead rows are included so that a killed item can be checked too.
  uint64_t state_of(uint64_t id) {
    test_item t;
    t->item_id = id;
    EXPECT_EQ(0, iidb_get_item(&ovd_, IIDB_KEY_ITEM_ID, t.get(), IIDB_WITH_DEAD));
    return t->state;
  }
  TempDir dir_;
};

TEST_F(DownloadComplete, ReceivedBlobAppliesOnlyTheSyncedNames) {
  const std::string src = dir_.write_file("src", "peer");
  // One name of each kind: one that syncs, one outside the synced prefix, and an ACL text that
  // shares the prefix and still must not be applied.
  ASSERT_EQ(0, ::lsetxattr(src.c_str(), "user.com.zarvin.ovtest.tag", "v", 1, 0));
  ASSERT_EQ(0, ::lsetxattr(src.c_str(), "user.plain.name", "n", 1, 0));
  ASSERT_EQ(0, ::lsetxattr(src.c_str(), "user.com.zarvin.acl.text", "a", 1, 0));
  ASSERT_EQ(0, ::chmod(src.c_str(), 0777));
  // The peer's container, packed with every name it had and its mode.
  const std::string packed = dir_.sub("blob");
  // Everything is packed, the 0777 mode too, so whatever the target lacks later was held back
  // while applying and not while packing.
  copyfile_state* st = copyfile_state_alloc();
  ASSERT_EQ(0, copyfile(src.c_str(), packed.c_str(), st,
                        COPYFILE_OPT_PACK | COPYFILE_OPT_STAT | COPYFILE_OPT_XATTR));
  copyfile_state_free(st);
  std::string blob = read_file(packed);
  ASSERT_FALSE(blob.empty());

  const std::string target = dir_.write_file("target", "data");
  ASSERT_EQ(0, ::chmod(target.c_str(), 0640));
  // Set after the file is written, and far in the past, so that any later change of the target's
  // modification time shows.
  struct utimbuf old_times{1000, 1000};
  ASSERT_EQ(0, ::utime(target.c_str(), &old_times));
  test_item t;
  make_item(t, id(2, 0x40), id(2, 0x41), "target", kStateMeta);
  t->xattr_blob = static_cast<uint8_t*>(std::malloc(blob.size()));
  std::memcpy(t->xattr_blob, blob.data(), blob.size());
  t->xattr_size = blob.size();
  ASSERT_EQ(0, apply_metadata_blob_to_item(&ovd_, t.get(), target.c_str(), 0));

  EXPECT_TRUE(has_attr(target, "com.zarvin.ovtest.tag"));
  EXPECT_FALSE(has_attr(target, "plain.name"));
  EXPECT_FALSE(has_attr(target, "com.zarvin.acl.text"));
  struct stat after;
  ASSERT_EQ(0, ::lstat(target.c_str(), &after));
  // The blob carries 0777 and the source's recent time; the target has to keep its own 0640 and
  // 1000.
  EXPECT_EQ(0640u, after.st_mode & 07777);
  EXPECT_EQ(1000, after.st_mtime);
  // The temporary container is gone.
  char name[64];
  // The id is padded to 16 hex digits: id(2, 0x40) gives packed-meta-0x0002000000000040, with the
  // peer's alias in the upper 16 bits.
  std::snprintf(name, sizeof name, "/packed-meta-0x%016llx",
                static_cast<unsigned long long>(t->item_id));
  struct stat gone;
  EXPECT_NE(0, ::lstat((g_ftr_dir + name).c_str(), &gone));
}

TEST_F(DownloadComplete, StripRemovesEveryAttributeOfTheFileNotOfALinkTarget) {
  const std::string f = dir_.write_file("f", "x");
  ASSERT_EQ(0, ::lsetxattr(f.c_str(), "user.com.zarvin.ovtest.a", "1", 1, 0));
  ASSERT_EQ(0, ::lsetxattr(f.c_str(), "user.other", "2", 1, 0));
  const std::string link = dir_.sub("link");
  ASSERT_EQ(0, ::symlink(f.c_str(), link.c_str()));
  // The link goes first, while f still has both attributes: a call that followed the link would
  // strip f, and the next check would show it.
  strip_xattrs(link.c_str());
  EXPECT_TRUE(has_attr(f, "other"));
  ASSERT_EQ(0, strip_xattrs(f.c_str()));
  EXPECT_FALSE(has_attr(f, "other"));
  EXPECT_FALSE(has_attr(f, "com.zarvin.ovtest.a"));
}

TEST_F(DownloadComplete, OriginalAndLoserHoldEachOtherBack) {
  test_item orig;
  make_item(orig, id(2, 0x50), id(2, 0x51), "doc", kStateStaged | kStateConflicted);
  put(orig);
  test_item loser;
  make_item(loser, id(2, 0x52), id(2, 0x53), "doc", kStateNotLiveYet | kStateInFtr, kFileMode,
            1000, (uint64_t{2} << 48) | 1);
  // hardlink_id ties the loser to its original, so either of the two can lead the check to the
  // other.
  loser->hardlink_id = orig->item_id;
  put(loser);
  uint64_t master = 0, aggregate = 0;
  // The original is staged itself, so the 1 comes from the loser, which is still transferring.
  EXPECT_EQ(1, item_has_related_file_pending_ftr(&ovd_, orig.get(), &master, &aggregate, 0));
  EXPECT_EQ(1, item_has_related_file_pending_ftr(&ovd_, loser.get(), &master, &aggregate, 0));
  EXPECT_EQ(orig->item_id, master);
  ASSERT_EQ(0, iidb_update_item_state(&ovd_, loser->item_id, kStateInFtr, kStateStaged, 0));
  // The update above changes the row by its id, while the next call is handed this struct, so both
  // have to say staged.
  loser->state = (loser->state & ~kStateInFtr) | kStateStaged;
  EXPECT_EQ(0, item_has_related_file_pending_ftr(&ovd_, loser.get(), &master, &aggregate, 0));
  EXPECT_EQ(orig->item_id, master);
  // The original was made without kStateNotLiveYet, so the bit comes from the loser: the aggregate
  // isn't just the master's state.
  EXPECT_TRUE(aggregate & kStateNotLiveYet);
}

TEST_F(DownloadComplete, LastMemberOfAPackageClearsTheRootsTransferBits) {
  test_item root;
  make_item(root, id(2, 0x60), id(2, 0x61), "a.pkg", kStatePkgRoot | kStateInFtr | kStateNotLiveYet,
            kDirMode);
  put(root);
  test_item m1, m2;
  // m1 still transfers while m2 is staged, so asking about m2 shows whether the other members are
  // looked at.
  make_item(m1, id(2, 0x62), id(2, 0x63), "m1", kStateInPkg | kStateInFtr, kFileMode, 1000,
            root->item_id);
  m1->pkg_root_id = root->item_id;
  put(m1);
  make_item(m2, id(2, 0x64), id(2, 0x65), "m2", kStateInPkg | kStateStaged, kFileMode, 1000,
            root->item_id);
  m2->pkg_root_id = root->item_id;
  put(m2);
  uint64_t master = 0, aggregate = 0;
  EXPECT_EQ(1, item_has_related_file_pending_ftr(&ovd_, m2.get(), &master, &aggregate, 0));
  EXPECT_EQ(root->item_id, master);
  EXPECT_TRUE(state_of(root->item_id) & kStateInFtr);
  ASSERT_EQ(0, iidb_update_item_state(&ovd_, m1->item_id, kStateInFtr, kStateStaged, 0));
  // With m1 staged no member is left transferring. The same call now answers 0 and also clears
  // kStateInFtr on the root's row, so it is more than a query and must not be treated as free of
  // side effects.
  EXPECT_EQ(0, item_has_related_file_pending_ftr(&ovd_, m2.get(), &master, &aggregate, 0));
  EXPECT_FALSE(state_of(root->item_id) & kStateInFtr);
  // Neither member was made with kStateNotLiveYet, so the bit comes from the root.
  EXPECT_TRUE(aggregate & kStateNotLiveYet);
}

// One row is one call of download_complete on a fresh item. Staged, restarted and refused exclude
// each other in the table: data is accepted, thrown out with a new get elsewhere, or turned away
// with the row left as it was.
struct arrival {
  const char* name;
  uint64_t size;             // of the item
  const char* data;          // what arrived
  int flip_last_byte;        // the producer's signature differs from the item's
  bool with_checksum;
  uint64_t state;            // of the item before
  int flags;
  // Picks me_ instead of sender_ as the source; the local flags are accepted only together with
  // it.
  bool from_me;
  bool stale_stage;          // a stage file of an earlier attempt is there
  // Expected.
  bool staged;
  bool restarted;            // a get went to the peer the back-off allows
  bool refused;              // nothing changed at all
};

TEST_F(DownloadComplete, ArrivalsAreCheckedStagedOrRetried) {
  constexpr uint64_t kWanted = kStateInFtr | kStateNeedsFtr | kStateNotLiveYet;
  // Data for an item without kStateInFtr is refused, unless it comes from this device with 0x100
  // or 0x200. The last row sends 0x100 from a peer to show that the flag alone isn't enough. A
  // missing checksum passes for an empty item only.
  const arrival rows[] = {
      {"matching", 5, "hello", 0, true, kWanted, 0, false, true, true, false, false},
      {"size off by one", 5, "hell", 0, true, kWanted, 0, false, false, false, true, false},
      {"checksum last byte", 5, "hello", 1, true, kWanted, 0, false, false, false, true, false},
      {"empty without checksum", 0, "", 0, false, kWanted, 0, false, false, true, false, false},
      {"no checksum for data", 5, "hello", 0, false, kWanted, 0, false, false, false, true, false},
      {"not transferring", 5, "hello", 0, true, kStateNotLiveYet, 0, false, false, false, false,
       true},
      {"local 0x100", 5, "hello", 0, true, kStateNotLiveYet, 0x100, true, false, true, false,
       false},
      {"local 0x200", 5, "hello", 0, true, kStateNotLiveYet, 0x200, true, false, true, false,
       false},
      {"0x100 from a peer", 5, "hello", 0, true, kStateNotLiveYet, 0x100, false, false, false,
       false, true},
  };
  uint64_t n = 0x100;
  for (const arrival& r : rows) {
    SCOPED_TRACE(r.name);
    g_seen = seen{};
    // The data comes from sender_, but the back-off lets only fourth_ through, so a restart has to
    // pick another host than the one that failed.
    g_seen.allowed = fourth_;
    test_item t;
    // Rows of earlier cases stay in the db, so each needs its own ids: the first case gets id(2,
    // 0x101) and id(2, 0xa01).
    ++n;
    make_item(t, id(2, n), id(2, 0x900 + n), "file", r.state);
    t->size = r.size;
    for (int i = 0; i < 21; ++i) t->checksum[i] = static_cast<uint8_t>(i + 1);
    put(t);
    uint8_t sum[21];
    std::memcpy(sum, t->checksum, 21);
    // Flips one bit in the last of the 21 bytes, 21 becoming 20. A comparison that stopped a byte
    // early would accept the data.
    sum[20] ^= static_cast<uint8_t>(r.flip_last_byte);
    const std::string tmp = dir_.write_file("tmp-" + std::to_string(n), r.data);
    char stage[4096];
    ASSERT_GT(ftr_stage_path(&ovd_, t->item_id, kRoot, stage, sizeof stage), 0);
    // Cuts the folder and its slash off the stage path and writes the old file under the same
    // name. In the matching row its text must be replaced by "hello".
    if (r.stale_stage) dir_.write_file("ftr/" + std::string(stage).substr(g_ftr_dir.size() + 1),
                                       "stale data");
    const int rc = download_complete(&ovd_, r.from_me ? me_ : sender_, t->item_id,
                                     r.with_checksum ? sum : nullptr, tmp.c_str(), r.flags);
    const uint64_t after = state_of(t->item_id);
    EXPECT_EQ(r.staged ? 0 : -1, rc);
    // Clients hear of the end of every transfer, whatever became of it.
    EXPECT_EQ(std::vector<uint64_t>{t->item_id}, g_seen.ended);
    EXPECT_EQ(r.staged, (after & kStateStaged) != 0);
    // For the empty item the content proves nothing, so the stage file must exist as well.
    EXPECT_EQ(r.staged, read_file(stage) == r.data && ::access(stage, F_OK) == 0);
    EXPECT_EQ(r.staged ? std::vector<uint64_t>{t->item_id} : std::vector<uint64_t>{},
              g_seen.writes);
    EXPECT_EQ(r.restarted ? std::vector<peer_state*>{fourth_} : std::vector<peer_state*>{},
              g_seen.gets);
    if (r.staged) {
      EXPECT_FALSE(after & (kStateInFtr | kStateNeedsFtr));
    }
    if (r.refused) {
      // The whole state word is compared, so a refusal may not even add a failure flag.
      EXPECT_EQ(r.state, after);
    }
    if (!r.staged && !r.refused && !r.restarted) {
      EXPECT_TRUE(after & kStateFailedFtr);
    }
    ::unlink(stage);
  }
}

// Playing the cloud, this device keeps checked data in its store under the checksum, marks the
// item as having it and frees its wanted slot; nothing is staged or written into a root.
TEST_F(DownloadComplete, OnTheEmulatedCloudDataGoesIntoTheStore) {
  constexpr uint64_t kWanted = kStateInFtr | kStateNeedsFtr | kStateFtrDltoken;
  const struct {
    const char* name;
    bool in_store_folder;  // the work file is where the engine builds it
    int flip_last_byte;
    bool kept;
  } rows[] = {
      {"checked data", true, 0, true},
      {"another checksum", true, 1, false},
      {"a file outside the store folder", false, 0, false},
  };
  ovd_.data_dir = dir_.sub("data");
  ASSERT_EQ(::mkdir(ovd_.data_dir.c_str(), 0700), 0);
  // From here this device counts as the emulated cloud. The flag is taken off again at the end of
  // the test.
  me_->flags |= kPeerFakeNbl;
  char store[4096];
  ASSERT_GT(emulated_store_dir(&ovd_, store, sizeof store), 0);
  uint64_t n = 0x300;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    g_seen = seen{};
    test_item t;
    ++n;
    make_item(t, id(2, n), id(2, 0x900 + n), "file", kWanted);
    t->size = 5;
    // The store names files by checksum, so each row starts at another byte: 1 for n = 0x301, 2
    // for 0x302. With equal checksums the second row would find the file kept by the first.
    for (int i = 0; i < 21; ++i) t->checksum[i] = static_cast<uint8_t>(n + i);
    put(t);
    // Takes the slot that the completion must free, whether or not it keeps the data.
    ASSERT_EQ(nbl_want_item(&ovd_, t->item_id, t->checksum), 0);
    uint8_t sum[21];
    std::memcpy(sum, t->checksum, 21);
    sum[20] ^= static_cast<uint8_t>(r.flip_last_byte);
    const std::string work = r.in_store_folder
                                 ? std::string(store) + "/part-" + std::to_string(n)
                                 : dir_.sub("elsewhere-" + std::to_string(n));
    std::ofstream(work) << "hello";
    peer_state* from = sender_;
    // Stands for the running get; the completion has to give it back, on failure too, which leaves
    // 0.
    from->num_ftr_gets = 1;
    const int rc = download_complete(&ovd_, from, t->item_id, sum, work.c_str(), 0);
    const uint64_t after = state_of(t->item_id);
    std::string file;
    // Looked up by the item's checksum, not by the one that arrived, so a mismatch must leave
    // nothing under the wanted name.
    ASSERT_EQ(emulated_store_file(&ovd_, t->checksum, &file), 0);
    EXPECT_EQ(rc, r.kept ? 0 : -1);
    EXPECT_EQ(::access(file.c_str(), F_OK) == 0, r.kept);
    if (r.kept) {
      EXPECT_EQ(read_file(file), "hello");
      // The work file is moved into the store, not copied.
      EXPECT_EQ(::access(work.c_str(), F_OK), -1);
      EXPECT_EQ(after & (kWanted | kStateStaged | kStateFailedFtr), 0u);
      EXPECT_NE(after & kStateInCloud, 0u);
      EXPECT_EQ(g_seen.added, std::vector<uint64_t>{t->item_id});
    } else {
      EXPECT_EQ(after & (kStateInCloud | kStateStaged), 0u);
      EXPECT_TRUE(g_seen.added.empty());
    }
    EXPECT_TRUE(g_seen.writes.empty());
    EXPECT_TRUE(g_seen.made_live.empty());
    EXPECT_EQ(from->num_ftr_gets.load(), 0);
    EXPECT_EQ(nbl_forget_wanted_item(&ovd_, t->item_id), ENOENT) << "the slot was freed";
  }
  me_->flags &= ~kPeerFakeNbl;
}

TEST_F(DownloadComplete, OwnGenerationWithoutDataIsKilledNotRetried) {
  test_item orig;
  make_item(orig, id(1, 0x90), id(1, 0x91), "orig", kStateConflicted);
  put(orig);
  test_item gen;
  // Alias 1 is this device, so the conflict generation is its own and no peer can be expected to
  // have the data.
  make_item(gen, id(1, 0x92), id(1, 0x93), "orig", kStateInFtr | kStateNeedsFtr, kFileMode, 1000,
            (uint64_t{1} << 48) | 1);
  gen->hardlink_id = orig->item_id;
  gen->size = 5;
  put(gen);
  // The back-off would allow a retry, so the empty gets list below is due to the kill and not to a
  // lack of hosts.
  g_seen.allowed = fourth_;
  EXPECT_EQ(-1, download_complete(&ovd_, sender_, gen->item_id, nullptr, nullptr, 0));
  EXPECT_TRUE(state_of(gen->item_id) & kStateDead);
  EXPECT_TRUE(g_seen.gets.empty());
}

TEST_F(DownloadComplete, FailedArrivalMarksTheShadowRowToo) {
  test_item t;
  make_item(t, id(2, 0x74), id(2, 0x75), "shadowed", kStateInFtr);
  t->size = 3;
  put(t);
  test_item shadow;
  // The shadow row starts as a copy and so is marked as transferring as well; the failure has to
  // clear that bit in both rows.
  ASSERT_EQ(0, copy_item_info(shadow.get(), t.get()));
  ASSERT_EQ(0, iidb_insert_shadow_item(&ovd_, shadow.get()));
  ASSERT_EQ(0, iidb_update_item_state(&ovd_, t->item_id, 0, kStateShadowed, 0));
  // Two bytes for an item of size 3: the arrival fails on its size although the checksum passed in
  // is the item's own.
  const std::string tmp = dir_.write_file("short", "ab");
  EXPECT_EQ(-1, download_complete(&ovd_, sender_, t->item_id, t->checksum, tmp.c_str(), 0));
  test_item row;
  row->item_id = t->item_id;
  {
    // get_item is called with the db lock held. The block ends before state_of does its own
    // lookup.
    iidb_lock_guard g(&ovd_, 0);
    ASSERT_EQ(0, get_item(&ovd_, row.get(), 1, IIDB_KEY_ITEM_ID));
  }
  EXPECT_FALSE(row->state & kStateInFtr);
  EXPECT_TRUE(row->state & kStateFailedFtr);
  EXPECT_TRUE(state_of(t->item_id) & kStateFailedFtr);
}

TEST_F(DownloadComplete, DataForADeletedItemGoesAsideNotToTheStage) {
  test_item t;
  make_item(t, id(2, 0x70), id(2, 0x71), "gone", kStateDead | kStateInFtr);
  t->size = 3;
  put(t);
  const std::string tmp = dir_.write_file("tmp", "abc");
  uint8_t sum[21] = {7};
  EXPECT_EQ(-1, download_complete(&ovd_, sender_, t->item_id, sum, tmp.c_str(), 0));
  // The received file is handed to ftr_remove by its own path. The fake only notes it, and the row
  // still leaves the transfer state.
  EXPECT_EQ(std::vector<std::string>{tmp}, g_seen.removed_aside);
  EXPECT_TRUE(g_seen.writes.empty());
  EXPECT_FALSE(state_of(t->item_id) & (kStateStaged | kStateInFtr));
}

// Cloud uploads failed while data came from a peer: the completion of a file the cloud does not
// hold yet asks the cloud again after a pause (the ping clears the failure count).
TEST_F(DownloadComplete, ACompletedDownloadPingsTheCloudAfterFailedUploads) {
  set_delayed_nbl_ping_ms(20);
  ovd_.nbl_failed_uploads.store(2);
  test_item t;
  make_item(t, id(2, 0x78), id(2, 0x79), "arrives", kStateInFtr | kStateNotLiveYet);
  t->size = 3;
  for (int i = 0; i < 21; ++i) t->checksum[i] = static_cast<uint8_t>(i + 5);
  put(t);
  const std::string tmp = dir_.write_file("arrived", "xyz");
  EXPECT_EQ(0, download_complete(&ovd_, sender_, t->item_id, t->checksum, tmp.c_str(), 0));
  EXPECT_TRUE(wait_until([&] { return ovd_.nbl_failed_uploads.load() == 0; }));
  // Waits for the delayed ping to finish, so that none is left running when the fixture takes the
  // state down.
  EXPECT_TRUE(wait_until([] { return pending_nbl_pings() == 0; }));
  set_delayed_nbl_ping_ms(2125);
}

// A failed get from the cloud: recorded for the back-off, unless the cloud had called off its
// download tokens, which is no failure of the data.
TEST_F(DownloadComplete, CloudGetsCalledOffRecordNoFailure) {
  const struct {
    const char* what;
    bool cancelled;
  } rows[] = {{"tokens in force", false}, {"tokens called off", true}};
  uint64_t n = 0x7a;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    g_seen = seen{};
    {
      // A delayed cloud ping may change the flags on another thread, so they are written under the
      // peer's lock.
      std::lock_guard<std::mutex> g(cloud_->lock);
      if (r.cancelled) cloud_->flags |= kPeerCancelDltokenFtrs;
      else cloud_->flags &= ~kPeerCancelDltokenFtrs;
    }
    test_item t;
    ++n;
    make_item(t, id(2, n), id(2, 0x900 + n), "from-cloud", kStateInFtr | kStateFtrDltoken);
    t->size = 4;
    put(t);
    // Three bytes for a size of 4, so both rows fail in the same way and differ only in the
    // cloud's flag.
    const std::string tmp = dir_.write_file("short-" + std::to_string(n), "abc");
    EXPECT_EQ(-1, download_complete(&ovd_, cloud_, t->item_id, t->checksum, tmp.c_str(), 0));
    EXPECT_EQ(g_seen.failed_for.size(), r.cancelled ? 0u : 1u);
    // The item leaves the transfer in both rows; calling off the tokens spares only the failure
    // record.
    EXPECT_FALSE(state_of(t->item_id) & (kStateFtrDltoken | kStateInFtr));
  }
}

}  // namespace
}  // namespace ovd::testing
