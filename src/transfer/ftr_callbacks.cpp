/*
 * Joins the transfer engine to the daemon and keeps the record of failed transfers.
 * ftr_create_daemon_engine hands the engine callbacks that name a work folder for incoming data,
 * open a descriptor for outgoing data, lend space in a peer's send buffer and report progress and
 * completion. The buffer is lent with its lock held, so get_ftr_buf and ftr_buf_done_cb form a
 * pair. Failures are kept per item and change with a few slots for peers, and the retry functions
 * read them to decide when a peer may be asked again. Outside calls that tests replace go through
 * the ftr_services table.
 */
#include "transfer/ftr_callbacks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_items.h"
#include "itemdb/iidb_paths.h"
#include "itemdb/item.h"
#include "itemdb/item_flags.h"
#include "platform/omnivel/ftr.h"
#include "platform/omnivel/log.h"
#include "port/allocator.h"
#include "port/ovd_files.h"
#include "port/runloop_thread.h"
#include "sync/collection.h"
#include "sync/id_counters.h"
#include "sync/identity.h"
#include "sync/peer.h"
#include "sync/peer_commands.h"
#include "tracking/transaction.h"
#include "tracking/purgatory.h"
#include "tracking/roots.h"
#include "transfer/download_complete.h"
#include "transfer/emulated_store.h"
#include "transfer/file_transfer.h"
#include "transfer/ftr_requests.h"
#include "transfer/http.h"
#include "transfer/peer_connection.h"

namespace ovd {

namespace {

using ull = unsigned long long;

// The engine marks callbacks made under the caller's db lock with its own flag; completion and
// progress read theirs.
int completion_flags(int engine_flags) {
  // Exactly one bit is exchanged: the engine's lock flag is cleared and kCompleteDbLockHeld set in
  // its place. All other bits pass through unchanged.
  if (!(engine_flags & omnivel::kFtrCallbackDbLockHeld)) return engine_flags;
  return (engine_flags & ~omnivel::kFtrCallbackDbLockHeld) | kCompleteDbLockHeld;
}
void complete(peer_state* peer, uint64_t item_id, const uint8_t* checksum, const char* path,
              int flags) {
  // The engine's callback carries no context pointer, so the daemon is reached through the peer.
  // Without one, a completion is dropped with an error in the log, while progress is dropped
  // silently.
  if (peer->daemon == nullptr) {
    OVLOG_ERR("no daemon for the completion of item 0x%016llx\n", static_cast<ull>(item_id));
    return;
  }
  download_complete(peer->daemon, peer, item_id, checksum, path, completion_flags(flags));
}
void progress(peer_state* peer, uint64_t item_id, int64_t received, int64_t total, int flags) {
  if (peer->daemon != nullptr)
    download_progress(peer->daemon, peer, item_id, received, total, completion_flags(flags));
}

// The caller masks the shadowed bit, so the look-up never reads the db.
int purgatory_path(ovd_state* ovd, const item_info* ii, char* buf, size_t size) {
  return purgatory_path_for_item(ovd, ii, buf, size, 0);
}


int64_t wall_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

void wake(ovd_state* ovd) { wake_main_loop(ovd); }

// Null stands for the default table, which ftr_current_services builds when it is first needed.
std::atomic<const ftr_services*> g_services{nullptr};

const basalt::BSString* product_domain() { return basalt::bs_string_constant("com.zarvin.ovd"); }
const basalt::BSString* posix_domain() { return basalt::bs_string_constant("POSIX"); }

void set_error(basalt::BSError** out, const basalt::BSString* domain, int code,
               const std::string& text) {
  // The first error wins: an error already stored is kept. The caller's pointer must therefore be
  // null, not uninitialised, for a new error to be written.
  if (out != nullptr && *out == nullptr)
    *out = create_error_with_description(domain, code, text.c_str(), nullptr);
}

std::string format(const char* fmt, ull a, ull b = 0) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, a, b);
  return buf;
}


ovd_state* state_of(void* ctx) { return static_cast<ovd_state*>(ctx); }

// Only the lock bit is let through to the item db; any other bit the caller set is dropped here,
// and the lookups add their own options.
int iidb_flags_of(int db_flags) { return (db_flags & IIDB_LOCK_HELD) ? IIDB_LOCK_HELD : 0; }

// The workpath helper behind both work-path callbacks.
int get_workpath_for_item_with_error(ovd_state* ovd, uint64_t item_id, char* buf, size_t size,
                                     int db_flags, basalt::BSError** error) {
  // The emulated cloud has no roots: incoming data is built in its store.
  if (emulated_store_active(ovd)) return emulated_store_dir(ovd, buf, size);
  // A root id of 0 counts as not found, even when the lookup itself reports success.
  uint64_t root_id = 0;
  if (iidb_get_root_id_for_item_id(ovd, item_id, &root_id, iidb_flags_of(db_flags)) != 0 ||
      root_id == 0) {
    OVLOG_ERR("could not find root id for item 0x%016llx\n", static_cast<ull>(item_id));
    set_error(error, product_domain(), 0,
              format("could not find root id for item 0x%016llx", item_id));
    return -1;
  }
  return ftr_dir_for_root(ovd, root_id, buf, size);
}

