// The documents folder of the account, the start-up's root check and the recovery of application
// documents out of documents folders set aside for deletion.
#include "daemon/docs_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "daemon/ovd_state.h"
#include "itemdb/iidb_iter.h"
#include "itemdb/iidb_paths.h"
#include "itemdb/item_flags.h"
#include "itemdb/item_rows_fixture.h"
#include "support/log_capture.h"
#include "tracking/roots.h"
#include "tracking/scan_fixture.h"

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
      {"only the keep file, only bookkeeping rows", "<dir>", true, {".do-not-delete"},
       {{".do-not-delete", 0}, {".localized", 0}}, 0, 1, 0},
      {"only the keep file, one more row", "<dir>", true, {".do-not-delete"},
       {{".do-not-delete", 0}, {".localized", 0}, {"a.txt", 0}}, 0, 0, -1},
      {"empty, only dead rows", "<dir>", true, {}, {{"gone.txt", kStateDead}}, 0, 1, 0},
      {"empty, only an item still arriving", "<dir>", true, {},
       {{"big.bin", kStateNotLiveYet | kStateInFtr}}, 0, 1, 0},
      {"empty, an item arriving and one that was here", "<dir>", true, {},
       {{"big.bin", kStateNotLiveYet | kStateInFtr}, {"a.txt", 0}}, 0, 0, -1},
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

// ---- The documents folder ----

namespace fs = std::filesystem;

constexpr char kTagAttr[] = "user.com.zarvin.ovd.prsid";

std::optional<std::string> tag_of(const std::string& path) {
  char buf[512];
  const ssize_t n = ::lgetxattr(path.c_str(), kTagAttr, buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}
void set_tag(const std::string& path, const std::string& value) {
  ASSERT_EQ(::lsetxattr(path.c_str(), kTagAttr, value.data(), value.size(), 0), 0) << path;
}
void write_at(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A library folder in the test's application-data folder, with the real scanner over a root.
class DocsDirTest : public ScanTest {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    appdata_ = home_ + "/appdata";
    lib_ = appdata_ + "/Zarvin Computer";
    docs_ = lib_ + "/Rovane Documents";
    fs::create_directories(lib_);
    ASSERT_EQ(docs_dir_path(), docs_);
  }
  void TearDown() override {
    docs_dir_set_services(nullptr);
    ScanTest::TearDown();
  }

  // Where a file named marker lies: the first component of its path under the library folder,
  // "outside/<path under the application-data folder>" elsewhere, "gone" when nowhere.
  std::string where(const std::string& marker) {
    for (const auto& e : fs::recursive_directory_iterator(appdata_)) {
      if (e.path().filename() != marker) continue;
      const std::string p = e.path().string();
      if (p.compare(0, lib_.size() + 1, lib_ + "/") == 0) {
        const std::string rest = p.substr(lib_.size() + 1);
        return rest.substr(0, rest.find('/'));
      }
      return "outside/" + p.substr(appdata_.size() + 1);
    }
    return "gone";
  }
  std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
  }

  std::string appdata_, lib_, docs_;
};

