/*
 * Announces this device to its peers and tracks theirs, either through record files in a shared
 * folder or through UDP multicast beacons, depending on whether OVD_DISCOVERY_DIR was set when the
 * client was set up. Each enabled client has one thread that publishes its record, collects the
 * records of others, folds them into a peer table and then turns differences in that table into
 * callbacks. The public functions change the same state under the client's mutex, and the thread
 * picks the changes up on its next pass. A client starts suspended: set-up starts the thread, but
 * nothing is announced or reported until it is resumed. Cloud tokens and notifications take a
 * separate path and run on the thread of whoever delivers them.
 */
#include "platform/omnivel/peerlume.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/omnivel/log.h"
#include "port/crypto.h"
#include "port/uuid.h"

namespace ovd::omnivel {

// Compared by content in OVPeerlumeSetupClient, so a caller may pass an equal string rather than
// this very pointer.
const char* const kPeerlumeDisabledDomain = "__disabled__";

namespace {

constexpr const char* kMagic = "OVDPEER 1";
constexpr const char* kFileSuffix = ".peer";
// Bounds one folder scan. Every directory entry counts, including "." and ".." and files with
// unrelated names.
constexpr size_t kMaxDirEntries = 1024;

// The raw 16 bytes serve as the map key, zero bytes included, so spelling and letter case of a
// textual uuid cannot create two entries for one peer.
std::string uuid_key(const uint8_t* uuid) { return std::string(uuid, uuid + 16); }

std::string upper_uuid(const uint8_t* uuid) {
  // 36 characters plus the terminating NUL that uuid_unparse_upper writes.
  char text[37];
  uuid_unparse_upper(uuid, text);
  return text;
}

// Accepts just the 8-4-4-4-12 form in either letter case. The shape is checked by hand first, so
// uuid_parse never sees text of another length or with stray characters.
bool strict_uuid(const std::string& text, uint8_t out[16]) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    const char c = text[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return uuid_parse(text.c_str(), out) == 0;
}

bool strict_port(const std::string& text, uint16_t* out) {
  // At most five digits keeps the sum below 100000, so it cannot overflow. Refusing a leading zero
  // gives each port a single spelling: "8080" passes, "08080" and "0" do not.
  if (text.empty() || text.size() > 5 || text[0] == '0') return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 65535) return false;
  *out = static_cast<uint16_t>(value);
  return true;
}

// Matches exactly what peerlume_identity_hash produces. Upper-case hex is refused because hashes
// are compared as plain strings.
bool valid_hash(const std::string& text) {
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// An empty name is valid: it stands for "no network name given" and travels as the line "vlan "
// with nothing after the space. Spaces, control characters, commas and bytes outside ASCII are
// refused, so a name cannot break the line format.
bool valid_vlan(const std::string& text) {
  if (text.size() > kPeerlumeMaxVlanName) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c > ' ' && c < 0x7f && c != ',';
  });
}

// ---- Clients ----

struct peer_entry {
  uint8_t uuid[16] = {};
  std::string discovered;  // "" while discovery does not see it
  std::string preferred;   // set by the daemon
  std::string reported;    // the endpoint last given to the callback ("" when gone)
  // Set through OVPeerlumeSetUUIDContext. While it is not null the entry outlives the peer's
  // disappearance, so the context is there again when the peer comes back.
  void* context = nullptr;
  // Refreshed by each sighting; beacons expire against it in LAN mode. Folder mode ignores it and
  // goes by whether the file is still there.
  std::chrono::steady_clock::time_point last_seen{};
  bool cloud = false;  // the cloud peer: online while the registration exists, never reported
};

// A full copy of what the callback needs, so that events can be delivered after the lock is
// released and the table has changed.
struct peer_event {
  int type;
  uint8_t uuid[16];
  std::string endpoint;
};

// mu guards the settings, the flags and the peer table. The descriptors and the group address
// belong to the client's thread, while uuid and dir are fixed before that thread starts, which is
// why it reads those two without the lock. cv announces a resume, a stop and the end of a
// callback.
struct client_state {
  std::string name;
  std::mutex mu;
  std::condition_variable cv;
  // Set up.
  bool set_up = false;
  uint8_t uuid[16] = {};
  uint16_t port = 0;
  peerlume_peer_callback peer_cb = nullptr;
  void* context = nullptr;
  bool disabled = false;
  std::set<std::string> vlans;
  std::map<std::string, std::set<std::string>> identities;  // typed id -> collections
  // Running.
  bool resumed = false;
  bool stop = false;
  // Consulted in folder mode only. Beacons are built afresh each time and need no such flag.
  bool dirty = true;  // our announcement changed
  // Lets OVPeerlumeSuspend wait for a callback that runs without the lock.
  bool delivering = false;  // a callback runs
  // Keyed by uuid_key, hence ordered by uuid bytes.
  std::map<std::string, peer_entry> peers;
  // The cloud registration.
  bool nbl_set_up = false;
  std::string nbl_environment;
  peerlume_nbl_token_callback nbl_token_cb = nullptr;
  peerlume_nbl_notification_callback nbl_notification_cb = nullptr;
  std::thread thread;
  std::string dir;
  int udp_fd = -1;
  int inotify_fd = -1;
  sockaddr_in group{};
  std::chrono::steady_clock::time_point next_beacon{};
};