int open_path(const char* path) { return ovd_open_rw_or_ro(path, 0); }

// The last resort for finding a file: the service must name a path for it to be opened. The
// default service never does, so only a replaced table can make this succeed.
int open_moved(ovd_state* ovd, const item_info* ii, int db_flags, char* path, size_t size) {
  if (ftr_current_services().locate_moved_item(ovd, ii, path, size, db_flags) != 0) return -1;
  return open_path(path);
}

}  // namespace

// Where the stage transactions say a moved file went: they make no search and name no path, so
// the descriptor search ends here.
int moved_item_path(ovd_state* ovd, const item_info* ii, char*, size_t, int) {
  locate_moved_item(ovd, ii);
  return -1;
}

ftr_services ftr_default_services() {
  ftr_services s{};
  s.download_complete = complete;
  s.download_progress = progress;
  s.purgatory_path_for_item = purgatory_path;
  s.locate_moved_item = moved_item_path;
  s.peer_is_online = peer_is_online;
  s.post_to_peer = perform_asynchronous_peer_request;
  s.wake_main_loop = wake;
  s.now_seconds = wall_seconds;
  return s;
}

const ftr_services& ftr_current_services() {
  static const ftr_services defaults = ftr_default_services();
  // The pointer is loaded once, so the null test and the use see the same table even if another
  // thread swaps it in between.
  const ftr_services* s = g_services.load();
  return s != nullptr ? *s : defaults;
}

// Only the pointer is stored, so the table must stay alive until it is replaced and no caller
// still uses it. Null brings the defaults back.
void ftr_set_services(const ftr_services* s) { g_services.store(s); }

// The peer's values own a reference to the buffer being filled and one to the data of each request
// still queued; both are given up here.
ftr_peer_values::~ftr_peer_values() {
  basalt::bs_release(buffer);
  for (body& b : requests) basalt::bs_release(b.data);
}

std::shared_ptr<ftr_peer_values> make_ftr_peer_values() {
  return std::make_shared<ftr_peer_values>();
}

std::shared_ptr<ftr_daemon_values> make_ftr_daemon_values() {
  return std::make_shared<ftr_daemon_values>();
}

// ---- Work paths and descriptors ----

int ftr_get_workpath_cb(void* ctx, uint64_t item_id, char* buf, size_t size, int db_flags) {
  const int n = get_workpath_for_item_with_error(state_of(ctx), item_id, buf, size, db_flags,
                                                 nullptr);
  // A length equal to size leaves no room for the terminating null, so with a 1024-byte buffer
  // 1023 is accepted and 1024 refused. The engine thus never gets a cut path.
  if (n < 0 || static_cast<size_t>(n) >= size) return -1;
  return n;
}

bool cnx_get_workpath_cb(void* ctx, uint64_t item_id, char* buf, size_t size, int db_flags,
                         basalt::BSError** error) {
  // The bit is stripped before the lookup, because the db knows the item by the id without it.
  item_id &= ~kCnxTempIdBit;
  const int n =
      get_workpath_for_item_with_error(state_of(ctx), item_id, buf, size, db_flags, error);
  if (n < 0) return false;
  if (static_cast<size_t>(n) >= size) {
    set_error(error, posix_domain(), ENAMETOOLONG, "workpath exceeds buffer length");
    return false;
  }
  return true;
}

// Tests run from cheap to costly. This device may always read; any other peer must be connected
// and online, and then either be trusted as a whole or have a proved identity for one of the
// item's collections. A null peer is refused.
bool ftr_peer_may_read_item(ovd_state* ovd, peer_state* peer, const item_info* ii) {
  if (peer == nullptr) return false;
  if (peer == ovd->this_peer || (peer_flags(peer) & kPeerMe)) return true;
  if ((peer_flags(peer) & kPeerDisconnected) || !ftr_current_services().peer_is_online(peer))
    return false;
  if (peer_is_trusted(peer)) return true;
  const uint64_t* ids = item_positive_memberships(ii);
  for (uint32_t i = 0; ids != nullptr && i < ii->pos_membership_count; ++i) {
    collection_info* cl = nullptr;
    {
      // The lock covers finding the collection and reading its flags. A tombstoned collection is
      // treated as absent, so membership in it gives no access.
      std::lock_guard<std::mutex> g(ovd->collections_lock);
      cl = collection_by_id(ovd, ids[i]);
      if (cl != nullptr && (cl->flags & kCollectionTombstone)) cl = nullptr;
    }
    identity proved;
    if (cl != nullptr && get_identity_from_peer_for_collection(peer, &proved, cl) == 1)
      return true;
  }
  return false;
}

