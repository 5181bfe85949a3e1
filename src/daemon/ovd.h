// The daemon's life on the main thread: start-up from the command line, preferences,
// environment and account, the workers, the main run loop, and the second half of the orderly
// stop (the main loop does the first, daemon/main_loop.h).
//
// Exit codes: -1 fatal option or failed test-hook registration; 5 no home folder; 10 a root
// folder found emptied; -2 data folder; -3 paths map; -4 db; -5 own peer record; -6 local state;
// -7 transfer engine; -8 chunk-store thread or engine; -9 roots; -10 cloud-only mode without a
// configured account; 0 after a normal stop. -1, 5 and 10 end the process at once.
#pragma once

#include <cstdint>
#include <string>

#include "daemon/options.h"

namespace ovd {

struct iidb_open_options;
struct item_info;
struct ovd_state;
struct path_rule;
struct peer_state;

// The calls the start-up, the main loop and the stop make outside the daemon core, gathered so
// that tests can record or replace them.
struct ovd_services {
  std::string (*get_home_dir_path)();
  int (*network_browser_init)(ovd_state* ovd);
  int (*push_init)(ovd_state* ovd);
  bool (*copy_personid)(ovd_state* ovd, std::string* out);
  void* (*flusher_thread)(void* ovd);
  int (*init_paths_map)(ovd_state* ovd, const char* unit_test_root);
  int (*iidb_open)(ovd_state* ovd, const char* data_dir, const iidb_open_options* options);
  int (*move_aside_bad_db)(const char* data_dir);
  int (*load_roots_from_iidb)(ovd_state* ovd);
  int (*add_root_at_path)(ovd_state* ovd, const char* path, uint64_t* root_id,
                          uint64_t collection_id);
  int (*add_path_rule)(const path_rule* rule, ovd_state* ovd);
  int (*save_path_rules)(ovd_state* ovd);
  int (*nbl_refresh_account)(ovd_state* ovd);
  bool (*nbl_is_configured)(ovd_state* ovd);
  int (*start_local_state)(ovd_state* ovd, uint16_t own_alias);
  int (*save_local_state)(ovd_state* ovd, uint64_t max_event_id, uint64_t max_id,
                          uint64_t max_local_rank, uint16_t max_peer_id);
  void (*save_peer_state)(ovd_state* ovd);
  int (*emulated_cloud_setup)(ovd_state* ovd);
  int (*iiproxy_self_test)(ovd_state* ovd);
  int (*init_metadata_thread)(ovd_state* ovd);
  int (*init_io_coordinator)(ovd_state* ovd);
  int (*resetup_default_collection)(ovd_state* ovd);
  void (*wait_for_initial_dir_loads)(ovd_state* ovd);
  int (*accept_peer_connections)(ovd_state* ovd);
  // Main loop.
  int (*clean_up_old_tombstones)(ovd_state* ovd);
  void (*purge_purgatory)(ovd_state* ovd);
  int (*iidb_flush)(int flags, ovd_state* ovd);
  int (*notify_activity)(ovd_state* ovd, int32_t code);
  void (*ensure_default_collection_is_tagged)(ovd_state* ovd);
  // Stop, in its order.
  void (*set_fsevent_stop_flag)(ovd_state* ovd);
  void (*stop_io_coordinator)(ovd_state* ovd);
  void (*stop_fsevent_monitors)(ovd_state* ovd);
  void (*suspend_discovery)(const char* token);
  void (*close_all_peer_connections)(ovd_state* ovd);
  void (*stop_server_sockets)(ovd_state* ovd);
  // 0, or -1 when exchanges or transfer threads still run: the engine and the db then stay open.
  int (*shutdown_sync)(ovd_state* ovd);
  void (*ftr_engine_close)(ovd_state* ovd);
  void (*close_cnx_thread)(ovd_state* ovd);
  // Closes the IPC server, sets time_to_die and joins the flusher: after it no thread but the
  // caller uses the db.
  void (*join_db_users)(ovd_state* ovd);
  int (*clean_was_fault_items)(ovd_state* ovd);
  int (*iidb_close)(ovd_state* ovd);
  void (*shutdown_test_hooks)();
  void (*stop_main_runloop)(ovd_state* ovd);
  // Harness commands.
  int (*handle_push_notification)(ovd_state* ovd, peer_state* peer);
};

ovd_services ovd_default_services();
const ovd_services& ovd_current_services();
// Replaces the table (null: back to the real services). Not while a daemon runs.
void ovd_set_services(const ovd_services* services);

// The daemon's whole life; the exit code.
int ovd_main(int argc, char** argv);

// The data folder "<base>/peer-<UUID>-v23", or in unit-test mode "<base>/peer-<UUID>-<seed>-v23".
// 0, or ENAMETOOLONG when it would not fit OVD_PATH_MAX.
int make_data_dir_path(const ovd_state* ovd, const uint8_t uuid[16], const std::string& base,
                       std::string* out);
// The base folder of the data folders: the application folder, or its "unit-tests" folder.
std::string data_dir_base(const ovd_state* ovd);
// A new peer uuid: 16 random bytes with the version and variant bits of a random uuid, or in
// unit-test mode with a non-zero remap_id, 16 copies of that byte.
void make_new_peer_uuid(const ovd_state* ovd, uint8_t out[16]);
// Decides this device's peer uuid and data folder (reusing the stored ones when the host id is
// unchanged, SSL is off and the folder exists), makes the folder, writes its config file and
// stores the uuid. 0, or -1. *reset_token and *found_token tell the account's stored token.
int get_uuid_and_data_dir(ovd_state* ovd, uint64_t* reset_token, const char* person_id,
                          int* found_token);

// Opens the db in the data folder; a damaged one is moved aside once and made anew. 0, or -4.
int open_item_db(ovd_state* ovd);

// The command-line roots and exclusions. Always 0.
int load_roots_and_exclusions(char** argv, ovd_state* ovd, int argc);

// The real join_db_users.
void join_db_users(ovd_state* ovd);

// The chunk-store engine on its run-loop thread: made (0, or -8) and closed.
int do_start_cnx_thread(ovd_state* ovd);
void close_cnx_engine(ovd_state* ovd);

}  // namespace ovd
