#include "daemon/item_sharing.h"

#include "platform/omnivel/log.h"
#include "platform/omnivel/ipc_value.h"

namespace ovd {

void copy_sharing_url_for_path(ovd_state*, const char*, sharing_result* out) {
  OVLOG_ERR("sharing is not available yet\n");
  // An answer without a link still tells the client why.
  out->error = basalt::bs_dictionary_create_mutable(nullptr, basalt::BSCallbacks::kValues,
                                                    basalt::BSCallbacks::kValues);
  basalt::BSString* text = basalt::bs_string_create_with_cstring(nullptr, "sharing is not available");
  basalt::bs_dictionary_set_value(out->error, basalt::bs_string_constant("description"), text);
  basalt::bs_release(text);
}

}  // namespace ovd
