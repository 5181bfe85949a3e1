#include "platform/omnivel/peerlume.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "port/uuid.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ovd::omnivel {
namespace {

using ovd::testing::TempDir;
using ovd::testing::wait_until;

const std::string kHash(64, 'a');

std::string upper(const uint8_t* uuid) {
  char t[37];
  uuid_unparse_upper(uuid, t);
  return t;
}

std::string record_text(const std::string& uuid, const std::string& port,
                        const std::string& extra = "id " + kHash + "\nvlan \n") {
  return "OVDPEER 1\nuuid " + uuid + "\nport " + port + "\n" + extra + "end\n";
}

TEST(PeerlumeRecord, ParsesOnlyTheExactFormat) {
  const std::string u = "B0B0B0B0-B0B0-B0B0-B0B0-B0B0B0B0B0B0";
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"well formed", record_text(u, "4000"), true},
      {"lower-case uuid", record_text("b0b0b0b0-b0b0-b0b0-b0b0-b0b0b0b0b0b0", "1"), true},
      {"highest port", record_text(u, "65535"), true},
      {"port 0", record_text(u, "0"), false},
      {"port above 65535", record_text(u, "65536"), false},
      {"port with a sign", record_text(u, "+80"), false},
      {"port with a leading zero", record_text(u, "080"), false},
      {"short uuid", record_text("B0B0B0B0-B0B0-B0B0-B0B0-B0B0B0B0B0B", "80"), false},
      {"uuid without dashes", record_text("B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0XXXX", "80"), false},
      {"unknown field", record_text(u, "80", "token secret\n"), false},
      {"bad hash", record_text(u, "80", "id " + std::string(63, 'a') + "\n"), false},
      {"upper-case hash", record_text(u, "80", "id " + std::string(64, 'A') + "\n"), false},
      {"vlan with a space", record_text(u, "80", "vlan a b\n"), false},
      {"uuid twice", record_text(u, "80", "uuid " + u + "\n"), false},
      {"no end", "OVDPEER 1\nuuid " + u + "\nport 80\n", false},
      {"after end", record_text(u, "80") + "port 81\n", false},
      {"wrong magic", "OVDPEER 2\nuuid " + u + "\nport 80\nend\n", false},
      {"no trailing newline", "OVDPEER 1\nuuid " + u + "\nport 80\nend", false},
      {"no port", "OVDPEER 1\nuuid " + u + "\nend\n", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    peerlume_record r;
    EXPECT_EQ(peerlume_parse_record(c.text.data(), c.text.size(), &r) == 0, c.ok) << c.what;
  }
  std::string many = "OVDPEER 1\nuuid " + u + "\nport 80\n";
  for (size_t i = 0; i <= kPeerlumeMaxIdentities; ++i) many += "id " + kHash + "\n";
  many += "end\n";
  peerlume_record r;
  EXPECT_NE(peerlume_parse_record(many.data(), many.size(), &r), 0) << "too many identities";
  std::string big = record_text(u, "80", std::string(kPeerlumeMaxRecord, '\n'));
  EXPECT_NE(peerlume_parse_record(big.data(), big.size(), &r), 0) << "oversized";
  const std::string nul = std::string("OVDPEER 1\0", 10) + "\n";
  EXPECT_NE(peerlume_parse_record(nul.data(), nul.size(), &r), 0) << "NUL byte";
}

TEST(PeerlumeRecord, FormatReadsBackAndHashesNeverHoldTheSecret) {
  peerlume_record r;
  for (int i = 0; i < 16; ++i) r.uuid[i] = static_cast<uint8_t>(0x10 + i);
  r.port = 12345;
  r.identity_hashes = {peerlume_identity_hash(std::string("\x01user@example\0", 14))};
  r.vlans = {"", "lab"};
  const std::string text = peerlume_format_record(r);
  ASSERT_FALSE(text.empty());
  peerlume_record back;
  ASSERT_EQ(peerlume_parse_record(text.data(), text.size(), &back), 0);
  EXPECT_EQ(std::memcmp(back.uuid, r.uuid, 16), 0);
  EXPECT_EQ(back.port, 12345);
  EXPECT_EQ(back.identity_hashes, r.identity_hashes);
  EXPECT_EQ(back.vlans, r.vlans);
  EXPECT_EQ(text.find("user@example"), std::string::npos);
  r.port = 0;
  EXPECT_TRUE(peerlume_format_record(r).empty());
}

