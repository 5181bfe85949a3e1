/*
 * Turns flag words and item records into short text for logs, within a buffer of fixed size. The
 * describe functions wrap the caller's buffer in a desc_out, let the put helpers append to it and
 * return what finish reports. The shared state is len, which counts the text that was wanted and
 * not just what fitted, so reaching size marks the output as cut. Flag words go through name
 * tables and append_flag_name, which strikes out the bits it has named; describe_item_info strings
 * the same helpers together for a whole record.
 */
#include "itemdb/item_flags.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "itemdb/item.h"
#include "tracking/checksum.h"

namespace ovd {
namespace {

using ull = unsigned long long;

// One row of a name table. A row matches when any of its bits is still unnamed, and it then uses
// up all of them, so with overlapping rows the earlier one would win.
struct flag_name {
  uint64_t bits;
  const char* name;
};

// Each table is in the word's printing order.
constexpr flag_name kStateNames[] = {
    {kStateNotLiveYet, "not-live-yet"},
    {kStateRemapEntry, "remap-entry"},
    {kStateDead, "dead"},
    {kStatePendingDelete, "pending-delete"},
    {kStatePendingRename, "pending-rename"},
    {kStateIgnored, "ignored"},
    {kStateRootDir, "root-dir"},
    {kStateInFtr, "in-ftr"},
    {kStateFtrDltoken, "ftr-dltoken"},
    {kStateShadowed, "shadowed"},
    {kStateLostConflict, "lost-conflict"},
    {kStateNeedsCreation, "needs-creation"},
    {kStateStaged, "staged"},
    {kStatePkgRoot, "pkg-root"},
    {kStateInPkg, "in-pkg"},
    {kStateWeakPkg, "weakpkg"},
    {kStateBlockFtr, "block-ftr"},
    {kStateMeta, "meta"},
    {kStateNeedsFtr, "needs-ftr"},
    {kStateFailedFtr, "failed-ftr"},
    {kStateScanned, "scanned"},
    {kStateHasLocalEdit, "has-local-edit"},
    {kStateNeedsRefresh, "needs-refresh"},
    {kStatePendingFault, "pending-fault"},
    {kStateFault, "fault"},
    {kStateWasFault, "was-fault"},
    {kStateNoFault, "no-fault"},
    {kStateInFaultedDir, "in-faulted-dir"},
    {kStateOrphan, "orphan"},
    {kStateLacksPerms, "lacks-perms"},
    {kStateConflicted, "conflicted"},
    {kStateHiddenExt, "hidden-ext"},
    {kStateInCloud, "in-cloud"},
    {kStateNotReadyForFtr, "not-ready-for-ftr"},
    {kStateForceConflict, "force-conflict"},
    {kStateOnlyEmbedded, "only-embedded"},
    {kStateOnlyDesktop, "only-desktop"},
    {kStateOnlyServer, "only-server"},
    {kStateOnlyUnused, "only-unused"},
    {kStateSavedConflict, "saved-conflict"},
    {kStateForceFetch, "force-fetch"},
    {kStateUpdated, "updated"},
    {kStateMoved, "moved"},
    {kStateDataDropped, "data-dropped"},
    {kStateUploading, "uploading"},
    {kStateFailedUpload, "failed-upload"},
    {kStateDeadIdmatch, "dead-idmatch"},
    {kStateIsDup, "is-dup"},
};

constexpr flag_name kFieldNames[] = {
    {kFieldItemId, "item-id"},
    {kFieldChangeId, "change-id"},
    {kFieldParentId, "parent-id"},
    {kFieldRootId, "root-id"},
    {kFieldLocalRank, "local-rank"},
    {kFieldFileId, "file-id"},
    {kFieldOwnerId, "owner-id"},
    {kFieldLastEditorId, "last-editor-id"},
    {kFieldSize, "size"},
    {kFieldEaSize, "ea-size"},
    {kFieldFilename, "filename"},
    {kFieldLocalFilename, "local-filename"},
    {kFieldChecksum, "checksum"},
    {kFieldTypeId, "type-id"},
    {kFieldState, "state"},
    {kFieldModTime, "mod-time"},
    {kFieldMode, "mode"},
    {kFieldHardlinkId, "hardlink-id"},
    {kFieldPkgRootId, "pkg-root-id"},
    {kFieldMemberships, "memberships"},
    {kFieldBlob, "blob"},
};

constexpr flag_name kPeerNames[] = {
    {kPeerMe, "me"},
    {kPeerNimbrel, "nimbrel"},
    {kPeerFakeNbl, "fake-nbl"},
    {kPeerServer, "server"},
    {kPeerInNetwork, "in-network"},
    {kPeerMustSendMsg, "must-send-msg"},
    {kPeerRestartSync, "restart-sync"},
    {kPeerSyncScheduled, "sync-scheduled"},
    {kPeerSyncMeta, "sync-meta"},
    {kPeerSentSyncRequest, "sent-sync-request"},
    {kPeerSentItemUpdates, "sent-item-updates"},
    {kPeerSentIdentities, "sent-identities"},
    {kPeerResendIdentities, "resend-identities"},
    {kPeerHasNewIdentities, "has-new-identities"},
    {kPeerNeedsAliasMap, "needs-alias-map"},
    {kPeerAliasMapMatches, "alias-map-matches"},
    {kPeerDisconnected, "disconnected"},
    {kPeerInactive, "inactive"},
    {kPeerReadOnly, "read-only"},
    {kPeerStoreEverything, "store-everything"},
    {kPeerLowRes, "low-res"},
    {kPeerLowCapacity, "low-capacity"},
    {kPeerLowPower, "low-power"},
    {kPeerSlowConnection, "slow-connection"},
    {kPeerEncryptFtr, "encrypt-ftr"},
    {kPeerAutoReconnect, "auto-reconnect"},
    {kPeerAlwaysChunks, "always-chunks"},
    {kPeerNoHttpChunking, "no-http-chunking"},
    {kPeerOverQuota, "over-quota"},
    {kPeerNblOverQuota, "nbl-over-quota"},
    {kPeerShouldPush, "should-push"},
    {kPeerNeedsDisconnect, "needs-disconnect"},
};

constexpr flag_name kScanNames[] = {
    {kScanDeepScan, "deep-scan"},
    {kScanInheritedFields, "inherited-fields"},
    {kScanMetadataMod, "metadata-mod"},
    {kScanFileLevel, "file-level"},
    {kScanNeedsCoordination, "needs-coordination"},
    {kScanHasCoordination, "has-coordination"},
    {kScanFreeRoot, "free-root"},
    {kScanStaticRoot, "static-root"},
    {kScanRemapLockTaken, "remap-lock-taken"},
    {kScanInitialScan, "initial-scan"},
    {kScanIgnorePendingWrites, "ignore-pending-writes"},
};

constexpr flag_name kCollectionNames[] = {
    {kCollectionInherited, "inherited"},
    {kCollectionSynthetic, "synthetic"},
    {kCollectionBrowseOnly, "browse-only"},
    {kCollectionSyncEnabled, "sync-enabled"},
    {kCollectionPublic, "public"},
    {kCollectionTombstone, "tombstone"},
    {kCollectionNoAutoSync, "no-auto-sync"},
    {kCollectionEnabledLocally, "enabled-locally"},
};

constexpr flag_name kClientNames[] = {
    {kClientStatusUnavailable, "StatusUnavailable"},
    {kClientDataNotPresent, "DataNotPresent"},
    {kClientHasRevisions, "HasRevisions"},
    {kClientDownloading, "Downloading"},
    {kClientFailedDownload, "FailedDownload"},
    {kClientExcluded, "Excluded"},
    {kClientNblQuotaExceeded, "NblQuotaExceeded"},
    {kClientNotShared, "NotShared"},
    {kClientIgnored, "Ignored"},
    {kClientNew, "New"},
    {kClientGetData, "GetData"},
    {kClientCurrent, "Current"},
    {kClientStoredInCloud, "StoredInCloud"},
    {kClientDeleted, "Deleted"},
    {kClientMoved, "Moved"},
    {kClientUpdated, "Updated"},
    {kClientEmbedded, "Embedded"},
    {kClientDesktop, "Desktop"},
    {kClientUploading, "Uploading"},
    {kClientFailedUpload, "FailedUpload"},
};

template <size_t N>
void put_flag_names(desc_out& out, uint64_t word, const flag_name (&names)[N]) {
  uint64_t remaining = word;
  for (const flag_name& f : names) {
    // This check has to come before the subtraction below: append_flag_name returns the wanted
    // length, so len can pass size, and size - out.len would then wrap to a huge number.
    if (out.full()) return;
    out.len += append_flag_name(out.buf + out.len, out.size - out.len, f.bits, f.name, &remaining);
  }
  // Bits without a row are still shown, as one hex number. The bar before it is already there,
  // since append_flag_name writes one while bits remain.
  if (remaining != 0) out.putf("0x%llx", ull{remaining});
}

template <size_t N>
int describe_flag_word(char* buf, size_t size, uint64_t word, const flag_name (&names)[N]) {
  desc_out out(buf, size);
  put_flag_names(out, word, names);
  return out.finish(false);
}

// The parentheses make a state without flags visible as () instead of as nothing.
void put_state(desc_out& out, uint64_t state) {
  out.put("(");
  put_flag_names(out, state, kStateNames);
  out.put(")");
}

void put_checksum(desc_out& out, const uint8_t* checksum) {
  char text[kChecksumTextLen + 1];
  make_checksum_string_from_sha1(checksum, text);
  out.put(text);
}

void put_xattr_blob(desc_out& out, const void* blob, uint64_t length) {
  const auto* bytes = static_cast<const uint8_t*>(blob);
  out.put("\"");
  // At most 30 bytes are shown, with dots after them if the blob is longer. A null blob shows
  // nothing between the quotes whatever its length says.
  const uint64_t shown = bytes == nullptr ? 0 : (length < 30 ? length : 30);
  for (uint64_t i = 0; i < shown && !out.full(); ++i) {
    const uint8_t c = bytes[i];
    if (c >= 0x20 && c <= 0x7E) {
      const char one[2] = {static_cast<char>(c), '\0'};
      out.put(one);
    } else {
      // The space ends the hex number, so that a printable byte after it is not taken for another
      // digit: 0x01 followed by A prints as 0x1 A.
      out.putf("0x%x ", unsigned{c});
    }
  }
  if (bytes != nullptr && length > 30) out.put("...");
  // Ends with its own space, which is why describe_item_info adds none after the blob.
  out.put("\" ");
}

void put_memberships(desc_out& out, const item_info* ii) {
  const uint32_t total = item_membership_total(ii);
  if (total == 0) {
    out.put("{}");
    return;
  }
  if (total == 1) {
    out.putf("{%c0x%016llx}", ii->pos_membership_count == 1 ? '+' : '-', ull{ii->membership});
    return;
  }
  if (ii->membership_array == nullptr) {
    out.put("{...}");  // ids not filled in yet
    return;
  }
  out.put("{");
  for (uint32_t i = 0; i < total && !out.full(); ++i) {
    out.putf("%c0x%016llx ", i < ii->pos_membership_count ? '+' : '-',
             ull{ii->membership_array[i]});
  }
  // Each id was written with a space behind it, and the last one gives way to the brace, as in
  // {+0x0000000000000005 -0x0000000000000007}. In a full buffer there is no room for the brace,
  // and finish marks the cut.
  if (!out.full()) {
    out.unput(1);
    out.put("}");
  }
}

// Writes the permission bits in octal and then in ls style: a folder with 0755 gives
// 0755/drwxr-xr-x. Types other than folder and regular file get no type letter.
void put_mode(desc_out& out, uint32_t mode) {
  out.putf("%04o/", mode & 0xFFF);
  const uint32_t type = mode & kModeTypeMask;
  if (type == kModeDir) out.put("d");
  if (type == kModeRegular) out.put("-");
  // A special bit shares the place of the execute bit, and the letter's case tells whether execute
  // is set too: 04755 shows rws for the owner, 04644 shows rwS.
  auto exec = [mode](uint32_t x, uint32_t special, char set, char unset) {
    if (mode & special) return (mode & x) ? set : unset;
    return (mode & x) ? 'x' : '-';
  };
  const char perms[10] = {
      (mode & 0400) ? 'r' : '-', (mode & 0200) ? 'w' : '-', exec(0100, 0x800, 's', 'S'),
      (mode & 040) ? 'r' : '-',  (mode & 020) ? 'w' : '-',  exec(010, 0x400, 's', 'S'),
      (mode & 04) ? 'r' : '-',   (mode & 02) ? 'w' : '-',   exec(01, 0x200, 't', 'T'),
      '\0'};
  out.put(perms);
}

bool any_checksum_byte(const uint8_t* ck) {
  for (size_t i = 0; i < kChecksumBytes; ++i)
    if (ck[i] != 0) return true;
  return false;
}

}  // namespace

// ---- desc_out ----

desc_out::desc_out(char* b, size_t s) : buf(b), size(s) {
  // Terminated from the start, so a description that appends nothing is still a valid empty
  // string. With size 0 the buffer is not touched.
  if (size > 0) buf[0] = '\0';
}

// Copies what fits but adds the full length to len. With size 8 and len 5, putting abcd copies ab,
// ends the text at index 7 and sets len to 9, which later calls and finish recognise as cut.
void desc_out::put(const char* text) {
  if (full()) return;
  const size_t n = std::strlen(text);
  const size_t room = size - len - 1;
  std::memcpy(buf + len, text, n < room ? n : room);
  buf[len + (n < room ? n : room)] = '\0';
  len += n;
}

void desc_out::putf(const char* format, ...) {
  if (full()) return;
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(buf + len, size - len, format, ap);
  va_end(ap);
  // vsnprintf also returns the wanted length, so len passes size here just as in put; an error
  // adds nothing.
  if (n > 0) len += static_cast<size_t>(n);
}

// Shortens the counted text, stopping at 0. The terminator is written only if the new end lies
// inside the buffer.
void desc_out::unput(size_t n) {
  len = n < len ? len - n : 0;
  if (len < size) buf[len] = '\0';
}

// Returns the length of the text really in the buffer, so a cut result gives size - 1 and not len.
// With dots and size 8, indexes 4 to 6 become dots and index 7 the terminator; a buffer under 4
// bytes gets fewer dots.
int desc_out::finish(bool dots) {
  if (size == 0) return 0;
  if (len < size) return static_cast<int>(len);
  if (dots) {
    for (size_t i = size >= 4 ? size - 4 : 0; i + 1 < size; ++i) buf[i] = '.';
  }
  buf[size - 1] = '\0';
  return static_cast<int>(size - 1);
}

// ---- Names of flag words ----

int append_flag_name(char* buf, size_t size, uint64_t bits, const char* name, uint64_t* remaining) {
  // The caller passes the same remaining word for each row. The bits are cleared before the bar is
  // considered, so a bar follows only if something is left to print: dead and staged together give
  // dead|staged, without a bar at the end.
  if ((*remaining & bits) == 0) return 0;
  *remaining &= ~bits;
  int n = std::snprintf(buf, size, "%s", name);
  if (n < 0) return 0;
  // The name was cut, so there is no room for a bar, and size - n below would wrap once n exceeds
  // size.
  if (static_cast<size_t>(n) >= size) return n;
  if (*remaining != 0) {
    const int bar = std::snprintf(buf + n, size - static_cast<size_t>(n), "|");
    if (bar > 0) n += bar;
  }
  return n;
}

int describe_item_state(char* buf, size_t size, uint64_t state) {
  desc_out out(buf, size);
  put_state(out, state);
  return out.finish(false);
}

int describe_item_fields(char* buf, size_t size, uint64_t fields) {
  // A mask of all ones counts as everything in 32-bit as well as in 64-bit width; the table would
  // list each name and then the leftover bits.
  if (fields == 0xFFFFFFFF || fields == ~uint64_t{0}) {
    desc_out out(buf, size);
    out.put("all");
    return out.finish(false);
  }
  return describe_flag_word(buf, size, fields, kFieldNames);
}

int describe_peer_flags(char* buf, size_t size, uint64_t flags) {
  return describe_flag_word(buf, size, flags, kPeerNames);
}

int describe_scan_flags(char* buf, size_t size, uint32_t options) {
  return describe_flag_word(buf, size, options, kScanNames);
}

int describe_collection_flags(char* buf, size_t size, uint32_t flags) {
  return describe_flag_word(buf, size, flags, kCollectionNames);
}

int describe_client_status(char* buf, size_t size, uint64_t status) {
  // A zero status would come out of the table as an empty string, so it gets a name of its own, as
  // does the word with all bits set.
  if (status == 0 || status == ~uint64_t{0}) {
    desc_out out(buf, size);
    out.put(status == 0 ? "PendingUpdate" : "AllStatusBits");
    return out.finish(false);
  }
  return describe_flag_word(buf, size, status, kClientNames);
}

// ---- Text forms of records ----

int describe_checksum(char* buf, size_t size, const uint8_t checksum[21]) {
  desc_out out(buf, size);
  put_checksum(out, checksum);
  // Record texts finish with dots when cut, unlike the flag words above, which just stop.
  return out.finish(true);
}

int describe_xattr_blob(char* buf, size_t size, const void* blob, uint64_t length) {
  desc_out out(buf, size);
  put_xattr_blob(out, blob, length);
  return out.finish(true);
}

int describe_memberships(char* buf, size_t size, const item_info* ii) {
  desc_out out(buf, size);
  put_memberships(out, ii);
  return out.finish(true);
}

int describe_mode(char* buf, size_t size, uint32_t mode) {
  desc_out out(buf, size);
  put_mode(out, mode);
  return out.finish(true);
}

// Writes tagged values, each followed by a space, and leaves out most that are zero or null to
// keep the line short. The item id, change id and state are written even when zero. Once the
// buffer is full, further calls add nothing.
int describe_item_info(char* buf, size_t size, const item_info* ii) {
  desc_out out(buf, size);
  out.putf("i:0x%016llx c:0x%016llx ", ull{ii->item_id}, ull{ii->change_id});
  if (ii->local_rank != 0) out.putf("rk:%llu ", ull{ii->local_rank});
  if (ii->parent_id != 0) out.putf("p:0x%016llx ", ull{ii->parent_id});
  if (ii->root_id != 0) out.putf("r:0x%016llx ", ull{ii->root_id});
  if (ii->pkg_root_id != 0) out.putf("pkg:0x%016llx ", ull{ii->pkg_root_id});
  const bool remap = (ii->state & kStateRemapEntry) != 0;
  // hardlink_id has three meanings, and the tag tells which one applies. The generation test comes
  // first, so a generation shows orig even if its remap bit is set.
  if (is_generation_item(ii)) {
    out.putf("orig:0x%016llx ", ull{ii->hardlink_id});
  } else if (remap) {
    out.putf("remap:0x%016llx ", ull{ii->hardlink_id});
  } else if (ii->hardlink_id != 0) {
    out.putf("lnk:0x%016llx ", ull{ii->hardlink_id});
  }
  if (ii->owner_id != 0) out.putf("o:0x%04x ", unsigned{ii->owner_id});
  if (ii->last_editor_id != 0) out.putf("le:0x%016llx ", ull{ii->last_editor_id});
  if (!remap) {
    out.putf("n:\"%s\" ", ii->filename != nullptr ? ii->filename : "");
    if (ii->local_filename != nullptr) out.putf("ln:\"%s\" ", ii->local_filename);
  }
  out.put("s:");
  put_state(out, ii->state);
  out.put(" ");
  if (ii->file_id != 0) out.putf("f:%llu ", ull{ii->file_id});
  // For a regular file or a package root a size of 0 is worth showing, so it is left out only for
  // other items.
  if (ii->size != 0 || (ii->mode & kModeTypeMask) == kModeRegular || (ii->state & kStatePkgRoot))
    out.putf("z:%llu ", ull{ii->size});
  if (ii->xattr_size != 0) out.putf("eaz:%llu ", ull{ii->xattr_size});
  if (ii->xattr_blob != nullptr) {
    out.put("ea:");
    put_xattr_blob(out, ii->xattr_blob, ii->xattr_size);
  }
  if (ii->mtime != 0) out.putf("mt:%llu ", static_cast<ull>(ii->mtime));
  if (ii->ct != 0) out.putf("ct:%llu ", static_cast<ull>(ii->ct));
  if (ii->mode != 0) {
    out.put("md:");
    put_mode(out, ii->mode);
    out.put(" ");
  }
  if (any_checksum_byte(ii->checksum)) {
    out.put("ck:");
    put_checksum(out, ii->checksum);
    out.put(" ");
  }
  // The total is tested, so an item that has only removed ids still shows them.
  if (item_membership_total(ii) != 0) {
    out.put("mbs:");
    put_memberships(out, ii);
    out.put(" ");
  }
  return out.finish(true);
}

}  // namespace ovd
