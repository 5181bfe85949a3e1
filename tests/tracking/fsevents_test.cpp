#include "tracking/fsevents.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace ovd {
namespace {

TEST(IsPackageName, ByExtensionIgnoringCaseWeakAnywhere) {
  struct name_case {
    const char* name;
    bool package;
    int weak;
  };
  const name_case cases[] = {
      {"x.weakpkg.y", true, 1},   {"Notes.weakpkg", true, 1}, {"com.foo.app", false, 0},
      {"org.bar.sld", false, 0},  {"Report.LEAFWRITE", true, 0}, {"Deck.tallyon-tef", true, 0},
      {"archive.app.zip", false, 0}, {"noextension", false, 0}, {"Draw.Rtfd", true, 0},
      {"Tool.bundle", true, 0},   {"Sheet.sld-tef", true, 0}, {".app", true, 0},
      {"app", false, 0},          {"x.applet", false, 0},
  };
  for (const name_case& c : cases) {
    SCOPED_TRACE(c.name);
    int weak = -1;
    EXPECT_EQ(is_package_name(c.name, &weak), c.package);
    EXPECT_EQ(weak, c.weak);
  }
  EXPECT_FALSE(is_package_name(nullptr, nullptr));
}

TEST(PathIsUnreadable, VanishedPathsAndFifos) {
  testing::TempDir t;
  const std::string file = t.write_file("f", "data");
  EXPECT_FALSE(path_is_unreadable(file.c_str()));
  EXPECT_FALSE(path_is_unreadable(t.path().c_str()));
  EXPECT_TRUE(path_is_unreadable(t.sub("vanished").c_str()));
  // A FIFO without a writer would block a plain open for reading.
  const std::string fifo = t.sub("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_FALSE(path_is_unreadable(fifo.c_str()));
}

TEST(PathIsUnreadable, AFileWithoutPermissionsIsUnreadableToItsUser) {
  testing::TempDir t;
  const std::string file = t.write_file("locked", "secret");
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  const std::string dir = t.sub("closed");
  ASSERT_EQ(::mkdir(dir.c_str(), 0), 0);
  testing::UnprivilegedRun run = testing::run_unprivileged([&] {
    std::string out;
    if (!path_is_unreadable(file.c_str())) out += "mode-000 file readable; ";
    if (!path_is_unreadable(dir.c_str())) out += "mode-000 folder readable; ";
    return out.empty() ? std::string("ok") : out;
  });
  if (!run.ran) GTEST_SKIP() << run.output;
  EXPECT_EQ(run.output, "ok");
}

}  // namespace
}  // namespace ovd
