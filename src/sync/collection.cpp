#include "sync/collection.h"

#include <memory>

#include "daemon/ovd_state.h"
#include "platform/omnivel/log.h"

namespace ovd {

void collection_info_deleter::operator()(collection_info* cl) const noexcept {
  std::unique_ptr<collection_info> owned(cl);
}

collection_info* collection_by_id(ovd_state* ovd, uint64_t id) {
  for (const auto& cl : ovd->collections)
    if (cl->id == id) return cl.get();
  return nullptr;
}

}  // namespace ovd