TEST_F(DocsDirTest, PlainNameComponents) {
  struct Case {
    std::string s;
    bool plain;
  };
  const std::vector<Case> cases = {
      {"p-1", true},           {"000123456", true},   {".hidden", true}, {"a..b", true},
      {std::string(255, 'x'), true},                  {"", false},       {".", false},
      {"..", false},           {"a/b", false},        {"/", false},      {"../../x", false},
      {std::string("a\0b", 3), false},                {std::string(256, 'x'), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_plain_name_component(c.s.data(), c.s.size()), c.plain) << c.s;
}

TEST_F(DocsDirTest, TagIsReadWithoutItsEndAndHostileOnesAreNone) {
  struct Case {
    const char* what;
    std::optional<std::string> stored;  // none: no attribute
    std::optional<std::string> read;
  };
  const std::vector<Case> cases = {
      {"a person id", std::string("p-1"), std::string("p-1")},
      {"no attribute", std::nullopt, std::nullopt},
      {"empty value", std::string(), std::nullopt},
      {"dot-dot", std::string(".."), std::nullopt},
      {"a path", std::string("../../moved"), std::nullopt},
      {"a NUL inside", std::string("p\0x", 3), std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = make_dir("tags/" + std::to_string(n++));
    if (c.stored) set_tag(dir, *c.stored);
    std::string got = "untouched";
    const bool has = copy_dir_prsid(dir.c_str(), &got);
    EXPECT_EQ(has, c.read.has_value());
    EXPECT_EQ(got, c.read.value_or("untouched"));
  }
  // A link to a tagged folder is not followed.
  const std::string tagged = make_dir("tags/tagged");
  set_tag(tagged, "p-1");
  const std::string link = base_ + "/tags/link";
  ASSERT_EQ(::symlink(tagged.c_str(), link.c_str()), 0);
  std::string got;
  EXPECT_FALSE(copy_dir_prsid(link.c_str(), &got));
}

TEST_F(DocsDirTest, EffectivelyEmpty) {
  struct Case {
    const char* what;
    std::vector<std::string> entries;  // a trailing '/' makes a folder
    bool empty, empty_ignoring_keep_file;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, true, true},
      {"bookkeeping only", {".localized", ".ovd/", ".ovd/stage/x"}, true, true},
      {"the keep file", {".do-not-delete"}, false, true},
      {"bookkeeping and the keep file", {".localized", ".ovd/", ".do-not-delete"}, false, true},
      {"a document", {".localized", "a.txt"}, false, false},
      {"another hidden file", {".hidden"}, false, false},
      {"an empty folder", {"sub/"}, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = make_dir("empty/" + std::to_string(n++));
    for (const std::string& e : c.entries) {
      if (e.back() == '/') {
        fs::create_directories(dir + "/" + e);
      } else {
        write_at(dir + "/" + e, "x");
      }
    }
    EXPECT_EQ(dir_is_effectively_empty(dir.c_str(), false), c.empty);
    EXPECT_EQ(dir_is_effectively_empty(dir.c_str(), true), c.empty_ignoring_keep_file);
  }
  // What cannot be opened counts as empty.
  EXPECT_TRUE(dir_is_effectively_empty((base_ + "/empty/missing").c_str(), false));
  write_at(base_ + "/empty/file", "x");
  EXPECT_TRUE(dir_is_effectively_empty((base_ + "/empty/file").c_str(), false));
}

// The documents folder at start-up for the account "p-1": a folder of another account (or of
// none) goes aside, or away when it holds nothing; this account's saved folder comes back.
TEST_F(DocsDirTest, StartUpSettlesTheDocumentsFolderForTheAccount) {
  enum Tag { kEqual, kOther, kNone, kHostile };
  struct Case {
    Tag tag;
    bool full;         // the documents folder holds a document (else only bookkeeping files)
    bool saved;        // "Rovane Documents.p-1" is there
    const char* orig;  // where the folder's own marker ends: see where(); "*" ends a prefix
    const char* docs;  // the marker the documents folder then holds, "" for no folder
  };
  const char* kAside = "Rovane Documents.delete.*";
  const std::vector<Case> cases = {
      {kEqual, false, true, "Rovane Documents", "orig"},
      {kEqual, false, false, "Rovane Documents", "orig"},
      {kEqual, true, true, "Rovane Documents", "orig"},
      {kEqual, true, false, "Rovane Documents", "orig"},
      {kOther, false, true, "gone", "saved"},
      {kOther, false, false, "gone", ""},
      {kOther, true, true, "Rovane Documents.p-2", "saved"},
      {kOther, true, false, "Rovane Documents.p-2", ""},
      {kNone, false, true, "gone", "saved"},
      {kNone, false, false, "gone", ""},
      {kNone, true, true, kAside, "saved"},
      {kNone, true, false, kAside, ""},
      {kHostile, false, true, "gone", "saved"},
      {kHostile, false, false, "gone", ""},
      {kHostile, true, true, kAside, "saved"},
      {kHostile, true, false, kAside, ""},
  };
  const char* kTagText[] = {"p-1", "p-2", nullptr, "../../moved"};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "tag " << c.tag << " full " << c.full << " saved "
                                    << c.saved);
    fs::remove_all(appdata_);
    fs::create_directories(lib_);
    // With this folder there, a tag "../../moved" names a folder outside the library folder.
    fs::create_directories(lib_ + "/Rovane Documents..");
    fs::create_directories(docs_ + "/.ovd/stage");
    write_at(docs_ + "/.localized", "");
    write_at(docs_ + (c.full ? "/orig.txt" : "/.ovd/stage/orig.txt"), "orig");
    if (kTagText[c.tag] != nullptr) set_tag(docs_, kTagText[c.tag]);
    if (c.saved) write_at(docs_ + ".p-1/saved.txt", "saved");

    rename_default_collection_dir("p-1");

    const std::string orig = where("orig.txt");
    const std::string want(c.orig);
    if (want.back() == '*') {
      EXPECT_EQ(orig.compare(0, want.size() - 1, want, 0, want.size() - 1), 0) << orig;
    } else {
      EXPECT_EQ(orig, want);
    }
    // A folder set aside keeps no private folder of the daemon.
    if (orig != "gone" && orig != "Rovane Documents") {
      EXPECT_FALSE(fs::exists(lib_ + "/" + orig + "/.ovd")) << orig;
    }
    const std::string holds = !fs::exists(docs_)                     ? ""
                              : fs::exists(docs_ + "/saved.txt")     ? "saved"
                              : where("orig.txt") == "Rovane Documents" ? "orig"
                                                                      : "other";
    EXPECT_EQ(holds, c.docs);
    EXPECT_EQ(fs::exists(docs_ + ".p-1"), c.saved && c.tag == kEqual);
    EXPECT_FALSE(fs::exists(appdata_ + "/moved"));
  }
}