// Guards the map alone, not the clients in it. It is released before a client's own mutex is
// taken, so the two are never nested.
std::mutex g_clients_mu;
std::map<std::string, std::shared_ptr<client_state>> g_clients;
std::mutex g_settings_mu;
std::string g_group = "239.255.77.79";
uint16_t g_group_port = 47979;
// Read anew before each wait, so a change applies from the next pass of a running thread.
std::atomic<int> g_scan_period_ms{250};

// A null name means the client named "". The shared pointer keeps the state alive for a caller
// even if OVPeerlumeRemoveClient drops it from the map meanwhile.
std::shared_ptr<client_state> find_client(const char* name, bool create) {
  std::lock_guard<std::mutex> g(g_clients_mu);
  auto it = g_clients.find(name != nullptr ? name : "");
  if (it != g_clients.end()) return it->second;
  if (!create) return nullptr;
  auto c = std::make_shared<client_state>();
  c->name = name != nullptr ? name : "";
  g_clients.emplace(c->name, c);
  return c;
}

// Our record, under c->mu.
peerlume_record own_record(const client_state& c) {
  // Entries beyond the limits are left out here, because peerlume_format_record refuses a record
  // with too many. Both containers are sorted, so the ones left out are those that sort last.
  peerlume_record r;
  std::memcpy(r.uuid, c.uuid, 16);
  r.port = c.port;
  for (const auto& [typed, cols] : c.identities) {
    if (r.identity_hashes.size() >= kPeerlumeMaxIdentities) break;
    // If hashing fails, an empty string lands here. peerlume_format_record then refuses the whole
    // record, and nothing is announced.
    r.identity_hashes.push_back(peerlume_identity_hash(typed));
  }
  for (const std::string& v : c.vlans) {
    if (r.vlans.size() >= kPeerlumeMaxVlans) break;
    if (valid_vlan(v)) r.vlans.push_back(v);
  }
  return r;
}

// Whether the record shares an identity and a network name with ours (under c->mu).
bool record_matches(const client_state& c, const peerlume_record& r) {
  // Identities are compared by hash, as the record never carries the typed id itself. An empty
  // hash from a failed computation matches nothing, since the parser admits only 64-digit hashes.
  bool id = false;
  for (const auto& [typed, cols] : c.identities) {
    const std::string h = peerlume_identity_hash(typed);
    if (std::find(r.identity_hashes.begin(), r.identity_hashes.end(), h) != r.identity_hashes.end()) {
      id = true;
      break;
    }
  }
  if (!id) return false;
  // Two clients set up without network names still match, because both hold and announce the empty
  // name.
  return std::any_of(r.vlans.begin(), r.vlans.end(),
                     [&](const std::string& v) { return c.vlans.count(v) != 0; });
}

// Whether the entry counts as online, under c->mu.
bool entry_online(const client_state& c, const peer_entry& e) {
  // The cloud peer has no endpoint to judge by; its state follows the registration alone.
  if (e.cloud) return c.nbl_set_up;
  return !e.preferred.empty() || !e.discovered.empty();
}

// Records what discovery saw of one peer (endpoint "" = gone), under c->mu. The cloud's uuid is
// never taken from a beacon or file.
void note_discovered(client_state& c, const uint8_t uuid[16], const std::string& endpoint) {
  const std::string key = uuid_key(uuid);
  auto it = c.peers.find(key);
  // Guards the cloud entry against a device that announces the same uuid.
  if (it != c.peers.end() && it->second.cloud) return;
  if (it == c.peers.end()) {
    if (endpoint.empty()) return;
    // Limits only new peers: those already in the table keep being updated when it is full.
    if (c.peers.size() >= kPeerlumeMaxPeers) {
      OVLOG_DEBUG("discovery table full: dropping %s\n", upper_uuid(uuid).c_str());
      return;
    }
    peer_entry e;
    std::memcpy(e.uuid, uuid, 16);
    it = c.peers.emplace(key, e).first;
  }
  // Only the table changes here. Whether this becomes an event is decided in collect_events, so a
  // repeated sighting at the same endpoint stays silent.
  it->second.discovered = endpoint;
  if (!endpoint.empty()) it->second.last_seen = std::chrono::steady_clock::now();
}

