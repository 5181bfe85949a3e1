#include "sync/apply_remote.h"

#include "itemdb/item.h"
#include "platform/omnivel/log.h"

namespace ovd {

int validate_item_cb(void*, item_info* ii) {
  OVLOG_ERR("validating duplicates is not available (item 0x%016llx)\n",
            static_cast<unsigned long long>(ii->item_id));
  return -1;
}

int apply_remote_item(ovd_state*, peer_state*, item_info* ii, uint32_t*) {
  OVLOG_ERR("applying remote items is not available (item 0x%016llx)\n",
            static_cast<unsigned long long>(ii->item_id));
  return -1;
}

int validate_duplicates(peer_state*) {
  OVLOG_ERR("validating duplicates is not available\n");
  return -1;
}

}  // namespace ovd
