/*
 * Moves files between peers in small packets and keeps, in an SQLite table mirrored in memory,
 * which items may be served under which checksum. On the asking side start_get opens a work file
 * and sends a request; handle_data writes the pieces as they arrive, and the last one leads to the
 * signature check and the complete callback. On the serving side handle_get queues a stream, and a
 * thread for that peer sends its streams in turn. The engine's mutex guards the tables, but is
 * released while file contents are read or written and while complete runs.
 */
#include "platform/omnivel/ftr.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/omnivel/log.h"
#include "platform/slivren/slivren.h"
#include "port/ovd_files.h"

namespace ovd::omnivel {

namespace {

using ull = unsigned long long;
using checksum_t = std::array<uint8_t, 21>;

// ---- Little-endian fields ----

void put_u32(uint8_t* p, uint32_t v) {
  // The lowest byte goes first whatever the host's own order: 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get_u32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t get_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

checksum_t to_checksum(const uint8_t* c) {
  checksum_t out{};
  std::memcpy(out.data(), c, out.size());
  return out;
}

// Gives 42 hex digits, used in log texts and in the name of the work file.
std::string checksum_text(const uint8_t* c) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < 21; ++i) {
    s.push_back(kHex[c[i] >> 4]);
    s.push_back(kHex[c[i] & 15]);
  }
  return s;
}

// A get under way: the receiving side of one item.
struct get_state {
  peer_state* peer = nullptr;
  // Key in the engine's table, and the tag that the peer repeats in its packets.
  uint64_t item_id = 0;
  // Tells this get from an earlier one of the same item, whose late packets are dropped.
  uint32_t serial = 0;
  uint32_t flags = 0;  // without kFtrDbLockHeld: later callbacks run on other threads
  checksum_t checksum{};
  std::string path;
  int fd = -1;
  // Size of the work file when the get began; the peer is asked for the bytes from here on.
  uint64_t start = 0;
  int64_t total = -1;  // unknown until the first data packet
  std::map<uint64_t, uint64_t> have;  // received ranges: begin -> end
  // Kept equal to the summed lengths of the ranges in have.
  uint64_t have_bytes = 0;
  int64_t last_data = 0;
  int writers = 0;      // data packets being written outside the engine's mutex
  bool ending = false;  // taken out of the table; no new writer may start
  // The signature is built from the work file as its prefix grows, by one writer at a time
  // (hash_mu), so that little is left to read once the last bytes are in. hash_claim is how
  // far it was taken; a write below it (bytes already checked written again) sets rehash, and
  // the whole file is then read at the end as before.
  std::mutex hash_mu;
  // Created by the first writer that finds something to hash.
  slivren::SLSignatureBuilder* sig = nullptr;
  uint64_t hashed = 0;      // under hash_mu
  uint64_t hash_claim = 0;  // under the engine's mutex
  bool rehash = false;      // under the engine's mutex
  ~get_state() {
    if (fd >= 0) ::close(fd);
    if (sig != nullptr) slivren::sl_signature_builder_free(sig);
  }
  // The contiguous prefix received from 0.
  uint64_t prefix() const {
    // Touching ranges are merged, so the entry that begins at 0 reaches exactly to the first gap.
    auto it = have.find(0);
    return it == have.end() ? 0 : it->second;
  }
  // Adds [b, e) and returns how many bytes were new.
  uint64_t add_range(uint64_t b, uint64_t e) {
    // A packet without data gives b == e and adds nothing.
    if (b >= e) return 0;
    uint64_t before = 0;
    for (const auto& r : have) before += r.second - r.first;
    // With 0-100 and 200-300 present, adding 100-200 first takes in the range before it (its end,
    // 100, reaches b), then the one after it (200 is not beyond e), and leaves 0-300. The sum goes
    // from 200 to 300, so 100 is returned.
    auto it = have.upper_bound(b);
    if (it != have.begin()) {
      auto prev = std::prev(it);
      if (prev->second >= b) {
        b = prev->first;
        e = std::max(e, prev->second);
        it = have.erase(prev);
      }
    }
    while (it != have.end() && it->first <= e) {
      e = std::max(e, it->second);
      it = have.erase(it);
    }
    have[b] = e;
    uint64_t after = 0;
    for (const auto& r : have) after += r.second - r.first;
    return after - before;
  }
};

// One item being served to a peer.
struct stream_state {
  // The item's id on this side; tag is the id as the asker wrote it and goes back unchanged in the
  // packets.
  uint64_t local_id = 0;
  uint64_t tag = 0;
  uint32_t serial = 0;
  uint64_t offset = 0;
  uint32_t end_code = kFtrEndSent;  // set at receipt when the item cannot be served
  int fd = -1;
  // Taken once when the file is opened and sent as the total in every data packet, since the
  // receiver refuses a total that changes.
  uint64_t size = 0;
  bool opened = false;
  bool cancelled = false;
  ~stream_state() {
    if (fd >= 0) ::close(fd);
  }
};

// Entries stay in the engine's map until the engine is deleted, because the thread holds a raw
// pointer to its own. streams and running are read and changed under the engine's mutex.
struct sender_state {
  peer_state* peer = nullptr;
  std::deque<std::shared_ptr<stream_state>> streams;
  std::thread thread;
  bool running = false;
};

}  // namespace

struct ftr_engine {
  std::string data_dir;
  ftr_workpath_fn workpath = nullptr;
  ftr_fd_fn get_fd = nullptr;
  ftr_get_buf_fn get_buf = nullptr;
  ftr_buf_done_fn buf_done = nullptr;
  ftr_complete_fn complete = nullptr;
  ftr_progress_fn progress = nullptr;
  ftr_remap_fn remap = nullptr;
  ftr_flush_peer_fn flush_peer = nullptr;
  void* ctx = nullptr;
  std::function<int64_t()> now;
  bool (*peer_may_offer)(peer_state*) = nullptr;
  std::atomic<int> debug{0};

