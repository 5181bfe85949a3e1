#include "tracking/coordinated_io.h"

#include "itemdb/item.h"
#include "platform/omnivel/log.h"

namespace ovd {

int reschedule_coordinated_io(ovd_state*, item_info* ii) {
  OVLOG_ERR("coordinated I/O is not available (item 0x%016llx)\n",
            static_cast<unsigned long long>(ii->item_id));
  return -1;
}

int has_pending_coordinated_read(uint64_t) { return 0; }

int schedule_fsevent_in_coordinated_read(ovd_state*, uint64_t pkg_id, const root_info*,
                                         const char* path, uint32_t, int) {
  OVLOG_ERR("coordinated I/O is not available (read of pkg 0x%016llx at \"%s\")\n",
            static_cast<unsigned long long>(pkg_id), path ? path : "");
  return -1;
}

int pending_coordinated_io_kind(ovd_state*, uint64_t item_id) {
  // Without the scheduler nothing can be queued, so nothing is pending.
  OVLOG_DEBUG("coordinated I/O is not available (item 0x%016llx)\n",
              static_cast<unsigned long long>(item_id));
  return 0;
}

int init_io_coordinator(ovd_state*) {
  OVLOG_NOTICE("coordinated I/O is not available yet\n");
  return -1;
}

void stop_io_coordinator(ovd_state*) {}

int add_coordinated_io_rlsource(ovd_state*, basalt::BSRunLoop*) {
  OVLOG_DEBUG("coordinated I/O is not available (run-loop source)\n");
  return -1;
}

}  // namespace ovd
