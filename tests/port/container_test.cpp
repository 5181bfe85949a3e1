/*
 * Checks packing a file's metadata into a big-endian container, made of browser info, extended
 * attributes and a resource fork, and unpacking it onto another file. A hand-written builder makes
 * containers byte by byte, so packed output can be compared exactly and input can be damaged one
 * field at a time. The fixture's pack and unpack keep the result and errno for the case to look
 * at. The rule behind most cases is that an unpack that fails leaves the target as it was. The
 * last cases search a container held in memory for a preferred file name.
 */
#include "port/container.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <ranges>
#include <string>
#include <thread>
#include <vector>

#include "port/copyfile.h"
#include "port/xattr.h"
#include "port/xattr_helpers.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ovd {
namespace {

using testing::attr_map;
using testing::read_attrs;
using testing::set_attr;
using bytes = std::string;

// Writes the highest byte first and grows the buffer when the field lies past its end: 0x00051607
// goes out as 00 05 16 07.
void be32(bytes& b, size_t at, uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4);
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (24 - 8 * i));
}
void be16(bytes& b, size_t at, uint16_t v) {
  if (b.size() < at + 2) b.resize(at + 2);
  b[at] = static_cast<char>(v >> 8);
  b[at + 1] = static_cast<char>(v);
}
// Reads back what be32 writes. The cast to uint8_t keeps a byte of 0x80 or more from being
// sign-extended over the higher bytes. There is no bounds check, so the caller makes sure that
// four bytes are there.
uint32_t rd32(const bytes& b, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

// Writes a container by hand, the way another device would, so that tests can bend any field.
struct container {
  struct attr {
    std::string name;
    bytes data;
  };
  std::vector<attr> attrs;
  // Must stay 32 bytes long: build() puts it in a 32-byte slot at offset 50, and another length
  // would shift all that follows.
  bytes browser_info = bytes(32, '\0');
  bytes fork;

  // Lays out an 82-byte header, then, only when there are attributes, their header up to 120, the
  // entry table and the values, and last the fork. The lengths and offsets that depend on the
  // total are filled in at the end.
  bytes build() const {
    bytes b(82, '\0');
    be32(b, 0, 0x00051607);
    be32(b, 4, 0x00020000);
    std::memcpy(b.data() + 8, "Quarn OS        ", 16);
    be16(b, 24, 2);
    // Two entries of 12 bytes follow, each an id, an offset and a length. Entry 0 is the browser
    // info at 50, with its length at 34; entry 1, from 38, is the resource fork, with its offset
    // at 42 and length at 46.
    be32(b, 26, 9);
    be32(b, 30, 50);
    be32(b, 38, 2);
    b.replace(50, 32, browser_info);
    size_t total = 82;
    if (!attrs.empty()) {
      size_t data_start = 120;
      size_t data_len = 0;
      for (const attr& a : attrs) {
        // An entry is 11 fixed bytes plus the name and its NUL, rounded up to a multiple of 4: "a"
        // needs 13 and takes 16, "Alpha" needs 17 and takes 20. The writing loop below must step
        // by the same amount, or entries and values would overlap.
        data_start += (a.name.size() + 1 + 11 + 3) & ~size_t{3};
        data_len += a.data.size();
      }
      total = data_start + data_len;
      b.resize(total, '\0');
      be32(b, 84, 0x41545452);
      be32(b, 92, static_cast<uint32_t>(total));
      be32(b, 96, static_cast<uint32_t>(data_start));
      be32(b, 100, static_cast<uint32_t>(data_len));
      be16(b, 118, static_cast<uint16_t>(attrs.size()));
      size_t pos = 120, data_pos = data_start;
      for (const attr& a : attrs) {
        // Counted from the start of the container, not from the start of the values.
        be32(b, pos, static_cast<uint32_t>(data_pos));
        be32(b, pos + 4, static_cast<uint32_t>(a.data.size()));
        // The length byte includes the NUL. The two bytes before it stay zero.
        b[pos + 10] = static_cast<char>(a.name.size() + 1);
        std::memcpy(b.data() + pos + 11, a.name.c_str(), a.name.size() + 1);
        pos += (a.name.size() + 1 + 11 + 3) & ~size_t{3};
        b.replace(data_pos, a.data.size(), a.data);
        // Values follow each other without padding; only the entries are aligned.
        data_pos += a.data.size();
      }
    }
    // Entry 0 starts at 50 and covers the attributes as well as the browser info: 32 for a
    // container without attributes, 89 for one that is 139 bytes long.
    be32(b, 34, static_cast<uint32_t>(total - 50));
    be32(b, 42, static_cast<uint32_t>(total));
    be32(b, 46, static_cast<uint32_t>(fork.size()));
    return b + fork;
  }
};

bytes attrs_only(std::vector<container::attr> attrs) {
  container c;
  c.attrs = std::move(attrs);
  return c.build();
}

class ContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::user_xattrs_work(dir_.path())) {
      // Skipping in SetUp keeps the body of the case from running at all.
      GTEST_SKIP() << "user extended attributes are not supported in " << dir_.path();
    }
  }

  // Packs the file's metadata with the flags the daemon uses; the container's bytes.
  bytes pack(const std::string& file, copyfile_state* state = nullptr) {
    // The counter gives each call a file of its own, so a case can pack several times.
    std::string out = dir_.sub("packed-" + std::to_string(counter_++));
    int src = ::open(file.c_str(), O_RDONLY);
    int dst = ::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(src, 0);
    EXPECT_GE(dst, 0);
    last_result_ = fcopyfile(src, dst, state,
                             COPYFILE_OPT_PACK | COPYFILE_OPT_ACL | COPYFILE_OPT_STAT |
                                 COPYFILE_OPT_XATTR);
    // Saved at once, because the closes below may change errno. It means something only when
    // last_result_ is -1.
    last_errno_ = errno;
    ::close(src);
    ::close(dst);
    return testing::read_file(out);
  }

  // Unpacks a container onto a file with the daemon's flag word.
  int unpack(const bytes& blob, const std::string& target, copyfile_state* state = nullptr) {
    std::string in = dir_.write_file("blob-" + std::to_string(counter_++), blob);
    // Goes by path, so opening the target, and refusing one that is missing, is part of what is
    // tested.
    int r = copyfile(in.c_str(), target.c_str(), state, 0x408c0007);
    last_errno_ = errno;
    return r;
  }

  testing::TempDir dir_;
  int counter_ = 0;
  int last_result_ = 0;
  int last_errno_ = 0;
};

