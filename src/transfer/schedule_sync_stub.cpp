// Temporary body of the sync scheduler's pass, until the scheduler itself is built.
#include "platform/omnivel/log.h"
#include "sync/flusher.h"

namespace ovd {

void schedule_sync(ovd_state*) { OVLOG_DEBUG("the sync scheduler is not available yet\n"); }

}  // namespace ovd