// Opens the item's data for sending, trying sources in a fixed order: the emulated store if
// active, purgatory for rows that are not live, the item's stage or normal path, the shadow row's
// path, and last the moved-file lookup. On success the descriptor is in *fd and the result is 0.
// An access refusal returns kFtrFdRefused so that callers can tell it from a file that could not
// be opened, which gives -1.
int get_fd_for_item_with_error(ovd_state* ovd, peer_state* peer, uint64_t item_id,
                               int db_flags, int* fd, std::string* error) {
  *fd = -1;
  const int dbf = iidb_flags_of(db_flags);
  note_activity(ovd);
  item_info item{};
  item.item_id = item_id;
  item_info shadow{};
  bool have_shadow = false;
  char path[OVD_PATH_MAX] = "";
  bool built = false;
  // Every exit from here on must go through finish, which frees the fields of the rows read. The
  // shadow row is freed only once it holds fields of its own, which have_shadow records.
  auto finish = [&](int rc) {
    free_item_info_fields(&item);
    if (have_shadow) free_item_info_fields(&shadow);
    return rc;
  };
  // Dead rows are wanted because their data may still be in purgatory. The shadow row is preferred
  // here; its live counterpart is read further down.
  if (iidb_get_item(ovd, IIDB_KEY_ITEM_ID, &item, dbf | IIDB_WITH_DEAD | IIDB_SHADOW_FIRST) !=
      0) {
    OVLOG_ERR("could not find item-id 0x%016llx\n", static_cast<ull>(item_id));
    if (error != nullptr) *error = format("failed to open item 0x%016llx", item_id);
    return finish(-1);
  }
  // The check stands before every open, so a refused peer never causes a file to be opened. A null
  // peer, as cnx_get_fd_cb passes, means there is no peer to check.
  if (peer != nullptr && !ftr_peer_may_read_item(ovd, peer, &item)) {
    OVLOG_ERR("peer 0x%04x may not read item 0x%016llx: refused\n", peer->alias,
              static_cast<ull>(item_id));
    if (error != nullptr) *error = format("item 0x%016llx refused", item_id);
    return finish(omnivel::kFtrFdRefused);
  }
  // With the emulated store active its answer is final: a failure there does not fall through to
  // the paths below.
  if (emulated_store_active(ovd)) {
    if (emulated_store_open(ovd, &item, fd) == 0) return finish(0);
    if (error != nullptr) *error = format("failed to open item 0x%016llx", item_id);
    return finish(-1);
  }
  if (item.state & (kStateFault | kStatePendingFault)) {
    OVLOG_ERR("Can't open a fault (item 0x%016llx)\n", static_cast<ull>(item_id));
    if (error != nullptr) *error = format("can't open a fault (item 0x%016llx)", item_id);
    return finish(-1);
  }
  const ftr_services& svc = ftr_current_services();
  // Staged items are left out even when they are also dead or not yet live, because their data is
  // opened at the stage path further down.
  if (!(item.state & kStateStaged) &&
      (item.state & (kStateNotLiveYet | kStateDead | kStateNotReadyForFtr))) {
    // This is a shallow copy made only to change the state bits. It shares its pointers with item
    // and must not be freed separately.
    item_info masked = item;
    masked.state &= ~(kStateShadowed | kStateNeedsFtr | kStateFailedFtr);
    if (svc.purgatory_path_for_item(ovd, &masked, path, sizeof path) == 0) {
      const int pfd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (pfd >= 0) {
        OVLOG_DEBUG("found 0x%016llx in purgatory @ %s\n", static_cast<ull>(item_id), path);
        *fd = pfd;
        return finish(0);
      }
    }
    // A path that was found but could not be opened is cleared, so the error logged at the end
    // does not name it.
    path[0] = '\0';
  }
  // The rows change roles here: the shadow row read first moves to shadow, and the live row
  // becomes item, to be tried first. The struct copies carry the field pointers along, so each set
  // is still freed once. If the live row can't be read, the shadow row stays in item and is tried
  // as an ordinary one.
  if (item.state & kStateShadowed) {
    item_info live{};
    live.item_id = item_id;
    if (iidb_get_item(ovd, IIDB_KEY_ITEM_ID, &live, dbf | IIDB_WITH_DEAD | IIDB_KEEP_LIVE_ROW) ==
        0) {
      OVLOG_DEBUG("found the non-shadow item 0x%016llx with state: 0x%llx / shadow: 0x%llx\n",
                  static_cast<ull>(item_id), static_cast<ull>(live.state),
                  static_cast<ull>(item.state));
      shadow = item;
      item = live;
      have_shadow = true;
    } else {
      OVLOG_ERR("failed to get the non-shadow item for shadowed item 0x%016llx\n",
                static_cast<ull>(item_id));
    }
  }
  // A row that is in transfer, needs one or had one fail does not have its own data at its path
  // yet. Opening is skipped for it, and the search goes on with the shadow row.
  if (!(item.state & (kStateInFtr | kStateNeedsFtr | kStateFailedFtr))) {
    if (item.state & kStateStaged) {
      if (ftr_stage_path(ovd, item_id, item.root_id, path, sizeof path) > 0) built = true;
      else
        OVLOG_ERR("can't get stage-path for item 0x%016llx under root 0x%016llx: can't open "
                  "file\n",
                  static_cast<ull>(item_id), static_cast<ull>(item.root_id));
    } else if (iidb_get_path_for_item(&item, path, ovd, 0, nullptr, dbf) > 0) {
      built = true;
    } else {
      OVLOG_ERR("failed to get the path for 0x%016llx\n", static_cast<ull>(item_id));
    }
    if (built) *fd = open_path(path);
  }
  // When the live row gave no descriptor, the shadow row's path may still lead to the file.
  if (*fd < 0 && have_shadow) {
    if (built)
      OVLOG_ERR("failed to open '%s' for 0x%016llx, trying shadow item.\n", path,
                static_cast<ull>(item_id));
    if (iidb_get_path_for_item(&shadow, path, ovd, 0, nullptr, dbf) > 0) {
      built = true;
      *fd = open_path(path);
    }
    if (*fd < 0) *fd = open_moved(ovd, &shadow, db_flags, path, sizeof path);
  }
  // With a shadow row of the same file_id, the moved-file lookup has just been made for that file,
  // so it is not repeated. It runs for item when there is no shadow row or the two rows name
  // different files.
  if (*fd < 0 && (!have_shadow || item.file_id != shadow.file_id))
    *fd = open_moved(ovd, &item, db_flags, path, sizeof path);
  if (*fd < 0) {
    // The top 16 bits of an item id hold the alias of its owner: 0x0003000000000010 is logged as
    // owned by 0x0003.
    OVLOG_ERR("failed to open 0x%016llx at '%s', owned by 0x%04x (%s)\n",
              static_cast<ull>(item_id), path, static_cast<unsigned>(item_id >> 48),
              std::strerror(errno));
    OVLOG_ERR("Couldn't find fd for item 0x%016llx at path \"%s\"\n", static_cast<ull>(item_id),
              path);
    if (error != nullptr) *error = format("failed to open item 0x%016llx", item_id);
    return finish(-1);
  }
  OVLOG_DEBUG("got fd %d for item 0x%016llx at path \"%s\"\n", *fd, static_cast<ull>(item_id),
              path);
  return finish(0);
}