TEST_F(ContainerTest, FileWithoutMetadataPacksTo82Bytes) {
  std::string f = dir_.write_file("plain", "contents");
  bytes got = pack(f);
  ASSERT_EQ(last_result_, 0);
  // The lengths are spelled out because the literals contain NULs, which would otherwise end them.
  // The parts add up to 8 + 16 + 26 + 32 = 82, and the 0x52 inside is that same 82, the place of
  // an empty fork.
  bytes want = std::string("\x00\x05\x16\x07\x00\x02\x00\x00", 8) + "Quarn OS        " +
               std::string("\x00\x02"
                           "\x00\x00\x00\x09\x00\x00\x00\x32\x00\x00\x00\x20"
                           "\x00\x00\x00\x02\x00\x00\x00\x52\x00\x00\x00\x00",
                           26) +
               std::string(32, '\0');
  ASSERT_EQ(want.size(), 82u);
  EXPECT_EQ(got, want);
}

TEST_F(ContainerTest, OneSmallAttributeHasTheDocumentedLayout) {
  std::string f = dir_.write_file("one", "");
  ASSERT_EQ(set_attr(f, "a", "xyz"), 0);
  bytes got = pack(f);
  ASSERT_EQ(last_result_, 0);
  ASSERT_EQ(got.size(), 139u);
  EXPECT_EQ(rd32(got, 34), 89u) << "entry 0 covers everything after the browser info";
  EXPECT_EQ(rd32(got, 42), 139u) << "the resource fork would follow the data";
  EXPECT_EQ(got.substr(84, 4), "ATTR");
  EXPECT_EQ(rd32(got, 92), 139u);
  // The table starts at 120 and its one entry takes 16 bytes, so the values begin at 136, and
  // three bytes of value end at 139.
  EXPECT_EQ(rd32(got, 96), 136u);
  EXPECT_EQ(rd32(got, 100), 3u);
  EXPECT_EQ(got.substr(118, 2), std::string("\x00\x01", 2));
  // Offset 136, length 3, two zero bytes, name length 2, then the name with its NUL and three
  // bytes of padding. The literal is broken before the letter a because "\x02a" would be read as
  // one hex escape.
  bytes entry = std::string("\x00\x00\x00\x88\x00\x00\x00\x03\x00\x00\x02"
                            "a\x00\x00\x00\x00",
                            16);
  EXPECT_EQ(got.substr(120, 16), entry);
  EXPECT_EQ(got.substr(136), "xyz");
  // Ties the hand-written builder to the real packer; later cases rely on the two agreeing.
  EXPECT_EQ(got, attrs_only({{"a", "xyz"}}));
}

