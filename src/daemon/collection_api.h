// The collection requests of client programs: copying, setting, deleting and resetting a
// collection's configuration, its counts, the ids and names of every collection and its status.
//
// Not available yet: each call logs so and answers none or -1 (comes with the collection
// configuration).
#pragma once

#include <cstdint>

#include "platform/basalt/values.h"

namespace ovd {

struct ovd_state;

// New dictionaries (the caller releases them), or null.
basalt::BSDictionary* copy_collection_config(ovd_state* ovd, const basalt::BSString* name);
basalt::BSDictionary* copy_collection_extended_info(ovd_state* ovd, const basalt::BSString* name);
basalt::BSDictionary* copy_collection_ids_and_names(ovd_state* ovd);
// 0, or -1.
int set_collection_config(ovd_state* ovd, const basalt::BSDictionary* config);
int delete_collection(ovd_state* ovd, const basalt::BSString* name);
int reset_collection(ovd_state* ovd, const basalt::BSString* name);
// The collection's status code; -1 for an unknown collection.
int32_t get_collection_status(ovd_state* ovd, const basalt::BSString* name);

}  // namespace ovd
