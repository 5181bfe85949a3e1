#include "tracking/transaction.h"

#include "itemdb/item.h"
#include "platform/omnivel/log.h"

namespace ovd {

int import_pkg_from_gen_store(ovd_state*, const char* path, item_info* root, int,
                              fsinfo_stat_cb) {
  OVLOG_ERR("package import is not available (\"%s\", item 0x%016llx)\n", path ? path : "",
            static_cast<unsigned long long>(root ? root->item_id : 0));
  return -1;
}

}  // namespace ovd