TEST_F(ContainerTest, FullMetadataRoundTripsOntoAnotherFile) {
  std::string a = dir_.write_file("a", "source");
  std::string info;
  for (int i = 0; i < 32; ++i) info += static_cast<char>(0xA0 + i);
  // Set out of order: the container keeps byte order.
  ASSERT_EQ(set_attr(a, "zeta", "last"), 0);
  ASSERT_EQ(set_attr(a, "Alpha", std::string("\x00\xff\x01", 3)), 0);
  ASSERT_EQ(set_attr(a, "mid.dle", std::string(700, 'm')), 0);
  ASSERT_EQ(set_attr(a, "empty", ""), 0);
  ASSERT_EQ(set_attr(a, kNavrelInfoXattr, info), 0);
  bytes fork = "FORK" + std::string(300, 'r');
  ASSERT_EQ(set_attr(a, kResourceForkXattr, fork), 0);
  attr_map before = read_attrs(a);

  bytes blob = pack(a);
  ASSERT_EQ(last_result_, 0);
  container want;
  // In byte order capitals sort before small letters. The browser info and the fork are missing
  // from this list because they travel in places of their own.
  want.attrs = {{"Alpha", std::string("\x00\xff\x01", 3)},
                {"empty", ""},
                {"mid.dle", std::string(700, 'm')},
                {"zeta", "last"}};
  want.browser_info = info;
  want.fork = fork;
  bytes expected = want.build();
  // An empty value keeps the offset 0.
  be32(expected, 120 + 20, 0);  // "Alpha" takes 20 bytes, then comes "empty"
  EXPECT_EQ(blob, expected);

  std::string b = dir_.write_file("b", "other");
  ASSERT_EQ(set_attr(b, "stale", "old"), 0);
  ASSERT_EQ(unpack(blob, b), 0) << std::strerror(last_errno_);
  // The attributes read before include the browser info and the fork but not "stale", so unpacking
  // must replace the target's whole set and not merely add to it.
  EXPECT_EQ(read_attrs(b), before);
  EXPECT_EQ(testing::read_file(b), "other") << "unpacking touches metadata only";
}