  // Released around the calls to complete, progress, remap, get_fd and the buffer callbacks, so a
  // slow one does not hold up the other threads.
  std::mutex mu;
  std::condition_variable cond;  // writers leaving, senders waking
  bool stopping = false;
  uint32_t next_serial = 1;
  std::unordered_map<uint64_t, std::shared_ptr<get_state>> gets;  // by item id
  std::set<uint64_t> starting;  // gets being set up (their work file opened)
  std::map<peer_state*, std::unique_ptr<sender_state>> senders;
  // Registry: the servable items and the db that keeps them.
  std::unordered_map<uint64_t, checksum_t> registry;
  sqlite3* db = nullptr;
  bool in_txn = false;
};

namespace {

int64_t steady_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Callers hold mu, which also covers the replacement of the clock; a clock that called back into
// the engine would deadlock.
int64_t now_of(ftr_engine* e) { return e->now ? e->now() : steady_seconds(); }

// ---- Registry ----

int exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    OVLOG_ERR("ftr registry: %s failed (%s)\n", sql, err != nullptr ? err : "?");
    sqlite3_free(err);
    return -1;
  }
  return 0;
}

// Caller holds mu.
int registry_write(ftr_engine* e, uint64_t item_id, const uint8_t* checksum) {
  if (e->db == nullptr) return -1;
  // The first write after a commit opens a transaction and later ones join it, so many changes
  // share one commit. What is uncommitted when the process dies is lost.
  if (!e->in_txn) {
    if (exec(e->db, "BEGIN") != 0) return -1;
    e->in_txn = true;
  }
  sqlite3_stmt* st = nullptr;
  const char* sql = checksum != nullptr
                        ? "INSERT OR REPLACE INTO registry (item_id, checksum) VALUES (?1, ?2)"
                        : "DELETE FROM registry WHERE item_id = ?1";
  if (sqlite3_prepare_v2(e->db, sql, -1, &st, nullptr) != SQLITE_OK) return -1;
  // SQLite's integers are signed: ids from 2^63 up are stored as negative numbers and cast back in
  // registry_open.
  sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(item_id));
  if (checksum != nullptr) sqlite3_bind_blob(st, 2, checksum, 21, SQLITE_TRANSIENT);
  const int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) {
    OVLOG_ERR("ftr registry: writing item 0x%016llx failed (%s)\n", static_cast<ull>(item_id),
              sqlite3_errmsg(e->db));
    return -1;
  }
  return 0;
}

int registry_commit(ftr_engine* e) {
  if (e->db == nullptr) return -1;
  // No write since the last commit counts as success.
  if (!e->in_txn) return 0;
  e->in_txn = false;
  return exec(e->db, "COMMIT");
}

int registry_open(ftr_engine* e) {
  const std::string path = e->data_dir + "/ftr-registry.db";
  // SQLite can hand out a handle even when opening fails, so ftr_engine_create closes db on error
  // if it is set.
  if (sqlite3_open_v2(path.c_str(), &e->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) != SQLITE_OK) {
    OVLOG_ERR("can't open the ftr registry '%s' (%s)\n", path.c_str(),
              e->db != nullptr ? sqlite3_errmsg(e->db) : "no memory");
    return -1;
  }
  if (exec(e->db,
           "CREATE TABLE IF NOT EXISTS registry (item_id INTEGER PRIMARY KEY, checksum BLOB "
           "NOT NULL)") != 0)
    return -1;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(e->db, "SELECT item_id, checksum FROM registry", -1, &st, nullptr) !=
      SQLITE_OK)
    return -1;
  while (sqlite3_step(st) == SQLITE_ROW) {
    // A row whose blob has another size is left out, since to_checksum copies 21 bytes regardless.
    if (sqlite3_column_bytes(st, 1) != 21) continue;
    e->registry[static_cast<uint64_t>(sqlite3_column_int64(st, 0))] =
        to_checksum(static_cast<const uint8_t*>(sqlite3_column_blob(st, 1)));
  }
  sqlite3_finalize(st);
  return 0;
}

// ---- Sending packets ----

// Writes a small packet (at most one data header) through the buffer callbacks. 0, or -1.
int send_small(ftr_engine* e, peer_state* peer, const uint8_t* bytes, uint32_t length) {
  uint32_t available = 0;
  uint8_t* p = e->get_buf(peer, length, &available);
  if (p == nullptr) return -1;
  std::memcpy(p, bytes, length);
  // Every buffer obtained must be handed back like this; only a null one ends the call without it.
  e->buf_done(peer, p, length);
  return 0;
}

// The kind is at byte 0, the code at 1, the serial at 5 and the tag at 9, the same offsets that
// handle_end reads.
int send_end(ftr_engine* e, peer_state* peer, uint64_t tag, uint32_t serial, uint32_t code) {
  uint8_t pk[kFtrEndSize];
  pk[0] = kFtrPacketEnd;
  put_u32(pk + 1, code);
  put_u32(pk + 5, serial);
  put_u64(pk + 9, tag);
  return send_small(e, peer, pk, sizeof pk);
}

int send_cancel(ftr_engine* e, peer_state* peer, uint64_t tag, uint32_t serial) {
  uint8_t pk[kFtrCancelSize];
  pk[0] = kFtrPacketCancel;
  put_u32(pk + 1, serial);
  put_u64(pk + 5, tag);
  return send_small(e, peer, pk, sizeof pk);
}