// ---- Clients in one folder ----

struct seen_event {
  int type;
  std::string uuid;
  std::string endpoint;
};

struct recorder {
  std::mutex mu;
  std::vector<seen_event> events;
  static void cb(void* ctx, int type, const uint8_t uuid[16], const char*, const void*,
                 const char* url, uint8_t) {
    auto* r = static_cast<recorder*>(ctx);
    std::lock_guard<std::mutex> g(r->mu);
    r->events.push_back({type, upper(uuid), url != nullptr ? url : ""});
  }
  bool has(int type, const std::string& uuid, const std::string& endpoint = "") {
    std::lock_guard<std::mutex> g(mu);
    for (const auto& e : events) {
      if (e.type == type && e.uuid == uuid && (endpoint.empty() || e.endpoint == endpoint)) return true;
    }
    return false;
  }
  size_t count_for(const std::string& uuid) {
    std::lock_guard<std::mutex> g(mu);
    size_t n = 0;
    for (const auto& e : events) n += e.uuid == uuid ? 1 : 0;
    return n;
  }
};

class PeerlumeFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("OVD_DISCOVERY_DIR", dir_.path().c_str(), 1);
    peerlume_set_scan_period(std::chrono::milliseconds(20));
  }
  void TearDown() override {
    for (const std::string& c : clients_) OVPeerlumeRemoveClient(c.c_str());
    unsetenv("OVD_DISCOVERY_DIR");
    peerlume_set_scan_period(std::chrono::milliseconds(250));
  }
  void start(const char* name, uint8_t b, uint16_t port, const std::string& typed, recorder* rec,
             std::set<std::string> vlans = {}) {
    uint8_t uuid[16];
    std::memset(uuid, b, 16);
    OVPeerlumeUpdateIdentity(name, typed, {});
    ASSERT_EQ(OVPeerlumeSetupClient(name, uuid, port, 0, recorder::cb, nullptr, rec, "local.", vlans), 0);
    ASSERT_EQ(OVPeerlumeResume(name), 0);
    clients_.push_back(name);
  }
  std::string uuid_of(uint8_t b) {
    uint8_t u[16];
    std::memset(u, b, 16);
    return upper(u);
  }
  std::string hash_line(const std::string& typed) { return "id " + peerlume_identity_hash(typed) + "\n"; }

  // Recorders outlive TearDown, which ends the clients that call them: a test that stops early
  // must not leave a client delivering to a recorder already gone.
  recorder& make_recorder() { return recorders_.emplace_back(); }

  TempDir dir_;
  std::vector<std::string> clients_;
  std::deque<recorder> recorders_;
};

