#include "tracking/coordinated_io.h"

#include "itemdb/item.h"
#include "platform/omnivel/log.h"

namespace ovd {

int reschedule_coordinated_io(ovd_state*, item_info* ii) {
  OVLOG_ERR("coordinated I/O is not available (item 0x%016llx)\n",
            static_cast<unsigned long long>(ii->item_id));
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