// Opens the stream's descriptor (outside the mutex). False when it ended instead.
bool open_stream(ftr_engine* e, peer_state* peer, stream_state* s) {
  // A stream already marked at receipt skips the opening and only gets its end packet, sent from
  // the sender's thread.
  if (s->end_code == kFtrEndSent) {
    int fd = -1;
    const int rc = e->get_fd(e->ctx, peer, s->local_id, 0, &fd);
    struct ::stat st {};
    if (rc == kFtrFdRefused) {
      s->end_code = kFtrEndRefused;
    } else if (rc != 0 || fd < 0 || ::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) ||
               static_cast<uint64_t>(st.st_size) < s->offset) {
      if (fd >= 0) ::close(fd);
      s->end_code = kFtrEndNotAvailable;
    } else {
      // An offset equal to the size gets here too: the asker has every byte, or the file is empty.
      // step_stream then sends one data packet without data, which lets the asker finish.
      s->fd = fd;
      s->size = static_cast<uint64_t>(st.st_size);
      s->opened = true;
      return true;
    }
  }
  if (e->debug.load())
    OVLOG_DEBUG("not serving 0x%016llx to peer: code %u\n", static_cast<ull>(s->local_id),
                s->end_code);
  send_end(e, peer, s->tag, s->serial, s->end_code);
  return false;
}