// Only the refusal keeps its own code; every other failure becomes -1.
int ftr_get_fd_cb(void* ctx, peer_state* peer, uint64_t item_id, int db_flags, int* fd) {
  const int rc = get_fd_for_item_with_error(state_of(ctx), peer, item_id, db_flags, fd, nullptr);
  if (rc == omnivel::kFtrFdRefused) return rc;
  return rc == 0 ? 0 : -1;
}

bool cnx_get_fd_cb(void* ctx, uint64_t item_id, int db_flags, int* fd, uint64_t* extra,
                   basalt::BSError** error) {
  if (extra != nullptr) *extra = 0;
  // Clearing the error first matters: set_error below writes only into a null pointer.
  if (error != nullptr) *error = nullptr;
  std::string text;
  if (get_fd_for_item_with_error(state_of(ctx), nullptr, item_id, db_flags, fd, &text) == 0)
    return true;
  set_error(error, product_domain(), 0, text);
  return false;
}

// ---- The transfer buffer ----

uint8_t* get_ftr_buf(peer_state* peer, uint32_t needed, uint32_t* available) {
  // Returns room for a packet in the peer's send buffer, with buffer_lock held on success. The
  // caller must then call ftr_buf_done_cb on the same thread, since that is what unlocks it. When
  // null is returned the lock is not held and ftr_buf_done_cb must not be called.
  ftr_peer_values& v = *peer->ftr;
  // Each packet is preceded by 4 bytes for its length. Without this test, a packet too large for
  // even an empty buffer would make the loop below flush and allocate without end.
  if (needed > kFtrBufferSize - 4) {
    OVLOG_ERR("a packet of %u bytes is larger than a transfer buffer: refused\n", needed);
    return nullptr;
  }
  std::unique_lock<std::mutex> lock(v.buffer_lock);
  for (;;) {
    // The comparison keeps the unsigned subtraction from wrapping. With a size of 100 and 98 used,
    // 100 - 98 - 4 would become 4294967294; the test gives 0 instead.
    const uint32_t room =
        v.buffer_used + 4 <= v.buffer_size ? v.buffer_size - v.buffer_used - 4 : 0;
    if (v.buffer != nullptr && room < needed) {
      OVLOG_DEBUG("need to flush the buffer (used: %d sz: %d, expected len: %d)\n",
                  static_cast<int>(v.buffer_used), static_cast<int>(v.buffer_size),
                  static_cast<int>(needed));
      // The guard lets go of the mutex without unlocking it, since the flush expects the lock held
      // and returns with it held. A new guard then adopts it.
      lock.release();
      flush_peer_ftr_buffer(peer, 1);  // sends it; the lock stays held
      lock = std::unique_lock<std::mutex>(v.buffer_lock, std::adopt_lock);
    }
    if (v.buffer != nullptr) break;
    // Another thread is allocating with the lock dropped. After waking, everything is tested
    // again: the new buffer may already be too full, or the allocation may have failed, in which
    // case this thread makes its own attempt.
    if (v.buffer_creating) {
      v.buffer_cond.wait(lock);
      continue;
    }
    // The mark is set before the lock is dropped, so only one thread at a time allocates a buffer
    // for this peer while the others wait.
    v.buffer_creating = 1;
    lock.unlock();
    basalt::BSData* d = basalt::bs_data_create_mutable(OVAllocatorGet(peer->daemon), kFtrBufferSize);
    if (d != nullptr && basalt::bs_data_set_length(d, kFtrBufferSize) != 0) {
      basalt::bs_release(d);
      d = nullptr;
    }
    lock.lock();
    v.buffer_creating = 0;
    // Waiters are woken on failure too; otherwise they would sleep on with nobody left to create
    // the buffer.
    v.buffer_cond.notify_all();
    if (d == nullptr) {
      OVLOG_ERR("no transfer buffer for peer 0x%04x\n", peer->alias);
      return nullptr;
    }
    // The loop then runs once more and leaves at the test for a buffer: an empty one has
    // kFtrBufferSize - 4 bytes of room, which the first check made sure is enough.
    v.buffer = d;
    v.buffer_size = kFtrBufferSize;
    v.buffer_used = 0;
    v.has_buffer.store(1);
  }
  *available = v.buffer_size - v.buffer_used - 4;
  uint8_t* p = basalt::bs_data_get_mutable_bytes(v.buffer) + v.buffer_used + 4;
  lock.release();  // held until ftr_buf_done_cb
  return p;
}

