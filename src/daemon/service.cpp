#include "daemon/service.h"

#include "daemon/options.h"
#include "daemon/ovd_state.h"
#include "platform/basalt/prefs.h"
#include "platform/omnivel/log.h"

namespace ovd {

bool service_sync_enabled() {
  auto v = basalt::bs_prefs_get_bool(ovd_prefs_domain(), kPrefSyncEnabled);
  const bool on = v.has_value() && *v;
  OVLOG_INFO(on ? "Syncing is enabled\n" : "Syncing is disabled\n");
  return on;
}

int _service_sync_set(ovd_state* ovd, bool enabled) {
  OVLOG_INFO("%s syncing...\n", enabled ? "Enabling" : "Disabling");
  basalt::bs_prefs_set_bool(ovd_prefs_domain(), kPrefSyncEnabled, enabled);
  if (ovd != nullptr) ovd->sync_setting_changed.store(1);
  return ovd_prefs_synchronize();
}

}  // namespace ovd