// A person id that is no plain name is no account: the "dummy" folder is the one put back, and
// nothing outside the library folder is pulled in.
TEST_F(DocsDirTest, HostilePersonIdCountsAsNone) {
  const std::vector<std::string> ids = {"", ".", "..", "a/b", "../../moved"};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    fs::remove_all(appdata_);
    fs::create_directories(lib_ + "/Rovane Documents..");
    write_at(lib_ + "/Rovane Documents.a/b/x.txt", "a/b");
    write_at(appdata_ + "/moved/outside.txt", "outside");
    write_at(docs_ + ".dummy/saved.txt", "saved");
    rename_default_collection_dir(id.c_str());
    EXPECT_EQ(where("saved.txt"), "Rovane Documents");
    EXPECT_EQ(where("outside.txt"), "outside/moved/outside.txt");
    EXPECT_EQ(where("x.txt"), "Rovane Documents.a");
  }
  // No account at all is the same.
  fs::remove_all(appdata_);
  write_at(docs_ + ".dummy/saved.txt", "saved");
  rename_default_collection_dir(nullptr);
  EXPECT_EQ(where("saved.txt"), "Rovane Documents");
}

TEST_F(DocsDirTest, IdleRewritesAMissingOrForeignTag) {
  struct Case {
    const char* person;
    std::optional<std::string> tag;  // before
    std::optional<std::string> want;
    bool logged;
  };
  const std::vector<Case> cases = {
      {"p-1", std::nullopt, std::string("p-1"), true},
      {"p-1", std::string("p-2"), std::string("p-1"), true},
      {"p-1", std::string("../x"), std::string("p-1"), true},
      {"p-1", std::string("p-1"), std::string("p-1"), false},
      {"dummy", std::string("p-2"), std::string("p-2"), false},
      {"dummy", std::nullopt, std::nullopt, false},
      {"../x", std::string("p-2"), std::string("p-2"), false},
      {"", std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.person << " / " << c.tag.value_or("(none)"));
    fs::remove_all(docs_);
    fs::create_directories(docs_);
    if (c.tag) set_tag(docs_, *c.tag);
    ovd_.personid = c.person;
    LogCapture log;
    ensure_default_collection_is_tagged(&ovd_);
    EXPECT_EQ(tag_of(docs_), c.want);
    EXPECT_EQ(log.contains("mis-match on the prsid xattr"), c.logged);
  }
}