// Closes the packet begun by get_ftr_buf and releases the lock taken there. length must not exceed
// the space that call reported as available.
void ftr_buf_done_cb(peer_state* peer, uint8_t* packet, uint32_t length) {
  ftr_peer_values& v = *peer->ftr;
  uint8_t* slot = packet - 4;
  // The length is written lowest byte first into the 4 bytes before the packet: 300 (0x12C)
  // becomes 2C 01 00 00, and buffer_used grows by 304.
  for (int i = 0; i < 4; ++i) slot[i] = static_cast<uint8_t>(length >> (8 * i));
  v.buffer_used += length + 4;
  // The flush runs before the unlock, with 1 telling it that the lock is already held.
  if (v.buffer_used >= kFtrBufferSendAt) flush_peer_ftr_buffer(peer, 1);
  v.buffer_lock.unlock();
}

// The id is translated in place, so on success the caller's variable holds the id with the alias
// this device uses.
int remap_item_id_peer_alias(peer_state* peer, uint64_t* item_id) {
  if (realias_id(peer, item_id) != 0) {
    OVLOG_ERR("can't translate the alias of 0x%016llx from peer 0x%04x\n",
              static_cast<ull>(*item_id), peer->alias);
    return -1;
  }
  return 0;
}

// ---- The engine ----

namespace {

// The engine keeps the callbacks it was created with. Looking the table up at each call lets a
// table set later take effect on an engine that already exists.
void complete_trampoline(peer_state* peer, uint64_t item_id, const uint8_t* checksum,
                         const char* path, int flags) {
  ftr_current_services().download_complete(peer, item_id, checksum, path, flags);
}

void progress_trampoline(peer_state* peer, uint64_t item_id, int64_t received, int64_t total,
                         int flags) {
  ftr_current_services().download_progress(peer, item_id, received, total, flags);
}

}  // namespace

// The daemon state is passed as the engine's context, which the path and descriptor callbacks cast
// back with state_of. ovd->ftr_engine is set only once the engine is created and set up; on
// failure it keeps its value.
int ftr_create_daemon_engine(ovd_state* ovd) {
  omnivel::ftr_engine* engine = nullptr;
  if (omnivel::ftr_engine_create(&engine, ovd->data_dir.c_str(), ftr_get_workpath_cb,
                                 ftr_get_fd_cb, get_ftr_buf, ftr_buf_done_cb, complete_trampoline,
                                 progress_trampoline, remap_item_id_peer_alias,
                                 flush_peer_ftr_buffer, ovd) != 0)
    return -1;
  // The emulated cloud fetches what trusted peers offer it.
  if (ovd->emulated_cloud) omnivel::ftr_set_accept_offers(engine, peer_is_trusted);
  ovd->ftr_engine = engine;
  return 0;
}