// The events that bring the callback up to date, under c->mu. Entries neither seen nor set go.
std::vector<peer_event> collect_events(client_state& c) {
  std::vector<peer_event> out;
  for (auto it = c.peers.begin(); it != c.peers.end();) {
    peer_entry& e = it->second;
    if (e.cloud) {
      ++it;
      continue;
    }
    // A pinned endpoint hides the discovered one, so a pinned peer that moves or vanishes from
    // discovery causes no event.
    const std::string now = !e.preferred.empty() ? e.preferred : e.discovered;
    if (now != e.reported) {
      peer_event ev{};
      std::memcpy(ev.uuid, e.uuid, 16);
      ev.endpoint = now;
      ev.type = now.empty() ? kPeerlumePeerGone
                            : (e.reported.empty() ? kPeerlumePeerAppeared : kPeerlumePeerChanged);
      out.push_back(ev);
      // Marked as reported when the event is queued, not when it is delivered, so the next call
      // does not queue it again.
      e.reported = now;
    }
    // A gone peer can be erased at once, since its event already holds copies of the uuid and
    // endpoint.
    if (now.empty() && e.context == nullptr) {
      it = c.peers.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

// Calls back one event at a time while the client is resumed; a suspension waits for the
// callback under way, so that none runs once it has returned.
void deliver(client_state& c, const std::vector<peer_event>& events) {
  for (const peer_event& ev : events) {
    peerlume_peer_callback cb;
    void* ctx;
    {
      std::lock_guard<std::mutex> g(c.mu);
      // Checked again before each event: a suspension or removal in the middle of the list drops
      // the rest.
      if (!c.resumed || c.stop || c.peer_cb == nullptr) return;
      cb = c.peer_cb;
      ctx = c.context;
      c.delivering = true;
    }
    const std::string text = upper_uuid(ev.uuid);
    // Called without the lock, because the callback may use the functions below, which take the
    // same non-recursive mutex.
    cb(ctx, ev.type, ev.uuid, text.c_str(), nullptr, ev.endpoint.c_str(),
       ev.type == kPeerlumePeerGone ? 0 : 1);
    std::lock_guard<std::mutex> g(c.mu);
    c.delivering = false;
    c.cv.notify_all();
  }
}

// ---- Folder mode ----

std::string own_file(const client_state& c) {
  return c.dir + "/" + upper_uuid(c.uuid) + kFileSuffix;
}

void write_own_file(client_state& c) {
  std::string text;
  {
    std::lock_guard<std::mutex> g(c.mu);
    if (!c.dirty) return;
    // Cleared in the same locked section that builds the text. A change made during the write sets
    // the flag again and is published on the next pass.
    c.dirty = false;
    text = peerlume_format_record(own_record(c));
  }
  if (text.empty()) {
    OVLOG_ERR("discovery: our announcement does not fit\n");
    return;
  }
  const std::string final_path = own_file(c);
  // Written under another name and then renamed, so a reader finds either the old record or the
  // complete new one. This name is as long as a real one (1 + 36 + 4 = 41 = 36 + 5), so it is the
  // suffix test in scan_folder that skips it.
  const std::string tmp = c.dir + "/." + upper_uuid(c.uuid) + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    OVLOG_ERR("discovery: cannot write %s (%s)\n", tmp.c_str(), std::strerror(errno));
    return;
  }
  // A short write counts as a failure. The data is synced before the rename so that the final name
  // does not end up on a file whose contents never reached the disk.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                  ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), final_path.c_str()) != 0) {
    OVLOG_ERR("discovery: cannot publish %s (%s)\n", final_path.c_str(), std::strerror(errno));
    ::unlink(tmp.c_str());
    std::lock_guard<std::mutex> g(c.mu);
    // Makes the next pass try again.
    c.dirty = true;
  }
}

}  // namespace

int peerlume_read_file(const std::string& path, peerlume_record* out) {
  // O_NONBLOCK keeps the open from hanging on a FIFO placed in the folder, and O_NOFOLLOW refuses
  // a symbolic link. The type is then checked on the open descriptor, so the file checked is the
  // file read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  // One byte more than a record may have: a file that grew after fstat then reads as too long
  // instead of being cut to a valid length.
  char buf[kPeerlumeMaxRecord + 1];
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_size <= static_cast<off_t>(kPeerlumeMaxRecord)) {
    n = ::read(fd, buf, sizeof buf);
  }
  ::close(fd);
  if (n < 0 || static_cast<size_t>(n) > kPeerlumeMaxRecord) {
    OVLOG_DEBUG("discovery: dropping %s (not a small regular file)\n", path.c_str());
    return -1;
  }
  if (peerlume_parse_record(buf, static_cast<size_t>(n), out) != 0) {
    OVLOG_DEBUG("discovery: dropping %s (malformed)\n", path.c_str());
    return -1;
  }
  return 0;
}

