#include "tracking/genstore.h"

#include "platform/omnivel/log.h"

namespace ovd {

int get_path_in_gen_store(ovd_state*, uint64_t original_id, const char*, char*, size_t, int) {
  OVLOG_ERR("the generation store is not available (item id 0x%016llx)\n",
            static_cast<unsigned long long>(original_id));
  return -1;
}

int remove_from_genstore(ovd_state*, uint64_t original_id, const char*, uint32_t) {
  OVLOG_ERR("the generation store is not available (item id 0x%016llx)\n",
            static_cast<unsigned long long>(original_id));
  return -1;
}

int remove_all_generations(ovd_state*, uint64_t item_id, uint32_t) {
  OVLOG_ERR("the generation store is not available (item id 0x%016llx)\n",
            static_cast<unsigned long long>(item_id));
  return -1;
}

int move_gen_store_for_id_remap(ovd_state*, uint64_t old_id, uint64_t) {
  OVLOG_ERR("the generation store is not available (item id 0x%016llx)\n",
            static_cast<unsigned long long>(old_id));
  return -1;
}

}  // namespace ovd
