#include "itemdb/collection_db.h"

#include <atomic>

#include "platform/omnivel/log.h"

namespace ovd {

// Temporary until collection rows are stored: a commit goes on without the local knowledge.
int iidb_update_local_collection_knowledge(ovd_state*) {
  static std::atomic<bool> told{false};
  if (!told.exchange(true))
    OVLOG_WARN("collection rows are not available\n");
  return -1;
}

}  // namespace ovd