TEST_F(PeerlumeFolder, FilesAppearingChangingAndVanishing) {
  recorder& ra = make_recorder();
  recorder& rb = make_recorder();
  start("pl-a", 0xA1, 4001, "\x01shared", &ra);
  start("pl-b", 0xB1, 4002, "\x01shared", &rb);
  const std::string a = uuid_of(0xA1);
  const std::string b = uuid_of(0xB1);
  ASSERT_TRUE(wait_until([&] { return ra.has(1, b, "http://127.0.0.1:4002"); }));
  ASSERT_TRUE(wait_until([&] { return rb.has(1, a, "http://127.0.0.1:4001"); }));
  uint8_t ub[16];
  std::memset(ub, 0xB1, 16);
  EXPECT_EQ(OVPeerlumeUUIDOnline("pl-a", ub), 1);
  EXPECT_EQ(OVPeerlumeCopyPreferredEndPointURL("pl-a", ub), "http://127.0.0.1:4002");
  EXPECT_EQ(ra.count_for(a), 0u) << "a client never reports itself";

  // Another port in b's file: a sees the endpoint change, also after the daemon stored the
  // endpoint discovery had given it.
  uint8_t ub0[16];
  std::memset(ub0, 0xB1, 16);
  ASSERT_EQ(OVPeerlumeSetPreferredEndPoint("pl-a", ub0, "http://127.0.0.1:4002"), 0);
  // Replaced whole, as a client writes its own file: a scan never reads it half written.
  dir_.write_file("next.tmp", record_text(b, "4999", hash_line("\x01shared") + "vlan \n"));
  ASSERT_EQ(::rename(dir_.sub("next.tmp").c_str(), dir_.sub(b + ".peer").c_str()), 0);
  ASSERT_TRUE(wait_until([&] { return ra.has(2, b, "http://127.0.0.1:4999"); }));
  EXPECT_EQ(OVPeerlumeCopyPreferredEndPointURL("pl-a", ub0), "http://127.0.0.1:4999");

  // An endpoint the daemon set wins over the discovered one.
  ASSERT_EQ(OVPeerlumeSetPreferredEndPoint("pl-a", ub, "http://127.0.0.1:7777"), 0);
  EXPECT_EQ(OVPeerlumeCopyPreferredEndPointURL("pl-a", ub), "http://127.0.0.1:7777");
  ASSERT_EQ(OVPeerlumeSetPreferredEndPoint("pl-a", ub, ""), 0);

  // b goes: its file is removed and a hears of it.
  OVPeerlumeRemoveClient("pl-b");
  clients_.pop_back();
  EXPECT_NE(::access(dir_.sub(b + ".peer").c_str(), F_OK), 0);
  ASSERT_TRUE(wait_until([&] { return ra.has(3, b); }));
  EXPECT_EQ(OVPeerlumeUUIDOnline("pl-a", ub), 0);
}

TEST_F(PeerlumeFolder, OnlyPeersSharingAnIdentityAndANetworkAreReported) {
  recorder& ra = make_recorder();
  start("pl-c", 0xC1, 4001, "\x01mine", &ra, {"lab"});
  const std::string mine = hash_line("\x01mine");
  struct Case {
    uint8_t b;
    std::string text;
    bool reported;
    const char* what;
  };
  auto u = [&](uint8_t b) { return uuid_of(b); };
  const std::vector<Case> cases = {
      {0x11, record_text(u(0x11), "5001", mine + "vlan lab\n"), true, "same identity and network"},
      {0x12, record_text(u(0x12), "5002", hash_line("\x01other") + "vlan lab\n"), false, "other identity"},
      {0x13, record_text(u(0x13), "5003", mine + "vlan home\n"), false, "other network"},
      {0x14, record_text(u(0x14), "5004", mine + "vlan lab\nsecret x\n"), false, "unknown field"},
      {0x15, record_text(u(0x11), "5005", mine + "vlan lab\n"), false, "names another uuid"},
      {0x16, record_text(u(0x16), "5006", mine + "vlan lab\n" + std::string(2000, '#')), false, "oversized"},
      {0x17, record_text(u(0x17), "70000", mine + "vlan lab\n"), false, "port out of range"},
  };
  for (const Case& c : cases) dir_.write_file(u(c.b) + ".peer", c.text);
  dir_.write_file("not-a-peer.txt", record_text(u(0x18), "5008", mine + "vlan lab\n"));
  ASSERT_TRUE(wait_until([&] { return ra.has(1, u(0x11), "http://127.0.0.1:5001"); }));
  // A later good file shows that the scan went past the bad ones.
  dir_.write_file(u(0x19) + ".peer", record_text(u(0x19), "5009", mine + "vlan lab\n"));
  ASSERT_TRUE(wait_until([&] { return ra.has(1, u(0x19)); }));
  for (const Case& c : cases) EXPECT_EQ(ra.count_for(u(c.b)) > 0, c.reported) << c.what;
  EXPECT_EQ(ra.count_for(u(0x18)), 0u);
}

