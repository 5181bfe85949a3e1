#include "sync/item_update.h"

#include "platform/omnivel/log.h"

namespace ovd {

namespace {

int unavailable(const char* what) {
  OVLOG_ERR("%s is not available\n", what);
  return -1;
}

}  // namespace

int send_item_update(item_info*, item_filter_ctx*) { return unavailable("item updates"); }

int handle_item_update(peer_state*, msg_context*, msg_context*, msg_reader*) {
  return unavailable("item updates");
}

}  // namespace ovd
