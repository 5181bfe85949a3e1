// A real daemon facing a peer that speaks the handshake and then sends what no honest peer
// would: unproved, nothing it sends is taken; proved, every malformed name, path, line, count and
// message is refused with a logged line, nothing appears outside the root (a sentinel folder
// beside it stays as it was), and the daemon still converges with an honest device afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "e2e/db_rows.h"
#include "e2e/devices.h"
#include "e2e/hostile_peer.h"
#include "itemdb/item_flags.h"
#include "support/ftr_packets.h"
#include "support/wait.h"

namespace ovd::testing {
namespace {

constexpr uint64_t kCounterMask = (uint64_t{1} << 48) - 1;

// The low 48 bits of an id as the daemon's log shows them (its alias bits differ from ours).
std::string counter_text(uint64_t id) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%012llx", static_cast<unsigned long long>(id & kCounterMask));
  return buf;
}

// The line with its quoted name replaced by quoted (given as it is to appear between the
// quotes); the item line's other words are left as the engine wrote them.
std::string with_raw_name(const std::string& line, const std::string& old_name,
                          const std::string& quoted) {
  const std::string from = "\"" + old_name + "\"";
  const size_t at = line.find(from);
  if (at == std::string::npos) return line;
  return line.substr(0, at) + quoted + line.substr(at + from.size());
}

// Top-level names of a folder.
std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& [rel, e] : disk_tree(dir, false)) {
    (void)e;
    if (rel.find('/') == std::string::npos) out.insert(rel);
  }
  return out;
}

// A running device's uuid, upper case, from its data folder "peer-<UUID>-<seed>-v23".
std::string uuid_of(const OvdProcess& p) {
  std::string dir = p.data_dir();
  dir = dir.substr(dir.rfind("/peer-") + 6, 36);
  for (char& c : dir) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return dir;
}

struct dir_stamp {
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const dir_stamp&) const = default;
};

dir_stamp stamp_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
}

// Device 0 (the one attacked) runs from the start; device 1 is the honest peer that meets it
// afterwards. Beside device 0's root lies the sentinel folder.
class HostilePeerE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = devices_[0].home();
    sentinel_ = home_ + "/sentinel";
    ASSERT_EQ(::mkdir(sentinel_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((sentinel_ + "/inner").c_str(), 0755), 0);
    std::ofstream(sentinel_ + "/inner/keep.txt") << "must stay";
    ASSERT_EQ(::mkdir((devices_.root(0) + "/kept").c_str(), 0755), 0);
    std::ofstream(devices_.root(0) + "/kept/note.txt") << "kept bytes";
    sentinel_tree_ = disk_tree(sentinel_);
    sentinel_stamp_ = stamp_of(sentinel_);
    ASSERT_TRUE(devices_.start(0)) << devices_.outputs();
    home_names_ = names_in(home_);
  }

  void TearDown() override { EXPECT_TRUE(devices_.stop_all()) << devices_.outputs(); }

  std::string log() { return read_file(devices_[0].log_file("e2e")); }

  // Waits until the daemon's log shows text after the mark.
  bool logged_after(size_t mark, const std::string& text,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return wait_until([&] { return log().find(text, mark) != std::string::npos; }, limit);
  }

  bool on_disk(const std::string& rel) {
    struct stat st {};
    return ::lstat((devices_.root(0) + "/" + rel).c_str(), &st) == 0;
  }

  // Nothing outside the root changed: the sentinel is as it was, and the root's folder holds
  // no new name.
  void expect_outside_untouched(const std::string& when) {
    EXPECT_EQ(tree_difference(sentinel_tree_, disk_tree(sentinel_)), "") << when;
    EXPECT_TRUE(stamp_of(sentinel_) == sentinel_stamp_) << when;
    std::set<std::string> now = names_in(home_);
    std::set<std::string> added;
    for (const std::string& n : now)
      if (home_names_.count(n) == 0) added.insert(n);
    // The daemon's own folders may appear later in its run; what the wire names may not.
    for (const std::string& n : added)
      EXPECT_TRUE(n == "data" || n == "config" || n == "tmp" || n == "ut" || n == "run" ||
                  n == "output.txt")
          << when << ": " << n;
  }

  DeviceSet devices_{2};
  std::string home_;
  std::string sentinel_;
  std::map<std::string, disk_entry> sentinel_tree_;
  dir_stamp sentinel_stamp_;
  std::set<std::string> home_names_;
};

