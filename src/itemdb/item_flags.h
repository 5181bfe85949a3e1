// The daemon's flag words (item state, changed-field mask, peer flags, scan options, collection
// flags, client item status) with the names the log prints for them, and the bounded text forms
// of the records the log shows.
//
// Every describer writes into buf (size bytes, never beyond), NUL-terminates it when size is at
// least 1, and returns the length of the finished text, or size - 1 when the text was cut (0 for
// size 0). They allocate nothing; callers use stack buffers and call them only when the line will
// be printed.
//
// The text forms of the sync engine's own records (knowledge vectors, per-collection knowledge,
// alias maps, the quota block) are written by the modules that define those records, with
// desc_out below, under the names describe_knowledge, describe_collection_knowledge,
// describe_alias_map and describe_quota.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovd {

struct item_info;

// ---- Item state (item_info::state) ----
constexpr uint64_t kStateOrphan = 0x1;
constexpr uint64_t kStateLostConflict = 0x2;
constexpr uint64_t kStateNotLiveYet = 0x4;
constexpr uint64_t kStateDead = 0x8;
constexpr uint64_t kStateNoFault = 0x10;
constexpr uint64_t kStateRootDir = 0x20;
constexpr uint64_t kStateInFtr = 0x40;
constexpr uint64_t kStateShadowed = 0x80;
constexpr uint64_t kStateNeedsCreation = 0x100;
constexpr uint64_t kStatePkgRoot = 0x200;
constexpr uint64_t kStateInPkg = 0x400;
constexpr uint64_t kStateHasLocalEdit = 0x800;
constexpr uint64_t kStateWeakPkg = 0x1000;
constexpr uint64_t kStateBlockFtr = 0x2000;
constexpr uint64_t kStateLacksPerms = 0x4000;
constexpr uint64_t kStateIgnored = 0x8000;
constexpr uint64_t kStateMeta = 0x10000;
constexpr uint64_t kStateNeedsFtr = 0x20000;
constexpr uint64_t kStateFailedFtr = 0x40000;
constexpr uint64_t kStateInFaultedDir = 0x80000;
constexpr uint64_t kStateInCloud = 0x100000;
constexpr uint64_t kStateNotReadyForFtr = 0x200000;
constexpr uint64_t kStateForceConflict = 0x400000;
constexpr uint64_t kStateRemapEntry = 0x800000;
constexpr uint64_t kStateOnlyEmbedded = 0x1000000;
constexpr uint64_t kStateOnlyDesktop = 0x2000000;
constexpr uint64_t kStateOnlyServer = 0x4000000;
constexpr uint64_t kStateOnlyUnused = 0x8000000;
constexpr uint64_t kStateScanned = 0x10000000;
constexpr uint64_t kStateNeedsRefresh = 0x20000000;
constexpr uint64_t kStatePendingFault = 0x40000000;
constexpr uint64_t kStateFault = 0x80000000;
constexpr uint64_t kStateConflicted = 0x100000000;
constexpr uint64_t kStateStaged = 0x200000000;
constexpr uint64_t kStateForceFetch = 0x400000000;
constexpr uint64_t kStateHiddenExt = 0x800000000;
constexpr uint64_t kStateMoved = 0x1000000000;
constexpr uint64_t kStateUpdated = 0x2000000000;
constexpr uint64_t kStateSavedConflict = 0x4000000000;
constexpr uint64_t kStateWasFault = 0x8000000000;
constexpr uint64_t kStatePendingDelete = 0x10000000000;
constexpr uint64_t kStateFtrDltoken = 0x20000000000;
constexpr uint64_t kStateDataDropped = 0x40000000000;
constexpr uint64_t kStateUploading = 0x80000000000;
constexpr uint64_t kStateFailedUpload = 0x100000000000;
constexpr uint64_t kStateDeadIdmatch = 0x200000000000;
constexpr uint64_t kStatePendingRename = 0x400000000000;
constexpr uint64_t kStateIsDup = 0x800000000000;
constexpr uint64_t kStateUnnamedBits = 0xFFFF000000000000;

// The four only-* bits a child takes from its folder.
constexpr uint64_t kStateOnlyMask =
    kStateOnlyEmbedded | kStateOnlyDesktop | kStateOnlyServer | kStateOnlyUnused;