// ---- Recovery of deleted application data ----

TEST_F(DocsDirTest, LongestPatternDecides) {
  size_t n = 0;
  const recovery_app* apps = recovery_apps(&n);
  ASSERT_EQ(n, 3u);
  struct Case {
    size_t app;
    const char* name;
    const char* pattern;  // null: none
  };
  const std::vector<Case> cases = {
      {1, "report.docx", ".docx"},      {1, "report.doc", ".doc"},
      {1, "form.dotx", ".dotx"},        {1, "a.leafwrite-tef", ".leafwrite-tef"},
      {1, "a.leafwrite", ".leafwrite"}, {0, "talk.pptx", ".pptx"},
      {0, "show.ppsx", ".ppsx"},        {0, "deck.sld-tef", ".sld-tef"},
      {0, "x.sld.ppt", ".sld"},         {2, "sheet.xlsx", ".xlsx"},
      {2, "macro.xlsm", ".xlsm"},       {2, "tmpl.xltx", ".xltx"},
      {2, "readme.md", nullptr},        {1, "sheet.csv", nullptr},
  };
  for (const Case& c : cases) {
    const recovery_app& a = apps[c.app];
    const int k = recovery_pattern_for_name(c.name, a.patterns, a.pattern_count);
    const std::string got = k < 0 ? "(none)" : a.patterns[k];
    EXPECT_EQ(got, c.pattern ? c.pattern : "(none)") << c.name;
  }
}

constexpr uint64_t kDocsRootId = 0x0001000000000020;
constexpr char kDeleted[] = "Rovane Documents.delete.Thu Dec 31 10:00:00 2026";

class RecoveryTest : public DocsDirTest {
 protected:
  void SetUp() override {
    DocsDirTest::SetUp();
    deleted_ = lib_ + "/" + kDeleted;
    processed_ = lib_ + "/processed-" + kDeleted;
  }
  // The documents folder as the default collection's root, loaded into the db.
  void make_docs_root() {
    fs::create_directories(docs_);
    put_root(kDocsRootId, docs_ + "/", "/D/");
    ASSERT_EQ(add_root_path_in_trie(&ovd_, &docs_root_, (docs_ + "/").c_str(), kDocsRootId), 0);
    owned_item root;
    ASSERT_EQ(get_by_id(kDocsRootId, root), 0);
    ASSERT_EQ(scan_root_dir(&ovd_, root.get(), &docs_root_), 0);
  }
  std::string recovered_dir(const char* app) {
    return docs_ + "/" + app + "/Documents/Recovered Data.folder";
  }

  std::string deleted_, processed_;
  root_info docs_root_;
};