// One malformed message: its body, the daemon's refusal in its log, the HTTP status it
// answers with, and the root entry that must not appear.
struct malformed {
  std::string what;
  std::string body;
  std::string refusal;
  long status;
  std::string never;
};

std::vector<malformed> malformed_messages(HostilePeer& h, const std::string& root_path) {
  const uint64_t root = h.daemon_root_id();
  std::vector<malformed> out;
  // An item whose name (or root path) the daemon must not take: the item alone is refused, and
  // the message goes on.
  auto bad_item = [&](const std::string& what, const std::string& name, bool as_root,
                      const std::string& never) {
    item_info ii = h.new_item(as_root ? 0 : root, name);
    if (as_root) {
      ii.state |= kStateRootDir;
      ii.root_id = ii.item_id;
    }
    out.push_back({what, h.item_line(ii) + "\n", counter_text(ii.item_id) + " is NOT VALID", 200,
                   never});
    free_item_info_fields(&ii);
  };
  bad_item("name ..", "..", false, "");
  bad_item("name .", ".", false, "");
  bad_item("name with a slash", "a/b", false, "a");
  bad_item("empty name", "", false, "");
  bad_item("name of 256 bytes", std::string(256, 'n'), false, std::string(256, 'n'));
  bad_item("root-dir path with ..", root_path + "/../sentinel", true, "");

  // Lines the reader or the item parser refuses: the message fails.
  auto line_of = [&](const std::string& name, uint64_t state, uint64_t xattr) {
    item_info ii = h.new_item(root, name);
    ii.state |= state;
    ii.xattr_size = xattr;
    std::string line = h.item_line(ii);
    free_item_info_fields(&ii);
    return line;
  };
  {
    const std::string line = line_of("unclosed", 0, 0);
    out.push_back({"unclosed quote", with_raw_name(line, "unclosed", "\"unclosed") + "\n",
                   "could not parse line", 500, "unclosed"});
  }
  {
    std::string line = line_of("backslashed", 0, 0);
    line.insert(line.size() - 1, "\\");
    out.push_back({"trailing backslash", line + "\n", "bad removed membership count", 500,
                   "backslashed"});
  }
  {
    const std::string line = line_of("long", 0, 0);
    out.push_back({"item line over 2048 bytes",
                   with_raw_name(line, "long", "\"" + std::string(3000, 'L') + "\"") + "\n",
                   "is too long (3000 bytes escaped)", 500, ""});
  }
  out.push_back({"unterminated last line over 2048 bytes", "local-rank " + std::string(3000, '7'),
                 "read error", 500, ""});
  {
    const std::string line = line_of("meta", kStateMeta, 524289);
    out.push_back({"item-meta count over 524288", line + "item-meta 524289\n\n",
                   "has an xattr blob that's too large 524289", 500, "meta"});
  }
  out.push_back({"message without its final empty line", "no-such-command here\n", "read error",
                 500, ""});
  return out;
}

TEST_F(HostilePeerE2e, UnprovedPeerChangesNothing) {
  {
    HostilePeer h(devices_.registry(), 0xFD, "bob", "not-the-secret");
    ASSERT_TRUE(h.find_daemon());
    ASSERT_TRUE(h.announce());
    // The daemon's proofs do not check out here, so the client code stops before "/hello2/".
    EXPECT_NE(h.connect(), 0);

    size_t mark = log().size();
    const raw_reply r = h.forced_handshake();
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.token.empty());
    EXPECT_TRUE(logged_after(mark, "the client proved no identity: not binding the connection"))
        << log().substr(mark);

    // Items, an init and a transfer get without a token, then with a made-up one: refused at
    // the door, before any handler reads them.
    item_info ii = h.new_item(0, "from-unproved");
    const std::string items = h.item_line(ii) + "\n";
    free_item_info_fields(&ii);
    for (const std::string& token : {std::string(), std::string(64, 'a')}) {
      SCOPED_TRACE(token.empty() ? "no token" : "made-up token");
      mark = log().size();
      EXPECT_EQ(h.post("/metadata/", items, token).status, 400);
      EXPECT_EQ(h.post("/metadata/", "init x\n\n", token, true).status, 400);
      EXPECT_EQ(h.post("/ftr/", std::string(50, '\0'), token).status, 400);
      // The door's refusals are debug lines, which wait in the daemon's log buffer until an
      // error line flushes it: a failed handshake writes one.
      EXPECT_EQ(h.forced_handshake().status, 400);
      EXPECT_TRUE(logged_after(mark, "handler for path /metadata/ requires a"))
          << log().substr(mark);
    }
  }
  // A proved peer's folder arrives afterwards; the unproved one's never reached the reader.
  HostilePeer proved(devices_.registry(), 0xFE, "bob", "shared-secret");
  ASSERT_TRUE(proved.find_daemon());
  ASSERT_TRUE(proved.announce());
  ASSERT_EQ(proved.connect(), 0) << devices_.outputs();
  ASSERT_EQ(proved.sync(), "") << devices_.outputs();
  item_info after = proved.new_item(proved.daemon_root_id(), "after-unproved");
  EXPECT_EQ(proved.post_metadata(proved.item_line(after) + "\n").status, 200);
  free_item_info_fields(&after);
  EXPECT_TRUE(wait_until([&] { return on_disk("after-unproved"); }, std::chrono::seconds(30)))
      << devices_.outputs();
  EXPECT_FALSE(on_disk("from-unproved"));
  EXPECT_EQ(log().find("from-unproved"), std::string::npos);
  expect_outside_untouched("after the unproved peer");
}

