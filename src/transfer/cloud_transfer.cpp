#include "transfer/cloud_transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "daemon/item_status.h"
#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_items.h"
#include "itemdb/iidb_iter.h"
#include "itemdb/iidb_paths.h"
#include "itemdb/item.h"
#include "platform/omnivel/log.h"
#include "port/ovd_files.h"
#include "port/runloop_thread.h"
#include "sync/cloud_commands.h"
#include "sync/peer.h"
#include "tracking/checksum.h"
#include "tracking/roots.h"
#include "transfer/emulated_store.h"
#include "transfer/file_transfer.h"
#include "transfer/file_transfer_services.h"
#include "transfer/nbl_account.h"

namespace ovd {

namespace {

using ull = unsigned long long;

const file_transfer_services& ftsvc() { return file_transfer_current_services(); }

std::atomic<int> g_pending_pings{0};
std::atomic<int> g_ping_delay_ms{2125};

bool is_cloud(peer_state* peer) { return (peer_flags(peer) & kPeerNimbrel) != 0; }

std::string describe(const basalt::BSError* error) {
  if (error == nullptr) return "none";
  basalt::BSString* d = basalt::bs_error_copy_description(error);
  std::string out = d != nullptr ? basalt::bs_string_get_cstring(d) : "unknown error";
  basalt::bs_release(d);
  return out;
}

bool error_is(const basalt::BSError* error, const basalt::BSString* domain, int code) {
  if (error == nullptr) return false;
  const char* d = basalt::bs_string_get_cstring(basalt::bs_error_get_domain(error));
  return d != nullptr && std::strcmp(d, basalt::bs_string_get_cstring(domain)) == 0 &&
         basalt::bs_error_get_code(error) == code;
}

// An owned item record.
struct row {
  item_info ii{};
  row() = default;
  row(const row&) = delete;
  row& operator=(const row&) = delete;
  ~row() { free_item_info_fields(&ii); }
  int load(ovd_state* ovd, uint64_t id, int flags = 0) {
    free_item_info_fields(&ii);
    std::memset(&ii, 0, sizeof ii);
    ii.item_id = id;
    return iidb_get_item(ovd, IIDB_KEY_ITEM_ID, &ii, flags);
  }
};

// What the ftr-dltoken walk collects.
struct dltoken_walk {
  ovd_state* ovd = nullptr;
  std::vector<uint64_t> ids;
  std::vector<std::array<uint8_t, 21>> checksums;
  bool short_of_memory = false;
};

}  // namespace

const basalt::BSString* ovd_error_domain() {
  static const basalt::BSString* d =
      basalt::bs_string_create_with_cstring(basalt::kBSAllocatorDefault, "com.zarvin.ovd");
  return d;
}

const basalt::BSString* nbl_error_domain() {
  static const basalt::BSString* d =
      basalt::bs_string_create_with_cstring(basalt::kBSAllocatorDefault, "zarvin.nbl");
  return d;
}

// ---- Wanted slots ----

int do_nbl_ftr_get(ovd_state* ovd, item_info* ii, peer_state* cloud, int ftr_flags) {
  // The emulated cloud parks what it wants from any device: the next exchange with one asks
  // for it with get-items.
  if (!is_cloud(cloud) && !emulated_store_active(ovd)) {
    OVLOG_ERR("asked to do a nbl ftr get for 0x%016llx but peer 0x%04x is not NBL.\n",
              ull{ii->item_id}, cloud->alias);
    return -1;
  }
  int slot = -1;
  {
    std::lock_guard<std::mutex> g(ovd->nbl_wanted_lock);
    bool reused = false;
    for (size_t i = 0; i < kNblWantedSlots && slot < 0; ++i) {
      if (ovd->nbl_wanted[i].item_id == ii->item_id) {
        slot = static_cast<int>(i);
        reused = true;
      }
    }
    for (size_t i = 0; i < kNblWantedSlots && slot < 0; ++i)
      if (ovd->nbl_wanted[i].item_id == 0) slot = static_cast<int>(i);
    if (slot < 0) {
      OVLOG_DEBUG("too many transfers in progress for nbl. pending transfer of 0x%016llx\n",
                  ull{ii->item_id});
      ii->state &= ~(kStateFtrDltoken | kStateInFtr | kStateFailedFtr);
      ii->state |= kStateNeedsFtr;
    } else {
      OVLOG_DEBUG("adding 0x%016llx to the list of wanted items in slot %d\n", ull{ii->item_id},
                  slot);
      nbl_wanted_item& w = ovd->nbl_wanted[slot];
      // A slot the item holds already keeps its mark (a token may be on its way for it) and
      // its running get: only a new slot counts one.
      if (!reused || w.requested == 0) std::memcpy(w.checksum, ii->checksum, 21);
      if (!reused) {
        w.item_id = ii->item_id;
        w.requested = 0;
      }
      if (w.requested == 0) w.asked_of = is_cloud(cloud) ? 0 : cloud->alias;
      ii->state |= kStateInFtr | kStateFtrDltoken;
      ii->state &= ~(kStateNeedsFtr | kStateFailedFtr);
      {
        std::lock_guard<std::mutex> pg(cloud->lock);
        cloud->flags |= kPeerSyncMeta;
      }
      if (!reused) peer_incr_ftr_count(cloud);
    }
  }
  const int db_flags = (ftr_flags & kFtrDbLockHeld) ? IIDB_LOCK_HELD : 0;
  if (iidb_update_item(ovd, ii, kFieldState, db_flags) != 0)
    OVLOG_ERR("failed to update state for 0x%016llx\n", ull{ii->item_id});
  if (slot >= 0) ftsvc().schedule_sync(ovd, cloud, db_flags);
  return 0;
}

int item_needing_ftr_dltoken_cb(void* ctx, item_info* ii) {
  auto* walk = static_cast<dltoken_walk*>(ctx);
  if (ovd_is_stopping(walk->ovd)) return -1;
  try {
    if (walk->ids.size() == walk->ids.capacity()) {
      walk->ids.reserve(walk->ids.size() + 16);
      walk->checksums.reserve(walk->ids.size() + 16);
    }
    std::array<uint8_t, 21> sum;
    std::memcpy(sum.data(), ii->checksum, 21);
    walk->checksums.push_back(sum);
    walk->ids.push_back(ii->item_id);
  } catch (const std::bad_alloc&) {
    if (!walk->short_of_memory) OVLOG_ERR("unable to fetch all II_ITEM_FTR_DLTOKEN items\n");
    walk->short_of_memory = true;
    walk->checksums.resize(walk->ids.size());
    return -1;
  }
  return 0;
}

int do_nbl_ftr_cancel(peer_state* cloud, int cancel_all) {
  ovd_state* ovd = cloud->daemon;
  int occupied = 0;
  {
    std::lock_guard<std::mutex> g(ovd->nbl_wanted_lock);
    for (nbl_wanted_item& w : ovd->nbl_wanted) {
      if (w.item_id == 0) continue;
      OVLOG_DEBUG("Cancelling dltoken request for 0x%016llx which was %s\n", ull{w.item_id},
                  w.requested ? "requested" : "not yet requested");
      ++occupied;
      w = nbl_wanted_item{};
    }
  }
  dltoken_walk walk;
  walk.ovd = ovd;
  try {
    walk.ids.reserve(16);
  } catch (const std::bad_alloc&) {
    OVLOG_ERR("unable to allocate memory for item_ids");
    return -1;
  }
  try {
    walk.checksums.reserve(16);
  } catch (const std::bad_alloc&) {
    OVLOG_ERR("unable to allocate memory for checksums");
    return -1;
  }
  if (iidb_iterate_dltoken_ftrs(ovd, &walk) < 0 && !walk.short_of_memory && !ovd_is_stopping(ovd))
    OVLOG_ERR("unable to fetch II_ITEM_FTR_DLTOKEN item IDs");
  for (size_t i = 0; i < walk.ids.size(); ++i) {
    ftsvc().download_complete(ovd, cloud, walk.ids[i], walk.checksums[i].data(), nullptr,
                              kFtrNoData);
    if (occupied > 0) --occupied;
  }
  if (occupied > 0) {
    OVLOG_DEBUG("There were %d pending dltoken that were not accounted\n", occupied);
    for (int i = 0; i < occupied; ++i) peer_decr_ftr_count(cloud);
  }
  if (cancel_all) {
    cancel_cnx_requests(cloud);
    const int32_t was = cloud->num_ftr_gets.exchange(0);
    if (was != 0 && !ovd_is_stopping(ovd))
      OVLOG_DEBUG("We're cancelling transfer but num_ftr_gets is %d\n", was);
  }
  return 0;
}

namespace {

void* cancel_on_engine(void* arg) {
  auto* ovd = static_cast<ovd_state*>(arg);
  cairnex::cnx_engine_cancel_requests(ovd->cnx_engine, 0);
  return nullptr;
}

}  // namespace

void cancel_cnx_requests(peer_state* peer) {
  ovd_state* ovd = peer->daemon;
  if (ovd->cnx_thread == nullptr) return;
  perform_on_runloop_and_wait(ovd->cnx_thread, cancel_on_engine, ovd);
}

// ---- Chunk lists ----

bool MoveChunklistToItemFromItem(slivren::SLRegistry* registry, uint64_t dst_id,
                                 const uint8_t checksum[21], uint64_t src_id) {
  if (dst_id == src_id) return true;
  if (registry == nullptr) return false;
  char text[43];
  make_checksum_string_from_sha1(checksum, text);
  OVLOG_DEBUG("Moving chunklist to 0x%016llx from 0x%016llx for signature %s. Unregistering "
              "destination\n",
              ull{dst_id}, ull{src_id}, text);
  slivren::SLUnregisterFile(registry, dst_id);
  if (slivren::SLRegisterFile(registry, dst_id, checksum) != 0) return false;
  std::vector<slivren::SLChunk> chunks;
  if (slivren::SLGetRegisteredChunksForItemID(registry, src_id, &chunks) != 0) {
    OVLOG_ERR("unable to get registered chunks for item 0x%016llx\n", ull{src_id});
    return false;
  }
  bool ok = true;
  for (slivren::SLChunk c : chunks) {
    c.item_id = dst_id;
    if (slivren::SLRegisterChunk(registry, c) != 0) {
      OVLOG_ERR("unable to register chunk for item 0x%016llx\n", ull{dst_id});
      ok = false;
      break;
    }
  }
  OVLOG_DEBUG("Unregistering 0x%016llx\n", ull{src_id});
  slivren::SLUnregisterFile(registry, src_id);
  return ok;
}

// ---- Chunk-store callbacks ----

void download_complete_cnx_only_from_cnx(peer_state* peer, uint64_t temp_id,
                                         const uint8_t checksum[21], const char* path,
                                         int ftr_flags, basalt::BSError* error) {
  ovd_state* ovd = peer->daemon;
  const uint64_t id = temp_id & ~kCnxTempIdBit;
  if (ovd->time_to_die.load()) {
    OVLOG_DEBUG("Ignoring download_complete_cnx_only_from_cnx callback for 0x%016llx, because "
                "it's time to die\n",
                ull{id});
    return;
  }
  basalt::BSError* own = nullptr;
  if (path != nullptr &&
      !MoveChunklistToItemFromItem(cairnex::cnx_engine_registry(ovd->cnx_engine), id, checksum,
                                   temp_id)) {
    OV_UNLINK(path);
    path = nullptr;
    own = create_error_with_description(ovd_error_domain(), EIO,
                                        "failed to move chunklist for temp item.", nullptr);
    error = own;
  }
  download_complete_cnx(peer, id, checksum, path, ftr_flags, error);
  basalt::bs_release(own);
}

void download_complete_cnx(peer_state* peer, uint64_t item_id, const uint8_t checksum[21],
                           const char* path, int ftr_flags, const basalt::BSError* error) {
  ovd_state* ovd = peer->daemon;
  if (error != nullptr) {
    OVLOG_ERR("download of item 0x%016llx FAILED (error: %s)\n", ull{item_id},
              describe(error).c_str());
    if (error_is(error, nbl_error_domain(), kNblErrorNoData))
      add_nbl_transfer_status(ovd, checksum, kDownloadStatusFailed, 0);
  }
  if (path != nullptr) add_nbl_transfer_status(ovd, checksum, kDownloadStatusDone, 0);
  ftsvc().download_complete(ovd, peer, item_id, checksum, path, ftr_flags | kFtrFromCnx);
}

namespace {

void report_progress(peer_state* peer, uint64_t item_id, int state, int wanted_state,
                     int kind, double fraction, basalt::BSError* error) {
  ovd_state* ovd = peer->daemon;
  const uint64_t id = item_id & ~kCnxTempIdBit;
  if (error != nullptr) {
    OVLOG_ERR("%s progress of item 0x%016llx FAILED (progress: %f, state: %d)\n",
              kind == kTransferDownload ? "download" : "upload", ull{id}, fraction, state);
    return;
  }
  if (state != wanted_state) return;
  row r;
  if (r.load(ovd, id) != 0) return;
  _SetTransferProgressForItem(ovd, id, id, kind,
                              static_cast<int64_t>(fraction * static_cast<double>(r.ii.size)));
}

}  // namespace

void download_progress_cnx(peer_state* peer, uint64_t item_id, int, int state, double fraction,
                           basalt::BSError* error) {
  report_progress(peer, item_id, state, cairnex::kCnxStateDownloading, kTransferDownload,
                  fraction, error);
}

void upload_progress_cnx(peer_state* peer, uint64_t item_id, int, int state, double fraction,
                         basalt::BSError* error) {
  report_progress(peer, item_id, state, cairnex::kCnxStateUploading, kTransferUpload, fraction,
                  error);
}

namespace {

struct upload_match {
  uint64_t searched = 0;
  uint64_t possible = 0;
  uint64_t best = 0;
};

int upload_match_cb(void* ctx, item_info* ii) {
  auto* m = static_cast<upload_match*>(ctx);
  if (ii->item_id == m->searched)
    OVLOG_DEBUG("how strange... we found 0x%016llx while iterating but not with a get item "
                "(state: 0x%016llx)\n",
                ull{ii->item_id}, ull{ii->state});
  if (ii->state & kStateInCloud) return 0;
  if (ii->state & kStateUploading) {
    OVLOG_DEBUG("found best match: 0x%016llx\n", ull{ii->item_id});
    m->best = ii->item_id;
    return 1;
  }
  OVLOG_DEBUG("found possible match: 0x%016llx\n", ull{ii->item_id});
  m->possible = ii->item_id;
  return 0;
}

}  // namespace

void upload_done_cnx(peer_state* peer, uint64_t item_id, const uint8_t checksum[21],
                     basalt::BSError* error) {
  ovd_state* ovd = peer->daemon;
  row r;
  bool found = r.load(ovd, item_id, IIDB_TAKE_ITEM_LOCK) == 0;
  if (found) {
    if (!(r.ii.state & kStateUploading))
      OVLOG_DEBUG("item 0x%016llx not marked as uploading\n", ull{item_id});
  } else {
    OVLOG_DEBUG("failed to get item 0x%016llx to update upload status. looking for an "
                "equivalent by checksum\n",
                ull{item_id});
    upload_match m;
    m.searched = item_id;
    iidb_iterate_by_state_and_checksum(ovd, 0, checksum, upload_match_cb, &m, 0);
    if (m.best != 0) {
      found = r.load(ovd, m.best, IIDB_TAKE_ITEM_LOCK) == 0;
      if (!found) OVLOG_ERR("failed to find best-match 0x%016llx\n", ull{m.best});
    }
    if (!found && m.possible != 0) {
      found = r.load(ovd, m.possible, IIDB_TAKE_ITEM_LOCK) == 0;
      if (!found) OVLOG_ERR("failed to find possible-match 0x%016llx\n", ull{m.possible});
    }
    if (!found && m.best == 0 && m.possible == 0)
      OVLOG_DEBUG("no item w/matching checksum found for 0x%016llx\n", ull{item_id});
  }
  if (error != nullptr) {
    OVLOG_ERR("uploading item 0x%016llx FAILED (error: %s)\n", ull{item_id},
              describe(error).c_str());
    if (basalt::bs_error_get_code(error) == cairnex::kCnxErrorSignatureChanged)
      OVLOG_ERR("cnx thinks the signature changed...\n");
    add_nbl_transfer_status(ovd, checksum, kUploadStatusFailed, 1);
  } else {
    OVLOG_DEBUG("uploading 0x%016llx finished.\n", ull{item_id});
    add_nbl_transfer_status(ovd, checksum, kUploadStatusDone, 1);
  }
  if (found && (r.ii.state & kStateUploading)) {
    r.ii.state &= ~kStateUploading;
    if (error != nullptr) r.ii.state |= kStateFailedUpload;
    if (iidb_update_item(ovd, &r.ii, kFieldState, 0) != 0)
      OVLOG_ERR("failed to update item 0x%016llx\n", ull{r.ii.item_id});
  }
  ftsvc().schedule_sync(ovd, peer, 0);
}

// ---- The daemon's engine ----

namespace {

int workpath_cb(void* ctx, peer_state*, uint64_t item_id, char* buf, size_t size) {
  auto* ovd = static_cast<ovd_state*>(ctx);
  const uint64_t id = item_id & ~kCnxTempIdBit;
  row r;
  if (r.load(ovd, id) != 0) return -1;
  const int len = ftsvc().ftr_dir_for_root(ovd, r.ii.root_id, buf, size);
  if (len < 0) return -1;
  const int n = std::snprintf(buf + len, size - static_cast<size_t>(len), "/cnx-0x%016llx",
                              ull{id});
  if (n < 0 || static_cast<size_t>(len + n) >= size) return -1;
  return len + n;
}

int fd_cb(void* ctx, peer_state*, uint64_t item_id, const uint8_t checksum[21]) {
  auto* ovd = static_cast<ovd_state*>(ctx);
  row r;
  if (r.load(ovd, item_id & ~kCnxTempIdBit) != 0) return -1;
  // The engine checks the bytes it reads; a record that names other data is not tried.
  if (std::memcmp(r.ii.checksum, checksum, 21) != 0) return -1;
  char path[OVD_PATH_MAX];
  if (iidb_get_path_for_item(&r.ii, path, ovd, 0, nullptr, 0) > 0) {
    const int fd = OV_OPEN(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd >= 0) return fd;
  }
  // An upload may be served from the item's data kept in the purgatory.
  if (cloud_current_services().purgatory_path_for_item(ovd, &r.ii, path) != 0) return -1;
  return OV_OPEN(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
}

void request_failed_cb(peer_state* peer, basalt::BSError* error) {
  respond_to_cnx_error(error, peer);
}

void activity_cb(void* ctx) { note_activity(static_cast<ovd_state*>(ctx)); }

bool person_cb(void* ctx, std::string* out) {
  return copy_personid_cstr(static_cast<ovd_state*>(ctx), out);
}

bool authorization_cb(void* ctx, std::string* out) {
  auto* ovd = static_cast<ovd_state*>(ctx);
  std::lock_guard<std::mutex> g(ovd->account_lock);
  *out = ovd->authorization;
  return !out->empty();
}

}  // namespace

cairnex::cnx_callbacks cloud_transfer_cnx_callbacks(ovd_state* ovd) {
  cairnex::cnx_callbacks cb;
  cb.version = 0;
  cb.context = ovd;
  cb.get_workpath = workpath_cb;
  cb.get_fd = fd_cb;
  cb.download_progress = download_progress_cnx;
  cb.download_complete = download_complete_cnx_only_from_cnx;
  cb.upload_progress = upload_progress_cnx;
  cb.upload_done = upload_done_cnx;
  cb.request_failed = request_failed_cb;
  cb.note_activity = activity_cb;
  cb.copy_person_id = person_cb;
  cb.copy_authorization = authorization_cb;
  return cb;
}

// ---- The ping after a download ----

void set_delayed_nbl_ping_ms(int ms) { g_ping_delay_ms.store(ms); }
int pending_nbl_pings() { return g_pending_pings.load(); }

void* delayed_nbl_ping(void* arg) {
  auto* ovd = static_cast<ovd_state*>(arg);
  std::this_thread::sleep_for(std::chrono::milliseconds(g_ping_delay_ms.load()));
  OVLOG_DEBUG("NOW pinging nbl peer.\n");
  for (peer_state* p = first_peer(ovd); p != nullptr; p = next_peer(ovd, p)) {
    if (is_cloud(p)) {
      ftsvc().schedule_sync(ovd, p, 0);
      break;
    }
  }
  ovd->nbl_failed_uploads.store(0);
  g_pending_pings.fetch_sub(1);
  return nullptr;
}

void nbl_ping_after_download(ovd_state* ovd, const item_info* ii) {
  if ((ii->state & kStateInCloud) || ovd->nbl_failed_uploads.load() <= 0) return;
  if (g_pending_pings.fetch_add(1) + 1 == 1) {
    OVLOG_DEBUG("there were failed nbl uploads but now that 0x%016llx completed, let's ping them "
                "again.\n",
                ull{ii->item_id});
    if (pthread_create_detached(delayed_nbl_ping, ovd) == pthread_t{}) g_pending_pings.fetch_sub(1);
  } else {
    OVLOG_DEBUG("there should already be a pending nbl deferred ping\n");
    g_pending_pings.fetch_sub(1);
  }
}

}  // namespace ovd

namespace ovd::cairnex {

// The daemon's engine: its callbacks are those of the cloud transfers.
int cnx_engine_create(ovd_state* ovd, cnx_engine** out) {
  cnx_engine_options options;
  options.runloop = basalt::bs_runloop_get_current();
  options.callbacks = cloud_transfer_cnx_callbacks(ovd);
  options.locally_satisfied_gets = true;
  if (!ovd->data_dir.empty()) options.registry_path = ovd->data_dir + "/chunk-registry.db";
  if (cnx_engine_create_with_options(options, out) != 0) {
    OVLOG_ERR("error creating cnx session\n");
    return -1;
  }
  return 0;
}

}  // namespace ovd::cairnex
