// After edits made apart have met, a client asking for the file's status learns on both devices
// that it has revisions kept; a file never in conflict has none.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <map>
#include <string>

#include "e2e/devices.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ovd::testing {
namespace {

// Sets access and modification time alike, to a whole second. A failed ASSERT in this helper ends
// only the helper, so the calling test runs on with the failure recorded.
void set_mtime(const std::string& path, time_t t) {
  const struct timeval times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

TEST(RevisionsStatusE2e, AConflictedFileHasRevisionsOnBothDevices) {
  DeviceSet d(2, DeviceMode::account);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(d.start_syncing(i)) << d.outputs();
  const std::string note = "/note.txt";
  const std::string calm = "/calm.txt";
  write_bytes(d.root(0) + note, "the common version");
  write_bytes(d.root(0) + calm, "never edited apart");
  ASSERT_TRUE(d.wait_tree(1, [](const std::map<std::string, disk_entry>& t) {
    return t.count("note.txt") && t.count("calm.txt");
  })) << d.outputs();
  ASSERT_TRUE(d.wait_trees_equal()) << d.outputs();
  // Both daemons must be down before the edits, and the trees equal before that: each edit then
  // starts from the common version and neither can travel before the other is made.
  ASSERT_TRUE(d.stop_all()) << d.outputs();

  const std::string first = "edited on the first device";
  const std::string second = "edited on the second device, later";
  const time_t now = ::time(nullptr);
  write_bytes(d.root(0) + note, first);
  // The time is set after the write, because writing would replace it. The two versions end ten
  // seconds apart, the second device's being the newer.
  set_mtime(d.root(0) + note, now + 10);
  write_bytes(d.root(1) + note, second);
  set_mtime(d.root(1) + note, now + 20);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(d.start_syncing(i)) << d.outputs();
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string on_a = read_file(d.root(0) + note);
        // Either edit may win, but the content check rules out both devices agreeing on anything
        // else, such as the common version.
        return on_a == read_file(d.root(1) + note) && (on_a == first || on_a == second);
      },
      std::chrono::seconds(90)))
      << d.outputs();
  ASSERT_TRUE(d.wait_trees_equal())
      << tree_difference(disk_tree(d.root(0)), disk_tree(d.root(1))) << d.outputs();
  for (int i = 0; i < 2; ++i) {
    // Each daemon is asked over its own socket about its own path, so the device whose edit won
    // and the one whose edit lost must both report it.
    const std::string names =
        status_until(d[i], d.client_socket(i), d.root(i) + note, "HasRevisions");
    EXPECT_TRUE(has_status(names, "HasRevisions")) << i << ": " << names << d.outputs();
    // Waiting for "Current" first matters: an empty answer would also lack "HasRevisions" and pass
    // the last check without proving anything.
    const std::string calm_names =
        status_until(d[i], d.client_socket(i), d.root(i) + calm, "Current");
    EXPECT_TRUE(has_status(calm_names, "Current")) << i << ": " << calm_names;
    EXPECT_FALSE(has_status(calm_names, "HasRevisions")) << i << ": " << calm_names;
  }
  ASSERT_TRUE(d.stop_all()) << d.outputs();
}

}  // namespace
}  // namespace ovd::testing