namespace {

std::vector<peer_event> scan_folder(client_state& c) {
  std::map<std::string, std::string> seen;  // uuid key -> endpoint
  // If the folder cannot be opened, seen stays empty, and every peer known only through discovery
  // is reported gone.
  DIR* d = ::opendir(c.dir.c_str());
  if (d != nullptr) {
    size_t count = 0;
    while (dirent* de = ::readdir(d)) {
      if (++count > kMaxDirEntries) break;
      const std::string name = de->d_name;
      if (name.size() != 36 + std::strlen(kFileSuffix) ||
          name.compare(36, std::string::npos, kFileSuffix) != 0)
        continue;
      uint8_t named[16];
      if (!strict_uuid(name.substr(0, 36), named)) continue;
      // Our own file lies in the same folder and is not a peer.
      if (std::memcmp(named, c.uuid, 16) == 0) continue;
      peerlume_record r;
      if (peerlume_read_file(c.dir + "/" + name, &r) != 0) continue;
      // The file name and the record must agree, so one file cannot announce a different device
      // than its name says.
      if (std::memcmp(r.uuid, named, 16) != 0) {
        OVLOG_DEBUG("discovery: dropping %s (names another uuid)\n", name.c_str());
        continue;
      }
      // Taken per record and only after the file has been read, so callers of the public functions
      // do not wait for disk access.
      std::lock_guard<std::mutex> g(c.mu);
      if (!record_matches(c, r)) continue;
      seen[uuid_key(r.uuid)] = "http://127.0.0.1:" + std::to_string(r.port);
    }
    ::closedir(d);
  }
  // Clearing, noting and collecting happen under one lock, so nobody sees a half-updated table.
  // Peers still present are not cleared first and thus cause no event.
  std::lock_guard<std::mutex> g(c.mu);
  for (auto& [key, e] : c.peers) {
    if (seen.count(key) == 0) e.discovered.clear();
  }
  for (const auto& [key, endpoint] : seen)
    note_discovered(c, reinterpret_cast<const uint8_t*>(key.data()), endpoint);
  return collect_events(c);
}

// ---- LAN mode ----

int open_multicast(client_state& c) {
  // Copied once, when the client's thread starts. A later peerlume_set_multicast reaches only
  // clients whose thread starts after it.
  std::string group;
  uint16_t port;
  {
    std::lock_guard<std::mutex> g(g_settings_mu);
    group = g_group;
    port = g_group_port;
  }
  return peerlume_open_multicast(group.c_str(), port, &c.group);
}

void send_beacon(client_state& c) {
  std::string text;
  {
    std::lock_guard<std::mutex> g(c.mu);
    text = peerlume_format_record(own_record(c));
  }
  // A record that cannot be formatted is skipped silently; the next beacon is built from the
  // settings of that time.
  if (text.empty()) return;
  if (::sendto(c.udp_fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&c.group),
               sizeof c.group) < 0)
    OVLOG_DEBUG("discovery: beacon not sent (%s)\n", std::strerror(errno));
}

std::vector<peer_event> receive_beacons(client_state& c) {
  // The spare byte exposes an oversized datagram: the kernel cuts it to the buffer, and the
  // resulting length is above the limit.
  char buf[kPeerlumeMaxRecord + 1];
  // Bounded so that a busy group cannot keep the thread from sending its own beacon and delivering
  // events. Whatever is left waits in the socket for the next pass.
  for (int i = 0; i < 64; ++i) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(c.udp_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // The socket does not block, so this is also the normal end once the queue is empty.
    if (n < 0) break;
    peerlume_record r;
    if (static_cast<size_t>(n) > kPeerlumeMaxRecord ||
        peerlume_parse_record(buf, static_cast<size_t>(n), &r) != 0) {
      OVLOG_DEBUG("discovery: dropping a malformed beacon\n");
      continue;
    }
    char host[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &from.sin_addr, host, sizeof host) == nullptr) continue;
    std::lock_guard<std::mutex> g(c.mu);
    // Multicast loopback is on, so our own beacons arrive here too and are dropped by uuid.
    if (std::memcmp(r.uuid, c.uuid, 16) == 0 || !record_matches(c, r)) continue;
    note_discovered(c, r.uuid, std::string("http://") + host + ":" + std::to_string(r.port));
  }
  std::lock_guard<std::mutex> g(c.mu);
  const auto now = std::chrono::steady_clock::now();
  for (auto& [key, e] : c.peers) {
    // A LAN peer sends no farewell that is handled here; silence longer than kPeerlumeExpiry is
    // what removes it. A pinned endpoint is untouched and keeps the peer online.
    if (!e.discovered.empty() && now - e.last_seen > kPeerlumeExpiry) e.discovered.clear();
  }
  return collect_events(c);
}

// ---- The thread ----

