#include "transfer/push.h"

#include "platform/omnivel/log.h"

namespace ovd {

std::string copy_push_token(ovd_state*) {
  OVLOG_WARN("push notifications are not available: no push token\n");
  return std::string();
}

}  // namespace ovd
