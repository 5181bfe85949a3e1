// Service operations on syncing.
#pragma once

namespace ovd {

struct ovd_state;

// True only when the sync-enabled preference holds the boolean true (absent, false or another
// type: false). Logs which.
bool service_sync_enabled();
// Stores the sync-enabled preference as the boolean and synchronises; marks the setting changed.
// 0, or the store's errno code (the daemon must then not act as if it were stored).
int _service_sync_set(ovd_state* ovd, bool enabled);

}  // namespace ovd
