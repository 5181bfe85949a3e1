#include "sync/cloud_commands.h"

#include "platform/omnivel/log.h"

namespace ovd {

namespace {

int unavailable(const char* what) {
  OVLOG_ERR("%s is not available\n", what);
  return -1;
}

}  // namespace

int send_request_download_items(peer_state*, msg_context*) {
  return unavailable("download tokens");
}

int do_send_transfer_status(peer_state*, msg_context*) { return unavailable("transfer status"); }

int do_send_upload_items(msg_context*, peer_state*) { return unavailable("get-items"); }

int handle_upload_items(peer_state*, msg_context*, msg_context*, msg_reader*) {
  return unavailable("get-items");
}

int handle_download_tokens_response(peer_state*, msg_context*, msg_context*, msg_reader*) {
  return unavailable("download-tokens-response");
}

int handle_set_ftr_info(peer_state*, msg_context*, msg_context*, msg_reader*) {
  return unavailable("set-ftr-host");
}

}  // namespace ovd
