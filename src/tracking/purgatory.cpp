#include "tracking/purgatory.h"

namespace ovd {
void purge_purgatory(ovd_state*) {}
}  // namespace ovd