void client_thread(std::shared_ptr<client_state> c) {
  log_set_thread_name("peerlume");
  const bool folder = !c->dir.empty();
  if (folder) {
    c->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (c->inotify_fd >= 0)
      ::inotify_add_watch(c->inotify_fd, c->dir.c_str(),
                          IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE);
  } else {
    c->udp_fd = open_multicast(*c);
    // The thread stays alive without a socket but does not open one later; it only waits to be
    // stopped.
    if (c->udp_fd < 0) OVLOG_ERR("discovery: no multicast socket (%s)\n", std::strerror(errno));
  }
  for (;;) {
    bool run;
    {
      std::unique_lock<std::mutex> g(c->mu);
      if (c->stop) break;
      run = c->resumed;
      if (!run) {
        // Suspended clients sleep here without a timeout, so both resuming and stopping have to
        // notify cv.
        c->cv.wait(g, [&] { return c->stop || c->resumed; });
        continue;
      }
    }
    std::vector<peer_event> events;
    if (folder) {
      write_own_file(*c);
      events = scan_folder(*c);
    } else if (c->udp_fd >= 0) {
      const auto now = std::chrono::steady_clock::now();
      // next_beacon starts at the clock's epoch, so the first pass sends at once. Later beacons
      // can lag by up to one wait of the loop.
      if (now >= c->next_beacon) {
        send_beacon(*c);
        c->next_beacon = now + kPeerlumeBeaconInterval;
      }
      events = receive_beacons(*c);
    }
    deliver(*c, events);
    // Readability only ends the wait early: beacons are read on the next pass. A stop request does
    // not interrupt poll, so it is noticed after at most one wait.
    pollfd p{folder ? c->inotify_fd : c->udp_fd, POLLIN, 0};
    const int wait_ms = folder ? g_scan_period_ms.load() : 500;
    if (p.fd >= 0 && ::poll(&p, 1, wait_ms) > 0 && folder) {
      char ev[4096];
      // The events themselves do not matter, as the folder is scanned in full each time, but
      // unread ones would make every later poll return at once. Our own write also wakes the loop;
      // with dirty cleared it is not repeated.
      while (::read(c->inotify_fd, ev, sizeof ev) > 0) {
      }
    } else if (p.fd < 0) {
      std::unique_lock<std::mutex> g(c->mu);
      c->cv.wait_for(g, std::chrono::milliseconds(wait_ms), [&] { return c->stop; });
    }
  }
  if (c->udp_fd >= 0) ::close(c->udp_fd);
  if (c->inotify_fd >= 0) ::close(c->inotify_fd);
  c->udp_fd = c->inotify_fd = -1;
}

// A gone peer is reported when the client is suspended; its table empties.
std::vector<peer_event> forget_all(client_state& c) {
  // Pinned peers and those with a context stay in the table. For the others collect_events also
  // resets reported, so a peer found again after a resume counts as appeared and not as unchanged.
  for (auto& [key, e] : c.peers) e.discovered.clear();
  return collect_events(c);
}

}  // namespace

int peerlume_open_multicast(const char* group, uint16_t port, sockaddr_in* group_addr) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // Lets several clients or processes on one host bind the same port. Both options have to be set
  // before bind to have an effect.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ip_mreq mreq{};
  // Keeps beacons on the local network: a router does not forward a datagram whose time to live is
  // 1.
  const unsigned char ttl = 1;
  // Lets other clients on this host hear our beacons; receive_beacons filters out our own copy.
  const unsigned char loop = 1;
  if (::inet_pton(AF_INET, group, &mreq.imr_multiaddr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
    ::close(fd);
    return -1;
  }
  mreq.imr_interface.s_addr = htonl(INADDR_ANY);
  if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
    // Without a default route the kernel may refuse INADDR_ANY; loopback may still carry it.
    mreq.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    // After joining on loopback, sending is moved there as well by the option below; otherwise
    // beacons would leave by another interface than the one listened on.
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
      ::close(fd);
      return -1;
    }
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &mreq.imr_interface, sizeof mreq.imr_interface);
  }
  *group_addr = addr;
  // Turns the bind address into the destination: same family and port, with the group in place of
  // INADDR_ANY. The output is written only on success.
  group_addr->sin_addr = mreq.imr_multiaddr;
  return fd;
}

// ---- Records ----