TEST_F(PeerlumeFolder, SettingUpAgainUpdatesTheAnnouncement) {
  recorder& r = make_recorder();
  start("pl-r", 0x71, 4001, "\x01shared", &r);
  const std::string file = dir_.sub(uuid_of(0x71) + ".peer");
  auto announces = [&](const std::string& port) {
    return wait_until([&] {
      peerlume_record rec;
      return peerlume_read_file(file, &rec) == 0 && std::to_string(rec.port) == port;
    });
  };
  ASSERT_TRUE(announces("4001"));
  uint8_t uuid[16];
  std::memset(uuid, 0x71, 16);
  EXPECT_EQ(OVPeerlumeSetupClient("pl-r", uuid, 4002, 0, recorder::cb, nullptr, &r, "local.", {}), 0);
  EXPECT_TRUE(announces("4002"));
  std::memset(uuid, 0x72, 16);
  EXPECT_EQ(OVPeerlumeSetupClient("pl-r", uuid, 4003, 0, recorder::cb, nullptr, &r, "local.", {}), -1);
}

TEST_F(PeerlumeFolder, SuspendingWaitsForTheCallbackUnderWay) {
  struct blocker {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool release = false;
    static void cb(void* ctx, int, const uint8_t*, const char*, const void*, const char*, uint8_t) {
      auto* b = static_cast<blocker*>(ctx);
      std::unique_lock<std::mutex> g(b->mu);
      b->entered = true;
      b->cv.notify_all();
      b->cv.wait_for(g, std::chrono::seconds(10), [&] { return b->release; });
    }
  } b;
  uint8_t uuid[16];
  std::memset(uuid, 0x61, 16);
  OVPeerlumeUpdateIdentity("pl-s", "\x01shared", {});
  ASSERT_EQ(OVPeerlumeSetupClient("pl-s", uuid, 4001, 0, blocker::cb, nullptr, &b, "local.", {}), 0);
  clients_.push_back("pl-s");
  OVPeerlumeResume("pl-s");
  dir_.write_file(uuid_of(0x62) + ".peer",
                  record_text(uuid_of(0x62), "6002", hash_line("\x01shared") + "vlan \n"));
  {
    std::unique_lock<std::mutex> g(b.mu);
    ASSERT_TRUE(b.cv.wait_for(g, std::chrono::seconds(10), [&] { return b.entered; }));
  }
  std::atomic<bool> returned{false};
  std::thread suspender([&] {
    OVPeerlumeSuspend("pl-s");
    returned = true;
  });
  EXPECT_FALSE(returned.load()) << "the callback still runs";
  {
    std::lock_guard<std::mutex> g(b.mu);
    b.release = true;
    b.cv.notify_all();
  }
  suspender.join();
  EXPECT_TRUE(returned.load());
  EXPECT_NE(::access(dir_.sub(uuid_of(0x61) + ".peer").c_str(), F_OK), 0) << "no longer announced";
}

TEST_F(PeerlumeFolder, DisabledClientNeitherAnnouncesNorBrowses) {
  recorder& r = make_recorder();
  uint8_t uuid[16];
  std::memset(uuid, 0xD1, 16);
  OVPeerlumeUpdateIdentity("pl-d", "\x01shared", {});
  ASSERT_EQ(OVPeerlumeSetupClient("pl-d", uuid, 4001, 0, recorder::cb, nullptr, &r,
                                  kPeerlumeDisabledDomain, {}),
            0);
  clients_.push_back("pl-d");
  OVPeerlumeResume("pl-d");
  recorder& other = make_recorder();
  start("pl-e", 0xE1, 4002, "\x01shared", &other);
  ASSERT_TRUE(wait_until([&] { return ::access(dir_.sub(uuid_of(0xE1) + ".peer").c_str(), F_OK) == 0; }));
  // Give the disabled client's (absent) scans a chance: e's own scan has run meanwhile.
  ASSERT_TRUE(wait_until([&] {
    dir_.write_file(uuid_of(0x31) + ".peer",
                    record_text(uuid_of(0x31), "6001", hash_line("\x01shared") + "vlan \n"));
    return other.has(1, uuid_of(0x31));
  }));
  EXPECT_NE(::access(dir_.sub(uuid_of(0xD1) + ".peer").c_str(), F_OK), 0);
  EXPECT_EQ(r.count_for(uuid_of(0xE1)), 0u);
  EXPECT_EQ(other.count_for(uuid_of(0xD1)), 0u);
}