TEST_F(RecoveryTest, DocumentsComeBackUnderNewNamesAndTheScannerSeesThem) {
  const char* kSld = "com~zarvin~Slidora";
  const char* kLeaf = "com~zarvin~Leafwrite";
  const char* kTally = "com~zarvin~Tallyon";
  enum Kind { kFile, kDir, kPackage, kLink };
  struct Case {
    const char* app;
    std::string rel;      // under the application's Documents folder
    Kind kind;
    const char* pattern;  // the recovered name's end; null: stays where it is
    const char* base;     // the recovered name's beginning ("" for the UUID alone)
  };
  const std::vector<Case> cases = {
      {kLeaf, "report.docx", kFile, ".docx", "report"},
      {kLeaf, "notes.txt", kFile, ".txt", "notes"},
      {kLeaf, "old.folder/inner.doc", kFile, ".doc", "inner"},
      {kLeaf, "a.folder/b.folder/deep.dotx", kFile, ".dotx", "deep"},
      {kLeaf, "plain/inside.txt", kFile, nullptr, nullptr},
      {kLeaf, "draft.docx.folder", kDir, nullptr, nullptr},
      {kSld, "talk.pptx", kFile, ".pptx", "talk"},
      {kSld, "deck.sld-tef", kDir, nullptr, nullptr},
      {kSld, "good.sld-tef", kPackage, ".sld-tef", "good"},
      {kSld, "any.sld", kDir, ".sld", "any"},
      {kSld, "slides.ppt", kDir, nullptr, nullptr},
      {kTally, "sheet.xlsx", kFile, ".xlsx", "sheet"},
      {kTally, "macro.xlsm", kFile, ".xlsm", "macro"},
      {kTally, ".csv", kFile, ".csv", ""},
      {kTally, "linked.xlsx", kLink, nullptr, nullptr},
      {kTally, "readme.md", kFile, nullptr, nullptr},
  };
  make_docs_root();
  write_at(base_ + "/elsewhere/target.xlsx", "elsewhere");
  for (const Case& c : cases) {
    const std::string path = deleted_ + "/" + c.app + "/Documents/" + c.rel;
    switch (c.kind) {
      case kFile: write_at(path, c.rel); break;
      case kDir: write_at(path + "/content", c.rel); break;
      case kPackage:
        write_at(path + "/content", c.rel);
        write_at(path + "/index.db", "db");
        break;
      case kLink:
        fs::create_directories(fs::path(path).parent_path());
        ASSERT_EQ(::symlink((base_ + "/elsewhere/target.xlsx").c_str(), path.c_str()), 0);
        break;
    }
  }

  recover_deleted_data(&ovd_);

  EXPECT_FALSE(fs::exists(deleted_));
  ASSERT_TRUE(fs::is_directory(processed_));
  const std::string uuid = "[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}";
  std::map<std::string, size_t> recovered_in;  // app -> count expected
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    const std::string left = processed_ + "/" + c.app + "/Documents/" + c.rel;
    if (c.pattern == nullptr) {
      struct ::stat st {};
      EXPECT_EQ(::lstat(left.c_str(), &st), 0) << "stays";
      continue;
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(left))) << "moved away";
    ++recovered_in[c.app];
    const std::string name_re = std::string(c.base) + (*c.base ? "-" : "") + uuid +
                                (*c.base ? std::regex_replace(c.pattern, std::regex("\\."), "\\.")
                                         : "");
    const std::regex re("^" + name_re + "$");
    std::string found;
    for (const std::string& n : names_in(recovered_dir(c.app)))
      if (std::regex_match(n, re)) found = n;
    ASSERT_FALSE(found.empty()) << name_re;
    const std::string at = recovered_dir(c.app) + "/" + found;
    EXPECT_EQ(file_text(c.kind == kFile ? at : at + "/content"), c.rel);
    // The scanner was told: the recovered entry has its row under the documents root, or, for
    // a package, its coordinated read is asked for.
    owned_item it;
    const std::string rel = std::string("/") + c.app + "/Documents/Recovered Data.folder/" + found;
    bool read_asked = false;
    for (const auto& r : g_scan.reads) read_asked = read_asked || r.path == at;
    EXPECT_TRUE(iidb_get_item_for_path(it.get(), &ovd_, kDocsRootId, rel.c_str(), 0) == 0 ||
                (c.kind != kFile && read_asked))
        << rel;
  }
  for (const auto& [app, count] : recovered_in)
    EXPECT_EQ(names_in(recovered_dir(app.c_str())).size(), count) << app;
  EXPECT_EQ(file_text(base_ + "/elsewhere/target.xlsx"), "elsewhere");

  // A processed folder is not looked at again.
  write_at(processed_ + "/" + kLeaf + "/Documents/late.docx", "late");
  recover_deleted_data(&ovd_);
  EXPECT_TRUE(fs::exists(processed_ + "/" + kLeaf + "/Documents/late.docx"));
  EXPECT_EQ(names_in(recovered_dir(kLeaf)).size(), recovered_in[kLeaf]);
  EXPECT_FALSE(fs::exists(lib_ + "/processed-processed-" + kDeleted));
}

