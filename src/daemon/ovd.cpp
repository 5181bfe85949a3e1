#include "daemon/ovd.h"

#include "platform/omnivel/log.h"

namespace ovd {

int set_reset_token(const char*, uint64_t token) {
  OVLOG_ERR("preferences are not available: reset token %llu not stored\n",
            static_cast<unsigned long long>(token));
  return -1;
}

}  // namespace ovd
