#include "transfer/file_transfer.h"

#include "itemdb/item.h"
#include "platform/omnivel/log.h"

namespace ovd {

namespace {

// Logged as the callback that was called.
int unavailable(const char* what, const item_info* ii, const char* routine = __builtin_FUNCTION()) {
  OVLOG_DIAG_AS(routine, omnivel::kLogErr,
                "file transfers are not available (%s, item 0x%016llx)\n", what,
                static_cast<unsigned long long>(ii->item_id));
  return -1;
}

}  // namespace

int item_needing_ftr_cb(void*, item_info* ii) { return unavailable("needed transfers", ii); }

int item_needing_ftr_dltoken_cb(void*, item_info* ii) {
  return unavailable("download tokens", ii);
}

int restart_fault_cb(void*, item_info* ii) { return unavailable("faults", ii); }

int get_sibling_hardlinks_that_need_create(void*, item_info* ii) {
  return unavailable("hard-link siblings", ii);
}

int make_item_live_if_ready(ovd_state*, peer_state*, item_info* ii, int) {
  return unavailable("making items live", ii);
}

int ftr_save_with_link(item_info* ii, const char*, ovd_state*) {
  return unavailable("the purgatory", ii);
}

int ftr_start_next_transfers(ovd_state*, peer_state*) {
  OVLOG_DEBUG("file transfers are not available: none started\n");
  return -1;
}

int do_nbl_ftr_cancel(peer_state*, int) {
  OVLOG_ERR("file transfers are not available: no cloud transfer cancelled\n");
  return -1;
}

void* restart_faults(void*) {
  OVLOG_DEBUG("restarting faults is not available yet\n");
  return nullptr;
}
}  // namespace ovd
