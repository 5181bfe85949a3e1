// Temporary bodies of the coordinated tasks until their module is in: each logs that it is not
// available and frees its context, so that nothing leaks and nothing happens on disk.
#include "daemon/ovd_state.h"
#include "platform/omnivel/log.h"
#include "tracking/coordinated_io.h"
#include "tracking/coordinated_tasks.h"

namespace ovd {

namespace {
void not_available(const char* what, uint64_t item_id, const char* path) {
  OVLOG_ERR("the coordinated %s is not available (item 0x%016llx at \"%s\")\n", what,
            static_cast<unsigned long long>(item_id), path ? path : "");
}
}  // namespace

void handle_fsevent_in_coordinated_read(ovd_state*, uint64_t pkg_id, const char* path,
                                        const char*, void* ctx) {
  not_available("read", pkg_id, path);
  free_coordinated_read_data(static_cast<coordinated_read_data*>(ctx));
}
void file_update_in_coordinated_write(ovd_state*, uint64_t item_id, const char* path,
                                      const char*, void* ctx) {
  not_available("write", item_id, path);
  delete static_cast<file_update_data*>(ctx);
}
void file_delete_in_coordinated_write(ovd_state*, uint64_t item_id, const char* path,
                                      const char*, void* ctx) {
  not_available("delete", item_id, path);
  delete static_cast<coordinated_retry_record*>(ctx);
}
void file_rename_in_coordinated_write(ovd_state*, uint64_t item_id, const char* path,
                                      const char*, void* ctx) {
  not_available("rename", item_id, path);
  delete static_cast<coordinated_retry_record*>(ctx);
}

}  // namespace ovd