// The cloud peer: online only once both its uuid and the cloud registration are there, listed
// with the others, never reported as a discovered peer, not taken over by a file naming its uuid;
// the registration's callbacks get the client's context.
struct nbl_recorder {
  std::mutex mu;
  std::vector<std::string> tokens;
  int notifications = 0;
  void* last_context = nullptr;
  static void token(void* ctx, const uint8_t* bytes, size_t length) {
    std::lock_guard<std::mutex> g(g_nbl->mu);
    g_nbl->tokens.emplace_back(reinterpret_cast<const char*>(bytes), length);
    g_nbl->last_context = ctx;
  }
  static void note(void* ctx, const basalt::BSDictionary* payload) {
    std::lock_guard<std::mutex> g(g_nbl->mu);
    if (payload == nullptr) g_nbl->notifications++;
    g_nbl->last_context = ctx;
  }
  static nbl_recorder* g_nbl;
};
nbl_recorder* nbl_recorder::g_nbl = nullptr;

TEST_F(PeerlumeFolder, TheCloudIsOnlineWithItsRegistrationAndNeverReported) {
  nbl_recorder nbl;
  nbl_recorder::g_nbl = &nbl;
  recorder& r = make_recorder();
  uint8_t cloud[16];
  std::memset(cloud, 0x0C, 16);
  const std::string cloud_text = uuid_of(0x0C);
  // Before the client's set-up: the uuid is kept, nothing is online, nothing can be delivered.
  OVPeerlumeSetNBLUUID("pl-n", cloud);
  EXPECT_EQ(peerlume_nbl_deliver_token("pl-n", reinterpret_cast<const uint8_t*>("t"), 1), -1);
  start("pl-n", 0x51, 4001, "\x01shared", &r);
  EXPECT_EQ(OVPeerlumeUUIDOnline("pl-n", cloud), 0) << "no registration yet";
  EXPECT_EQ(peerlume_nbl_deliver_notification("pl-n", nullptr), -1);
  EXPECT_EQ(OVPeerlumeSetupClientNBL("pl-n", "", nbl_recorder::token, nbl_recorder::note), -1);
  ASSERT_EQ(OVPeerlumeSetupClientNBL("pl-n", "production", nbl_recorder::token, nbl_recorder::note), 0);
  EXPECT_EQ(peerlume_nbl_environment("pl-n"), "production");
  EXPECT_EQ(OVPeerlumeUUIDOnline("pl-n", cloud), 1);
  ASSERT_EQ(OVPeerlumeSetUUIDContext("pl-n", cloud, &nbl), 0);

  // A device file under the cloud's uuid, and a real device: only the device is reported.
  dir_.write_file(cloud_text + ".peer",
                  record_text(cloud_text, "6100", hash_line("\x01shared") + "vlan \n"));
  dir_.write_file(uuid_of(0x52) + ".peer",
                  record_text(uuid_of(0x52), "6101", hash_line("\x01shared") + "vlan \n"));
  ASSERT_TRUE(wait_until([&] { return r.has(1, uuid_of(0x52)); }));
  EXPECT_EQ(r.count_for(cloud_text), 0u);
  EXPECT_EQ(OVPeerlumeCopyPreferredEndPointURL("pl-n", cloud), "") << "reached by its own URL";
  const auto online = OVPeerlumeCopySortedOnlinePeerContexts("pl-n");
  ASSERT_EQ(online.size(), 2u);
  EXPECT_EQ(std::memcmp(online[0].uuid, cloud, 16), 0) << "sorted by uuid";
  EXPECT_EQ(online[0].context, &nbl);

  // The registration's inbound side reaches the callbacks with the client's context.
  ASSERT_EQ(peerlume_nbl_deliver_token("pl-n", reinterpret_cast<const uint8_t*>("\x01\xff"), 2), 0);
  ASSERT_EQ(peerlume_nbl_deliver_notification("pl-n", nullptr), 0);
  {
    std::lock_guard<std::mutex> g(nbl.mu);
    ASSERT_EQ(nbl.tokens.size(), 1u);
    EXPECT_EQ(nbl.tokens[0], std::string("\x01\xff", 2));
    EXPECT_EQ(nbl.notifications, 1);
    EXPECT_EQ(nbl.last_context, &r);
  }

  // Another cloud uuid replaces the first; none withdraws it. (The device file goes first: the
  // first uuid would be an ordinary device again.)
  ASSERT_EQ(::unlink(dir_.sub(cloud_text + ".peer").c_str()), 0);
  uint8_t other[16];
  std::memset(other, 0x0D, 16);
  OVPeerlumeSetNBLUUID("pl-n", other);
  EXPECT_EQ(OVPeerlumeUUIDOnline("pl-n", cloud), 0);
  EXPECT_EQ(OVPeerlumeUUIDOnline("pl-n", other), 1);
  OVPeerlumeSetNBLUUID("pl-n", nullptr);
  EXPECT_EQ(OVPeerlumeUUIDOnline("pl-n", other), 0);
  // Ended here: its thread may not call back into the recorders once they are gone.
  OVPeerlumeRemoveClient("pl-n");
  clients_.pop_back();
  nbl_recorder::g_nbl = nullptr;
}

