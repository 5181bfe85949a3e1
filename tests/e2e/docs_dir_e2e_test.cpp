// The real daemon of an account, outside unit-test mode: at start-up a documents folder of another
// account goes aside and this account's saved one comes back, documents of a folder set aside for
// deletion are recovered into it, and the folder carries the account's tag when the daemon stops.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "daemon/options.h"
#include "e2e/ovd_process.h"
#include "platform/basalt/prefs.h"
#include "support/wait.h"

namespace ovd::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kTagAttr[] = "user.com.zarvin.ovd.prsid";

void write_at(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}
std::string tag_of(const std::string& path) {
  char buf[256];
  const ssize_t n = ::lgetxattr(path.c_str(), kTagAttr, buf, sizeof buf);
  return n < 0 ? "(none)" : std::string(buf, static_cast<size_t>(n));
}
// The one entry of dir whose name begins with prefix; empty when there is none.
std::string entry_with_prefix(const std::string& dir, const std::string& prefix) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string n = e.path().filename().string();
    if (n.compare(0, prefix.size(), prefix) == 0) return n;
  }
  return {};
}

TEST(DocsDirE2E, AccountStartSettlesRecoversAndTagsTheDocumentsFolder) {
  OvdProcess p;
  const std::string lib = p.home() + "/data/Zarvin Computer";
  const std::string docs = lib + "/Rovane Documents";
  write_at(p.home() + "/config/ovd-account.json", "{\"person_id\": \"p-1\"}\n");
  ASSERT_EQ(::chmod((p.home() + "/config/ovd-account.json").c_str(), 0600), 0);
  // Syncing is on, so the start-up sets up the default collection and runs on without relaunching.
  const std::string prefs = p.home() + "/config/" + kOvdPrefsDomain;
  basalt::bs_prefs_set_bool(prefs, kPrefSyncEnabled, true);
  ASSERT_EQ(basalt::bs_prefs_synchronize(prefs), 0);

  write_at(docs + "/orig.txt", "orig");
  ASSERT_EQ(::lsetxattr(docs.c_str(), kTagAttr, "p-2", 3, 0), 0);
  write_at(docs + ".p-1/saved.txt", "saved");
  const std::string deleted = lib + "/Rovane Documents.delete.Thu Dec 31 10:00:00 2026";
  write_at(deleted + "/com~zarvin~Leafwrite/Documents/report.docx", "report");
  write_at(deleted + "/com~zarvin~Leafwrite/Documents/readme.md", "stays");

  ASSERT_TRUE(p.start({}));
  const std::string recovered = docs + "/com~zarvin~Leafwrite/Documents/Recovered Data.folder";
  const std::string processed = lib + "/processed-" + fs::path(deleted).filename().string();
  ASSERT_TRUE(wait_until([&] { return fs::exists(processed); }, std::chrono::seconds(30)))
      << p.output();
  // The tag taken off while the daemon runs is written again when it goes idle or stops.
  ASSERT_EQ(tag_of(docs), "p-1");
  ASSERT_EQ(::lremovexattr(docs.c_str(), kTagAttr), 0);
  ASSERT_TRUE(p.signal(SIGTERM));
  EXPECT_EQ(p.exit_code(), 0) << p.output();

  EXPECT_TRUE(fs::exists(docs + "/saved.txt"));
  EXPECT_FALSE(fs::exists(docs + ".p-1"));
  EXPECT_TRUE(fs::exists(docs + ".p-2/orig.txt"));
  EXPECT_FALSE(fs::exists(docs + "/orig.txt"));
  const std::string name = entry_with_prefix(recovered, "report-");
  ASSERT_FALSE(name.empty()) << p.output();
  EXPECT_EQ(name.size(), std::string("report-").size() + 36 + std::string(".docx").size()) << name;
  EXPECT_EQ(name.substr(name.size() - 5), ".docx");
  EXPECT_TRUE(fs::exists(processed + "/com~zarvin~Leafwrite/Documents/readme.md"));
  EXPECT_EQ(tag_of(docs), "p-1");
}

}  // namespace
}  // namespace ovd::testing
