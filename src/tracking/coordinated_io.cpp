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

int schedule_fsevent_in_coordinated_read(ovd_state*, uint64_t pkg_root_id, uint64_t,
                                         const char*, uint32_t, int) {
  OVLOG_ERR("coordinated I/O is not available (item 0x%016llx)\n",
            static_cast<unsigned long long>(pkg_root_id));
  return -1;
}

}  // namespace ovd

namespace ovd {
int init_io_coordinator(ovd_state*) {
  OVLOG_NOTICE("coordinated I/O is not available yet\n");
  return -1;
}
void stop_io_coordinator(ovd_state*) {}
}  // namespace ovd
