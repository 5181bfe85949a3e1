// The collection requests of client programs: setting up and updating a collection from a
// configuration dictionary, copying its configuration and counts, the names of every collection,
// deleting, resetting and the status; and the default collection made again at start-up.
//
// Locks: a change holds sync_serializer throughout (no exchange sees a half-made collection), and
// collections_lock only around look-ups; the lock is let go around each root's set-up.
#pragma once

#include <cstdint>
#include <string>

#include "platform/basalt/values.h"

namespace ovd {

struct collection_info;
struct ovd_state;

// Dictionary keys (constants).
const basalt::BSString* kOVCollectionID();
const basalt::BSString* kOVCollectionName();
const basalt::BSString* kOVCollectionUsers();
const basalt::BSString* kOVCollectionIncludedPaths();
const basalt::BSString* kOVCollectionExcludedPaths();
const basalt::BSString* kOVCollectionFlags();
const basalt::BSString* kOVCollectionTesselServerHostName();
const basalt::BSString* kOVCollectionNumItems();
const basalt::BSString* kOVCollectionNumFaults();
const basalt::BSString* OVCollectionNumTransferring();
const basalt::BSString* OVCollectionNumFailedTransfer();
const basalt::BSString* OVCollectionTotalDataSize();
const basalt::BSString* OVCollectionNumLocalDataSize();

// Request flags of a configuration.
constexpr uint32_t kOVCollectionRequestSync = 0x2;
constexpr uint32_t kOVCollectionRequestPublic = 0x4;
constexpr uint32_t kOVCollectionRequestNoAutoSync = 0x8;

// New dictionaries (the caller releases them), or null.
basalt::BSDictionary* copy_collection_config(ovd_state* ovd, const basalt::BSString* name);
basalt::BSDictionary* copy_collection_extended_info(ovd_state* ovd, const basalt::BSString* name);
basalt::BSDictionary* copy_collection_ids_and_names(ovd_state* ovd);
// 0, or -1.
int set_collection_config(ovd_state* ovd, const basalt::BSDictionary* config);
// 0, or an error: -1 for a configuration that is incomplete or refused (and in
// configuration-only mode, where the daemon is stopped to start again in full mode).
int _setup_collection(ovd_state* ovd, const basalt::BSDictionary* config);
// 0; 2 for no such collection, 22 for the default collection.
int delete_collection(ovd_state* ovd, const basalt::BSString* name);
// 0 when the collection exists (nothing changes), else -1.
int reset_collection(ovd_state* ovd, const basalt::BSString* name);
// 0 found; 1 unknown; 2 the default collection while the cloud says this device is over quota.
int32_t get_collection_status(ovd_state* ovd, const basalt::BSString* name);

// Start-up: the default collection again, rooted at root. 0, or 22 when it cannot be added.
int resetup_default_collection_at(ovd_state* ovd, const char* root);
// The same on the account's documents folder.
int resetup_default_collection(ovd_state* ovd);
// "<library folder>/Rovane Documents"; empty without an application-data folder.
std::string default_documents_folder();

// Makes the folder a root of the collection (or a member of it, when it lies in a root). 0, or
// -1 (logged): configuration-only mode, a path that cannot be resolved or is refused.
int config_collection_root(ovd_state* ovd, const char* path, collection_info* cl);
// 1 when a root at that real path would hold or lie in the daemon's own folders (application,
// data, keys or log folder) or in a ".ovd" folder; 0 otherwise.
int collection_root_is_refused(ovd_state* ovd, const char* real_path);

// The services this module calls outside the daemon, so that tests can record them.
struct collection_api_services {
  int (*raise_signal)(int sig);
};
collection_api_services collection_api_default_services();
// Replaces the table (null: back to the defaults).
void collection_api_set_services(const collection_api_services* services);

}  // namespace ovd