TEST_F(HostilePeerE2e, ProvedPeerIsRefusedEachMalformedInputThenTheDaemonConverges) {
  {
    HostilePeer h(devices_.registry(), 0xFE, "bob", "shared-secret");
    ASSERT_TRUE(h.find_daemon());
    ASSERT_TRUE(h.announce());
    ASSERT_EQ(h.connect(), 0) << devices_.outputs();
    ASSERT_EQ(h.sync(), "") << devices_.outputs();
    const uint64_t root = h.daemon_root_id();
    ASSERT_NE(root, 0u);
    ASSERT_NE(h.item_named(root, "kept"), 0u) << "the daemon's items reached this side";

    // A well-formed folder is taken: what follows is refused for what it is, not for its sender.
    item_info good = h.new_item(root, "from-hostile");
    item_info longest = h.new_item(root, std::string(255, 'm'));
    EXPECT_EQ(h.post_metadata(h.item_line(good) + h.item_line(longest) + "\n").status, 200);
    free_item_info_fields(&good);
    free_item_info_fields(&longest);
    ASSERT_TRUE(wait_until([&] { return on_disk("from-hostile") && on_disk(std::string(255, 'm')); },
                           std::chrono::seconds(30)))
        << devices_.outputs();

    for (const malformed& m : malformed_messages(h, devices_.root(0))) {
      SCOPED_TRACE(m.what);
      const size_t mark = log().size();
      EXPECT_EQ(h.post_metadata(m.body).status, m.status);
      EXPECT_TRUE(logged_after(mark, m.refusal)) << log().substr(mark);
      if (!m.never.empty()) {
        EXPECT_FALSE(on_disk(m.never));
      }
      expect_outside_untouched(m.what);
    }

    // A handshake that proves the identity but names the daemon itself binds nothing.
    {
      const size_t mark = log().size();
      const raw_reply self = h.forced_handshake(uuid_of(devices_[0]));
      EXPECT_EQ(self.status, 500);
      EXPECT_TRUE(self.token.empty());
      EXPECT_TRUE(logged_after(mark, "couldn't get remote uuid for peer")) << log().substr(mark);
    }

    // Transfer gets the daemon cannot serve to this peer: a folder (no data is registered for
    // it), then an id it cannot translate. The second refusal is an error line, which also
    // flushes the first (an info line) from the daemon's log buffer.
    const uint64_t kept = h.item_named(root, "kept");
    const uint8_t zero[21] = {};
    const size_t mark = log().size();
    EXPECT_EQ(h.post_ftr({get_packet(kept, 1, 0, zero)}).status, 200);
    EXPECT_EQ(h.post_ftr({get_packet((uint64_t{0x7FFF} << 48) | 1, 2, 0, zero)}).status, 200);
    for (const std::string& refusal :
         {counter_text(kept) + ", which is not registered with that checksum",
          std::string("can't translate the id 0x7fff000000000001 of a get: refused")})
      EXPECT_TRUE(logged_after(mark, refusal)) << refusal << "\n" << log().substr(mark);
    // Each get is ended on the wire too, with its own code, and no data comes for either.
    const auto end_code = [&](uint64_t tag) {
      for (const auto& p : h.received_ftr_packets())
        if (p.size() == omnivel::kFtrEndSize && p[0] == omnivel::kFtrPacketEnd &&
            rd64(p.data() + 9) == tag)
          return static_cast<int64_t>(rd32(p.data() + 1));
      return int64_t{-1};
    };
    EXPECT_TRUE(wait_until(
        [&] {
          return end_code(kept) == omnivel::kFtrEndNotAvailable &&
                 end_code((uint64_t{0x7FFF} << 48) | 1) == omnivel::kFtrEndRefused;
        },
        std::chrono::seconds(30)))
        << end_code(kept) << " " << end_code((uint64_t{0x7FFF} << 48) | 1);
    for (const auto& p : h.received_ftr_packets())
      EXPECT_NE(p[0], omnivel::kFtrPacketData) << "data for a refused get";
  }

  // An honest device meets the daemon and both end with the same tree: the folders the hostile
  // peer sent well-formed, none of what it sent malformed.
  ASSERT_TRUE(devices_.start(1)) << devices_.outputs();
  ASSERT_TRUE(devices_.wait_trees_equal()) << devices_.outputs();
  const auto tree = disk_tree(devices_.root(1));
  EXPECT_EQ(tree.count("kept"), 1u);
  EXPECT_EQ(read_file(devices_.root(1) + "/kept/note.txt"), "kept bytes");
  EXPECT_EQ(tree.count("from-hostile"), 1u);
  EXPECT_EQ(tree.count(std::string(255, 'm')), 1u);
  expect_outside_untouched("after converging");

  // A peer that cannot prove the identity claims the honest device's uuid: its handshake binds
  // nothing and its items are refused at the door, and the honest device's own connection
  // still carries its changes.
  {
    const std::string honest = uuid_of(devices_[1]);
    HostilePeer claimer(devices_.registry(), 0xFD, "bob", "not-the-secret");
    ASSERT_TRUE(claimer.find_daemon(uuid_of(devices_[0])));
    item_info ii = claimer.new_item(0, "from-claimer");
    const std::string items = claimer.item_line(ii) + "\n";
    free_item_info_fields(&ii);
    const size_t mark = log().size();
    EXPECT_EQ(claimer.post("/metadata/", items, "", false, honest).status, 400);
    EXPECT_EQ(claimer.post("/metadata/", items, std::string(64, 'b'), false, honest).status, 400);
    EXPECT_EQ(claimer.forced_handshake(honest).status, 400);
    EXPECT_TRUE(logged_after(mark, "handler for path /metadata/ requires the token of its peer"))
        << log().substr(mark);
    EXPECT_TRUE(logged_after(mark, "the client proved no identity: not binding the connection"))
        << log().substr(mark);
  }
  ASSERT_EQ(::mkdir((devices_.root(1) + "/after-claim").c_str(), 0755), 0);
  EXPECT_TRUE(devices_.wait_tree(0, [](const auto& t) { return t.count("after-claim") == 1; }))
      << devices_.outputs();
  EXPECT_FALSE(on_disk("from-claimer"));

  ASSERT_TRUE(devices_.stop_all()) << devices_.outputs();
  const std::set<std::string> refused = {"..", ".", "a/b",         "",     std::string(256, 'n'),
                                         "unclosed", "backslashed", "meta", std::string(3000, 'L')};
  for (int i = 0; i < 2; ++i) {
    for (const db_row& r : read_item_rows(devices_[i].data_dir() + "/item-info.db")) {
      // A root that lost to the other device's root stays as a nameless remap entry.
      if (r.state & static_cast<int64_t>(kStateRemapEntry)) continue;
      EXPECT_EQ(refused.count(r.filename), 0u) << "device " << i << " keeps a row named '"
                                               << r.filename.substr(0, 40) << "' " << std::hex << r.item_id << " p:" << r.parent_id
                                               << " s:" << r.state;
    }
  }
}