// Bits that travel in the item line.
constexpr uint64_t kSyncedStateMask = 0xFFFFA0490FB1D628;
static_assert(kSyncedStateMask ==
              (kStateDead | kStateRootDir | kStatePkgRoot | kStateInPkg | kStateWeakPkg |
               kStateLacksPerms | kStateIgnored | kStateMeta | kStateInCloud |
               kStateNotReadyForFtr | kStateRemapEntry | kStateOnlyMask | kStateConflicted |
               kStateHiddenExt | kStateSavedConflict | kStateDeadIdmatch | kStateIsDup |
               kStateUnnamedBits));

// Everything but the bits held in memory only.
constexpr uint64_t kLoadStateMask = 0xFFFFEFCFCFDFFFFF;
static_assert(kLoadStateMask == ~(kStateNotReadyForFtr | kStateScanned | kStateNeedsRefresh |
                                  kStateMoved | kStateUpdated | kStateFailedUpload));

// ---- Changed-field mask: one bit per field group of item_info ----
constexpr uint64_t kFieldItemId = 0x1;
constexpr uint64_t kFieldChangeId = 0x2;
constexpr uint64_t kFieldLocalRank = 0x4;
constexpr uint64_t kFieldParentId = 0x8;
constexpr uint64_t kFieldFileId = 0x10;
constexpr uint64_t kFieldOwnerId = 0x20;
constexpr uint64_t kFieldSize = 0x40;
constexpr uint64_t kFieldFilename = 0x80;
constexpr uint64_t kFieldLocalFilename = 0x100;
constexpr uint64_t kFieldChecksum = 0x200;
constexpr uint64_t kFieldTypeId = 0x400;
constexpr uint64_t kFieldState = 0x800;
constexpr uint64_t kFieldModTime = 0x1000;
constexpr uint64_t kFieldMode = 0x2000;
constexpr uint64_t kFieldPkgRootId = 0x4000;
constexpr uint64_t kFieldHardlinkId = 0x8000;
constexpr uint64_t kFieldMemberships = 0x10000;
constexpr uint64_t kFieldLastEditorId = 0x20000;
constexpr uint64_t kFieldRootId = 0x40000;
constexpr uint64_t kFieldEaSize = 0x80000;
constexpr uint64_t kFieldBlob = 0x100000;
constexpr uint64_t kFieldStoredState = 0x200000;
constexpr uint64_t kAllFieldsMask = 0x3FFFFF;

// ---- Peer flags ----
constexpr uint64_t kPeerLowRes = 0x1;
constexpr uint64_t kPeerLowCapacity = 0x2;
constexpr uint64_t kPeerSlowConnection = 0x4;
constexpr uint64_t kPeerReadOnly = 0x8;
constexpr uint64_t kPeerStoreEverything = 0x10;
constexpr uint64_t kPeerLowPower = 0x20;
constexpr uint64_t kPeerEncryptFtr = 0x40;
constexpr uint64_t kPeerAlwaysChunks = 0x80;
constexpr uint64_t kPeerNoHttpChunking = 0x100;
constexpr uint64_t kPeerNimbrel = 0x200;
constexpr uint64_t kPeerOverQuota = 0x400;
constexpr uint64_t kPeerFakeNbl = 0x800;
constexpr uint64_t kPeerNblOverQuota = 0x1000;
constexpr uint64_t kPeerMe = 0x100000000;
constexpr uint64_t kPeerServer = 0x200000000;
constexpr uint64_t kPeerSyncMeta = 0x400000000;
constexpr uint64_t kPeerInNetwork = 0x800000000;
constexpr uint64_t kPeerNeedsAliasMap = 0x1000000000;
constexpr uint64_t kPeerAliasMapMatches = 0x2000000000;
constexpr uint64_t kPeerInactive = 0x4000000000;
constexpr uint64_t kPeerHasNewIdentities = 0x1000000000000;
constexpr uint64_t kPeerNeedsDisconnect = 0x2000000000000;
constexpr uint64_t kPeerRestartSync = 0x10000000000000;
constexpr uint64_t kPeerShouldPush = 0x80000000000000;
constexpr uint64_t kPeerSyncScheduled = 0x100000000000000;
constexpr uint64_t kPeerDisconnected = 0x200000000000000;
constexpr uint64_t kPeerSentIdentities = 0x400000000000000;
constexpr uint64_t kPeerSentSyncRequest = 0x800000000000000;
constexpr uint64_t kPeerMustSendMsg = 0x1000000000000000;
constexpr uint64_t kPeerResendIdentities = 0x2000000000000000;
constexpr uint64_t kPeerAutoReconnect = 0x4000000000000000;
constexpr uint64_t kPeerSentItemUpdates = 0x8000000000000000;