int peerlume_parse_record(const void* data, size_t length, peerlume_record* out) {
  if (data == nullptr || length == 0 || length > kPeerlumeMaxRecord) return -1;
  const char* p = static_cast<const char*>(data);
  if (std::memchr(p, '\0', length) != nullptr) return -1;
  std::string text(p, length);
  // With a final newline guaranteed, every find in the loop succeeds and lf + 1 cannot wrap
  // around.
  if (text.back() != '\n') return -1;
  peerlume_record r;
  bool have_uuid = false;
  bool have_port = false;
  bool ended = false;
  size_t pos = 0;
  size_t line_no = 0;
  while (pos < text.size()) {
    const size_t lf = text.find('\n', pos);
    const std::string line = text.substr(pos, lf - pos);
    pos = lf + 1;
    if (ended) return -1;  // nothing after "end"
    // The first line must be the magic; the lines after it may come in any order until "end".
    if (line_no++ == 0) {
      if (line != kMagic) return -1;
      continue;
    }
    if (line == "end") {
      ended = true;
      continue;
    }
    const size_t sp = line.find(' ');
    if (sp == std::string::npos) return -1;
    const std::string key = line.substr(0, sp);
    // Split at the first space only. "port 7000" gives the value "7000", while a second space
    // would stay in the value and fail the strict check.
    const std::string value = line.substr(sp + 1);
    if (key == "uuid") {
      if (have_uuid || !strict_uuid(value, r.uuid)) return -1;
      have_uuid = true;
    } else if (key == "port") {
      if (have_port || !strict_port(value, &r.port)) return -1;
      have_port = true;
    } else if (key == "id") {
      if (!valid_hash(value) || r.identity_hashes.size() >= kPeerlumeMaxIdentities) return -1;
      r.identity_hashes.push_back(value);
    } else if (key == "vlan") {
      if (!valid_vlan(value) || r.vlans.size() >= kPeerlumeMaxVlans) return -1;
      r.vlans.push_back(value);
    } else {
      // An unknown key rejects the whole record, so a new key in the format makes its records
      // unreadable to this parser.
      return -1;
    }
  }
  // Identities and network names may be missing here; such a record is valid but matches no client
  // in record_matches.
  if (!ended || !have_uuid || !have_port) return -1;
  *out = std::move(r);
  return 0;
}

std::string peerlume_format_record(const peerlume_record& r) {
  // Applies the parser's own limits, so whatever is returned can be read back by
  // peerlume_parse_record. An empty result means the record cannot be announced.
  if (r.port == 0 || r.identity_hashes.size() > kPeerlumeMaxIdentities ||
      r.vlans.size() > kPeerlumeMaxVlans)
    return std::string();
  std::string out = std::string(kMagic) + "\nuuid " + upper_uuid(r.uuid) + "\nport " +
                    std::to_string(r.port) + "\n";
  for (const std::string& h : r.identity_hashes) {
    if (!valid_hash(h)) return std::string();
    out += "id " + h + "\n";
  }
  for (const std::string& v : r.vlans) {
    if (!valid_vlan(v)) return std::string();
    out += "vlan " + v + "\n";
  }
  out += "end\n";
  return out.size() <= kPeerlumeMaxRecord ? out : std::string();
}