// ---- Failed transfers ----

namespace {

// The shortened time is for log lines only; records and comparisons use the full value.
uint32_t low32(int64_t t) { return static_cast<uint32_t>(t); }

// The pointer leads into the vector, so it is valid only while failed_transfers_lock is held and
// until a record is added or removed.
failed_transfer* find_record(std::vector<failed_transfer>& v, uint64_t item_id) {
  for (failed_transfer& r : v)
    if (r.item_id == item_id) return &r;
  return nullptr;
}

// The flag is set and the flusher signalled under one hold of state_lock, so a flusher that takes
// this lock sees the flag when it wakes.
void signal_check_for_ftrs(ovd_state* ovd, peer_state* peer) {
  std::lock_guard<std::mutex> g(ovd->state_lock);
  peer->check_for_ftrs = 1;
  signal_flusher_locked(ovd);
}

}  // namespace

// Keeps one record per item, valid for one change id, with a slot of time and count for each
// failing peer. Another failure of the same change updates a slot, while a new change starts the
// record afresh. peer must not be null. Only a newly added record signals the flusher; updates
// return earlier. A full table gives ENOSPC and records nothing.
int add_failed_transfer(ovd_state* ovd, const item_info* ii, peer_state* peer) {
  ftr_daemon_values& v = *ovd->ftr_values;
  const int64_t now = ftr_current_services().now_seconds();
  const uint16_t alias = peer->alias;
  const ull id = ii->item_id;
  const ull change = ii->change_id;
  {
    std::lock_guard<std::mutex> g(v.failed_transfers_lock);
    failed_transfer* r = find_record(v.failed_transfers, ii->item_id);
    if (r != nullptr && r->change_id == ii->change_id) {
      const unsigned n = static_cast<unsigned>(r - v.failed_transfers.data()) + 1;
      size_t oldest = 0;
      for (size_t i = 0; i < kFailedTransferSlots; ++i) {
        // Alias 0 marks a free slot. Slots fill from the front, so the first free one proves that
        // this peer has none yet.
        if (r->alias[i] == 0) {
          r->alias[i] = alias;
          r->time[i] = static_cast<uint64_t>(now);
          r->count[i] = 1;
          OVLOG_DEBUG("inserted failed ftr #%u at slot %u for i:0x%016llx c:0x%016llx from peer "
                      "0x%04x at time %u\n",
                      n, static_cast<unsigned>(i), id, change, alias, low32(now));
          return 0;
        }
        // The count goes up with each failure of this peer, which lengthens its back-off in
        // peer_should_retry_transfer.
        if (r->alias[i] == alias) {
          r->time[i] = static_cast<uint64_t>(now);
          r->count[i] += 1;
          OVLOG_DEBUG("updated failed ftr #%u at slot %u for i:0x%016llx c:0x%016llx from peer "
                      "0x%04x at time %u\n",
                      n, static_cast<unsigned>(i), id, change, alias, low32(now));
          return 0;
        }
        // Tracks the slot with the earliest failure, which gives way when all slots belong to
        // other peers. On equal times the lower slot is chosen.
        if (r->time[i] < r->time[oldest]) oldest = i;
      }
      OVLOG_DEBUG("replaced failed ftr #%u at slot %u for i:0x%016llx c:0x%016llx from peer "
                  "0x%04x (was peer 0x%04x) at time %u\n",
                  n, static_cast<unsigned>(oldest), id, change, alias, r->alias[oldest],
                  low32(now));
      r->alias[oldest] = alias;
      r->time[oldest] = static_cast<uint64_t>(now);
      r->count[oldest] += 1;
      return 0;
    }
    // The record belongs to another change of the item. Failures to fetch that change say nothing
    // about this one, so all slots are cleared and the count starts again at 1.
    if (r != nullptr) {
      OVLOG_DEBUG("replaced failed ftrs for i:0x%016llx c:0x%016llx (was c:0x%016llx) from peer "
                  "0x%04x at time %u\n",
                  id, change, static_cast<ull>(r->change_id), alias, low32(now));
      *r = failed_transfer{};
      r->item_id = ii->item_id;
      r->change_id = ii->change_id;
      r->alias[0] = alias;
      r->time[0] = static_cast<uint64_t>(now);
      r->count[0] = 1;
      return 0;
    }
    if (v.failed_transfers.size() >= kFailedTransfersMax) return ENOSPC;
    // Space for kFailedTransfersCapacity records is reserved at once, and running out of memory
    // there becomes ENOMEM rather than an exception passing through the callers.
    try {
      if (v.failed_transfers.capacity() < kFailedTransfersCapacity)
        v.failed_transfers.reserve(kFailedTransfersCapacity);
    } catch (const std::bad_alloc&) {
      return ENOMEM;
    }
    failed_transfer rec;
    rec.item_id = ii->item_id;
    rec.change_id = ii->change_id;
    rec.alias[0] = alias;
    rec.time[0] = static_cast<uint64_t>(now);
    rec.count[0] = 1;
    v.failed_transfers.push_back(rec);
    OVLOG_DEBUG("inserted failed ftr #1 at slot 0 for %d/%d, i:0x%016llx c:0x%016llx from peer "
                "0x%04x at time %u\n",
                static_cast<int>(v.failed_transfers.size()),
                static_cast<int>(kFailedTransfersCapacity), id, change, alias, low32(now));
  }
  // failed_transfers_lock was released at the end of the block above, so the two locks are never
  // held together here.
  std::lock_guard<std::mutex> g(ovd->state_lock);
  signal_flusher_locked(ovd);
  return 0;
}

