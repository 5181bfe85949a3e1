// The preference store: typed values, the file of a domain, failed writes and damaged files.
#include "platform/basalt/prefs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace ovd::basalt {
namespace {

using ovd::testing::read_file;
using ovd::testing::TempDir;

class PrefsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", dir_.sub("config").c_str(), 1);
    bs_prefs_forget_all();
  }
  void TearDown() override {
    bs_prefs_forget_all();
    ::unsetenv("XDG_CONFIG_HOME");
  }
  TempDir dir_;
  const std::string domain_ = "com.example.test";
};

TEST_F(PrefsTest, TypesStayApartAcrossAWriteAndAReload) {
  bs_prefs_set_bool(domain_, "b", true);
  bs_prefs_set_int64(domain_, "one", 1);
  bs_prefs_set_int64(domain_, "big", INT64_MIN);
  bs_prefs_set_string(domain_, "s", "text");
  ASSERT_EQ(bs_prefs_synchronize(domain_), 0);
  bs_prefs_forget_all();  // as a new process would read it

  EXPECT_EQ(bs_prefs_get_bool(domain_, "b"), std::optional<bool>(true));
  EXPECT_EQ(bs_prefs_get_int64(domain_, "one"), std::optional<int64_t>(1));
  EXPECT_EQ(bs_prefs_get_int64(domain_, "big"), std::optional<int64_t>(INT64_MIN));
  EXPECT_EQ(bs_prefs_get_string(domain_, "s"), std::optional<std::string>("text"));
  // A value of another type is absent: 1 is not true, true is not 1, "1" is not 1.
  EXPECT_FALSE(bs_prefs_get_bool(domain_, "one").has_value());
  EXPECT_FALSE(bs_prefs_get_int64(domain_, "b").has_value());
  EXPECT_FALSE(bs_prefs_get_int64(domain_, "s").has_value());
  EXPECT_FALSE(bs_prefs_get_string(domain_, "one").has_value());
  EXPECT_TRUE(bs_prefs_has_key(domain_, "one"));

  bs_prefs_remove(domain_, "s");
  ASSERT_EQ(bs_prefs_synchronize(domain_), 0);
  bs_prefs_forget_all();
  EXPECT_FALSE(bs_prefs_has_key(domain_, "s"));
  EXPECT_TRUE(bs_prefs_has_key(domain_, "b"));
}

TEST_F(PrefsTest, FileOfADomainAndOfAPathDomain) {
  EXPECT_EQ(bs_prefs_file_path(domain_), dir_.sub("config/com.example.test.json"));
  const std::string own = dir_.sub("own/com.example.test.unittest.x");
  EXPECT_EQ(bs_prefs_file_path(own), own + ".json");
  bs_prefs_set_string(own, "k", "v");
  ASSERT_EQ(bs_prefs_synchronize(own), 0);
  struct stat st;
  ASSERT_EQ(::stat((own + ".json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(read_file(own + ".json").find("\"k\""), std::string::npos);
}

TEST_F(PrefsTest, FailedSynchroniseKeepsTheChangePending) {
  // The config folder's place is taken by a file: nothing can be written below it.
  dir_.write_file("config", "x");
  bs_prefs_set_int64(domain_, "n", 5);
  EXPECT_NE(bs_prefs_synchronize(domain_), 0);
  EXPECT_EQ(bs_prefs_get_int64(domain_, "n"), std::optional<int64_t>(5));
  ASSERT_EQ(::unlink(dir_.sub("config").c_str()), 0);
  EXPECT_EQ(bs_prefs_synchronize(domain_), 0);
  bs_prefs_forget_all();
  EXPECT_EQ(bs_prefs_get_int64(domain_, "n"), std::optional<int64_t>(5));
}

TEST_F(PrefsTest, DamagedFileIsLoggedMovedAsideAndStartsEmpty) {
  ovd::testing::LogCapture log;
  const std::string file = bs_prefs_file_path(domain_);
  ASSERT_EQ(::mkdir(dir_.sub("config").c_str(), 0700), 0);
  dir_.write_file("config/com.example.test.json", "{\"a\": tru");
  EXPECT_FALSE(bs_prefs_has_key(domain_, "a"));
  EXPECT_TRUE(log.contains("does not parse"));
  EXPECT_EQ(read_file(file + ".bad"), "{\"a\": tru");
  bs_prefs_set_bool(domain_, "a", false);
  ASSERT_EQ(bs_prefs_synchronize(domain_), 0);
  bs_prefs_forget_all();
  EXPECT_EQ(bs_prefs_get_bool(domain_, "a"), std::optional<bool>(false));
}

}  // namespace
}  // namespace ovd::basalt