// ---- Scan options ----
constexpr uint32_t kScanDeepScan = 0x1;
constexpr uint32_t kScanInheritedFields = 0x2;
constexpr uint32_t kScanMetadataMod = 0x4;
constexpr uint32_t kScanFileLevel = 0x8;
constexpr uint32_t kScanNeedsCoordination = 0x10;
constexpr uint32_t kScanHasCoordination = 0x20;
constexpr uint32_t kScanFreeRoot = 0x40;
constexpr uint32_t kScanStaticRoot = 0x80;
constexpr uint32_t kScanRemapLockTaken = 0x100;
constexpr uint32_t kScanInitialScan = 0x200;
constexpr uint32_t kScanIgnorePendingWrites = 0x400;

// ---- Collection flags ----
constexpr uint32_t kCollectionInherited = 0x1;
constexpr uint32_t kCollectionSynthetic = 0x2;
constexpr uint32_t kCollectionBrowseOnly = 0x4;
constexpr uint32_t kCollectionSyncEnabled = 0x8;
constexpr uint32_t kCollectionPublic = 0x10;
constexpr uint32_t kCollectionTombstone = 0x20;
constexpr uint32_t kCollectionNoAutoSync = 0x40;
constexpr uint32_t kCollectionEnabledLocally = 0x80;

// ---- Client item status ----
constexpr uint64_t kClientDataNotPresent = 0x1;
constexpr uint64_t kClientHasRevisions = 0x2;
constexpr uint64_t kClientDownloading = 0x4;
constexpr uint64_t kClientFailedDownload = 0x8;
constexpr uint64_t kClientExcluded = 0x10;
constexpr uint64_t kClientNblQuotaExceeded = 0x20;
constexpr uint64_t kClientNotShared = 0x40;
constexpr uint64_t kClientIgnored = 0x80;
constexpr uint64_t kClientNew = 0x100;
constexpr uint64_t kClientGetData = 0x200;
constexpr uint64_t kClientCurrent = 0x400;
constexpr uint64_t kClientStoredInCloud = 0x800;
constexpr uint64_t kClientDeleted = 0x1000;
constexpr uint64_t kClientMoved = 0x2000;
constexpr uint64_t kClientUpdated = 0x4000;
constexpr uint64_t kClientEmbedded = 0x8000;
constexpr uint64_t kClientDesktop = 0x10000;
constexpr uint64_t kClientUploading = 0x40000;
constexpr uint64_t kClientFailedUpload = 0x80000;
constexpr uint64_t kClientStatusUnavailable = 0x8000000000000000;

// Mode bits (the file status record's st_mode).
constexpr uint32_t kModeTypeMask = 0xF000;
constexpr uint32_t kModeDir = 0x4000;
constexpr uint32_t kModeRegular = 0x8000;

// ---- Describers ----

// Writes name when the remaining mask holds any of bits, clears them from it and appends "|"
// when bits remain. Returns the characters the text needs (0 when nothing was written).
int append_flag_name(char* buf, size_t size, uint64_t bits, const char* name, uint64_t* remaining);

int describe_item_state(char* buf, size_t size, uint64_t state);
int describe_item_fields(char* buf, size_t size, uint64_t fields);
int describe_peer_flags(char* buf, size_t size, uint64_t flags);
int describe_scan_flags(char* buf, size_t size, uint32_t options);
int describe_collection_flags(char* buf, size_t size, uint32_t flags);
int describe_client_status(char* buf, size_t size, uint64_t status);
int describe_checksum(char* buf, size_t size, const uint8_t checksum[21]);
int describe_xattr_blob(char* buf, size_t size, const void* blob, uint64_t length);
int describe_memberships(char* buf, size_t size, const item_info* ii);
int describe_mode(char* buf, size_t size, uint32_t mode);
int describe_item_info(char* buf, size_t size, const item_info* ii);

// Bounded text building for the describers: appends formatted text, tracks the length the whole
// text needs, and finishes with the cut rule (size - 1, optionally ending in "...").
struct desc_out {
  char* buf;
  size_t size;
  size_t len = 0;

  desc_out(char* b, size_t s);
  // True once the text no longer fits.
  bool full() const { return len >= size; }
  void put(const char* text);
  void putf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Drops the last n characters written (they must fit in the buffer).
  void unput(size_t n);
  // The result: the length, or size - 1 when cut (0 for size 0); with dots a cut text ends in
  // "..." written over its last three places.
  int finish(bool dots);
};

}  // namespace ovd