TEST_F(RecoveryTest, NothingWithoutTheDocumentsFolder) {
  write_at(deleted_ + "/com~zarvin~Leafwrite/Documents/report.docx", "r");
  recover_deleted_data(&ovd_);
  EXPECT_TRUE(fs::exists(deleted_ + "/com~zarvin~Leafwrite/Documents/report.docx"));
  EXPECT_FALSE(fs::exists(processed_));
}

// A linked application folder is not followed.
TEST_F(RecoveryTest, LinkedApplicationFolderIsNotFollowed) {
  make_docs_root();
  write_at(base_ + "/elsewhere/Documents/report.docx", "r");
  fs::create_directories(deleted_);
  ASSERT_EQ(::symlink((base_ + "/elsewhere").c_str(),
                      (deleted_ + "/com~zarvin~Leafwrite").c_str()),
            0);
  recover_deleted_data(&ovd_);
  EXPECT_TRUE(fs::exists(base_ + "/elsewhere/Documents/report.docx"));
  EXPECT_FALSE(fs::exists(recovered_dir("com~zarvin~Leafwrite")));
  EXPECT_TRUE(fs::exists(fs::symlink_status(processed_ + "/com~zarvin~Leafwrite")));
}

// The scanner is given the application's documents folder, then its parent, then its grandparent
// while each is refused.
struct chain_calls {
  std::vector<std::string> paths;
  std::vector<uint32_t> flags;
  int failures = 0;
};
chain_calls g_chain;

TEST_F(RecoveryTest, ScannerIsToldOfTheFolderOrItsAncestors) {
  make_docs_root();
  docs_dir_services s = docs_dir_default_services();
  s.fsevent = [](ovd_state*, const root_info* root, char* path, uint32_t flags) {
    EXPECT_EQ(root->root_id, kDocsRootId);
    g_chain.paths.emplace_back(path);
    g_chain.flags.push_back(flags);
    return static_cast<int>(g_chain.paths.size()) <= g_chain.failures ? -1 : 0;
  };
  docs_dir_set_services(&s);
  const std::string app = docs_ + "/com~zarvin~Leafwrite";
  struct Case {
    int failures;
    std::vector<std::string> paths;
    int logged;  // "failed processing fsevent" lines
  };
  const std::vector<Case> cases = {
      {0, {app + "/Documents"}, 0},
      {1, {app + "/Documents", app}, 0},
      {2, {app + "/Documents", app, docs_}, 1},
      {3, {app + "/Documents", app, docs_}, 2},
  };
  size_t n = 0;
  const recovery_app* apps = recovery_apps(&n);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    g_chain = chain_calls{};
    g_chain.failures = c.failures;
    const std::string source = base_ + "/src" + std::to_string(c.failures) + "/app/Documents";
    write_at(source + "/report.docx", "r");
    LogCapture log;
    EXPECT_TRUE(recover_deleted_app_folder(&ovd_, apps[1], source.c_str()));
    EXPECT_EQ(g_chain.paths, c.paths);
    for (uint32_t f : g_chain.flags) EXPECT_EQ(f, kScanDeepScan | kScanStaticRoot);
    int lines = 0;
    for (const std::string& l : log.lines())
      if (l.find("failed processing fsevent @ ") != std::string::npos) ++lines;
    EXPECT_EQ(lines, c.logged);
  }
  // Nothing recovered: nothing to tell.
  g_chain = chain_calls{};
  const std::string empty = base_ + "/src-empty/app/Documents";
  write_at(empty + "/readme.md", "r");
  EXPECT_FALSE(recover_deleted_app_folder(&ovd_, apps[1], empty.c_str()));
  EXPECT_TRUE(g_chain.paths.empty());
}

}  // namespace
}  // namespace ovd::testing
