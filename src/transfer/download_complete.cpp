#include "transfer/download_complete.h"

#include "itemdb/item.h"
#include "platform/omnivel/log.h"

namespace ovd {

// Not built yet: reports the item as still transferring, so that nothing goes live early.
int item_has_related_file_pending_ftr(ovd_state*, item_info* ii, uint64_t* master_id,
                                      uint64_t* aggregate_state, int) {
  OVLOG_ERR("the related-transfer check is not available (item 0x%016llx)\n",
            static_cast<unsigned long long>(ii->item_id));
  if (master_id != nullptr) *master_id = ii->item_id;
  if (aggregate_state != nullptr) *aggregate_state = ii->state;
  return 1;
}

}  // namespace ovd
