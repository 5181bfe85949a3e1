#include "itemdb/iiproxy.h"

#include <cerrno>
#include <cstring>

#include "daemon/ovd_state.h"
#include "itemdb/item.h"
#include "platform/omnivel/log.h"

namespace ovd {

namespace {

// The body every twin runs for an active cache until the cache exists, logged as the twin.
void log_unavailable(const char* what, const char* routine = __builtin_FUNCTION()) {
  OVLOG_DIAG_AS(routine, omnivel::kLogErr, "item cache is not available (%s)\n", what);
}

}  // namespace

bool iiproxy_active(const ovd_state* ovd) {
  return ovd->item_cache != nullptr && !ovd->item_cache_suspended;
}

bool iiproxy_suspended(const ovd_state* ovd) { return ovd->item_cache_suspended; }

int iiproxy_lookup_item_by_id(ovd_state* ovd, item_info*, uint64_t) {
  if (!iiproxy_active(ovd)) return kIiproxyNeedsFetch;
  log_unavailable("lookup by id");
  return kIiproxyFailure;
}

int iiproxy_lookup_item_by_filename(ovd_state* ovd, item_info*, uint64_t, const char*) {
  if (!iiproxy_active(ovd)) return kIiproxyNeedsFetch;
  log_unavailable("lookup by filename");
  return kIiproxyFailure;
}

int iiproxy_put_or_get_item(ovd_state* ovd, const item_info*) {
  if (!iiproxy_active(ovd)) return kIiproxyNeedsFetch;
  log_unavailable("put");
  return -1;
}

int iiproxy_insert_item(ovd_state* ovd, item_info*) {
  if (!iiproxy_active(ovd)) return kIiproxyNeedsFetch;
  log_unavailable("insert");
  return -1;
}

int iiproxy_update_item(ovd_state* ovd, item_info*, uint64_t) {
  if (!iiproxy_active(ovd)) return kIiproxyNeedsFetch;
  log_unavailable("update");
  return -1;
}

int iiproxy_update_item_state(ovd_state* ovd, uint64_t, uint64_t, uint64_t) {
  if (!iiproxy_active(ovd)) return kIiproxyNeedsFetch;
  log_unavailable("state update");
  return -1;
}

int iiproxy_delete_item(ovd_state* ovd, uint64_t) {
  if (!iiproxy_active(ovd)) return kIiproxyNeedsFetch;
  log_unavailable("delete");
  return -1;
}

int iiproxy_remap_item_id(ovd_state* ovd, uint64_t, uint64_t, uint64_t) {
  if (!iiproxy_active(ovd)) return kIiproxyNeedsFetch;
  log_unavailable("remap");
  return -1;
}

int iiproxy_store_xattr_blob(ovd_state* ovd, const uint64_t*, const void*, const uint8_t*,
                             uint64_t) {
  if (!iiproxy_active(ovd)) return kIiproxyNeedsFetch;
  log_unavailable("store xattr blob");
  return -1;
}

int iiproxy_remove_xattr_blob(ovd_state* ovd, const uint64_t*) {
  if (!iiproxy_active(ovd)) return kIiproxyNeedsFetch;
  log_unavailable("remove xattr blob");
  return -1;
}

uint8_t* iiproxy_copy_xattr_blob(ovd_state* ovd, const uint64_t*, uint64_t* size, uint8_t*) {
  if (size != nullptr) *size = 0;
  if (iiproxy_active(ovd)) log_unavailable("copy xattr blob");
  return nullptr;
}

item_key_iterator iiproxy_flush_iterator(ovd_state* ovd) {
  item_key_iterator it;
  it.cache = ovd->item_cache;
  it.phase = 9;
  return it;
}

int next_deleted_item(item_key_iterator*, uint64_t* item_id) {
  *item_id = 0;
  return ENOENT;
}

int next_updated_item(item_key_iterator*, item_info** record, int* is_new,
                      uint64_t* changed_fields) {
  *record = nullptr;
  *is_new = 0;
  *changed_fields = 0;
  return ENOENT;
}

int next_item_id_remap(item_key_iterator*, uint64_t* old_id, uint64_t* new_id,
                       uint64_t* state) {
  *old_id = 0;
  *new_id = 0;
  *state = 0;
  return ENOENT;
}

}  // namespace ovd

namespace ovd {
int emulated_cloud_setup(ovd_state*) {
  OVLOG_ERR("the emulated cloud peer is not available yet\n");
  return -1;
}
int iiproxy_self_test(ovd_state*) {
  OVLOG_ERR("the item cache self-test is not available yet\n");
  return -1;
}
}  // namespace ovd
