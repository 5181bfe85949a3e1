// The calls that applying remote items, conflict losers, package rollback and kills make into
// file tracking, transfers, the transfer engine and the daemon core, gathered in one table so
// that tests can put fakes in their place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovd {

struct item_info;
struct item_update_plan;
struct ovd_state;
struct peer_state;

struct apply_services {
  // File tracking (tracking/fs_update.h, tracking/genstore.h, tracking/coordinated_io.h).
  int (*handle_updated_fields)(ovd_state* ovd, peer_state* peer, item_info* newii,
                               item_update_plan* plan);
  int (*remove_from_genstore)(ovd_state* ovd, uint64_t original_id, const char* name,
                              uint32_t flags);
  int (*remove_all_generations)(ovd_state* ovd, uint64_t item_id, uint32_t flags);
  int (*has_pending_coordinated_read)(uint64_t item_id);
  int (*schedule_coordinated_read)(ovd_state* ovd, uint64_t pkg_root_id, uint64_t root_id,
                                   const char* path, uint32_t event_flags, int db_flags);
  // Transfers (transfer/file_transfer.h, transfer/peer_connection.h).
  int (*ftr_stage_path)(ovd_state* ovd, uint64_t item_id, uint64_t root_id, char* buf,
                        size_t size);
  int (*ftr_save_with_link)(item_info* ii, const char* path, ovd_state* ovd);
  int (*make_item_live_if_ready)(ovd_state* ovd, peer_state* peer, item_info* ii, int flags);
  int (*peer_is_online)(peer_state* peer);
  int (*add_failed_transfer)(ovd_state* ovd, const item_info* ii, peer_state* peer);
  int (*remove_failed_transfer)(ovd_state* ovd, const item_info* ii, peer_state* peer);
  // The transfer engine (platform/omnivel/ftr.h), on ovd->ftr_engine.
  int (*ftr_add)(ovd_state* ovd, uint64_t item_id, const uint8_t checksum[21]);
  int (*ftr_del)(ovd_state* ovd, uint64_t item_id);
  int (*ftr_stop)(ovd_state* ovd, uint64_t item_id);
  // Clients (daemon/item_status.h).
  int (*note_item_id_change)(ovd_state* ovd, uint64_t old_id, uint64_t new_id);
};

// The real services.
apply_services apply_default_services();
// The table in use.
const apply_services& apply_current_services();
// Replaces the table (null: back to the real services). Not for use while items are applied.
void apply_set_services(const apply_services* services);

}  // namespace ovd
