/*
 * Binds the table of outside calls to the real functions and holds the one instance in use.
 * Callers read that instance through a reference; a test swaps its contents for fakes and passes
 * null to get the real ones back.
 */
#include "sync/sync_services.h"

#include <csignal>

#include "daemon/notifications.h"
#include "daemon/ovd.h"
#include "itemdb/iiproxy.h"
#include "sync/apply_remote.h"
#include "sync/cloud_commands.h"
#include "sync/collections_response.h"
#include "sync/item_update.h"
#include "sync/peer_commands.h"
#include "sync/sync.h"
#include "transfer/file_transfer.h"
#include "transfer/make_live.h"
#include "transfer/peer_connection.h"

namespace ovd {

namespace {

int raise_in_process(int sig) { return std::raise(sig); }


// Filled during static initialization, so another file's static initializer may run before the
// pointers are set.
sync_services g_services = sync_default_services();

}  // namespace

sync_services sync_default_services() {
  // Value-initialized: a member without an assignment below stays null.
  sync_services s{};
  s.peer_handle_init = peer_handle_init;
  s.ftr_start_next_transfers = ftr_start_next_transfers;
  s.do_nbl_ftr_cancel = do_nbl_ftr_cancel;
  s.set_reset_token = set_reset_token;
  s.raise_signal = raise_in_process;
  s.validate_duplicates = validate_duplicates;
  s.apply_remote_item = apply_remote_item;
  s.make_item_live_if_ready = make_item_live_if_ready;
  s.ftr_save_with_link = ftr_save_with_link;
  s.notify_peer_activity = framework_notify_peer_activity;
  s.prepare_fetch_by_id = iiproxy_prepare_fetch_by_id;
  s.prepare_fetch_by_filename = iiproxy_prepare_fetch_by_filename;
  s.prepare_fetch_by_pkg_id = iiproxy_prepare_fetch_by_pkg_id;
  s.prepare_fetch_by_col_id = iiproxy_prepare_fetch_by_col_id;
  s.prepare_find_changes_in_local_range = iiproxy_prepare_find_changes_in_local_range;
  s.commands = sync_command_table;
  s.command_count = kSyncCommandCount;
  s.send_peer_info = send_peer_info;
  s.send_identity_list = send_identity_list;
  s.send_alias_map_msg = send_alias_map_msg;
  s.send_collections_response_msg = send_collections_response_msg;
  s.send_knowledge_update = send_knowledge_update;
  s.send_item_update = send_item_update;
  s.send_request_download_items = send_request_download_items;
  s.do_send_transfer_status = do_send_transfer_status;
  s.do_send_upload_items = do_send_upload_items;
  return s;
}

// Hands out the live instance, not a copy, so a later replacement shows through a reference
// already held.
const sync_services& sync_current_services() { return g_services; }

// The table is copied, so the caller's struct may go away afterwards. No lock guards the
// assignment.
void sync_set_services(const sync_services* services) {
  g_services = services ? *services : sync_default_services();
}

}  // namespace ovd
