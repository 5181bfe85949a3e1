/*
 * Carries the transfer dialogue with the cloud peer in both directions. Wanted items wait in slots
 * until a sender asks for them; the answering tokens free the slots and start the downloads on the
 * chunk store's run-loop thread. Requests for items held here are matched by id, then by checksum,
 * then in purgatory, and what is found goes up on a detached thread per batch, or item by item to
 * a fake peer. Outcomes collect in a list that is sent whole and trimmed once delivered. The slots
 * have their own lock; the list and the host settings share the state lock.
 */
#include "sync/cloud_commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/ovd_state.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_items.h"
#include "itemdb/iidb_iter.h"
#include "itemdb/iidb_paths.h"
#include "itemdb/item.h"
#include "itemdb/item_flags.h"
#include "platform/omnivel/ftr.h"
#include "platform/omnivel/log.h"
#include "platform/omnivel/test_hooks.h"
#include "port/ovd_files.h"
#include "port/runloop_thread.h"
#include "sync/apply_services.h"
#include "sync/http_shared.h"
#include "sync/kill.h"
#include "sync/msg_io.h"
#include "sync/peer.h"
#include "sync/sync.h"
#include "tracking/checksum.h"
#include "tracking/purgatory.h"
#include "transfer/cloud_transfer.h"
#include "transfer/download_complete.h"
#include "transfer/file_transfer.h"
#include "transfer/http.h"