TEST_F(ContainerTest, MalformedContainersChangeNothingOnTheTarget) {
  container good;
  good.attrs = {{"first", "11"}, {"second", "2222"}};
  good.browser_info = bytes(32, 'b');
  const bytes base = good.build();
  const size_t e0 = 120;                                 // first attribute entry
  // "first" with its NUL is 6 bytes, so its entry takes 20 and the second one starts at 140.
  const size_t e1 = 120 + ((6 + 11 + 3) & ~size_t{3});  // second attribute entry
  struct Case {
    const char* what;
    std::function<bytes()> make;
  };
  // Each row starts from a good container and breaks one thing. In the row that wraps, offset 10
  // plus length 0xfffffff8 is 2 in 32 bits, so a check on the narrow sum would find it in range.
  const Case cases[] = {
      {"shorter than the header", [&] { return base.substr(0, 81); }},
      {"wrong magic", [&] { bytes b = base; b[3] = 0x08; return b; }},
      {"wrong version", [&] { bytes b = base; be32(b, 4, 0x00010000); return b; }},
      {"three entries", [&] { bytes b = base; be16(b, 24, 3); return b; }},
      {"first entry not browser info", [&] { bytes b = base; be32(b, 26, 2); return b; }},
      {"attribute area cut short", [&] { return base.substr(0, 100); }},
      {"wrong attribute magic", [&] { bytes b = base; b[84] = 'B'; return b; }},
      {"more entries than present", [&] { bytes b = base; be16(b, 118, 40); return b; }},
      {"name length 1", [&] { bytes b = base; b[e1 + 10] = 1; return b; }},
      {"name length 0", [&] { bytes b = base; b[e0 + 10] = 0; return b; }},
      {"name length 129", [&] { bytes b = base; b[e1 + 10] = static_cast<char>(129); return b; }},
      {"name not NUL-terminated", [&] { bytes b = base; b[e0 + 11 + 5] = 'X'; return b; }},
      {"NUL inside the name", [&] { bytes b = base; b[e0 + 11 + 2] = '\0'; return b; }},
      {"offset past the end", [&] { bytes b = base; be32(b, e1, 0x7fffffff); return b; }},
      {"length past the end", [&] { bytes b = base; be32(b, e1 + 4, 5000); return b; }},
      {"offset plus length wraps", [&] { bytes b = base; be32(b, e1, 10); be32(b, e1 + 4, 0xfffffff8); return b; }},
      {"data beyond the read window",
       [&] {
         container c;
         c.attrs = {{"first", "11"}};
         bytes b = c.build() + bytes(70000, 'p');
         // The value would end at 65650 in a file of 70142 bytes, so a check against the file's
         // size alone would let it through.
         be32(b, 120, 65550);
         be32(b, 124, 100);
         return b;
       }},
      {"resource fork past the end",
       [&] { bytes b = base; be32(b, 46, 1000); return b; }},
      // Well formed, but holding values the target could never be given.
      {"browser info entry of 3 bytes",
       [&] { return attrs_only({{"first", "11"}, {kNavrelInfoXattr, "abc"}}); }},
      {"browser info entry of 40 bytes",
       [&] { return attrs_only({{"first", "11"}, {kNavrelInfoXattr, bytes(40, 'i')}}); }},
      {"value over the packing limit",
       [&] { return attrs_only({{"first", "11"}, {"big", bytes(kContainerMaxAttr + 1, 'v')}}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string target = dir_.write_file("target", "data");
    // The target's attributes differ from those in the containers, so an entry set before the
    // refusal, or one removed early, shows in the comparison.
    ASSERT_EQ(set_attr(target, "keep", "me"), 0);
    ASSERT_EQ(set_attr(target, kNavrelInfoXattr, bytes(32, 'k')), 0);
    attr_map before = read_attrs(target);
    EXPECT_EQ(unpack(c.make(), target), -1);
    EXPECT_EQ(last_errno_, EINVAL);
    EXPECT_EQ(read_attrs(target), before);
  }
  // The unbent container does apply.
  std::string target = dir_.write_file("target", "data");
  // Without this, an unpack that refused everything would pass all the rows above.
  ASSERT_EQ(unpack(base, target), 0);
  EXPECT_EQ(read_attrs(target), (attr_map{{"first", "11"},
                                          {"second", "2222"},
                                          {kNavrelInfoXattr, bytes(32, 'b')}}));
}

// Reaches the callback through the state's context pointer, so it has to live as long as the state
// is in use.
struct skip_names {
  std::vector<std::string> skip;
  std::string quit_on;
  std::vector<std::string> seen;
};

// Looks only at attributes and lets everything else go on. The quit rule is tried before the skip
// list and at every stage, so a name in both quits.
int recording_cb(int what, int stage, copyfile_state* s, const char*, const char*, void* ctx) {
  auto* rules = static_cast<skip_names*>(ctx);
  if (what != COPYFILE_WHAT_XATTR) return COPYFILE_CONTINUE;
  if (stage == COPYFILE_STAGE_START) rules->seen.push_back(s->xattr_name);
  if (s->xattr_name == rules->quit_on) return COPYFILE_QUIT;
  for (const std::string& n : rules->skip) {
    if (n == s->xattr_name) return COPYFILE_SKIP;
  }
  return COPYFILE_CONTINUE;
}

TEST_F(ContainerTest, CallbackSkipsAndQuits) {
  std::string a = dir_.write_file("a", "");
  ASSERT_EQ(set_attr(a, "keep", "1"), 0);
  ASSERT_EQ(set_attr(a, "drop", "2"), 0);
  ASSERT_EQ(set_attr(a, kNavrelInfoXattr, bytes(32, 'n')), 0);

  // The browser info has its own slot in the container but comes to the callback under its
  // attribute name, so it can be skipped like the rest.
  skip_names rules{{"drop", kNavrelInfoXattr}, "", {}};
  copyfile_state* state = copyfile_state_alloc();
  ASSERT_NE(state, nullptr);
  state->status_cb = recording_cb;
  state->status_ctx = &rules;
  bytes blob = pack(a, state);
  ASSERT_EQ(last_result_, 0);
  // The slot of the skipped browser info is expected to hold zeros, as the builder leaves it.
  EXPECT_EQ(blob, attrs_only({{"keep", "1"}})) << "skipped names are not packed";

  // Skipping when unpacking keeps an entry from being set.
  container c;
  c.attrs = {{"drop", "x"}, {"keep", "y"}};
  std::string b = dir_.write_file("b", "");
  // Assigned in place, because the state still points at this object.
  rules = {{"drop"}, "", {}};
  ASSERT_EQ(unpack(c.build(), b, state), 0);
  EXPECT_EQ(read_attrs(b), (attr_map{{"keep", "y"}}));

  // "drop" comes first in the container and is accepted; the quit comes at "keep". If entries were
  // applied as they are met, "drop" would now be on the target.
  rules = {{}, "keep", {}};
  EXPECT_EQ(unpack(c.build(), b, state), -1);
  EXPECT_EQ(last_errno_, ECANCELED);
  EXPECT_EQ(state->err, ECANCELED);
  EXPECT_EQ(read_attrs(b), (attr_map{{"keep", "y"}})) << "a cancelled unpack leaves no half";
  rules = {{}, "keep", {}};
  // Quitting must stop a pack in the same way, with the same error.
  pack(a, state);
  EXPECT_EQ(last_result_, -1);
  EXPECT_EQ(last_errno_, ECANCELED);
  EXPECT_EQ(copyfile_state_free(state), 0);
}

TEST_F(ContainerTest, ValueTheTargetRefusesIsAFailureThatLeavesTheTargetAsItWas) {
  container c;
  // "fits" comes first so that something may already be set when "huge" is refused. At 20000 bytes
  // the value is within the packing limit, so the container itself is valid and the refusal must
  // come from the file system, not as EINVAL.
  c.attrs = {{"fits", "small"}, {"huge", bytes(20000, 'h')}};
  std::string b = dir_.write_file("b", "");
  if (testing::user_xattrs_work(dir_.path(), 20000)) {
    GTEST_SKIP() << dir_.path() << " takes large attribute values";
  }
  ASSERT_EQ(set_attr(b, "stale", "old"), 0);
  ASSERT_EQ(set_attr(b, kNavrelInfoXattr, bytes(32, 'k')), 0);
  const attr_map before = read_attrs(b);
  EXPECT_EQ(unpack(c.build(), b), -1);
  EXPECT_NE(last_errno_, 0);
  EXPECT_NE(last_errno_, EINVAL);
  EXPECT_EQ(read_attrs(b), before) << "the target's own attributes are put back";
}

TEST_F(ContainerTest, LongNamesAreAFailureUnlessSkipped) {
  std::string a = dir_.write_file("a", "");
  std::string name(128, 'n');  // 129 bytes with its NUL: the receiver could not take it
  ASSERT_EQ(set_attr(a, name, "v"), 0);
  pack(a);
  EXPECT_EQ(last_result_, -1);
  EXPECT_EQ(last_errno_, ENAMETOOLONG);

  skip_names rules{{name}, "", {}};
  copyfile_state* state = copyfile_state_alloc();
  state->status_cb = recording_cb;
  state->status_ctx = &rules;
  // With its only attribute skipped, the file packs like one that has no metadata.
  EXPECT_EQ(pack(a, state), container{}.build());
  EXPECT_EQ(last_result_, 0);
  copyfile_state_free(state);

  // The longest name that travels: 127 bytes and the NUL make 128.
  std::string ok(127, 'o');
  std::string c = dir_.write_file("c", "");
  ASSERT_EQ(set_attr(c, ok, "v"), 0);
  bytes blob = pack(c);
  ASSERT_EQ(last_result_, 0);
  std::string d = dir_.write_file("d", "");
  ASSERT_EQ(unpack(blob, d), 0);
  EXPECT_EQ(read_attrs(d), (attr_map{{ok, "v"}}));
}

// Limits need a file system that holds large values (tmpfs does); ext4 refuses them itself.
TEST(ContainerLimits, PackAndUnpackAgreeOnSizes) {
  const std::string dir = "/dev/shm";
  if (!testing::user_xattrs_work(dir, 40000)) GTEST_SKIP() << dir << " lacks large attributes";
  testing::TempDir scratch;
  // The process id keeps two runs apart, as this directory is shared and not a temporary one of
  // the test's own.
  std::string a = dir + "/ovd-copyfile-limits-" + std::to_string(::getpid());
  std::string packed = a + ".packed";
  FILE* f = std::fopen(a.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  auto pack_file = [&](int* err) {
    int src = ::open(a.c_str(), O_RDONLY);
    int dst = ::open(packed.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    int r = fcopyfile(src, dst, nullptr, COPYFILE_OPT_PACK | COPYFILE_OPT_XATTR);
    *err = errno;
    ::close(src);
    ::close(dst);
    return r;
  };
  struct Case {
    const char* what;
    std::vector<size_t> sizes;
    int err;  // 0: packs
  };
  // An entry for "v0" takes 16 bytes. One value of 32768 ends at 120 + 16 + 32768 = 32904. With
  // two, each is within the limit, but the second ends at 120 + 32 + 65536 = 65688.
  const Case cases[] = {
      {"one value at the limit", {32768}, 0},
      {"one value over the limit", {32769}, E2BIG},
      {"values that end past the read window", {32768, 32768}, E2BIG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& n : testing::read_attrs(a) | std::views::keys) removexattr(a.c_str(), n.c_str());
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      ASSERT_EQ(set_attr(a, "v" + std::to_string(i), bytes(c.sizes[i], 'x')), 0);
    }
    int err = 0;
    int r = pack_file(&err);
    if (c.err == 0) {
      ASSERT_EQ(r, 0);
      std::string target = a + ".target";
      FILE* t = std::fopen(target.c_str(), "w");
      std::fclose(t);
      EXPECT_EQ(copyfile(packed.c_str(), target.c_str(), nullptr, COPYFILE_OPT_UNPACK |
                                                                       COPYFILE_OPT_XATTR),
                0);
      // What packs must also unpack, and give the same attributes; a receiver with a tighter limit
      // would fail here.
      EXPECT_EQ(testing::read_attrs(target), testing::read_attrs(a));
      std::remove(target.c_str());
    } else {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(err, c.err);
    }
  }

  // What packing refuses, unpacking refuses too, though this file system would take it.
  container big;
  // Built by hand, since packing would refuse a value of this size.
  big.attrs = {{"v0", bytes(40000, 'x')}};
  FILE* p = std::fopen(packed.c_str(), "w");
  ASSERT_NE(p, nullptr);
  bytes blob = big.build();
  ASSERT_EQ(std::fwrite(blob.data(), 1, blob.size(), p), blob.size());
  std::fclose(p);
  for (const std::string& n : testing::read_attrs(a) | std::views::keys) {
    removexattr(a.c_str(), n.c_str());
  }
  // An attribute of the target's own, to show that the refusal leaves it in place.
  ASSERT_EQ(set_attr(a, "mine", "m"), 0);
  errno = 0;
  EXPECT_EQ(copyfile(packed.c_str(), a.c_str(), nullptr, COPYFILE_OPT_UNPACK | COPYFILE_OPT_XATTR),
            -1);
  EXPECT_EQ(errno, EINVAL);
  attr_map after = testing::read_attrs(a);
  EXPECT_EQ(after.count("v0"), 0u) << "the value was set";
  EXPECT_EQ(after["mine"], "m");
  std::remove(a.c_str());
  std::remove(packed.c_str());
}

TEST_F(ContainerTest, UnpackNeverCreatesItsTarget) {
  std::string missing = dir_.sub("gone");
  // The container is valid, so ENOENT is about the target, and the failed call must not leave an
  // empty file under that name.
  EXPECT_EQ(unpack(container{}.build(), missing), -1);
  EXPECT_EQ(last_errno_, ENOENT);
  EXPECT_NE(::access(missing.c_str(), F_OK), 0);
}

TEST_F(ContainerTest, UnpackOntoAnythingButAFileOrFolderNeitherBlocksNorFollows) {
  const bytes blob = attrs_only({{"set", "v"}});
  const std::string fifo = dir_.sub("fifo");
  // Opening a FIFO for reading normally waits until a writer comes, so an unpack that opens its
  // target without care would hang here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string file = dir_.write_file("file", "data");
  const std::string link = dir_.sub("link");
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  struct Case {
    const char* what;
    std::string target;
    uint32_t flags;
    int err;
  };
  // ELOOP is what an open that does not follow links reports for a symbolic link. The link points
  // to a real file, so following it would succeed and change that file.
  const Case cases[] = {
      {"a FIFO, with the daemon's flags", fifo, 0x408c0007, ENOTSUP},
      {"a link, with no link flag", link, COPYFILE_OPT_UNPACK | COPYFILE_OPT_XATTR, ELOOP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string in = dir_.write_file("blob", blob);
    std::atomic<bool> done{false};
    int result = 0;
    int err = 0;
    // Runs in a thread so that a hang becomes a failure after five seconds. errno belongs to each
    // thread and is therefore copied in here, and both values are set before done.
    std::thread worker([&] {
      result = copyfile(in.c_str(), c.target.c_str(), nullptr, c.flags);
      err = errno;
      done = true;
    });
    bool returned = testing::wait_until([&] { return done.load(); }, std::chrono::seconds(5));
    if (!returned) {
      // Hung in the open: a writer lets it go on, so that the test can end.
      int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      // The thread is joined on both paths: destroying a std::thread that is still joinable ends
      // the whole program.
      worker.join();
      if (w >= 0) ::close(w);
    } else {
      worker.join();
    }
    EXPECT_TRUE(returned) << "unpacking waited on the target";
    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, c.err);
  }
  EXPECT_EQ(read_attrs(file), attr_map{}) << "the link's target is not touched";
}

TEST_F(ContainerTest, RefusedContainerLeavesTheTargetsStatusAlone) {
  std::string target = dir_.write_file("target", "data");
  // A file without write permission might have its mode lifted for the unpack and put back after.
  // The mode would then look the same, but the change time would have moved.
  ASSERT_EQ(::chmod(target.c_str(), 0444), 0);
  struct ::stat before;
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  // Any change of the target from now on gets a later change time.
  ASSERT_TRUE(testing::wait_until([&] {
    // File times on Linux advance with the kernel's coarse clock. The precise clock runs ahead of
    // it, so with that one the wait could end while a change would still get the old time.
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now.tv_sec > before.st_ctim.tv_sec ||
           (now.tv_sec == before.st_ctim.tv_sec && now.tv_nsec > before.st_ctim.tv_nsec);
  }));
  // 40 bytes are less than the 82-byte header, so the refusal can come before the target is
  // touched.
  std::string in = dir_.write_file("blob", container{}.build().substr(0, 40));
  int src = ::open(in.c_str(), O_RDONLY);
  // Open for reading only: the mode 0444 gives no write access, and extended attributes can be set
  // through such a descriptor.
  int dst = ::open(target.c_str(), O_RDONLY);
  ASSERT_GE(src, 0);
  ASSERT_GE(dst, 0);
  errno = 0;
  EXPECT_EQ(fcopyfile(src, dst, nullptr, COPYFILE_OPT_UNPACK | COPYFILE_OPT_XATTR), -1);
  EXPECT_EQ(errno, EINVAL);
  ::close(src);
  ::close(dst);
  struct ::stat after;
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec) << "the target was changed";
}

TEST_F(ContainerTest, ABrowserInfoOfTheWrongSizeIsLeftOutAndTheRestTravels) {
  std::string f = dir_.write_file("f", "");
  const std::string raw = std::string("user.") + kNavrelInfoXattr;
  // Set through the system call under the full Linux name, with 5 bytes where the container has a
  // slot of 32.
  ASSERT_EQ(::setxattr(f.c_str(), raw.c_str(), "short", 5, 0), 0);
  ASSERT_EQ(set_attr(f, "a", "xyz"), 0);
  bytes got = pack(f);
  EXPECT_EQ(last_result_, 0) << std::strerror(last_errno_);
  // The odd value is dropped without an error: its slot stays zero and the other attribute is
  // packed as usual.
  EXPECT_EQ(got, attrs_only({{"a", "xyz"}}));
}

TEST_F(ContainerTest, PreferredNameIsFoundOnlyWhenItIsAFileName) {
  const std::string key = "com.zarvin.synced.Desktop.PreferredName";
  struct Case {
    const char* what;
    bytes value;
    const char* want;  // null: refused
  };
  // A name is accepted only if it could stand as a single file name, so a slash or a dot entry is
  // refused, and so are 256 bytes, one more than the 255 Linux allows. One NUL at the end is
  // dropped: "Notes" is stored as 6 bytes and comes back as 5.
  const Case cases[] = {
      {"plain", "Report.txt", "Report.txt"},
      {"with its NUL", bytes("Notes", 6), "Notes"},
      {"empty", "", nullptr},
      {"only a NUL", bytes(1, '\0'), nullptr},
      {"dot", ".", nullptr},
      {"dot dot", "..", nullptr},
      {"slash", "../etc/passwd", nullptr},
      {"NUL inside", bytes("a\0b", 3), nullptr},
      {"too long", bytes(256, 'l'), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    container k;
    // Another attribute stands in front, so the search has to step over an entry to reach the key.
    k.attrs = {{"com.zarvin.other", "zz"}, {key, c.value}};
    bytes blob = k.build();
    // Starts at a value no row expects, so that a refusal is seen to set it to 0.
    size_t len = 99;
    const char* got = find_preferred_name_in_blob(blob.data(), blob.size(), &len);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr);
      EXPECT_EQ(len, 0u);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(std::string(got, len), c.want);
      // The result points into the blob and is not a copy, so it is good only while the blob
      // lives. Its end is given by the length, not by a NUL.
      EXPECT_GE(got, blob.data());
      EXPECT_LE(got + len, blob.data() + blob.size());
    }
  }
}

TEST_F(ContainerTest, PreferredNameNeverReadsPastTheBlob) {
  container k;
  // The value is the last thing in this blob, so a cut of even one byte takes part of it away.
  k.attrs = {{"com.zarvin.synced.Desktop.PreferredName", "name"}};
  const bytes blob = k.build();
  size_t len = 0;
  ASSERT_NE(find_preferred_name_in_blob(blob.data(), blob.size(), &len), nullptr);
  // Every shorter size is refused; each copy is exactly that long, so a read past it shows
  // under the address sanitizer.
  for (size_t n = 0; n < blob.size(); ++n) {
    std::vector<char> cut(blob.begin(), blob.begin() + static_cast<long>(n));
    EXPECT_EQ(find_preferred_name_in_blob(cut.data(), cut.size(), &len), nullptr) << n;
  }
  bytes bad = blob;
  bad[84] = 'X';
  EXPECT_EQ(find_preferred_name_in_blob(bad.data(), bad.size(), &len), nullptr);
  // Host-order fields are read as well.
  bytes host = blob;
  // The attribute magic at 84 and the entry's offset and length at 120 and 124 are turned around:
  // the length 4 changes from 00 00 00 04 to 04 00 00 00. The count at 118 has two bytes and is
  // swapped below, while the header before 84 stays as it was.
  for (size_t at : {size_t{84}, size_t{120}, size_t{124}}) {
    std::reverse(host.begin() + static_cast<long>(at), host.begin() + static_cast<long>(at) + 4);
  }
  std::swap(host[118], host[119]);
  const char* got = find_preferred_name_in_blob(host.data(), host.size(), &len);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(std::string(got, len), "name");
}

}  // namespace
}  // namespace ovd
