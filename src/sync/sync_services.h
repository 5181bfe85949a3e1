// The calls that message handling and composing make outside their own modules: into the
// connections, transfers and daemon core, and into the command modules whose handlers and
// senders they drive. Gathered in one table so that tests can put fakes in their place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovd {

struct item_filter_ctx;
struct item_info;
struct msg_command;
struct msg_context;
struct ovd_state;
struct peer_state;

struct sync_services {
  // Connections and transfers (transfer/peer_connection.h, transfer/file_transfer.h).
  int (*peer_handle_init)(ovd_state* ovd, const uint8_t uuid[16], uint64_t flags,
                          const char* computer_name);
  int (*ftr_start_next_transfers)(ovd_state* ovd, peer_state* peer);
  int (*do_nbl_ftr_cancel)(peer_state* cloud, int cancel_all);
  // Daemon core (daemon/ovd.h), and the signal that starts the orderly stop and relaunch.
  int (*set_reset_token)(const char* person_id, uint64_t token);
  int (*raise_signal)(int sig);
  // Applying remote items (sync/apply_remote.h).
  int (*validate_duplicates)(peer_state* peer);
  int (*apply_remote_item)(ovd_state* ovd, peer_state* peer, item_info* ii,
                           uint32_t* plan_flags);
  // Transfers (transfer/file_transfer.h): making a received item live on disk, and keeping a
  // replaced file's data in the purgatory.
  int (*make_item_live_if_ready)(ovd_state* ovd, peer_state* peer, item_info* ii, int flags);
  int (*ftr_save_with_link)(item_info* ii, const char* path, ovd_state* ovd);
  // Clients: peer information changed.
  int (*notify_peer_activity)(ovd_state* ovd);
  // The item cache's batch: keys a received item or a knowledge section will need.
  int (*prepare_fetch_by_id)(ovd_state* ovd, uint64_t item_id);
  int (*prepare_fetch_by_filename)(ovd_state* ovd, uint64_t parent_id, const char* filename);
  int (*prepare_fetch_by_pkg_id)(ovd_state* ovd, uint64_t pkg_root_id);
  int (*prepare_fetch_by_col_id)(ovd_state* ovd, uint64_t collection_id);
  int (*prepare_find_changes_in_local_range)(ovd_state* ovd, uint64_t local_rank);

  // The commands of a sync message, searched in order.
  const msg_command* commands;
  size_t command_count;
  // Senders of the command modules.
  int (*send_peer_info)(peer_state* peer, msg_context* out);
  int (*send_identity_list)(peer_state* peer, msg_context* out);
  int (*send_alias_map_msg)(peer_state* peer, msg_context* out);
  int (*send_collections_response_msg)(peer_state* peer, msg_context* out);
  int (*send_knowledge_update)(peer_state* peer, msg_context* out);
  int (*send_item_update)(item_info* ii, item_filter_ctx* ctx);
  int (*send_request_download_items)(peer_state* peer, msg_context* out);
  int (*do_send_transfer_status)(peer_state* peer, msg_context* out);
  int (*do_send_upload_items)(msg_context* out, peer_state* peer);
};

// The real services.
sync_services sync_default_services();
// The table in use.
const sync_services& sync_current_services();
// Replaces the table (null: back to the real services). Not for use while messages are handled.
void sync_set_services(const sync_services* services);

}  // namespace ovd
