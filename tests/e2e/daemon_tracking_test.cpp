// The real daemon on a folder: it records the tree in its db, and started again it follows what
// is done there while it runs. The daemon holds its db while it runs, so every phase waits until
// the daemon went idle, stops it and then reads the db.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "e2e/db_rows.h"
#include "e2e/ovd_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ovd::testing {
namespace {

constexpr const char* kIdleLine = "going idle with";
using row = db_row;

// A file's checksum as the daemon records it: 0x02 and the first 20 bytes of its SHA-256; an
// empty file's is 21 zero bytes.
std::string checksum_of(const std::string& contents) {
  if (contents.empty()) return std::string(21, '\0');
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(contents.data()), contents.size(), d);
  return std::string(1, '\x02') + std::string(reinterpret_cast<const char*>(d), 20);
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class DaemonTracking : public ::testing::Test {
 protected:
  void SetUp() override { tree_ = p_.home() + "/tree"; }

  void put(const std::string& rel, const std::string& contents) {
    const std::filesystem::path path(tree_ + "/" + rel);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
  }
  std::string at(const std::string& rel) const { return tree_ + "/" + rel; }

  std::vector<std::string> args(const std::string& log) const {
    std::vector<std::string> a = p_.unit_test_args(log);
    a.insert(a.end(), {"-root", tree_});
    return a;
  }
  size_t idles(const std::string& log) const {
    return count_of(read_file(p_.log_file(log)), kIdleLine);
  }
  // Waits until the run's log shows more than `than` idle lines.
  bool wait_idle(const std::string& log, size_t than) const {
    return wait_until([&] { return idles(log) > than; }, std::chrono::seconds(90));
  }
  void stop() {
    ASSERT_TRUE(p_.signal(SIGTERM));
    ASSERT_EQ(p_.exit_code(std::chrono::seconds(60)), 0) << p_.output();
  }
  std::vector<db_row> items() const {
    const std::string dir = p_.data_dir();
    EXPECT_FALSE(dir.empty());
    return read_item_rows(dir + "/item-info.db");
  }

  OvdProcess p_;
  std::string tree_;
};

TEST_F(DaemonTracking, RecordsTheTreeAndThenFollowsChangesWhileRunning) {
  const std::map<std::string, std::string> files = {
      {"a/f1", "one"}, {"a/b/f2", "two two"}, {"c/empty", ""}, {"top.txt", "at the top"},
      {"c/doomed", "to be deleted"},
  };
  for (const auto& [rel, text] : files) put(rel, text);

  // One daemon (its preferences, peer id and db go with the log name) started twice.
  const std::string log = "track";
  // Run 1: the initial load records every folder and file.
  ASSERT_TRUE(p_.start(args(log)));
  ASSERT_TRUE(p_.wait_for(kOvdUp)) << p_.output();
  ASSERT_TRUE(wait_idle(log, 0)) << p_.output();
  stop();
  const std::vector<row> first = items();
  {
    tree_view v(first, "tree");
    ASSERT_TRUE(v.has_root());
    for (const char* dir : {"a", "a/b", "c"}) {
      SCOPED_TRACE(dir);
      const row* r = v.live(dir);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->checksum, std::string(21, '\0'));
    }
    for (const auto& [rel, text] : files) {
      SCOPED_TRACE(rel);
      const row* r = v.live(rel);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->size, static_cast<int64_t>(text.size()));
      EXPECT_EQ(r->checksum, checksum_of(text));
    }
  }
  tree_view before(first, "tree");
  const row f1 = *before.live("a/f1");
  const row f2 = *before.live("a/b/f2");
  const row top = *before.live("top.txt");
  const row doomed = *before.live("c/doomed");

  // Run 2: it rescans the folder at its start; changes made afterwards, while it runs, reach
  // the db through the watchers.
  const size_t idle_at_start = idles(log);
  ASSERT_TRUE(p_.start(args(log)));
  ASSERT_TRUE(p_.wait_for(kOvdUp)) << p_.output();
  ASSERT_TRUE(p_.wait_for("forcing rescan")) << p_.output();
  ASSERT_TRUE(wait_idle(log, idle_at_start)) << p_.output();
  const size_t idle_before = idles(log);
  put("c/new.txt", "brand new");
  put("a/f1", "one, edited");
  std::filesystem::rename(at("a/b/f2"), at("a/b/f2-renamed"));
  std::filesystem::rename(at("top.txt"), at("c/top.txt"));
  std::filesystem::remove(at("c/doomed"));
  ASSERT_TRUE(wait_idle(log, idle_before)) << p_.output();
  stop();

  const std::vector<db_row> second = items();
  tree_view v(second, "tree");
  ASSERT_TRUE(v.has_root());
  {
    SCOPED_TRACE("created");
    const row* r = v.live("c/new.txt");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->size, 9);
    EXPECT_EQ(r->checksum, checksum_of("brand new"));
  }
  {
    SCOPED_TRACE("edited");
    const row* r = v.live("a/f1");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->item_id, f1.item_id);
    EXPECT_NE(r->change_id, f1.change_id);
    EXPECT_EQ(r->checksum, checksum_of("one, edited"));
    EXPECT_EQ(r->size, 11);
  }
  {
    SCOPED_TRACE("renamed");
    const row* r = v.live("a/b/f2-renamed");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->item_id, f2.item_id);
    EXPECT_EQ(v.live("a/b/f2"), nullptr);
  }
  {
    SCOPED_TRACE("moved across folders");
    const row* r = v.live("c/top.txt");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->item_id, top.item_id);
    EXPECT_EQ(r->checksum, top.checksum);
    EXPECT_EQ(v.live("top.txt"), nullptr);
  }
  {
    SCOPED_TRACE("deleted");
    EXPECT_EQ(v.live("c/doomed"), nullptr);
    const row* r = v.by_id(doomed.item_id);
    ASSERT_NE(r, nullptr);
    EXPECT_NE(r->state & kDeadState, 0);
  }
}

}  // namespace
}  // namespace ovd::testing
