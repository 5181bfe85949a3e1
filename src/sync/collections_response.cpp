#include "sync/collections_response.h"

#include "platform/omnivel/log.h"

namespace ovd {

namespace {

int unavailable(const char* what) {
  OVLOG_ERR("%s is not available\n", what);
  return -1;
}

}  // namespace

int send_collections_response_msg(peer_state*, msg_context*) {
  return unavailable("collections-response");
}

int handle_collections_response(peer_state*, msg_context*, msg_context*, msg_reader*) {
  return unavailable("collections-response");
}

}  // namespace ovd