namespace ovd {

namespace {

using ull = unsigned long long;
using cairnex::cnx_item;

// Items that cannot be handed over as they are.
constexpr uint64_t kNotServable = kStateNotLiveYet | kStateDead | kStateInFtr | kStateNeedsFtr |
                                  kStateFailedFtr | kStateNotReadyForFtr | kStatePendingFault |
                                  kStateFault;

// Null stands for the defaults. The pointer is atomic because the run-loop and upload threads read
// it as well as the message handlers.
std::atomic<const cloud_services*> g_services{nullptr};
// Counts batches, not items: raised before a thread is started, lowered as that thread's last
// step, or at once when the start fails.
std::atomic<int> g_uploads_in_flight{0};


// Adding a bit reads and rewrites the whole word, so it is done under the peer's lock; without it
// two callers could lose each other's bit.
void add_peer_flags(peer_state* peer, uint64_t bits) {
  std::lock_guard<std::mutex> g(peer->lock);
  peer->flags |= bits;
}

bool is_cloud(peer_state* peer) { return (peer_flags(peer) & kPeerNimbrel) != 0; }

// A staged item passes whatever its other bits say: staged together with needs-ftr is usable,
// needs-ftr alone is not.
bool usable(const item_info* ii) {
  return (ii->state & kStateStaged) != 0 || (ii->state & kNotServable) == 0;
}

void log_bad_state(const item_info* ii) {
  char desc[512];
  describe_item_state(desc, sizeof desc, ii->state);
  OVLOG_ERR("item 0x%016llx has bad state %s\n", static_cast<ull>(ii->item_id), desc);
}

// The buffer holds two hex digits for each of the 21 bytes, 42 in all, and the terminator.
std::string checksum_text(const uint8_t checksum[21]) {
  char text[43];
  make_checksum_string_from_sha1(checksum, text);
  return text;
}

// An owned record that frees its fields.
struct item_row {
  item_info ii{};
  item_row() = default;
  // A copy would share the field pointers, and both destructors would free them.
  item_row(const item_row&) = delete;
  item_row& operator=(const item_row&) = delete;
  ~item_row() { free_item_info_fields(&ii); }
  // 0, ENOENT or -1.
  int load(ovd_state* ovd, uint64_t item_id, int flags = 0) {
    // The previous record is freed and wiped first, so one row can be loaded again without leaking
    // or mixing fields. The id is the lookup key and has to be set after the wipe.
    free_item_info_fields(&ii);
    std::memset(&ii, 0, sizeof ii);
    ii.item_id = item_id;
    return iidb_get_item(ovd, IIDB_KEY_ITEM_ID, &ii, flags);
  }
};

// Returns a copy, so the caller can go on using the URL after the account lock is released, even
// if the setting is replaced meanwhile.
std::string copy_content_url(ovd_state* ovd) {
  std::lock_guard<std::mutex> g(ovd->account_lock);
  return ovd->content_url;
}

// Reads one item line of a batch: the reader's words, at least min_words of them. 0, or -1.
int read_item_line(msg_reader* r, int index, int min_words) {
  // Checking the word count here lets callers index argv up to min_words - 1 without a test of
  // their own.
  if (msg_get_next_line(r) != 0 || r->argc < min_words) {
    OVLOG_ERR("failed reading item %d\n", index);
    return -1;
  }
  return 0;
}

// A token word, its single quotes (when present) removed, at most 27 characters kept.
void take_token(const char* word, char out[28]) {
  // Quotes come off only as a pair: five characters holding abc in quotes leave abc, while a lone
  // leading quote stays part of the token. The cut at 27 leaves room for the terminator.
  size_t len = std::strlen(word);
  if (len >= 2 && word[0] == '\'' && word[len - 1] == '\'') {
    ++word;
    len -= 2;
  }
  if (len > 27) len = 27;
  std::memcpy(out, word, len);
  out[len] = '\0';
}

void mark_upload_failed(ovd_state* ovd, const cnx_item* items, int count) {
  for (int i = 0; i < count; ++i) {
    // The load serves to find out whether the row still exists. A missing item is logged and
    // passed over, so that the rest of the batch is still marked.
    item_row row;
    if (row.load(ovd, items[i].item_id) != 0) {
      OVLOG_ERR("failed to get item 0x%016llx to update upload status\n",
                static_cast<ull>(items[i].item_id));
      continue;
    }
    // The first mask is cleared and the second set, so this one call turns uploading into failed.
    if (iidb_update_item_state(ovd, items[i].item_id, kStateUploading, kStateFailedUpload, 0) !=
        0)
      OVLOG_ERR("failed to update item 0x%016llx\n", static_cast<ull>(items[i].item_id));
  }
}

// ---- Uploads ----

struct put_items_record {
  peer_state* peer = nullptr;
  std::vector<cnx_item> items;
  std::string url;
  uint32_t flags = 0;
  basalt::BSError* error = nullptr;
  // Starts as a failure, so that a run-loop call that never reaches the engine, for example
  // because there is none, still reads as failed.
  int result = -1;
};

// Runs on the chunk store's thread. The return value carries nothing: result and error go back
// through the record, which the waiting upload thread owns.
void* cnx_put_items_on_engine(void* arg) {
  auto* rec = static_cast<put_items_record*>(arg);
  ovd_state* ovd = rec->peer->daemon;
  if (ovd->cnx_engine == nullptr) return nullptr;
  rec->result = cloud_current_services().cnx_put_items(
      ovd->cnx_engine, rec->peer, rec->items.data(), static_cast<int>(rec->items.size()),
      rec->url.c_str(), rec->flags, &rec->error);
  return nullptr;
}

// A negative code accepts any error of the chunk store's domain; other values must match exactly.
// The domains are compared as text, and a null error or domain text gives false.
bool is_cnx_error(const basalt::BSError* e, int code) {
  if (e == nullptr) return false;
  const char* d = basalt::bs_string_get_cstring(basalt::bs_error_get_domain(e));
  const char* ours = basalt::bs_string_get_cstring(cairnex::cnx_error_domain());
  return d != nullptr && std::strcmp(d, ours) == 0 && (code < 0 || bs_error_get_code(e) == code);
}

// Body of one upload thread. It takes ownership of the record, waits while the run loop hands the
// batch to the engine, then marks failed rows, reacts to the error and releases it.
void* do_cnx_put_items_thread(void* arg) {
  std::unique_ptr<put_items_record> rec(static_cast<put_items_record*>(arg));
  ovd_state* ovd = rec->peer->daemon;
  int err = 0;
  perform_on_runloop_and_wait(ovd->cnx_thread, cnx_put_items_on_engine, rec.get(), &err);
  if (err != 0 || rec->result != 0) {
    OVLOG_ERR("failed calling cnx_put_items for %d items (items[0] 0x%016llx)\n",
              static_cast<int>(rec->items.size()), static_cast<ull>(rec->items[0].item_id));
  }
  if (is_cnx_error(rec->error, cairnex::kCnxErrorUploadsFailed))
    mark_upload_failed(ovd, rec->items.data(), static_cast<int>(rec->items.size()));
  if (rec->error != nullptr) {
    respond_to_cnx_error(rec->error, rec->peer);
    basalt::bs_release(rec->error);
  }
  // The record is freed before the count drops, so whoever sees zero uploads in flight knows that
  // no upload thread still holds a batch.
  rec.reset();
  g_uploads_in_flight.fetch_sub(1);
  return nullptr;
}

// ---- Default services ----

int default_ftr_put(ovd_state* ovd, peer_state* peer, uint64_t item_id,
                    const uint8_t checksum[21]) {
  return omnivel::ftr_put(ovd->ftr_engine, peer, item_id, checksum, 0);
}

// A cloud request that ended without data: the completion takes its failure route.
int download_failed(ovd_state* ovd, peer_state* peer, uint64_t item_id, int) {
  // The error number is dropped here; the null data arguments and kCompleteNoData are what tell
  // the completion that nothing came.
  return download_complete(ovd, peer, item_id, nullptr, nullptr, kCompleteNoData);
}

void decr_ftr_count(peer_state* peer) { peer_decr_ftr_count(peer); }

int purgatory_path(ovd_state* ovd, const item_info* ii, char* path) {
  return purgatory_path_for_item(ovd, ii, path, OVD_PATH_MAX, 0);
}

int local_path(ovd_state* ovd, const item_info* ii, char* path) {
  // A positive result is success for the path call; it is turned into the table's 0, and both zero
  // and negative results become -1.
  return iidb_get_path_for_item(ii, path, ovd, 0, nullptr, 0) > 0 ? 0 : -1;
}

int start_detached(void* (*body)(void*), void* arg) {
  // A zero-valued handle is taken to mean that no thread was started, in which case the caller
  // still owns arg.
  return pthread_create_detached(body, arg) != pthread_t{} ? 0 : -1;
}

// ---- Serving one requested item ----

struct served_item {
  cnx_item item;
  bool keep = false;
};

// Whether a file is at the path: 1 yes, 0 definitely not (no such file), -1 unknown.
int file_is_there(const char* path) {
  // lstat does not follow a symbolic link, so a link whose target is gone still counts as present.
  // Errors such as EACCES give -1, since they do not prove that the file is missing.
  struct ::stat st {};
  if (::lstat(path, &st) == 0) return 1;
  return errno == ENOENT ? 0 : -1;
}

// Nothing can serve the requested item: the cloud hears of it and, when this device made the item
// and its data is gone for sure, the item is killed.
void give_up_on_item(ovd_state* ovd, item_row* row, bool have_row, const cnx_item& wanted) {
  // Queued before any of the early returns, under the checksum that was asked for, so the failure
  // is reported even when there is no row.
  add_nbl_transfer_status(ovd, wanted.checksum, kTransferStatusFailed, 1);
  if (!have_row) return;
  item_info* ii = &row->ii;
  // A zero return ends the work here; the checks below are for items that the generation kill did
  // not settle.
  if (kill_generation_if_necessary(ii, ovd) == 0) return;
  peer_state* me = ovd->this_peer;
  // The top 16 bits of an item id are compared with this device's alias: 0x0003000000000012 >> 48
  // is 3. Items with another alias, and items marked data-dropped, are not killed from here.
  const bool ours = me != nullptr && (ii->item_id >> 48) == me->alias;
  if (!ours || (ii->state & kStateDataDropped) != 0) return;
  char path[OVD_PATH_MAX];
  if (cloud_current_services().local_path_for_item(ovd, ii, path) != 0) {
    // A kill becomes a delete on every device: only a file that is surely gone is killed.
    OVLOG_ERR("cannot build the path of 0x%016llx: keeping it\n", static_cast<ull>(ii->item_id));
    return;
  }
  // The last log below prints errno as this lstat left it, so no other call may be put between the
  // two.
  const int there = file_is_there(path);
  if (there == 0) {
    OVLOG_DEBUG("we don't have the data for 0x%016llx.  killing it.\n",
                static_cast<ull>(ii->item_id));
    // The kill writes the row: under the item's lock, on the row as it is now.
    item_row locked;
    // When the row has vanished or cannot be loaded under the lock, nothing is killed.
    if (locked.load(ovd, ii->item_id, IIDB_TAKE_ITEM_LOCK) == 0)
      kill_item(nullptr, ovd, &locked.ii, 0);
  } else if (there < 0) {
    OVLOG_ERR("cannot look at \"%s\" for 0x%016llx (%s): keeping it\n", path,
              static_cast<ull>(ii->item_id), std::strerror(errno));
  } else {
    OVLOG_DEBUG("we still have data for 0x%016llx @ %s.\n", static_cast<ull>(ii->item_id), path);
  }
}

// Finds what serves one requested item; false when nothing can.
bool serve_item(ovd_state* ovd, peer_state* peer, bool fake_nbl, cnx_item* it) {
  // Kept aside because the entry's own id may be replaced by that of an equivalent item, while the
  // log still has to name the one asked for.
  const uint64_t requested = it->item_id;
  item_row row;
  // An id of 0, which the caller sets when an alias cannot be translated, skips the lookup by id
  // and leads straight to the checksum search.
  const bool have_row = requested != 0 && row.load(ovd, requested) == 0;
  if (have_row) {
    OVLOG_DEBUG("considering sending to peer 0x%04x %s\n", peer->alias, row.ii.filename);
    if (usable(&row.ii)) {
      // A matching id is not enough: the item's content may differ from what was asked for, and
      // must not go out under the requested checksum.
      if (std::memcmp(row.ii.checksum, it->checksum, 21) == 0) {
        // The mark belongs to batches handled by an upload thread, which can turn it into a failed
        // one. Items for a fake peer go through ftr_put and do not get it. A failed update is
        // logged and the item is served all the same.
        if (!fake_nbl && iidb_update_item_state(ovd, requested, 0, kStateUploading, 0) != 0)
          OVLOG_ERR("failed to update item 0x%016llx\n", static_cast<ull>(requested));
        return true;
      }
      OVLOG_ERR("item 0x%016llx has checksum mismatch (%s)\n", static_cast<ull>(requested),
                checksum_text(row.ii.checksum).c_str());
    } else {
      log_bad_state(&row.ii);
    }
  }
  OVLOG_DEBUG("trying to find an equivalent item by its checksum instead...\n");
  // Filled in by the callback at the first usable match; zero means none. Shadowed items are
  // walked only if the first walk leaves it at zero, so ordinary items are preferred.
  uint64_t found = 0;
  iidb_iterate_by_state_and_checksum(ovd, 0, it->checksum, find_item_with_checksum_cb, &found, 0);
  if (found == 0) {
    OVLOG_DEBUG("no regular item found.  trying shadow items.\n");
    iidb_iterate_by_state_and_checksum(ovd, kStateShadowed, it->checksum,
                                       find_item_with_checksum_cb, &found, 0);
  }
  if (found != 0) {
    OVLOG_DEBUG("found item 0x%016llx to replace 0x%016llx\n", static_cast<ull>(found),
                static_cast<ull>(requested));
    // The same content under another id will do. The entry goes out with the replacement's id but
    // keeps the requested checksum and token.
    it->item_id = found;
    return true;
  }
  // The purgatory path is built from the row, so this last try needs one. Anything but a definite
  // yes from the file check counts as not found, and the engine is given the item under the
  // requested id.
  if (have_row) {
    char path[OVD_PATH_MAX];
    if (cloud_current_services().purgatory_path_for_item(ovd, &row.ii, path) == 0 &&
        file_is_there(path) == 1) {
      OVLOG_DEBUG("found item 0x%016llx in purgatory (%s)\n", static_cast<ull>(requested), path);
      apply_current_services().ftr_add(ovd, requested, it->checksum);
      return true;
    }
  }
  OVLOG_DEBUG("sending failed-transfer reply for 0x%016llx (local: 0x%016llx)\n",
              static_cast<ull>(requested), static_cast<ull>(have_row ? row.ii.item_id : 0));
  give_up_on_item(ovd, &row, have_row, *it);
  return false;
}

}  // namespace

// ---- Services ----

cloud_services cloud_default_services() {
  // Starts with all entries null, so a field added to the table needs its line here before
  // anything calls it.
  cloud_services s{};
  s.cnx_put_items = cairnex::cnx_put_items;
  s.cnx_get_items = cairnex::cnx_get_items;
  s.ftr_put = default_ftr_put;
  s.download_complete = download_failed;
  s.peer_decr_ftr_count = decr_ftr_count;
  s.purgatory_path_for_item = purgatory_path;
  s.local_path_for_item = local_path;
  s.start_thread = start_detached;
  return s;
}

const cloud_services& cloud_current_services() {
  // Built on first use; the language runs the initialiser of a local static once, even when
  // several threads arrive together.
  static const cloud_services defaults = cloud_default_services();
  const cloud_services* s = g_services.load();
  return s != nullptr ? *s : defaults;
}

// Keeps the pointer and not a copy, unlike apply_set_services, so the table has to outlive its
// use.
void cloud_set_services(const cloud_services* services) { g_services.store(services); }

int cloud_uploads_in_flight() { return g_uploads_in_flight.load(); }

// ---- Lists ----

void add_nbl_transfer_status(ovd_state* ovd, const uint8_t checksum[21], int code, int upload) {
  nbl_transfer_status st;
  // Bit 0 holds the direction and the seven bits above it the code: code 5 for an upload gives (5
  // << 1) | 1 = 0x0b. A code above 127 would lose its higher bits.
  st.status = static_cast<uint8_t>(((code & 0x7f) << 1) | (upload != 0 ? 1 : 0));
  std::memcpy(st.checksum, checksum, 21);
  std::lock_guard<std::mutex> g(ovd->state_lock);
  ovd->nbl_statuses.push_back(st);
}

void nbl_transfer_statuses_delivered(ovd_state* ovd) {
  std::lock_guard<std::mutex> g(ovd->state_lock);
  // Entries are appended at the back, so those covered by the last send are at the front. With 3
  // sent and 2 added since, 3 of the 5 go and 2 stay for the next message. Zeroing the count
  // afterwards makes a repeated call remove nothing.
  const size_t n = std::min(ovd->nbl_statuses_sent, ovd->nbl_statuses.size());
  ovd->nbl_statuses.erase(ovd->nbl_statuses.begin(),
                          ovd->nbl_statuses.begin() + static_cast<std::ptrdiff_t>(n));
  ovd->nbl_statuses_sent = 0;
}

int nbl_want_item(ovd_state* ovd, uint64_t item_id, const uint8_t checksum[21]) {
  // Zero marks a free slot, so it cannot be stored as a wanted id.
  if (item_id == 0) return EINVAL;
  std::lock_guard<std::mutex> g(ovd->nbl_wanted_lock);
  nbl_wanted_item* free_slot = nullptr;
  // The walk goes on past the first free slot: with slot 0 free and the id already in slot 3,
  // stopping early would list the item twice. A full table gives ENOSPC, and the caller has to try
  // again later.
  for (nbl_wanted_item& w : ovd->nbl_wanted) {
    if (w.item_id == item_id) return EEXIST;
    if (w.item_id == 0 && free_slot == nullptr) free_slot = &w;
  }
  if (free_slot == nullptr) return ENOSPC;
  free_slot->item_id = item_id;
  std::memcpy(free_slot->checksum, checksum, 21);
  free_slot->requested = 0;
  return 0;
}

int nbl_forget_wanted_item(ovd_state* ovd, uint64_t item_id) {
  std::lock_guard<std::mutex> g(ovd->nbl_wanted_lock);
  for (nbl_wanted_item& w : ovd->nbl_wanted) {
    if (item_id != 0 && w.item_id == item_id) {
      // The whole slot is reset, so that the next item put here does not inherit the peer
      // restriction in asked_of, which nbl_want_item leaves as it is.
      w = nbl_wanted_item{};
      return 0;
    }
  }
  return ENOENT;
}

namespace {

// Takes the wanted slots not asked for yet that the peer is to be asked for, and marks them
// asked for.
std::vector<nbl_wanted_item> take_unrequested(ovd_state* ovd, const peer_state* peer,
                                              bool log_each) {
  std::vector<nbl_wanted_item> out;
  std::lock_guard<std::mutex> g(ovd->nbl_wanted_lock);
  for (nbl_wanted_item& w : ovd->nbl_wanted) {
    if (w.item_id == 0 || w.requested) continue;
    // With asked_of at 0 any peer may be asked; otherwise the slot waits for the peer with that
    // alias.
    if (w.asked_of != 0 && w.asked_of != peer->alias) continue;
    if (log_each)
      OVLOG_DEBUG("requesting a download token for item 0x%016llx\n",
                  static_cast<ull>(w.item_id));
    // Set under the same lock as the test above, so two senders running at once cannot both take
    // the item. The slot stays occupied until an answer or nbl_forget_wanted_item frees it.
    w.requested = 1;
    out.push_back(w);
  }
  return out;
}

}  // namespace

// ---- Senders ----

int make_fake_get_tokens(char (*tokens)[28], int count) {
  // The index has at least two digits: 7 gives fake-get-token-07, which is 17 characters and fits
  // the 28-byte row.
  for (int i = 0; i < count; ++i) std::snprintf(tokens[i], 28, "fake-get-token-%.2d", i);
  return 0;
}

int send_upload_items(peer_state* peer, msg_context* out, const uint8_t (*checksums)[21],
                      const uint64_t* ids, int count) {
  ovd_state* ovd = peer->daemon;
  if (count <= 0) return 0;
  // The token array below has this many rows, and handle_upload_items refuses a larger count.
  if (count > kCloudBatchMax) count = kCloudBatchMax;
  char tokens[kCloudBatchMax][28];
  if (make_fake_get_tokens(tokens, count) != 0) {
    OVLOG_ERR("failed to generate transfer tokens for %d items.\n", count);
    return -1;
  }
  std::string host;
  int port;
  {
    // Host and port are copied under one lock, so they come from the same set-ftr-host message
    // even if a new one arrives now.
    std::lock_guard<std::mutex> g(ovd->state_lock);
    host = ovd->ftr_host;
    port = ovd->ftr_port;
  }
  if (host.empty()) {
    host = kPlaceholderFtrHost;
    port = kPlaceholderFtrPort;
  }
  // Room for every character to double when escaped, plus the terminator. handle_set_ftr_info
  // keeps the host shorter than OVD_PATH_MAX.
  char escaped[2 * OVD_PATH_MAX + 1];
  if (escape_string(host.c_str(), escaped, sizeof escaped) < 0) return -1;
  // The header's count is that of the lines that follow: an item that cannot be asked for is
  // left out of both, or the peer would read the next command as an item.
  std::vector<int> sendable;
  // The list keeps the original indexes, because ids, checksums and tokens are looked up by them
  // later. Of three items whose second has a zero checksum, 0 and 2 remain and the header says 2.
  for (int i = 0; i < count; ++i) {
    if (checksum_is_zero(checksums[i])) {
      OVLOG_ERR("invalid checksum not asking for item 0x%016llx", static_cast<ull>(ids[i]));
    } else if (tokens[i][0] == '\0') {
      OVLOG_WARN("null transfer token not asking for item 0x%016llx", static_cast<ull>(ids[i]));
    } else {
      sendable.push_back(i);
    }
  }
  if (sendable.empty()) return 0;
  OVLOG_DEBUG("sending an upload-items request for %d items to ftr host %s:%d\n",
              static_cast<int>(sendable.size()), host.c_str(), port);
  // The word order has to match the argv indexes in handle_upload_items: flags, host, port, count.
  if (_write_formatted_msg(out, "get-items %d \"%s\" %d %u\n", 0, escaped, port,
                           static_cast<unsigned>(sendable.size())) != 0) {
    OVLOG_ERR("failed sending upload-items to peer 0x%04x\n", peer->alias);
    return -1;
  }
  for (int i : sendable) {
    // The single quotes around the token are the ones that take_token removes on the receiving
    // side.
    if (_write_formatted_msg(out, "0x%016llx %s '%s'\n", static_cast<ull>(ids[i]),
                             checksum_text(checksums[i]).c_str(), tokens[i]) != 0) {
      OVLOG_ERR("failed sending upload-items to peer 0x%04x\n", peer->alias);
      return -1;
    }
  }
  // Reached after every line was written, so an empty or failed request does not mark the peer by
  // itself.
  add_peer_flags(peer, kPeerMustSendMsg);
  return 0;
}

int do_send_upload_items(msg_context* out, peer_state* peer) {
  OVLOG_DEBUG("looking for items to send a upload-items request for\n");
  std::vector<nbl_wanted_item> take = take_unrequested(peer->daemon, peer, false);
  if (take.empty()) return 0;
  std::vector<uint64_t> ids;
  // A vector of arrays keeps the 21-byte rows back to back, which is the layout the cast below
  // relies on.
  std::vector<std::array<uint8_t, 21>> sums(take.size());
  for (size_t i = 0; i < take.size(); ++i) {
    ids.push_back(take[i].item_id);
    std::memcpy(sums[i].data(), take[i].checksum, 21);
  }
  return send_upload_items(peer, out, reinterpret_cast<const uint8_t(*)[21]>(sums.data()),
                           ids.data(), static_cast<int>(ids.size()));
}

int send_transfer_status(const uint8_t* statuses, const uint8_t (*checksums)[21],
                         peer_state* peer, msg_context* out, int count) {
  for (int i = 0; i < count; ++i) {
    // A skipped entry is still counted as sent by do_send_transfer_status, so it leaves the list
    // on delivery with the others and does not come back in later messages.
    if (checksum_is_zero(checksums[i])) {
      OVLOG_ERR("invalid checksum not asking for item %d in the list of uploaded items", i);
      continue;
    }
    const std::string text = checksum_text(checksums[i]);
    // Undoes the packing of add_nbl_transfer_status: 0x0b is written as upload-status 0x5.
    const char* word = (statuses[i] & 1) != 0 ? "upload-status" : "download-status";
    if (_write_formatted_msg(out, "%s 0x%x %s\n", word, statuses[i] >> 1, text.c_str()) != 0) {
      OVLOG_ERR("failed sending transfer status cmd to peer 0x%04x for cksum %s\n", peer->alias,
                text.c_str());
      return -1;
    }
  }
  return 0;
}

int do_send_transfer_status(peer_state* peer, msg_context* out) {
  ovd_state* ovd = peer->daemon;
  {
    // The lock is held from counting the entries until the sent count is stored, so an entry added
    // meanwhile cannot be taken for a sent one. Entries stay listed until
    // nbl_transfer_statuses_delivered, so a message that got lost is made up for by the next send.
    std::lock_guard<std::mutex> g(ovd->state_lock);
    const size_t n = ovd->nbl_statuses.size();
    if (n == 0) return 0;
    OVLOG_DEBUG("sending transfer status for %d items.\n", static_cast<int>(n));
    std::vector<uint8_t> statuses(n);
    std::vector<std::array<uint8_t, 21>> sums(n);
    for (size_t i = 0; i < n; ++i) {
      statuses[i] = ovd->nbl_statuses[i].status;
      std::memcpy(sums[i].data(), ovd->nbl_statuses[i].checksum, 21);
    }
    if (send_transfer_status(statuses.data(), reinterpret_cast<const uint8_t(*)[21]>(sums.data()),
                             peer, out, static_cast<int>(n)) != 0)
      return -1;
    out->has_item_updates = 1;  // the request to the cloud must carry it
    ovd->nbl_statuses_sent = n;
  }
  // The state lock has been given back by now, so it is not held together with the peer's lock.
  add_peer_flags(peer, kPeerMustSendMsg);
  return 0;
}

int send_request_download_items(peer_state* peer, msg_context* out) {
  OVLOG_DEBUG("looking for items to send a cnx get request for\n");
  // Draws on the same slots as do_send_upload_items, so an item taken by one of the two is not
  // offered to the other. The last argument logs each item taken.
  std::vector<nbl_wanted_item> take = take_unrequested(peer->daemon, peer, true);
  if (take.empty()) return 0;
  if (_write_formatted_msg(out, "request-download-tokens %u %u\n", 0u,
                           static_cast<unsigned>(take.size())) != 0) {
    OVLOG_ERR("failed sending req-download-items to peer 0x%04x\n", peer->alias);
    return -1;
  }
  for (size_t i = 0; i < take.size(); ++i) {
    if (_write_formatted_msg(out, "0x%016llx %s\n", static_cast<ull>(take[i].item_id),
                             checksum_text(take[i].checksum).c_str()) != 0) {
      OVLOG_ERR("failed sending req-download-tokens-item-id %d to peer 0x%04x\n",
                static_cast<int>(i), peer->alias);
      return -1;
    }
  }
  add_peer_flags(peer, kPeerMustSendMsg);
  return 0;
}

// ---- Handlers ----

int find_item_with_checksum_cb(void* found_id, item_info* ii) {
  // Returning 0 lets the walk go on past an item that cannot be served; returning 1 ends it, so
  // the first usable match stands.
  if (!usable(ii)) {
    log_bad_state(ii);
    return 0;
  }
  OVLOG_DEBUG("found item 0x%016llx\n", static_cast<ull>(ii->item_id));
  *static_cast<uint64_t*>(found_id) = ii->item_id;
  return 1;
}

int handle_upload_items(peer_state* peer, msg_context*, msg_context*, msg_reader* r) {
  // The five words are the command, flags, host, port and count. Host and port are not used by
  // this handler.
  if (check_parameters_for_cmd(5, 5, "get-items", r) != 0) return -1;
  ovd_state* ovd = peer->daemon;
  // Pushing data and killing items on request: only the cloud may ask for that.
  if (!is_cloud(peer)) {
    OVLOG_ERR("get-items from non-cloud peer 0x%04x refused\n", peer->alias);
    return -1;
  }
  const bool fake_nbl = (peer_flags(peer) & kPeerFakeNbl) != 0;
  uint64_t xfer_flags = 0, count = 0;
  if (parse_line_u64(r->argv[1], UINT32_MAX, &xfer_flags) != 0 ||
      parse_line_u64(r->argv[4], UINT32_MAX, &count) != 0)
    return -1;
  // Checked before any item line is read, so that the number sent by the peer cannot make the loop
  // or the batch grow past the limit.
  if (count > static_cast<uint64_t>(kCloudBatchMax)) {
    OVLOG_ERR("too many items requested (%d)!\n", static_cast<int>(count));
    return -1;
  }
  std::vector<cnx_item> batch;
  // The item lines carry transfer tokens, hence the flag. Each way out of the loop has to clear
  // it, or it would stay on for later commands read through the same reader.
  r->secret_lines = true;
  for (int i = 0; i < static_cast<int>(count); ++i) {
    if (read_item_line(r, i, 3) != 0) {
      r->secret_lines = false;
      return -1;
    }
    cnx_item it;
    uint64_t item_id = 0;
    if (parse_line_u64(r->argv[0], UINT64_MAX, &item_id) != 0 ||
        make_sha1_from_checksum_string(r->argv[1], it.checksum) != 0) {
      OVLOG_ERR("failed reading item %d\n", i);
      r->secret_lines = false;
      return -1;
    }
    // An id whose alias cannot be translated names another device's item here: it is looked
    // for by its checksum only.
    if (!fake_nbl && realias_id(peer, &item_id) != 0) item_id = 0;
    // By now the id has been translated in place, or set to 0; the ids of a fake peer are taken as
    // sent.
    it.item_id = item_id;
    take_token(r->argv[2], it.token);
    batch.push_back(it);
  }
  r->secret_lines = false;

  std::vector<cnx_item> served;
  // serve_item may swap the entry's id, so it works on a reference and the copy for served is made
  // afterwards.
  for (cnx_item& it : batch) {
    if (serve_item(ovd, peer, fake_nbl, &it)) served.push_back(it);
  }
  // Failures add up over several requests: 3 items asked for and 1 served adds 2. A request with
  // nothing left unserved, even an empty one, sets the count back to 0.
  const int unserved = static_cast<int>(batch.size() - served.size());
  if (unserved == 0) {
    ovd->nbl_failed_uploads.store(0);
  } else {
    ovd->nbl_failed_uploads.fetch_add(unserved);
  }
  if (served.empty()) return 0;
  const std::string url = copy_content_url(ovd);
  OVLOG_DEBUG("ready to send %d items to %s w/flags %d (item-id[0] 0x%016llx)\n",
              static_cast<int>(served.size()), url.c_str(), static_cast<int>(xfer_flags),
              static_cast<ull>(served[0].item_id));
  const cloud_services& svc = cloud_current_services();
  // A fake peer is served straight through the transfer engine. No thread is started, so the
  // in-flight count is not touched.
  if (fake_nbl) {
    for (const cnx_item& it : served) {
      OVLOG_DEBUG("pushing 0x%016llx to fake-nbl peer\n", static_cast<ull>(it.item_id));
      svc.ftr_put(ovd, peer, it.item_id, it.checksum);
    }
    return 0;
  }
  auto rec = std::make_unique<put_items_record>();
  rec->peer = peer;
  rec->items = served;
  rec->url = url;
  rec->flags = static_cast<uint32_t>(xfer_flags);
  for (const cnx_item& it : served) {
    uint64_t first8 = 0;
    // Packs the first 8 of the 21 bytes, the first one highest: 01 02 up to 08 becomes
    // 0x0102030405060708.
    for (int b = 0; b < 8; ++b) first8 = (first8 << 8) | it.checksum[b];
    char hook[128];
    // The text comes to at most 68 characters, so nothing is cut off and n is its real length.
    const int n = std::snprintf(hook, sizeof hook,
                                "ftr upload-starts filename:%s checksum:0x%llx\n",
                                "cnx-put-file", static_cast<ull>(first8));
    omnivel::send_test_hook(hook, static_cast<size_t>(n));
  }
  // One thread per batch; it owns the record from here.
  g_uploads_in_flight.fetch_add(1);
  // The count went up before the start because the thread lowers it at its end and may finish
  // before this function goes on. From a successful start onwards raw must not be touched here.
  put_items_record* raw = rec.release();
  if (svc.start_thread(do_cnx_put_items_thread, raw) != 0) {
    // No thread ran, so the record is taken back to be freed here, the count is lowered in the
    // thread's place, and the items' state is changed to failed.
    std::unique_ptr<put_items_record> back(raw);
    g_uploads_in_flight.fetch_sub(1);
    OVLOG_ERR("failed to start the upload of %d items\n", static_cast<int>(back->items.size()));
    mark_upload_failed(ovd, back->items.data(), static_cast<int>(back->items.size()));
  }
  return 0;
}

namespace {

// Ends a get that will bring no data: the completion hears of it first, then the peer's count is
// lowered. A caller must not lower the count again for the same item.
void fail_download(ovd_state* ovd, peer_state* peer, uint64_t item_id, int error) {
  const cloud_services& svc = cloud_current_services();
  svc.download_complete(ovd, peer, item_id, error);
  svc.peer_decr_ftr_count(peer);
}

// Checks one token for the real cloud peer: true when its download goes on.
bool take_download_token(ovd_state* ovd, peer_state* peer, cnx_item& it) {
  item_row row;
  // Its slot was freed: an item dropped here gives its running get back.
  if (row.load(ovd, it.item_id) != 0) {
    OVLOG_ERR("failed to get item 0x%016llx for received download token\n",
              static_cast<ull>(it.item_id));
    cloud_current_services().peer_decr_ftr_count(peer);
    return false;
  }
  OVLOG_DEBUG("received download token for %s\n", row.ii.filename);
  it.size = row.ii.size;  // what the chunk store's manifest must add up to
  const uint64_t st = row.ii.state;
  // Tested before the token bit, so that a dead item takes the failure route whatever its other
  // bits say.
  if (st & kStateDead) {
    OVLOG_ERR("item 0x%016llx is dead and does not need a download token!\n",
              static_cast<ull>(it.item_id));
    fail_download(ovd, peer, it.item_id, ENOENT);
    return false;
  }
  // An item that is not waiting for a token may already be in transfer, so its download is not
  // reported as failed; the count alone is lowered.
  if (!(st & kStateFtrDltoken)) {
    if (st & kStateInFtr) {
      OVLOG_ERR("item 0x%016llx does not need a download token!\n", static_cast<ull>(it.item_id));
    } else {
      OVLOG_ERR("item 0x%016llx did NOT have II_ITEM_FTR_DLTOKEN set\n",
                static_cast<ull>(it.item_id));
    }
    cloud_current_services().peer_decr_ftr_count(peer);
    return false;
  }
  if (it.token[0] == '%') {
    // An error text of the cloud in place of a token.
    OVLOG_ERR("item 0x%016llx got an invalid token (%s)\n", static_cast<ull>(it.item_id),
              it.token + 1);
    fail_download(ovd, peer, it.item_id, EACCES);
    return false;
  }
  // It waits for its data now, no longer for a token.
  if (iidb_update_item_state(ovd, it.item_id, kStateFtrDltoken, 0, 0) != 0)
    OVLOG_ERR("failed to update state for 0x%016llx\n", static_cast<ull>(it.item_id));
  return true;
}

// Lives on the caller's stack and points into the caller's vector, which works because the caller
// waits for the run loop. Nothing may keep a pointer to it after the call.
struct get_items_call {
  peer_state* peer;
  const std::vector<cnx_item>* items;
  std::string url;
  uint32_t flags;
  basalt::BSError* error = nullptr;
  int result = -1;
};

// Without an engine the result stays -1, and the caller then fails each item of the batch.
void* cnx_get_items_on_engine(void* arg) {
  auto* call = static_cast<get_items_call*>(arg);
  ovd_state* ovd = call->peer->daemon;
  if (ovd->cnx_engine == nullptr) return nullptr;
  call->result = cloud_current_services().cnx_get_items(
      ovd->cnx_engine, call->peer, call->items->data(), static_cast<int>(call->items->size()),
      call->url.c_str(), call->flags, &call->error);
  return nullptr;
}

}  // namespace

int handle_download_tokens_response(peer_state* peer, msg_context*, msg_context*, msg_reader* r) {
  if (check_parameters_for_cmd(3, 3, "download-tokens-response", r) != 0) return -1;
  ovd_state* ovd = peer->daemon;
  uint64_t count = 0, flags = 0;
  if (parse_line_u64(r->argv[1], UINT32_MAX, &count) != 0 ||
      parse_line_u64(r->argv[2], UINT32_MAX, &flags) != 0)
    return -1;
  if (count > static_cast<uint64_t>(kCloudBatchMax)) {
    OVLOG_ERR("too many download tokens in response (%d >= %d)\n", static_cast<int>(count),
              kCloudBatchMax);
    return -1;
  }
  OVLOG_DEBUG("got a download-tokens-response request for %d items (flags: 0x%x)\n",
              static_cast<int>(count), static_cast<unsigned>(flags));
  const uint64_t pf = peer_flags(peer);
  // The cloud bit alone is not enough, since the fake peer is told apart by a bit of its own.
  const bool real_cloud = (pf & kPeerNimbrel) && !(pf & kPeerFakeNbl);
  std::vector<cnx_item> batch;
  r->secret_lines = true;
  for (int i = 0; i < static_cast<int>(count); ++i) {
    cnx_item it;
    if (read_item_line(r, i, 3) != 0) {
      r->secret_lines = false;
      return -1;
    }
    if (parse_line_u64(r->argv[0], UINT64_MAX, &it.item_id) != 0 ||
        make_sha1_from_checksum_string(r->argv[1], it.checksum) != 0) {
      OVLOG_ERR("failed reading item %d\n", i);
      r->secret_lines = false;
      return -1;
    }
    // Untranslatable: it matches no wanted item.
    if (realias_id(peer, &it.item_id) != 0) it.item_id = 0;
    OVLOG_DEBUG("download token for item 0x%016llx\n", static_cast<ull>(it.item_id));
    take_token(r->argv[2], it.token);
    batch.push_back(it);
  }
  r->secret_lines = false;
  // Tested after the item lines have been read, so that they are used up and the reader stands at
  // the next command.
  if (!real_cloud) {
    OVLOG_DEBUG("ignoring download tokens from peer 0x%04x\n", peer->alias);
    return 0;
  }
  std::vector<cnx_item> go;
  for (cnx_item& it : batch) {
    bool asked = false;
    {
      // The lock covers the search and the reset of the slot; the db and service work in
      // take_download_token is done without it.
      std::lock_guard<std::mutex> g(ovd->nbl_wanted_lock);
      // The answer frees the item's slot for the next wanted item.
      for (nbl_wanted_item& w : ovd->nbl_wanted) {
        if (w.item_id != 0 && w.item_id == it.item_id) {
          asked = true;
          w = nbl_wanted_item{};
          break;
        }
      }
    }
    if (!asked) {
      OVLOG_ERR("we received a dltoken for item 0x%016llx but we didn't ask for it\n",
                static_cast<ull>(it.item_id));
      return -1;
    }
    if (take_download_token(ovd, peer, it)) {
      go.push_back(it);
      go.back().item_id |= kCnxTempIdBit;  // the data travels under the temporary id
    }
  }
  if (go.empty()) return 0;
  iidb_flush(0, ovd);
  get_items_call call{peer, &go, copy_content_url(ovd), static_cast<uint32_t>(flags)};
  int err = 0;
  perform_on_runloop_and_wait(ovd->cnx_thread, cnx_get_items_on_engine, &call, &err);
  if (err != 0 || call.result != 0) {
    OVLOG_ERR("failed calling cnx_get_items for %d items (items[0] 0x%016llx)\n",
              static_cast<int>(go.size()), static_cast<ull>(go[0].item_id));
    // The store's own code when it gave an error, otherwise EIO, for example when there is no
    // engine.
    const int code = call.error != nullptr ? static_cast<int>(bs_error_get_code(call.error)) : EIO;
    // The temporary bit is taken off again, because the completion has to be given the item's
    // plain id.
    for (const cnx_item& it : go) fail_download(ovd, peer, it.item_id & ~kCnxTempIdBit, code);
  }
  // Done whatever the result was: an error handed back belongs to this function and has to be
  // released here.
  if (call.error != nullptr) {
    respond_to_cnx_error(call.error, peer);
    basalt::bs_release(call.error);
  }
  return 0;
}

int handle_set_ftr_info(peer_state* peer, msg_context*, msg_context*, msg_reader* r) {
  if (check_parameters_for_cmd(4, 4, "set-ftr-host", r) != 0) return -1;
  if (!is_cloud(peer)) {
    OVLOG_ERR("set-ftr-host from non-cloud peer 0x%04x refused\n", peer->alias);
    return -1;
  }
  uint64_t flags = 0, port = 0;
  if (parse_line_u64(r->argv[1], UINT32_MAX, &flags) != 0 ||
      parse_line_u64(r->argv[3], 65535, &port) != 0 || r->argv[2][0] == '\0' ||
      std::strlen(r->argv[2]) >= OVD_PATH_MAX)
    return -1;
  ovd_state* ovd = peer->daemon;
  // Every word has been checked before this point, so a refused message leaves the old settings as
  // they were, and the three values change together.
  std::lock_guard<std::mutex> g(ovd->state_lock);
  ovd->ftr_host_flags = static_cast<uint32_t>(flags);
  ovd->ftr_host = r->argv[2];
  ovd->ftr_port = static_cast<int>(port);
  return 0;
}

// ---- Chunk-store errors ----

void respond_to_cnx_error(const basalt::BSError* error, peer_state* peer) {
  // The codes below have their meaning in the chunk store's domain alone; the same number from
  // another domain must not cause a reconnect. A null error returns here too.
  if (!is_cnx_error(error, -1)) return;
  ovd_state* ovd = peer->daemon;
  const http_services& http = http_current_services();
  const auto code = bs_error_get_code(error);
  if (code == cairnex::kCnxErrorAccountMoved) {
    OVLOG_ERR("Got cnx account moved failure, refetching auth bag.\n");
    // The old configuration is cleared before the new bag is fetched. Without a bag the connection
    // is still closed and a reconnect set for 5 seconds later.
    http.clear_nbl_configuration(ovd);
    basalt::BSDictionary* bag = http.copy_nbl_bag(1);
    if (bag != nullptr) {
      http.apply_nbl_bag(ovd, bag, 0);
      basalt::bs_release(bag);
    }
    http.close_connection_to_peer(peer, 0);
    http.deferred_connect_to_nbl(ovd, 5);
  } else if (code == cairnex::kCnxErrorRetryRequested) {
    OVLOG_ERR("Got cnx retry requested. Reconnecting to peer after delay.\n");
    // Stays at 120 seconds when the error has no user info, no value under the key, a value that
    // is not a string, or one that the clamp turns into 0.
    uint32_t delay = 120;
    const basalt::BSDictionary* info = basalt::bs_error_get_user_info(error);
    if (info != nullptr) {
      basalt::BSString* key = basalt::bs_string_create_with_cstring(
          basalt::kBSAllocatorDefault, cairnex::kCnxRetryAfterKey);
      // The lookup returns a borrowed value, so v is not released, while the key was created here
      // and is. v is valid as long as the error that holds it.
      const void* v = basalt::bs_dictionary_get_value(info, key);
      basalt::bs_release(key);
      // The store's wish is bounded: a huge or zero delay must not stall or hammer the cloud.
      const uint32_t secs =
          v != nullptr && basalt::bs_get_type_id(v) == basalt::kBSStringTypeID
              ? cairnex::cnx_clamp_retry_after(
                    basalt::bs_string_get_cstring(static_cast<const basalt::BSString*>(v)))
              : 0;
      if (secs != 0) delay = secs;
    }
    http.close_connection_to_peer(peer, 0);
    http.deferred_connect_to_nbl(ovd, delay);
  }
}

}  // namespace ovd
