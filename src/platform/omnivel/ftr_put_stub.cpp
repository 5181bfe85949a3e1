// Temporary body of the transfer engine's put to the emulated cloud, until the engine has one.
#include "platform/omnivel/ftr.h"
#include "platform/omnivel/log.h"

namespace ovd::omnivel {

int ftr_put(ftr_engine*, peer_state*, uint64_t, const uint8_t*, int) {
  OVLOG_ERR("putting data to the emulated cloud is not available yet\n");
  return -1;
}

}  // namespace ovd::omnivel