namespace {

// Removes the item's whole record, with the slots of every peer. The peer argument only appears in
// the log line.
void remove_records(ovd_state* ovd, uint64_t item_id, peer_state* peer) {
  ftr_daemon_values& v = *ovd->ftr_values;
  std::lock_guard<std::mutex> g(v.failed_transfers_lock);
  const size_t before = v.failed_transfers.size();
  std::erase_if(v.failed_transfers,
                [item_id](const failed_transfer& r) { return r.item_id == item_id; });
  if (v.failed_transfers.size() != before)
    OVLOG_DEBUG("removed failed ftrs for 0x%016llx (peer 0x%04x)\n", static_cast<ull>(item_id),
                peer != nullptr ? peer->alias : 0);
}

}  // namespace

int remove_failed_transfer(ovd_state* ovd, const item_info* ii, peer_state* peer) {
  remove_records(ovd, ii->item_id, peer);
  return 0;
}

// The record is copied out, so the caller can examine it without the lock while other threads
// change the table.
bool find_failed_transfer(ovd_state* ovd, uint64_t item_id, failed_transfer* out) {
  ftr_daemon_values& v = *ovd->ftr_values;
  std::lock_guard<std::mutex> g(v.failed_transfers_lock);
  const failed_transfer* r = find_record(v.failed_transfers, item_id);
  if (r == nullptr) return false;
  *out = *r;
  return true;
}

// Drops records of items that no longer wait for data, and looks for one that may now be fetched
// from this peer. The first such record is enough: it flags the peer for a new look at its
// transfers and ends the walk.
void check_failed_transfers(ovd_state* ovd, peer_state* peer, int db_flags) {
  ftr_daemon_values& v = *ovd->ftr_values;
  size_t i = 0;
  for (;;) {
    failed_transfer rec;
    {
      // The lock is held just long enough to copy one record, so it is not held during the db read
      // below. The size is tested anew each round because the table may have changed meanwhile.
      std::lock_guard<std::mutex> g(v.failed_transfers_lock);
      if (i >= v.failed_transfers.size()) return;
      rec = v.failed_transfers[i];
    }
    item_info ii{};
    ii.item_id = rec.item_id;
    const int rc =
        iidb_get_item(ovd, IIDB_KEY_ITEM_ID, &ii, iidb_flags_of(db_flags) | IIDB_KEEP_LIVE_ROW);
    const uint64_t st = ii.state;
    const bool gone = rc != 0 || (st & kStateDead);
    // A fault that is neither pending, needing, failed nor force-fetched is not waiting for data.
    // Its record goes even if kStateInFtr is set.
    const bool plain_fault =
        (st & kStateFault) &&
        !(st & (kStatePendingFault | kStateNeedsFtr | kStateFailedFtr | kStateForceFetch));
    if (gone || !(st & (kStateInFtr | kStateNeedsFtr | kStateFailedFtr)) || plain_fault) {
      OVLOG_DEBUG("item 0x%016llx %s no longer needs ftr from peer 0x%04x\n",
                  static_cast<ull>(rec.item_id), rc == 0 ? item_display_name(&ii) : "(gone)",
                  peer->alias);
      if (rc == 0) free_item_info_fields(&ii);
      remove_records(ovd, rec.item_id, peer);
      i = 0;  // indexes may have moved
      continue;
    }
    const int retry = peer_should_retry_transfer(ovd, peer, &ii, &rec);
    free_item_info_fields(&ii);
    if (retry) {
      const int64_t age = ftr_current_services().now_seconds() - static_cast<int64_t>(rec.time[0]);
      OVLOG_DEBUG("peer 0x%04x (%s) failed transferring 0x%016llx %d seconds ago but now we "
                  "should retry\n",
                  peer->alias, peer->computer_name ? peer->computer_name->c_str() : "?",
                  static_cast<ull>(rec.item_id), static_cast<int>(age));
      signal_check_for_ftrs(ovd, peer);
      return;
    }
    ++i;
  }
}