// ---- Beacons ----

// Whether this host delivers a multicast datagram back to its sender.
bool multicast_loops(const char* group, uint16_t port) {
  sockaddr_in to{};
  const int fd = peerlume_open_multicast(group, port, &to);
  if (fd < 0) return false;
  bool ok = ::sendto(fd, "probe", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 5;
  if (ok) {
    pollfd p{fd, POLLIN, 0};
    ok = ::poll(&p, 1, 1000) > 0;
  }
  ::close(fd);
  return ok;
}

TEST(PeerlumeBeacon, RoundTripOnThisHost) {
  const char* group = "239.255.77.80";
  const uint16_t port = 47981;
  if (!multicast_loops(group, port)) GTEST_SKIP() << "this host does not loop multicast back";
  unsetenv("OVD_DISCOVERY_DIR");
  peerlume_set_multicast(group, port);
  recorder ra;
  recorder rb;
  uint8_t ua[16];
  uint8_t ub[16];
  std::memset(ua, 0xA7, 16);
  std::memset(ub, 0xB7, 16);
  OVPeerlumeUpdateIdentity("bc-a", "\x01shared", {});
  OVPeerlumeUpdateIdentity("bc-b", "\x01shared", {});
  ASSERT_EQ(OVPeerlumeSetupClient("bc-a", ua, 4101, 0, recorder::cb, nullptr, &ra, "local.", {}), 0);
  ASSERT_EQ(OVPeerlumeSetupClient("bc-b", ub, 4102, 0, recorder::cb, nullptr, &rb, "local.", {}), 0);
  OVPeerlumeResume("bc-a");
  OVPeerlumeResume("bc-b");
  const bool a_saw_b = wait_until([&] { return ra.has(1, upper(ub)); });
  const bool b_saw_a = wait_until([&] { return rb.has(1, upper(ua)); });
  OVPeerlumeRemoveClient("bc-a");
  OVPeerlumeRemoveClient("bc-b");
  peerlume_set_multicast("239.255.77.79", 47979);
  EXPECT_TRUE(a_saw_b);
  EXPECT_TRUE(b_saw_a);
  EXPECT_EQ(ra.count_for(upper(ua)), 0u);
  // The endpoint is the packet's source, with the port the beacon names.
  std::lock_guard<std::mutex> g(ra.mu);
  for (const auto& e : ra.events) {
    if (e.uuid != upper(ub)) continue;
    EXPECT_EQ(e.endpoint.rfind("http://", 0), 0u) << e.endpoint;
    EXPECT_NE(e.endpoint.find(":4102"), std::string::npos) << e.endpoint;
  }
}

}  // namespace
}  // namespace ovd::omnivel