// Gives 64 lower-case hex digits, the high half of each byte first: 0x3c becomes "3c". Returns an
// empty string when hashing fails.
std::string peerlume_identity_hash(const std::string& typed_id) {
  unsigned char digest[kSha256DigestLength];
  if (sha256(typed_id.data(), typed_id.size(), digest) != 0) return std::string();
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

// ---- Clients ----

int OVPeerlumeSetupClient(const char* client, const uint8_t uuid[16], uint16_t port, int,
                          peerlume_peer_callback peer_cb, peerlume_network_callback,
                          void* context, const char* domain, const std::set<std::string>& vlans) {
  std::shared_ptr<client_state> c = find_client(client, true);
  {
    std::lock_guard<std::mutex> g(c->mu);
    if (c->set_up) {
      // Set up again (connections accepted anew): the announcement follows the new settings.
      if (std::memcmp(c->uuid, uuid, 16) != 0) {
        OVLOG_ERR("discovery client %s is set up for another device\n", c->name.c_str());
        return -1;
      }
      c->port = port;
      c->vlans = vlans;
      // Stands in for "no names", so that clients without network names share one and can match
      // each other.
      if (c->vlans.empty()) c->vlans.insert(std::string());
      c->dirty = true;
      return 0;
    }
    c->set_up = true;
    std::memcpy(c->uuid, uuid, 16);
    c->port = port;
    c->peer_cb = peer_cb;
    c->context = context;
    c->disabled = domain != nullptr && std::strcmp(domain, kPeerlumeDisabledDomain) == 0;
    c->vlans = vlans;
    if (c->vlans.empty()) c->vlans.insert(std::string());
    const char* dir = std::getenv("OVD_DISCOVERY_DIR");
    c->dir = dir != nullptr ? dir : "";
    c->stop = false;
    c->dirty = true;
  }
  // A disabled client counts as set up but has no thread: it discovers nothing, while pinned
  // endpoints and the cloud registration still work.
  if (c->disabled) {
    OVLOG_DEBUG("discovery client %s is disabled\n", c->name.c_str());
    return 0;
  }
  try {
    c->thread = std::thread(client_thread, c);
  } catch (const std::system_error&) {
    OVLOG_ERR("discovery client %s: no thread\n", c->name.c_str());
    std::lock_guard<std::mutex> g(c->mu);
    // Lets a later set-up start from the beginning instead of being taken for a repeated one.
    c->set_up = false;
    return -1;
  }
  return 0;
}

int OVPeerlumeResume(const char* client) {
  std::shared_ptr<client_state> c = find_client(client, false);
  if (c == nullptr) return -1;
  std::lock_guard<std::mutex> g(c->mu);
  c->resumed = true;
  // Suspending removed our file, so it has to be written again even if no setting changed.
  c->dirty = true;
  c->next_beacon = {};
  c->cv.notify_all();
  return 0;
}

void OVPeerlumeSuspend(const char* client) {
  std::shared_ptr<client_state> c = find_client(client, false);
  if (c == nullptr) return;
  std::unique_lock<std::mutex> g(c->mu);
  if (!c->resumed) return;
  c->resumed = false;
  if (!c->dir.empty()) ::unlink(own_file(*c).c_str());
  // The returned events are dropped on purpose; the call is made for its effect on the table.
  forget_all(*c);  // a suspended client reports nothing more
  // When suspended from inside a callback, this thread is the one that would clear delivering, and
  // waiting would never end. Elsewhere the wait releases the mutex, which deliver needs to finish.
  if (std::this_thread::get_id() != c->thread.get_id())
    c->cv.wait(g, [&] { return !c->delivering; });
}

void OVPeerlumeRemoveClient(const char* client) {
  std::shared_ptr<client_state> c;
  {
    std::lock_guard<std::mutex> g(g_clients_mu);
    auto it = g_clients.find(client != nullptr ? client : "");
    if (it == g_clients.end()) return;
    c = it->second;
    // Taken out of the map first, so that new lookups miss it. The map's lock is released before
    // the join, as a callback still running may itself look up a client.
    g_clients.erase(it);
  }
  {
    std::lock_guard<std::mutex> g(c->mu);
    c->stop = true;
    c->cv.notify_all();
  }
  if (c->thread.joinable()) c->thread.join();
  // Done after the join, when the thread can no longer write the file again.
  if (!c->dir.empty() && c->set_up) ::unlink(own_file(*c).c_str());
}

void OVPeerlumeUpdateIdentity(const char* client, const std::string& typed_id,
                              const std::set<std::string>& collections) {
  // Creates the client when needed, so identities may be given before the set-up. The collections
  // are stored, but matching goes by the typed id alone.
  std::shared_ptr<client_state> c = find_client(client, true);
  std::lock_guard<std::mutex> g(c->mu);
  c->identities[typed_id] = collections;
  c->dirty = true;
}

void OVPeerlumeRemoveIdentity(const char* client, const std::string& typed_id) {
  std::shared_ptr<client_state> c = find_client(client, false);
  if (c == nullptr) return;
  std::lock_guard<std::mutex> g(c->mu);
  // Peers that matched only through this identity are not removed here: they go at the next folder
  // scan, or in LAN mode once their beacons, now ignored, have expired.
  c->identities.erase(typed_id);
  c->dirty = true;
}

std::string OVPeerlumeCopyPreferredEndPointURL(const char* client, const uint8_t uuid[16]) {
  std::shared_ptr<client_state> c = find_client(client, false);
  if (c == nullptr) return std::string();
  std::lock_guard<std::mutex> g(c->mu);
  auto it = c->peers.find(uuid_key(uuid));
  if (it == c->peers.end()) return std::string();
  // Empty for the cloud peer and for an entry kept only for its context.
  return !it->second.preferred.empty() ? it->second.preferred : it->second.discovered;
}

int OVPeerlumeSetPreferredEndPoint(const char* client, const uint8_t uuid[16], const char* url) {
  std::shared_ptr<client_state> c = find_client(client, true);
  std::lock_guard<std::mutex> g(c->mu);
  auto it = c->peers.find(uuid_key(uuid));
  if (it == c->peers.end()) {
    if (c->peers.size() >= kPeerlumeMaxPeers) return -1;
    peer_entry e;
    std::memcpy(e.uuid, uuid, 16);
    it = c->peers.emplace(uuid_key(uuid), e).first;
  }
  // Only an endpoint discovery does not give pins the peer; one it gives keeps following it.
  const std::string u = url != nullptr ? url : "";
  it->second.preferred = u == it->second.discovered ? std::string() : u;
  // Set by the daemon after its own connect: no event for it.
  it->second.reported = !it->second.preferred.empty() ? it->second.preferred : it->second.discovered;
  return 0;
}

int OVPeerlumeUUIDOnline(const char* client, const uint8_t uuid[16]) {
  std::shared_ptr<client_state> c = find_client(client, false);
  if (c == nullptr) return 0;
  std::lock_guard<std::mutex> g(c->mu);
  auto it = c->peers.find(uuid_key(uuid));
  return it != c->peers.end() && entry_online(*c, it->second) ? 1 : 0;
}

std::vector<peerlume_online_peer> OVPeerlumeCopySortedOnlinePeerContexts(const char* client) {
  std::vector<peerlume_online_peer> out;
  std::shared_ptr<client_state> c = find_client(client, false);
  if (c == nullptr) return out;
  std::lock_guard<std::mutex> g(c->mu);
  for (const auto& [key, e] : c->peers) {  // the map is ordered by uuid bytes
    if (!entry_online(*c, e)) continue;
    peerlume_online_peer p{};
    std::memcpy(p.uuid, e.uuid, 16);
    p.context = e.context;
    out.push_back(p);
  }
  return out;
}

int OVPeerlumeSetUUIDContext(const char* client, const uint8_t uuid[16], void* context) {
  std::shared_ptr<client_state> c = find_client(client, false);
  if (c == nullptr) return -1;
  std::lock_guard<std::mutex> g(c->mu);
  auto it = c->peers.find(uuid_key(uuid));
  if (it == c->peers.end()) return -1;
  // Only a peer already in the table can take a context. Setting null on a gone peer lets the next
  // collect_events erase it.
  it->second.context = context;
  return 0;
}

int OVPeerlumeSetupClientNBL(const char* client, const char* push_environment,
                             peerlume_nbl_token_callback token_cb,
                             peerlume_nbl_notification_callback notification_cb) {
  // Checked before find_client, so a refused call does not create a client.
  if (client == nullptr || push_environment == nullptr || push_environment[0] == '\0') return -1;
  std::shared_ptr<client_state> c = find_client(client, true);
  std::lock_guard<std::mutex> g(c->mu);
  c->nbl_set_up = true;
  c->nbl_environment = push_environment;
  c->nbl_token_cb = token_cb;
  c->nbl_notification_cb = notification_cb;
  return 0;
}

void OVPeerlumeSetNBLUUID(const char* client, const uint8_t uuid[16]) {
  std::shared_ptr<client_state> c = find_client(client, true);
  std::lock_guard<std::mutex> g(c->mu);
  for (auto it = c->peers.begin(); it != c->peers.end();) {
    // At most one entry is the cloud: any with another uuid is erased, and a null uuid erases it
    // without a successor.
    if (it->second.cloud && (uuid == nullptr || std::memcmp(it->second.uuid, uuid, 16) != 0)) {
      it = c->peers.erase(it);
    } else {
      ++it;
    }
  }
  if (uuid == nullptr) return;
  peer_entry& e = c->peers[uuid_key(uuid)];
  // A device that was seen under this uuid is the cloud from now on.
  std::memcpy(e.uuid, uuid, 16);
  e.cloud = true;
  // Without endpoints the entry is judged by the registration alone. No gone event follows for a
  // device seen under this uuid before, since collect_events passes over the cloud.
  e.discovered.clear();
  e.preferred.clear();
  e.reported.clear();
}

std::string peerlume_nbl_environment(const char* client) {
  std::shared_ptr<client_state> c = find_client(client, false);
  if (c == nullptr) return std::string();
  std::lock_guard<std::mutex> g(c->mu);
  return c->nbl_set_up ? c->nbl_environment : std::string();
}

namespace {

// Calls one of the client's cloud callbacks outside its lock. -1 when the client is unknown or
// not set up for the cloud yet (its context comes with its set-up).
template <typename Callback, typename... Args>
int deliver_to_nbl_client(const char* client, Callback client_state::*which, Args... args) {
  std::shared_ptr<client_state> c = find_client(client, false);
  if (c == nullptr) return -1;
  Callback cb;
  void* ctx;
  {
    std::lock_guard<std::mutex> g(c->mu);
    // Either set-up may come first; delivery needs both. Being suspended does not matter here,
    // unlike for peer events.
    if (!c->nbl_set_up || !c->set_up) return -1;
    // The member pointer is resolved under the lock, so the callback and its context belong
    // together. A null callback still counts as delivered.
    cb = (*c).*which;
    ctx = c->context;
  }
  if (cb != nullptr) cb(ctx, args...);
  return 0;
}

}  // namespace

int peerlume_nbl_deliver_token(const char* client, const uint8_t* token, size_t length) {
  return deliver_to_nbl_client(client, &client_state::nbl_token_cb, token, length);
}

int peerlume_nbl_deliver_notification(const char* client, const basalt::BSDictionary* payload) {
  return deliver_to_nbl_client(client, &client_state::nbl_notification_cb, payload);
}

void peerlume_set_multicast(const char* group, uint16_t port) {
  std::lock_guard<std::mutex> g(g_settings_mu);
  g_group = group;
  g_group_port = port;
}

void peerlume_set_scan_period(std::chrono::milliseconds period) {
  // Affects folder mode only; the LAN wait is fixed.
  g_scan_period_ms.store(static_cast<int>(period.count()));
}

}  // namespace ovd::omnivel
