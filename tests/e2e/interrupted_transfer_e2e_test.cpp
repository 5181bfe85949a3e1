// A transfer cut by a killed peer, the sender or the receiver, goes on from the data the receiver
// already holds once the peer is back, and ends with equal bytes; meanwhile the receiver's live
// path holds a whole version, never a part.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "e2e/devices.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ovd::testing {
namespace {

// Large enough that the transfer is caught under way, small enough for CI's disk.
constexpr size_t kFileSize = 48u << 20;

// The size of the receiver's work file for an item, or -1 while there is none.
off_t work_file_size(const std::string& root) {
  for (const std::string& path : entries_named(root + "/.ovd", "part-")) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return st.st_size;
  }
  return -1;
}

// The offsets the receiver's log says transfers resumed at.
std::vector<unsigned long long> resumed_at(const std::string& output) {
  std::vector<unsigned long long> out;
  const std::string word = "resuming 0x";
  for (size_t at = output.find(word); at != std::string::npos; at = output.find(word, at + 1)) {
    const size_t num = output.find(" at ", at);
    if (num == std::string::npos) break;
    out.push_back(std::strtoull(output.c_str() + num + 4, nullptr, 10));
  }
  return out;
}

// Watches a live path from another thread: each time it is there it must be whole.
class LivePathWatch {
 public:
  LivePathWatch(std::string path, off_t whole) : path_(std::move(path)), whole_(whole) {
    thread_ = std::thread([this] {
      while (!stop_) {
        struct stat st {};
        if (::stat(path_.c_str(), &st) == 0 && st.st_size != whole_) partial_seen_ = st.st_size;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~LivePathWatch() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The size of a part seen at the live path, -1 when none was.
  off_t partial_seen() const { return partial_seen_; }

 private:
  std::string path_;
  off_t whole_;
  std::atomic<bool> stop_{false};
  std::atomic<off_t> partial_seen_{-1};
  std::thread thread_;
};

struct cut {
  const char* who;
  int killed;  // 0 the sender, 1 the receiver
};

class InterruptedTransferE2e : public ::testing::TestWithParam<cut> {};

TEST_P(InterruptedTransferE2e, ResumesFromThePartialDataAndEndsWhole) {
  const cut c = GetParam();
  DeviceSet d(2, DeviceMode::account);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(d.start_syncing(i)) << d.outputs();
  // A new file is always fetched whole; what resumes is the new version of a file B holds.
  const std::string staged = d[0].home() + "/staged";
  write_bytes(staged, pattern_bytes(kFileSize, 'k'));
  ASSERT_EQ(::rename(staged.c_str(), (d.root(0) + "/big.bin").c_str()), 0);
  ASSERT_TRUE(d.wait_tree(1, [](const std::map<std::string, disk_entry>& t) {
    auto it = t.find("big.bin");
    return it != t.end() && it->second.size == static_cast<off_t>(kFileSize);
  })) << d.outputs();
  ASSERT_TRUE(d.wait_trees_equal()) << d.outputs();
  ASSERT_EQ(work_file_size(d.root(1)), -1);

  const std::string bytes = pattern_bytes(kFileSize, 'v');
  write_bytes(staged, bytes);
  LivePathWatch watch(d.root(1) + "/big.bin", static_cast<off_t>(kFileSize));
  ASSERT_EQ(::rename(staged.c_str(), (d.root(0) + "/big.bin").c_str()), 0);

  // Caught under way: the sender is held still, so the part stays a part while the kill comes.
  ASSERT_TRUE(wait_until([&] { return work_file_size(d.root(1)) > 0; }, std::chrono::seconds(120)))
      << d.outputs();
  ASSERT_TRUE(d[0].signal(SIGSTOP));
  const off_t caught = work_file_size(d.root(1));
  ASSERT_GT(caught, 0);
  ASSERT_LT(caught, static_cast<off_t>(kFileSize)) << "the transfer ended before the kill";
  ASSERT_TRUE(d[c.killed].signal(SIGKILL));
  ASSERT_EQ(d[c.killed].exit_code(std::chrono::seconds(30)), -1);
  if (c.killed == 1) {
    ASSERT_TRUE(d[0].signal(SIGCONT));
  }
  const size_t seen = d[1].output().size();
  const off_t held = work_file_size(d.root(1));
  EXPECT_GE(held, caught) << "the receiver keeps the part it had";
  ASSERT_TRUE(d.start_syncing(c.killed)) << d.outputs();

  ASSERT_TRUE(d.wait_tree(
      1,
      [](const std::map<std::string, disk_entry>& t) {
        auto it = t.find("big.bin");
        return it != t.end() && it->second.size == static_cast<off_t>(kFileSize);
      },
      std::chrono::seconds(240)))
      << d.outputs();
  ASSERT_TRUE(d.wait_trees_equal())
      << tree_difference(disk_tree(d.root(0)), disk_tree(d.root(1))) << d.outputs();
  watch.stop();
  EXPECT_EQ(watch.partial_seen(), -1) << "a part at the live path";
  EXPECT_TRUE(read_file(d.root(1) + "/big.bin") == bytes) << "the new version's bytes";
  // The receiver went on from what it held, not from the start.
  const std::string since = d[1].output().substr(c.killed == 1 ? 0 : seen);
  const std::vector<unsigned long long> at = resumed_at(since);
  ASSERT_FALSE(at.empty()) << since;
  EXPECT_GE(at.front(), static_cast<unsigned long long>(caught)) << since;
  EXPECT_EQ(work_file_size(d.root(1)), -1) << "the part is gone once the file is live";
  ASSERT_TRUE(d.stop_all()) << d.outputs();
}

INSTANTIATE_TEST_SUITE_P(Cuts, InterruptedTransferE2e,
                         ::testing::Values(cut{"sender", 0}, cut{"receiver", 1}),
                         [](const ::testing::TestParamInfo<cut>& info) {
                           return std::string(info.param.who) + "Killed";
                         });

}  // namespace
}  // namespace ovd::testing