// Sends the next data packet of the stream; true while more is to come.
bool step_stream(ftr_engine* e, peer_state* peer, stream_state* s) {
  if (!s->opened && !open_stream(e, peer, s)) return false;
  const uint64_t remaining = s->size - s->offset;
  // Ask for a header and a little data: the buffer gives all the room it has left, and a
  // fresh buffer is one whole request.
  const uint64_t want = std::min<uint64_t>(remaining, 4096);
  uint32_t available = 0;
  uint8_t* p = e->get_buf(peer, static_cast<uint32_t>(kFtrDataHeaderSize + want), &available);
  if (p == nullptr) return false;
  // get_buf must have granted at least the length asked for, as the subtraction is unsigned. With
  // 10000 bytes left and room for 6000 of data, this packet takes 6000 and the next starts at
  // offset 6000.
  const uint64_t n = std::min<uint64_t>(remaining, available - kFtrDataHeaderSize);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(s->fd, p + kFtrDataHeaderSize + got, n - got,
                              static_cast<off_t>(s->offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  if (got < n) {
    // The file changed under us: end the get instead (the room holds an end packet).
    OVLOG_ERR("reading 0x%016llx at %llu failed: ending its transfer\n",
              static_cast<ull>(s->local_id), static_cast<ull>(s->offset));
    p[0] = kFtrPacketEnd;
    put_u32(p + 1, kFtrEndNotAvailable);
    put_u32(p + 5, s->serial);
    put_u64(p + 9, s->tag);
    e->buf_done(peer, p, kFtrEndSize);
    return false;
  }
  // The header is written after the data has been read, because a failed read turns the same
  // buffer into an end packet instead.
  p[0] = kFtrPacketData;
  put_u32(p + 1, s->serial);
  put_u64(p + 5, s->tag);
  put_u64(p + 13, s->offset);
  put_u64(p + 21, s->size);
  e->buf_done(peer, p, static_cast<uint32_t>(kFtrDataHeaderSize + n));
  s->offset += n;
  if (s->offset < s->size) return true;
  send_end(e, peer, s->tag, s->serial, kFtrEndSent);
  return false;
}

// Serves the peer's streams in turn, one packet from each: the front one is taken out, stepped
// with the mutex released, and put back at the end while it has more. A large file thus does not
// hold up the small ones queued behind it.
void sender_main(ftr_engine* e, sender_state* snd) {
  peer_state* peer = snd->peer;
  std::unique_lock<std::mutex> lock(e->mu);
  for (;;) {
    if (e->stopping) break;
    if (snd->streams.empty()) {
      // Every stream is out: send the tail now rather than at the next scheduling pass.
      lock.unlock();
      if (e->flush_peer != nullptr) e->flush_peer(peer, 0);
      lock.lock();
      // A stream may have been queued during the flush, so the queue is looked at again. running
      // turns false under the same hold of mu that saw it empty; queue_stream therefore either
      // finds this thread still looping or starts a new one, and no stream is left without a
      // sender.
      if (snd->streams.empty() || e->stopping) break;
      continue;
    }
    std::shared_ptr<stream_state> s = snd->streams.front();
    snd->streams.pop_front();
    lock.unlock();
    const bool more = !s->cancelled && step_stream(e, peer, s.get());
    lock.lock();
    if (more && !s->cancelled) snd->streams.push_back(std::move(s));
  }
  snd->running = false;
}

// Queues a stream for the peer and makes sure its sender runs. Caller holds mu.
void queue_stream(ftr_engine* e, peer_state* peer, std::shared_ptr<stream_state> s) {
  std::unique_ptr<sender_state>& snd = e->senders[peer];
  if (!snd) {
    snd = std::make_unique<sender_state>();
    snd->peer = peer;
  }
  snd->streams.push_back(std::move(s));
  if (!snd->running) {
    // The last thread left the loop for good (it no longer takes mu), so joining is quick.
    if (snd->thread.joinable()) snd->thread.join();
    snd->running = true;
    // The new thread first waits for mu, which the caller still holds.
    snd->thread = std::thread(sender_main, e, snd.get());
  }
}

// ---- Ending gets ----

// Takes the get out of the table and waits for its writers. Caller holds lock.
void detach_get(ftr_engine* e, std::unique_lock<std::mutex>& lock,
                const std::shared_ptr<get_state>& g) {
  // Erased only if the entry is this very get, not a later one of the same item.
  auto it = e->gets.find(g->item_id);
  if (it != e->gets.end() && it->second == g) e->gets.erase(it);
  g->ending = true;
  // The wait releases the mutex, so the tables may have changed on return. A writer that calls
  // this must have taken itself out of writers first, or it would wait for itself. Afterwards no
  // writer uses the descriptor, and the caller may close it.
  e->cond.wait(lock, [&] { return g->writers == 0; });
}

enum class end_mode { keep_prefix, discard };

// Ends a detached get without data (outside mu): the work file is cut to its prefix or removed.
void fail_get(ftr_engine* e, get_state* g, end_mode mode, int extra_flags) {
  if (g->fd >= 0) {
    if (mode == end_mode::keep_prefix) {
      // start_get takes the size of the work file as the part already received, so no hole may
      // survive. With 0-100 and 200-300 received, the file is cut to 100 and the next get asks
      // from there.
      if (::ftruncate(g->fd, static_cast<off_t>(g->prefix())) != 0)
        OVLOG_ERR("can't cut '%s' to its prefix (%s)\n", g->path.c_str(), std::strerror(errno));
    } else {
      ::unlink(g->path.c_str());
    }
    ::close(g->fd);
    g->fd = -1;
  }
  // A null signature and path tell the callback that the get failed.
  e->complete(g->peer, g->item_id, nullptr, nullptr, static_cast<int>(g->flags) | extra_flags);
}

// Takes the signature of the get over its received prefix as far as it reaches. Called by a
// writer (the descriptor stays open meanwhile); one at a time, the others go on.
void advance_signature(ftr_engine* e, get_state* g) {
  // When another writer is hashing, this one returns at once; what it leaves is taken by a later
  // pass or by work_file_signature.
  std::unique_lock<std::mutex> h(g->hash_mu, std::try_to_lock);
  if (!h.owns_lock()) return;
  for (;;) {
    uint64_t to = 0;
    {
      std::lock_guard<std::mutex> lock(e->mu);
      // ending cuts the hashing short, since detach_get is waiting for this writer to leave.
      if (g->rehash || g->ending) return;
      to = g->prefix();
      if (to <= g->hashed) return;
      // Claimed under the mutex before the bytes are read, so that handle_data can tell when a
      // packet rewrites something already taken. With a claim of 8192, a packet at offset 4096
      // sets rehash and one at 8192 does not.
      g->hash_claim = to;
    }
    if (g->sig == nullptr) g->sig = slivren::sl_signature_builder_create();
    if (g->sig == nullptr || slivren::sl_signature_builder_add(g->sig, g->fd, g->hashed, to) != 0) {
      std::lock_guard<std::mutex> lock(e->mu);
      // A builder that failed is given up, and the whole file is read at the end instead.
      g->rehash = true;
      return;
    }
    g->hashed = to;
  }
}

// The signature of the whole work file: what was taken as it came, and the rest.
int work_file_signature(get_state* g, uint8_t sig[21]) {
  // rehash can be read without the mutex here: the get is detached, so no writer is left to change
  // it.
  if (g->sig == nullptr || g->rehash) return slivren::SLCalculateFileSignature(g->fd, sig, nullptr);
  if (slivren::sl_signature_builder_add(g->sig, g->fd, g->hashed, slivren::kSLToEnd) != 0) {
    std::memset(sig, 0, 21);
    return -1;
  }
  return slivren::sl_signature_builder_finish(g->sig, sig);
}

// Checks and completes a get whose bytes are all in (outside mu).
void finish_get(ftr_engine* e, get_state* g) {
  uint8_t sig[21] = {};
  int rc = 0;
  // An empty file is not read; sig stays as initialised and is compared like that.
  if (g->total > 0) rc = work_file_signature(g, sig);
  ::close(g->fd);
  g->fd = -1;
  if (rc != 0 || std::memcmp(sig, g->checksum.data(), 21) != 0) {
    // The work file is removed and not cut, as its size would make the next get resume after bytes
    // that failed the check.
    OVLOG_ERR("0x%016llx: the received data has signature %s, not %s: discarded\n",
              static_cast<ull>(g->item_id), checksum_text(sig).c_str(),
              checksum_text(g->checksum.data()).c_str());
    ::unlink(g->path.c_str());
    e->complete(g->peer, g->item_id, nullptr, nullptr, static_cast<int>(g->flags));
    return;
  }
  // The work file is closed but still in place under the path passed here.
  e->complete(g->peer, g->item_id, sig, g->path.c_str(), static_cast<int>(g->flags));
}

// The work file's path of the item. 0, or a negative errno.
int work_path(ftr_engine* e, uint64_t item_id, const uint8_t* checksum, int db_flags,
              std::string* out) {
  char dir[OVD_PATH_MAX];
  const int n = e->workpath(e->ctx, item_id, dir, sizeof dir, db_flags);
  // A length that does not fit in dir is treated like having no path at all.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof dir) return -ENOENT;
  char name[96];
  // With the checksum in its name, a partial file of one content is not resumed for another. The
  // result has 67 characters, which fits in name.
  std::snprintf(name, sizeof name, "/part-%s-0x%016llx", checksum_text(checksum).c_str(),
                static_cast<ull>(item_id));
  *out = std::string(dir, static_cast<size_t>(n)) + name;
  if (out->size() >= OVD_PATH_MAX) return -ENAMETOOLONG;
  return 0;
}

// ---- Received packets ----

int handle_get(ftr_engine* e, peer_state* peer, const uint8_t* p, size_t n) {
  if (n != kFtrGetSize) return -EINVAL;
  auto s = std::make_shared<stream_state>();
  s->serial = get_u32(p + 5);
  s->tag = get_u64(p + 9);
  s->offset = get_u64(p + 17);
  // remap rewrites the id in place; s->tag keeps the asker's own, by which it finds its get again.
  uint64_t local = s->tag;
  if (e->remap(peer, &local) != 0) {
    // The asker hears at once (its get ends and is retried later, when the ids it uses are
    // known here), and the rest of the packet is still read.
    OVLOG_ERR("can't translate the id 0x%016llx of a get: refused\n", static_cast<ull>(s->tag));
    send_end(e, peer, s->tag, s->serial, kFtrEndRefused);
    return 0;
  }
  s->local_id = local;
  std::unique_lock<std::mutex> g(e->mu);
  // Checked in the same hold of the mutex that queues the stream, so no sender starts once
  // ftr_engine_close has set stopping.
  if (e->stopping) return 0;
  auto snd = e->senders.find(peer);
  if (snd != e->senders.end() && snd->second->streams.size() >= kFtrMaxStreamsPerPeer) {
    // No record for it: the asker hears at once, and its get ends.
    g.unlock();
    OVLOG_ERR("peer asks for more than %zu items at once: get of 0x%016llx refused\n",
              kFtrMaxStreamsPerPeer, static_cast<ull>(local));
    send_end(e, peer, s->tag, s->serial, kFtrEndRefused);
    return 0;
  }
  auto it = e->registry.find(local);
  // The asker names the checksum it expects, so an item registered here with other content is
  // answered as not available. The stream is queued all the same, and its sender gives that
  // answer.
  if (it == e->registry.end() || std::memcmp(it->second.data(), p + 25, 21) != 0) {
    OVLOG_INFO("asked for 0x%016llx, which is not registered with that checksum\n",
               static_cast<ull>(local));
    s->end_code = kFtrEndNotAvailable;
  }
  queue_stream(e, peer, std::move(s));
  return 0;
}

int handle_data(ftr_engine* e, peer_state* peer, const uint8_t* p, size_t n) {
  if (n < kFtrDataHeaderSize) return -EINVAL;
  const uint32_t serial = get_u32(p + 1);
  const uint64_t tag = get_u64(p + 5);
  const uint64_t offset = get_u64(p + 13);
  const uint64_t total = get_u64(p + 21);
  const uint64_t len = n - kFtrDataHeaderSize;
  // The last test avoids offset + len, which could wrap: with total 100, offset 90 and len 20 it
  // fails because 20 is more than 10.
  if (total > kFtrMaxFileSize || offset > total || len > total - offset) return -EINVAL;
  std::shared_ptr<get_state> g;
  {
    std::lock_guard<std::mutex> lock(e->mu);
    auto it = e->gets.find(tag);
    if (it == e->gets.end() || it->second->serial != serial) return 0;  // a get that ended
    g = it->second;
    if (g->peer != peer) {
      OVLOG_ERR("data for 0x%016llx from a peer it was not asked of: refused\n",
                static_cast<ull>(tag));
      return -EINVAL;
    }
    // The first packet sets the total and later ones must agree with it. Bytes below start were in
    // the file before the get began and were not asked for, so a packet that reaches there is
    // refused.
    if ((g->total >= 0 && static_cast<uint64_t>(g->total) != total) || offset < g->start ||
        (total < g->start)) {
      OVLOG_ERR("data for 0x%016llx outside its range (%llu+%llu of %llu): refused\n",
                static_cast<ull>(tag), static_cast<ull>(offset), static_cast<ull>(len),
                static_cast<ull>(total));
      return -EINVAL;
    }
    g->total = static_cast<int64_t>(total);
    // Counted before the mutex is released, so that detach_get waits and the descriptor stays open
    // during the write. Several packets of one get can be written at the same time.
    ++g->writers;
  }
  size_t done = 0;
  while (done < len) {
    const ssize_t w = ::pwrite(g->fd, p + kFtrDataHeaderSize + done, len - done,
                               static_cast<off_t>(offset + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  // Saved now, as the locking and logging that follow may change errno.
  const int write_error = errno;
  std::unique_lock<std::mutex> lock(e->mu);
  // The get was ended during the write: the bytes are not recorded, and the thread waiting in
  // detach_get is woken.
  if (g->ending) {
    --g->writers;
    e->cond.notify_all();
    return 0;
  }
  if (done < len) {
    --g->writers;
    OVLOG_ERR("writing '%s' failed (%s): transfer ended\n", g->path.c_str(),
              std::strerror(write_error));
    // This writer has already left the count, so the wait is only for the others.
    detach_get(e, lock, g);
    lock.unlock();
    fail_get(e, g.get(), end_mode::discard, 0);
    return 0;
  }
  if (offset < g->hash_claim) g->rehash = true;
  g->have_bytes += g->add_range(offset, offset + len);
  g->last_data = now_of(e);
  // The ranges are disjoint and lie within total, so their sum reaches it only when no gap is
  // left. For a total of 0 the first empty packet is enough.
  const bool all_in = g->have_bytes >= total;
  const int64_t have = static_cast<int64_t>(g->have_bytes);
  if (!all_in) {
    // Still a writer: the descriptor stays open while the signature moves on.
    lock.unlock();
    advance_signature(e, g.get());
    lock.lock();
  }
  --g->writers;
  // Looked at again, because the mutex was released during the hashing and the get may have been
  // ended meanwhile.
  if (g->ending) {
    e->cond.notify_all();
    return 0;
  }
  // Detached in the same hold that saw the last byte, so only one of several writers goes on to
  // finish_get; the others find ending set.
  if (all_in) detach_get(e, lock, g);
  lock.unlock();
  // have was copied under the mutex, as other writers may be raising have_bytes by now. For the
  // last packet this call comes before the signature check.
  if (e->progress != nullptr)
    e->progress(peer, g->item_id, have, static_cast<int64_t>(total), static_cast<int>(g->flags));
  if (all_in) finish_get(e, g.get());
  return 0;
}

int handle_end(ftr_engine* e, peer_state* peer, const uint8_t* p, size_t n) {
  if (n != kFtrEndSize) return -EINVAL;
  const uint32_t code = get_u32(p + 1);
  const uint32_t serial = get_u32(p + 5);
  const uint64_t tag = get_u64(p + 9);
  if (code > kFtrEndRefused) return -EINVAL;
  if (code == kFtrEndSent) return 0;  // the data completes the get, in whatever order it comes
  std::unique_lock<std::mutex> lock(e->mu);
  auto it = e->gets.find(tag);
  if (it == e->gets.end() || it->second->serial != serial) return 0;
  std::shared_ptr<get_state> g = it->second;
  if (g->peer != peer) return -EINVAL;
  OVLOG_INFO("peer %s item 0x%016llx\n", code == kFtrEndRefused ? "refused" : "does not have",
             static_cast<ull>(tag));
  detach_get(e, lock, g);
  lock.unlock();
  // The received prefix is kept, so a later get of the same content, from this peer or another,
  // can resume there.
  fail_get(e, g.get(), end_mode::keep_prefix, 0);
  return 0;
}

int handle_cancel(ftr_engine* e, peer_state* peer, const uint8_t* p, size_t n) {
  if (n != kFtrCancelSize) return -EINVAL;
  const uint32_t serial = get_u32(p + 1);
  uint64_t local = get_u64(p + 5);
  // The cancel carries the asker's id, which is translated as in handle_get before it is compared
  // with local_id. The serial keeps a late cancel from hitting a newer request for the same item.
  if (e->remap(peer, &local) != 0) return -EINVAL;
  std::lock_guard<std::mutex> g(e->mu);
  auto it = e->senders.find(peer);
  if (it == e->senders.end()) return 0;
  auto& q = it->second->streams;
  for (auto s = q.begin(); s != q.end(); ++s) {
    if ((*s)->local_id == local && (*s)->serial == serial) {
      (*s)->cancelled = true;
      q.erase(s);
      break;
    }
  }
  return 0;
}

int start_get(ftr_engine* e, peer_state* peer, uint64_t item_id, const uint8_t* checksum,
              uint32_t flags);

int handle_offer(ftr_engine* e, peer_state* peer, const uint8_t* p, size_t n) {
  if (n != kFtrOfferSize) return -EINVAL;
  uint64_t local = get_u64(p + 5);
  // Until a function is set with ftr_set_accept_offers, every offer is refused.
  if (e->peer_may_offer == nullptr || !e->peer_may_offer(peer)) {
    OVLOG_ERR("an offer of 0x%016llx that this device does not take: refused\n",
              static_cast<ull>(local));
    return -EPERM;
  }
  if (e->remap(peer, &local) != 0) return -EINVAL;
  const int rc = start_get(e, peer, local, p + 13, kFtrAlwaysSet);
  // An item already being fetched is no error. Another failure to start is logged, but the packet
  // itself was valid, so the result is still 0.
  if (rc != 0 && rc != -EALREADY)
    OVLOG_ERR("can't fetch offered item 0x%016llx (%d)\n", static_cast<ull>(local), rc);
  return 0;
}

// ---- Gets ----

int start_get(ftr_engine* e, peer_state* peer, uint64_t item_id, const uint8_t* checksum,
              uint32_t flags) {
  if (peer == nullptr || checksum == nullptr) return -EINVAL;
  // The flag describes the thread making this call, so it is passed to workpath but kept out of
  // g->flags and of the packet.
  const int db_flags = (flags & kFtrDbLockHeld) ? kFtrCallbackDbLockHeld : 0;
  auto g = std::make_shared<get_state>();
  g->peer = peer;
  g->item_id = item_id;
  g->flags = flags & ~kFtrDbLockHeld;
  g->checksum = to_checksum(checksum);
  {
    std::lock_guard<std::mutex> lock(e->mu);
    if (e->stopping) return -ECANCELED;
    // starting reserves the item while its work file is opened with the mutex released; otherwise
    // two calls for one item could write to the same file. The insert runs only when gets has no
    // entry.
    if (e->gets.count(item_id) != 0 || !e->starting.insert(item_id).second) return -EALREADY;
  }
  // The destructor takes mu itself, so a lock held by this function must be gone before it runs.
  // The locks below live in inner blocks, which end first on every return.
  struct unmark {
    ftr_engine* e;
    uint64_t id;
    ~unmark() {
      std::lock_guard<std::mutex> lock(e->mu);
      e->starting.erase(id);
    }
  } starting_mark{e, item_id};
  if (int rc = work_path(e, item_id, checksum, db_flags, &g->path); rc != 0) {
    OVLOG_ERR("can't get a work path for 0x%016llx (%d)\n", static_cast<ull>(item_id), rc);
    return rc;
  }
  int oflags = O_RDWR | O_CREAT | O_CLOEXEC;
  // Without kFtrWholeFile an existing work file is kept and resumed.
  if (flags & kFtrWholeFile) oflags |= O_TRUNC;
  g->fd = ::open(g->path.c_str(), oflags, 0600);
  struct ::stat st {};
  if (g->fd < 0 || ::fstat(g->fd, &st) != 0) {
    // Saved before the logging can change it. If only fstat failed, the destructor of g closes the
    // descriptor.
    const int err = errno;
    OVLOG_ERR("can't open work file '%s' (%s)\n", g->path.c_str(), std::strerror(err));
    return -err;
  }
  g->start = static_cast<uint64_t>(st.st_size);
  // A work file of 4096 bytes gives start 4096 and the range 0-4096, so the bytes already there
  // count towards the total.
  if (g->start > 0) g->have_bytes = g->add_range(0, g->start);
  {
    std::lock_guard<std::mutex> lock(e->mu);
    // ftr_engine_close may have emptied gets since the first check, and nothing would end an entry
    // added now.
    if (e->stopping) return -ECANCELED;
    g->serial = e->next_serial++;
    g->last_data = now_of(e);
    // Entered before the request is sent, because the answer may arrive on another thread before
    // send_small returns.
    e->gets[item_id] = g;
  }
  if (g->start > 0)
    OVLOG_INFO("resuming 0x%016llx at %llu\n", static_cast<ull>(item_id),
               static_cast<ull>(g->start));
  uint8_t pk[kFtrGetSize];
  pk[0] = kFtrPacketGet;
  put_u32(pk + 1, flags & ~kFtrDbLockHeld);
  put_u32(pk + 5, g->serial);
  put_u64(pk + 9, item_id);
  put_u64(pk + 17, g->start);
  std::memcpy(pk + 25, checksum, 21);
  if (send_small(e, peer, pk, sizeof pk) != 0) {
    // The caller learns of this from the result, not through complete. The work file stays on disk
    // for a later get, and the last reference to g closes it.
    std::unique_lock<std::mutex> lock(e->mu);
    detach_get(e, lock, g);
    return -ENOMEM;
  }
  return 0;
}

// Takes out the gets the predicate picks. Caller holds lock.
template <typename Pred>
std::vector<std::shared_ptr<get_state>> take_gets(ftr_engine* e,
                                                  std::unique_lock<std::mutex>& lock, Pred pick) {
  // One at a time, looking again after each: detaching waits (the lock released) for a get's
  // writers, and meanwhile another get picked from a list made before could be finished by its
  // own writer, and would then end twice.
  std::vector<std::shared_ptr<get_state>> out;
  for (;;) {
    std::shared_ptr<get_state> next;
    for (auto& kv : e->gets) {
      if (pick(*kv.second)) {
        next = kv.second;
        break;
      }
    }
    if (next == nullptr) break;
    detach_get(e, lock, next);
    out.push_back(std::move(next));
  }
  return out;
}

}  // namespace

int ftr_engine_create(ftr_engine** out, const char* data_dir, ftr_workpath_fn workpath,
                      ftr_fd_fn get_fd, ftr_get_buf_fn get_buf, ftr_buf_done_fn buf_done,
                      ftr_complete_fn complete, ftr_progress_fn progress, ftr_remap_fn remap,
                      ftr_flush_peer_fn flush_peer, void* context) {
  if (out == nullptr) return -1;
  *out = nullptr;
  // progress and flush_peer may be null; they are tested where they are called.
  if (data_dir == nullptr || workpath == nullptr || get_fd == nullptr || get_buf == nullptr ||
      buf_done == nullptr || complete == nullptr || remap == nullptr)
    return -1;
  auto e = std::make_unique<ftr_engine>();
  e->data_dir = data_dir;
  e->workpath = workpath;
  e->get_fd = get_fd;
  e->get_buf = get_buf;
  e->buf_done = buf_done;
  e->complete = complete;
  e->progress = progress;
  e->remap = remap;
  e->flush_peer = flush_peer;
  e->ctx = context;
  if (registry_open(e.get()) != 0) {
    if (e->db != nullptr) sqlite3_close(e->db);
    return -1;
  }
  *out = e.release();
  return 0;
}

void ftr_engine_close(ftr_engine* e) {
  if (e == nullptr) return;
  std::vector<std::shared_ptr<get_state>> gets;
  {
    std::unique_lock<std::mutex> lock(e->mu);
    // Set first and under the mutex: start_get and handle_get check it before they add anything,
    // so no new get or stream appears while take_gets waits with the mutex released.
    e->stopping = true;
    gets = take_gets(e, lock, [](const get_state&) { return true; });
    for (auto& kv : e->senders) kv.second->streams.clear();
  }
  for (auto& g : gets) fail_get(e, g.get(), end_mode::keep_prefix, 0);
  // Joined without the mutex, which sender_main needs in order to leave its loop.
  for (auto& kv : e->senders)
    if (kv.second->thread.joinable()) kv.second->thread.join();
  {
    // Keeps the registry changes made since the last ftr_flush. The senders have been joined by
    // now.
    std::lock_guard<std::mutex> lock(e->mu);
    registry_commit(e);
  }
  if (e->db != nullptr) sqlite3_close(e->db);
  // No other thread may still be inside an engine call here, as the mutex is destroyed with the
  // engine.
  delete e;
}

void ftr_set_debug(ftr_engine* e, int on, int) {
  if (e != nullptr) e->debug.store(on ? 1 : 0);
}

void ftr_set_clock(ftr_engine* e, std::function<int64_t()> now_seconds) {
  std::lock_guard<std::mutex> lock(e->mu);
  e->now = std::move(now_seconds);
}

void ftr_set_accept_offers(ftr_engine* e, bool (*peer_may_offer)(peer_state*)) {
  std::lock_guard<std::mutex> lock(e->mu);
  e->peer_may_offer = peer_may_offer;
}

int ftr_add(ftr_engine* e, uint64_t item_id, const uint8_t checksum[21]) {
  if (e == nullptr || checksum == nullptr) return -1;
  std::lock_guard<std::mutex> lock(e->mu);
  auto it = e->registry.find(item_id);
  // An unchanged item costs no write. A change outlives the process only once ftr_flush or
  // ftr_engine_close has committed it.
  if (it != e->registry.end() && std::memcmp(it->second.data(), checksum, 21) == 0) return 0;
  e->registry[item_id] = to_checksum(checksum);
  return registry_write(e, item_id, checksum);
}

int ftr_del(ftr_engine* e, uint64_t item_id) {
  if (e == nullptr) return -1;
  std::lock_guard<std::mutex> lock(e->mu);
  // An item that is not registered needs no write and counts as success.
  if (e->registry.erase(item_id) == 0) return 0;
  return registry_write(e, item_id, nullptr);
}

int ftr_flush(ftr_engine* e) {
  if (e == nullptr) return -1;
  std::lock_guard<std::mutex> lock(e->mu);
  return registry_commit(e);
}

int ftr_get(ftr_engine* e, peer_state* peer, uint64_t item_id, const uint8_t checksum[21],
            int flags) {
  if (e == nullptr) return -EINVAL;
  return start_get(e, peer, item_id, checksum, static_cast<uint32_t>(flags));
}

int ftr_copy(ftr_engine* e, peer_state* me, uint64_t item_id, const uint8_t checksum[21],
             int flags) {
  // Tries to build the item from local ones registered under the same checksum. 0 means that
  // complete was called, on this thread and before the return; -1 means that no source served and
  // it was not called.
  if (e == nullptr || me == nullptr || checksum == nullptr) return -1;
  const int db_flags = (flags & kFtrDbLockHeld) ? kFtrCallbackDbLockHeld : 0;
  std::vector<uint64_t> sources;
  {
    // The ids are copied out so that get_fd and the copying run without the mutex.
    std::lock_guard<std::mutex> lock(e->mu);
    for (const auto& kv : e->registry)
      if (kv.first != item_id && std::memcmp(kv.second.data(), checksum, 21) == 0)
        sources.push_back(kv.first);
  }
  std::string path;
  if (sources.empty() || work_path(e, item_id, checksum, db_flags, &path) != 0) return -1;
  for (uint64_t src : sources) {
    int in = -1;
    if (e->get_fd(e->ctx, me, src, db_flags, &in) != 0 || in < 0) continue;
    const int out = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = out >= 0;
    std::vector<uint8_t> buf(1 << 20);
    off_t off = 0;
    while (ok) {
      const ssize_t r = ::pread(in, buf.data(), buf.size(), off);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) ok = false;
      if (r <= 0) break;
      // A short write counts as a failure too.
      if (::pwrite(out, buf.data(), static_cast<size_t>(r), off) != r) ok = false;
      off += r;
    }
    ::close(in);
    uint8_t sig[21] = {};
    // The copy itself is read back and hashed, so a source whose content has changed since it was
    // registered fails the comparison below, and the next source is tried.
    if (ok && off > 0) ok = slivren::SLCalculateFileSignature(out, sig, nullptr) == 0;
    if (out >= 0) ::close(out);
    if (ok && std::memcmp(sig, checksum, 21) == 0) {
      // Unlike the end of a get by its data, this runs within the caller's own call, so the lock
      // flag is passed on.
      e->complete(me, item_id, sig, path.c_str(),
                  (flags & static_cast<int>(kFtrDbLockHeld)) | static_cast<int>(kFtrLocalCopy));
      return 0;
    }
    // Left in place, the bad copy would look like a part already received to start_get, which uses
    // the same path.
    OVLOG_ERR("the copy of 0x%016llx from 0x%016llx does not match its checksum\n",
              static_cast<ull>(item_id), static_cast<ull>(src));
    ::unlink(path.c_str());
  }
  return -1;
}

int ftr_put(ftr_engine* e, peer_state* peer, uint64_t item_id, const uint8_t checksum[21],
            int flags) {
  if (e == nullptr || peer == nullptr || checksum == nullptr) return -1;
  uint8_t pk[kFtrOfferSize];
  // Only announces the item; the other side decides in handle_offer whether to ask for it. The id
  // goes out as it is known here and is translated there.
  pk[0] = kFtrPacketOffer;
  put_u32(pk + 1, static_cast<uint32_t>(flags));
  put_u64(pk + 5, item_id);
  std::memcpy(pk + 13, checksum, 21);
  return send_small(e, peer, pk, sizeof pk);
}

int ftr_stop(ftr_engine* e, uint64_t item_id, uint32_t flags) {
  if (e == nullptr) return -1;
  std::shared_ptr<get_state> g;
  {
    std::unique_lock<std::mutex> lock(e->mu);
    auto it = e->gets.find(item_id);
    if (it == e->gets.end()) return -1;
    // Keeps the get alive after detach_get has dropped it from the table.
    g = it->second;
    detach_get(e, lock, g);
  }
  OVLOG_INFO("stopped the transfer of 0x%016llx (0x%x)\n", static_cast<ull>(item_id), flags);
  send_cancel(e, g->peer, g->item_id, g->serial);
  // The work file is removed, whereas ftr_cancel keeps the prefix. complete runs on this thread,
  // so the caller's lock flag is added for it.
  fail_get(e, g.get(), end_mode::discard, static_cast<int>(flags & kFtrDbLockHeld));
  return 0;
}

int ftr_cancel(ftr_engine* e, peer_state* peer) {
  if (e == nullptr) return 0;
  std::vector<std::shared_ptr<get_state>> gets;
  {
    std::unique_lock<std::mutex> lock(e->mu);
    gets = take_gets(e, lock, [peer](const get_state& g) { return g.peer == peer; });
    auto it = e->senders.find(peer);
    if (it != e->senders.end()) {
      for (auto& s : it->second->streams) s->cancelled = true;
      it->second->streams.clear();
    }
  }
  for (auto& g : gets) {
    send_cancel(e, peer, g->item_id, g->serial);
    fail_get(e, g.get(), end_mode::keep_prefix, 0);
  }
  // Counts the gets that were ended, not the streams dropped from the queue.
  return static_cast<int>(gets.size());
}

int ftr_process_packet(ftr_engine* e, peer_state* peer, const uint8_t* packet, size_t length) {
  if (e == nullptr || peer == nullptr || packet == nullptr || length == 0) return -EINVAL;
  // Only the kind byte is read here; each handler checks the length before it reads its own
  // fields.
  switch (packet[0]) {
    case kFtrPacketGet:
      return handle_get(e, peer, packet, length);
    case kFtrPacketData:
      return handle_data(e, peer, packet, length);
    case kFtrPacketEnd:
      return handle_end(e, peer, packet, length);
    case kFtrPacketCancel:
      return handle_cancel(e, peer, packet, length);
    case kFtrPacketOffer:
      return handle_offer(e, peer, packet, length);
    default:
      OVLOG_ERR("unknown transfer packet kind %u\n", packet[0]);
      return -EINVAL;
  }
}

int ftr_count_stalled_transfers(ftr_engine* e, peer_state* peer, int seconds, uint32_t* active) {
  if (active != nullptr) *active = 0;
  if (e == nullptr) return 0;
  std::lock_guard<std::mutex> lock(e->mu);
  const int64_t now = now_of(e);
  int stalled = 0;
  uint32_t count = 0;
  for (const auto& kv : e->gets) {
    if (kv.second->peer != peer) continue;
    ++count;
    // last_data starts at the time of the request, so a get that has received nothing counts as
    // well. With seconds 30 and last_data 100, it is stalled from 130 on.
    if (now - kv.second->last_data >= seconds) ++stalled;
  }
  if (active != nullptr) *active = count;
  return stalled;
}

}  // namespace ovd::omnivel