// Answers 1 when the item may be requested from the peer now. An empty regular file passes before
// any other test, since it has no bytes to fetch. A peer with kPeerNimbrel must be connected and
// the item marked as in the cloud, and this device is never a source for itself. Without a failure
// record there is nothing to wait for.
int item_transfer_should_retry(ovd_state* ovd, peer_state* peer, const item_info* ii) {
  if ((ii->mode & S_IFMT) == S_IFREG && ii->size == 0) return 1;
  const uint64_t pf = peer_flags(peer);
  if (pf & kPeerNimbrel) {
    if (!(ii->state & kStateInCloud) || (pf & kPeerDisconnected)) return 0;
  }
  if (peer == ovd->this_peer || (pf & kPeerMe)) return 0;
  failed_transfer rec;
  if (!find_failed_transfer(ovd, ii->item_id, &rec)) return 1;
  return peer_should_retry_transfer(ovd, peer, ii, &rec);
}

// Decides by the first rule that applies: a different change or no failure from this peer allows a
// retry, and so does a failure at least 60 seconds old. After that, a peer whose failure is older
// is preferred, and last comes the back-off by number of failures.
int peer_should_retry_transfer(ovd_state* ovd, peer_state* peer, const item_info* ii,
                               const failed_transfer* rec) {
  if (rec->change_id != ii->change_id) return 1;
  int mine = -1;
  int oldest = -1;
  // One pass finds both this peer's slot and the one that failed longest ago. It stops at the
  // first free slot, as used slots come first.
  for (int i = 0; i < static_cast<int>(kFailedTransferSlots) && rec->alias[i] != 0; ++i) {
    if (rec->alias[i] == peer->alias) mine = i;
    if (oldest < 0 || rec->time[i] < rec->time[oldest]) oldest = i;
  }
  if (mine < 0) return 1;
  // The default time is the wall clock. If it is set back, the age can be negative, and the peer
  // is then held off until the clock passes the recorded time.
  const int64_t age =
      ftr_current_services().now_seconds() - static_cast<int64_t>(rec->time[mine]);
  if (age >= 60) {
    OVLOG_DEBUG("peer 0x%04x failed long enough ago that we'll retry from them.\n", peer->alias);
    return 1;
  }
  // If this peer failed 10 seconds ago and another 40 seconds ago, this one is turned down in
  // favour of the other. That holds only while the other peer can be found and is not marked
  // disconnected; otherwise this peer's own back-off decides.
  if (mine != oldest) {
    peer_state* other = nullptr;
    if (get_peer_for_peer_id(ovd, rec->alias[oldest], &other) == 0 && other != nullptr &&
        !(peer_flags(other) & kPeerDisconnected)) {
      const int64_t other_age =
          ftr_current_services().now_seconds() - static_cast<int64_t>(rec->time[oldest]);
      OVLOG_DEBUG("item 0x%016llx failed from peer 0x%04x %d seconds ago, and from peer 0x%04x "
                  "%d seconds ago, preferring peer 0x%04x\n",
                  static_cast<ull>(ii->item_id), peer->alias, static_cast<int>(age),
                  rec->alias[oldest], static_cast<int>(other_age), rec->alias[oldest]);
      return 0;
    }
  }
  // The count is capped at 6 for the shift below, so the wait never exceeds 2^7 + 1 = 129 seconds.
  // Without the cap, a large count would shift beyond the width of the type.
  const uint32_t count = rec->count[mine];
  // 5, 9, 17, 33 s; from the fifth failure on it exceeds the 60 s rule, which then decides.
  const int64_t backoff = (int64_t{1} << (std::min<uint32_t>(count, 6) + 1)) + 1;
  // The limit itself still counts as too soon: after one failure the wait is 5 seconds, so an age
  // of 5 is refused and 6 is allowed.
  if (age <= backoff) {
    OVLOG_DEBUG("item 0x%016llx failed too recently from peer 0x%04x (%d seconds ago, backing "
                "off for %d seconds)\n",
                static_cast<ull>(ii->item_id), peer->alias, static_cast<int>(age),
                static_cast<int>(backoff));
    return 0;
  }
  OVLOG_DEBUG("item 0x%016llx failed a long time ago from peer 0x%04x (%d seconds ago, backing "
              "off for %d seconds)\n",
              static_cast<ull>(ii->item_id), peer->alias, static_cast<int>(age),
              static_cast<int>(backoff));
  return 1;
}

}  // namespace ovd
