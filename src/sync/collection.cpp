#include "sync/collection.h"

#include <memory>

#include "daemon/ovd_state.h"
#include "platform/omnivel/log.h"

namespace ovd {

void collection_info_deleter::operator()(collection_info* cl) const noexcept {
  std::unique_ptr<collection_info> owned(cl);
}

}  // namespace ovd