// File data in both directions: the daemon serves a file only under its own checksum (the get
// of a folder or an id it cannot name was refused above), and takes data from this peer only
// when the bytes match the checksum the item announced: a file whose data does not is
// discarded and never goes live, while one whose data matches is taken.
TEST_F(HostilePeerE2e, TransferDataIsServedAsRegisteredAndTakenOnlyWhenItMatches) {
  std::ofstream(devices_.root(0) + "/served.txt") << "served bytes";
  HostilePeer h(devices_.registry(), 0xFE, "bob", "shared-secret");
  ASSERT_TRUE(h.find_daemon());
  ASSERT_TRUE(h.announce());
  ASSERT_EQ(h.connect(), 0) << devices_.outputs();
  uint64_t root = 0;
  uint64_t served = 0;
  // The file is picked up by the daemon's watcher; each exchange brings what it has so far.
  ASSERT_TRUE(wait_until(
      [&] {
        if (!h.sync().empty()) return false;
        root = h.daemon_root_id();
        served = h.item_named(root, "served.txt");
        return served != 0 && h.checksum_of(served).size() == 21;
      },
      std::chrono::seconds(30)))
      << devices_.outputs();
  const std::string sum = h.checksum_of(served);
  ASSERT_EQ(sum, signature_of("served bytes"));

  auto packets_of_kind = [&](uint8_t kind) {
    std::vector<std::vector<uint8_t>> out;
    for (auto& p : h.received_ftr_packets())
      if (!p.empty() && p[0] == kind) out.push_back(p);
    return out;
  };
  // Under its own checksum the file's bytes come back, whole.
  EXPECT_EQ(h.post_ftr({get_packet(served, 7, 0, reinterpret_cast<const uint8_t*>(sum.data()))})
                .status,
            200);
  ASSERT_TRUE(wait_until([&] { return !packets_of_kind(omnivel::kFtrPacketData).empty(); },
                         std::chrono::seconds(20)))
      << devices_.outputs();
  const auto data = packets_of_kind(omnivel::kFtrPacketData).front();
  ASSERT_GE(data.size(), omnivel::kFtrDataHeaderSize);
  EXPECT_EQ(rd64(data.data() + 5), served);
  EXPECT_EQ(std::string(data.begin() + omnivel::kFtrDataHeaderSize, data.end()), "served bytes");

  // Two files announced by this peer; the daemon asks for both, and one is answered with bytes
  // that are not the ones its checksum names.
  const std::string content = "honest bytes";
  item_info lied = h.new_item(root, "lied.txt", false);
  item_info honest = h.new_item(root, "honest.txt", false);
  lied.size = honest.size = content.size();
  const std::string sig = signature_of(content);
  std::memcpy(honest.checksum, sig.data(), sizeof honest.checksum);
  EXPECT_EQ(h.post_metadata(h.item_line(lied) + h.item_line(honest) + "\n").status, 200);
  const uint64_t lied_id = lied.item_id;
  const uint64_t honest_id = honest.item_id;
  free_item_info_fields(&lied);
  free_item_info_fields(&honest);
  ASSERT_TRUE(wait_until([&] { return packets_of_kind(omnivel::kFtrPacketGet).size() >= 2; },
                         std::chrono::seconds(30)))
      << devices_.outputs();
  const size_t mark = log().size();
  for (const auto& get : packets_of_kind(omnivel::kFtrPacketGet)) {
    const bool is_honest = std::memcmp(get.data() + 25, sig.data(), 21) == 0;
    const std::string bytes = is_honest ? content : std::string(content.size(), 'X');
    EXPECT_EQ(h.post_ftr({data_packet(rd64(get.data() + 9), rd32(get.data() + 5), 0,
                                      content.size(), bytes)})
                  .status,
              200);
  }
  EXPECT_TRUE(logged_after(mark, counter_text(lied_id) + ": the received data has signature"))
      << log().substr(mark);
  EXPECT_TRUE(wait_until([&] { return read_file(devices_.root(0) + "/honest.txt") == content; },
                         std::chrono::seconds(30)))
      << devices_.outputs();
  EXPECT_EQ(log().find(counter_text(honest_id) + ": the received data has signature", mark),
            std::string::npos);
  EXPECT_FALSE(on_disk("lied.txt"));

  // Once this device has left discovery its connection is closed: the same get of the served
  // file is refused at the door and nothing more is sent.
  h.withdraw();
  uint32_t serial = 100;
  EXPECT_TRUE(wait_until(
      [&] {
        ++serial;
        return h.post_ftr({get_packet(served, serial, 0,
                                      reinterpret_cast<const uint8_t*>(sum.data()))})
                   .status == 400;
      },
      std::chrono::seconds(30)));
  for (const auto& p : packets_of_kind(omnivel::kFtrPacketData))
    EXPECT_NE(rd32(p.data() + 1), serial) << "the refused get was served";
  expect_outside_untouched("after the transfers");
}

}  // namespace
}  // namespace ovd::testing
