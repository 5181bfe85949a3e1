#include "tracking/fs_update.h"

#include "itemdb/item.h"
#include "platform/omnivel/log.h"

namespace ovd {

int handle_updated_fields(ovd_state*, peer_state*, item_info* newii, item_update_plan*) {
  OVLOG_ERR("file-system updates are not available (item 0x%016llx)\n",
            static_cast<unsigned long long>(newii->item_id));
  return -1;
}

}  // namespace ovd
