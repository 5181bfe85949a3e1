/*
 * Starts the daemon, runs it and takes it down again, around one ovd_state record. ovd_main goes
 * from the command line to identity and data folder, then item database, this device's peer
 * record, workers, roots, IPC server and collections; later steps use what earlier ones put into
 * the record. Many steps are called through a table of function pointers that tests can replace.
 * The main loop then runs on its own thread while the calling thread runs the main run loop. Many
 * start-up failures go through failure_exit, which stops the threads that use the database before
 * closing it.
 */
#include "daemon/ovd.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

#include "daemon/collection_api.h"
#include "daemon/docs_dir.h"
#include "daemon/emulated_cloud.h"
#include "daemon/framework_server.h"
#include "daemon/main_loop.h"
#include "daemon/notifications.h"
#include "daemon/ovd_state.h"
#include "daemon/service.h"
#include "itemdb/collection_db.h"
#include "itemdb/iidb.h"
#include "itemdb/iidb_iter.h"
#include "itemdb/iidb_tombstones.h"
#include "itemdb/iiproxy.h"
#include "itemdb/iiproxy_selftest.h"
#include "itemdb/item_flags.h"
#include "itemdb/local_state.h"
#include "itemdb/peerdb.h"
#include "platform/basalt/notify.h"
#include "platform/basalt/prefs.h"
#include "platform/basalt/runloop.h"
#include "platform/cairnex/cairnex.h"
#include "platform/omnivel/ftr.h"
#include "platform/omnivel/ipc.h"
#include "platform/omnivel/log.h"
#include "platform/omnivel/test_hooks.h"
#include "port/host.h"
#include "port/ovd_files.h"
#include "port/runloop_thread.h"
#include "port/user_dirs.h"
#include "port/uuid.h"
#include "sync/collection.h"
#include "sync/flusher.h"
#include "sync/id_counters.h"
#include "sync/identity.h"
#include "sync/peer.h"
#include "sync/quota.h"
#include "tracking/coordinated_io.h"
#include "tracking/fsevents.h"
#include "tracking/path_rules.h"
#include "tracking/purgatory.h"
#include "tracking/roots.h"
#include "transfer/file_transfer.h"
#include "transfer/ftr_callbacks.h"
#include "transfer/http_server.h"
#include "transfer/nbl_account.h"
#include "transfer/network_browser.h"
#include "transfer/peer_connection.h"
#include "transfer/push.h"
#include "transfer/sync_scheduler.h"

namespace ovd {

namespace {

using ull = unsigned long long;

// ---- Real services ----

void ftr_engine_close_default(ovd_state* ovd) {
  // The field is cleared before the engine is closed, so code that looks at it meanwhile finds
  // null and not an engine being torn down.
  omnivel::ftr_engine* e = ovd->ftr_engine;
  ovd->ftr_engine = nullptr;
  omnivel::ftr_engine_close(e);
}

// Fits close_cnx_engine to the signature of perform_on_runloop_and_wait, so that it runs on the
// chunk-store thread.
void* close_cnx_engine_on_thread(void* arg) {
  close_cnx_engine(static_cast<ovd_state*>(arg));
  return nullptr;
}

// Carries the int result inside the returned pointer. Going through intptr_t keeps the sign, so -8
// arrives as -8 when ovd_main casts it back.
void* start_cnx_on_thread(void* arg) {
  return reinterpret_cast<void*>(static_cast<intptr_t>(do_start_cnx_thread(static_cast<ovd_state*>(arg))));
}

// The order matters: the engine is closed on the thread that created it, then that thread's run
// loop is stopped, and the reference is released last. With no thread there is nothing to do, so
// failure_exit can call this at any stage and a second call has no effect.
void close_cnx_thread_default(ovd_state* ovd) {
  basalt::BSRunLoop* rl = ovd->cnx_thread;
  if (rl == nullptr) return;
  perform_on_runloop_and_wait(rl, close_cnx_engine_on_thread, ovd);
  perform_on_runloop_and_wait(rl, stop_current_runloop, rl);
  basalt::bs_release(rl);
  ovd->cnx_thread = nullptr;
}

// Run by another thread to end bs_runloop_run in ovd_main.
void stop_main_runloop_default(ovd_state* ovd) {
  if (ovd->main_runloop != nullptr) basalt::bs_runloop_stop(ovd->main_runloop);
}

void save_peer_state_default(ovd_state* ovd) { save_peer_state(ovd); }
int emulated_cloud_setup_default(ovd_state* ovd) { return ovd_start_emulated_cloud(ovd, false); }

// Without an open db there is nothing to clean and the result is 0, so a shutdown after a partial
// start-up can call it too.
int clean_was_fault_default(ovd_state* ovd) {
  return ovd->db ? iidb_clean_was_fault_items(ovd) : 0;
}

// ovd_main calls this at its end; without a paths map it reports success.
int save_path_rules_default(ovd_state* ovd) { return ovd->paths_map ? save_path_rules(ovd) : 0; }

// No lock protects this table and ovd_main keeps a reference to it, so it may be replaced only
// while no daemon thread is using it.
ovd_services g_services = ovd_default_services();

// The flusher's thread, joined before the db is closed.
std::thread& flusher() {
  // Allocated and never destroyed: destroying a std::thread that is still joinable ends the
  // process with std::terminate, and exit_now may run while the flusher is alive.
  static auto* t = new std::thread;
  return *t;
}

// Makes missing parents too. A folder that already exists counts as success, and the error value
// is returned in a form that strerror can print.
int mkdir_p(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  return ec ? ec.value() : 0;
}

// Cuts by bytes, without regard to path components.
std::string cut(std::string s, size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

}  // namespace

// The record lives for the whole process; held here so that it is reachable before ovd_state_ptr
// is set (external, so that the store is kept).
ovd_state* g_ovd_record = nullptr;

// Value-initialised first, so an entry that is not assigned here is null; a new member of
// ovd_services needs its line below before anything calls it. The *_default entries are wrappers
// that adapt a signature or skip work when their object is missing.
ovd_services ovd_default_services() {
  ovd_services s{};
  s.get_home_dir_path = get_home_dir_path;
  s.network_browser_init = network_browser_init;
  s.push_init = push_init;
  s.copy_personid = copy_personid_cstr;
  s.flusher_thread = flusher_thread;
  s.init_paths_map = init_paths_map;
  s.iidb_open = iidb_open;
  s.move_aside_bad_db = move_aside_bad_db;
  s.load_roots_from_iidb = load_roots_from_iidb;
  s.add_root_at_path = add_root_at_path;
  s.add_path_rule = add_path_rule;
  s.save_path_rules = save_path_rules_default;
  s.nbl_refresh_account = nbl_refresh_account;
  s.nbl_is_configured = nbl_is_configured;
  s.start_local_state = start_local_state;
  s.save_local_state = save_local_state;
  s.save_peer_state = save_peer_state_default;
  s.emulated_cloud_setup = emulated_cloud_setup_default;
  s.iiproxy_self_test = iiproxy_self_test;
  s.init_metadata_thread = init_metadata_thread;
  s.init_io_coordinator = init_io_coordinator;
  s.resetup_default_collection = resetup_default_collection;
  s.wait_for_initial_dir_loads = wait_for_initial_dir_loads;
  s.accept_peer_connections = accept_peer_connections;
  s.clean_up_old_tombstones = iidb_clean_up_old_tombstones;
  s.purge_purgatory = purge_purgatory;
  s.iidb_flush = iidb_flush;
  s.notify_activity = framework_notify_activity;
  s.ensure_default_collection_is_tagged = ensure_default_collection_is_tagged;
  s.set_fsevent_stop_flag = set_fsevent_stop_flag;
  s.stop_io_coordinator = stop_io_coordinator;
  s.stop_fsevent_monitors = stop_fsevent_monitors;
  s.suspend_discovery = OVPeerlumeSuspend;
  s.close_all_peer_connections = close_all_peer_connections;
  s.stop_server_sockets = stop_server_sockets;
  s.shutdown_sync = shutdown_sync;
  s.ftr_engine_close = ftr_engine_close_default;
  s.close_cnx_thread = close_cnx_thread_default;
  s.join_db_users = join_db_users;
  s.clean_was_fault_items = clean_was_fault_default;
  s.iidb_close = iidb_close;
  s.shutdown_test_hooks = omnivel::shutdown_test_hooks;
  s.stop_main_runloop = stop_main_runloop_default;
  s.handle_push_notification = handle_push_notification;
  return s;
}

const ovd_services& ovd_current_services() { return g_services; }

// The table is copied, so the caller's struct may go away afterwards. Null restores the defaults.
void ovd_set_services(const ovd_services* services) {
  g_services = services != nullptr ? *services : ovd_default_services();
}

// Must run before iidb_close. It may be called again: the server pointer is cleared and a joined
// thread is no longer joinable.
void join_db_users(ovd_state* ovd) {
  // The IPC handlers and the flusher are the threads besides this one that reach the db.
  if (ovd->ipc_server != nullptr) {
    // The server goes first, so that no handler starts new work on the db while the flusher is
    // being stopped.
    omnivel::ipc_server_close(ovd->ipc_server);
    ovd->ipc_server = nullptr;
  }
  {
    // The flusher leaves only once the daemon is stopping; a failed start-up that ends here
    // has not said so yet.
    std::lock_guard<std::mutex> g(ovd->state_lock);
    // Set under the lock that signal_flusher_locked expects to be held, so the flusher cannot miss
    // the wake-up between testing the flag and going to sleep.
    ovd->time_to_die.store(1);
    signal_flusher_locked(ovd);
  }
  // Outside the lock, because the flusher takes state_lock itself and could otherwise never
  // finish. The thread is not joinable when it failed to start.
  if (flusher().joinable()) flusher().join();
}

// ---- Data folder and uuid ----

std::string data_dir_base(const ovd_state* ovd) {
  // An empty result is passed on as it is; appending to it would give "/unit-tests" at the root of
  // the file system. get_uuid_and_data_dir checks for it.
  std::string base = get_lib_app_support_omnivel_path();
  if (base.empty()) return base;
  return ovd->unittests ? base + "/unit-tests" : base;
}

// Builds "<base>/peer-<UUID>-v23", and in unit tests "<base>/peer-<UUID>-<seed>-v23", so that test
// daemons with the same uuid but other seeds get separate folders. The folder is not created here.
// On ENAMETOOLONG out is unchanged.
int make_data_dir_path(const ovd_state* ovd, const uint8_t uuid[16], const std::string& base,
                       std::string* out) {
  char text[37];
  uuid_unparse_upper(uuid, text);
  std::string p = base + "/peer-" + text;
  if (ovd->unittests) p += "-" + ovd->unique_seed;
  p += "-v23";
  // The limit includes the terminating NUL, so a path of exactly OVD_PATH_MAX characters is
  // already too long.
  if (p.size() >= OVD_PATH_MAX) return ENAMETOOLONG;
  *out = std::move(p);
  return 0;
}

// With -remap_id in a unit test the uuid is predictable: id 2 gives sixteen bytes of 0x02. This
// form skips the version bits set below.
void make_new_peer_uuid(const ovd_state* ovd, uint8_t out[16]) {
  if (ovd->unittests && ovd->remap_id != 0) {
    std::memset(out, ovd->remap_id, 16);
    return;
  }
  // The uuid library's generator is the fallback when OpenSSL cannot supply random bytes.
  if (RAND_bytes(out, 16) != 1) uuid_generate_random(out);
  // Marks the bytes as a random (version 4) uuid of the standard variant: 0xff becomes 0x4f here
  // and 0xbf in the next line.
  out[6] = static_cast<uint8_t>((out[6] & 0x0f) | 0x40);
  out[8] = static_cast<uint8_t>((out[8] & 0x3f) | 0x80);
}

namespace {
// Follows symbolic links, and an error of stat counts as not being a folder.
bool is_dir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

// Decides whether the device keeps its peer identity. The old uuid is reused when the host id
// matches, nossl is set, a peerUUID is stored under the current reset token and its folder still
// exists. The results go to ovd->uuid and ovd->data_dir, which open_item_db and the peer record
// need afterwards. Both output numbers are 0 on an early failure.
int get_uuid_and_data_dir(ovd_state* ovd, uint64_t* reset_token, const char* person_id,
                          int* found_token) {
  *reset_token = 0;
  *found_token = 0;
  const std::string base = data_dir_base(ovd);
  if (base.empty()) {
    OVLOG_ERR("failed to mkdir \"%s\" (%s)\n", base.c_str(), std::strerror(ENOENT));
    return -1;
  }
  if (int rc = mkdir_p(base); rc != 0) {
    OVLOG_ERR("failed to mkdir \"%s\" (%s)\n", base.c_str(), std::strerror(rc));
    return -1;
  }
  uint8_t uuid[16];
  std::string dir;
  bool reuse = false;
  if (compare_prefs_uuid_to_hw_uuid(ovd, person_id) != 0) {
    OVLOG_ERR("we're running on different hardware!\n");
    // Removed and written out at once, so the old peer uuid is gone from the store even if a later
    // step of this start fails.
    set_account_pref(person_id, kPrefPeerUuid, nullptr);
    ovd_prefs_synchronize();
  } else if (ovd->nossl && copy_account_pref(person_id, kPrefPeerUuid, uuid) &&
             make_data_dir_path(ovd, uuid, base, &dir) == 0 && is_dir(dir)) {
    reuse = true;
  }
  // Also reached when just the folder has vanished: the device then becomes a new peer and does
  // not pair its known uuid with an empty database.
  if (!reuse) {
    regenerate_prefs_uuid(ovd, person_id);
    if (!ovd->nossl) {
      OVLOG_ERR("failed to create a new uuid cert\n");
      return -1;
    }
    make_new_peer_uuid(ovd, uuid);
  }
  std::memcpy(ovd->uuid, uuid, 16);
  if (make_data_dir_path(ovd, uuid, base, &dir) != 0) {
    OVLOG_ERR("failed to mkdir \"%s\" (%s)\n", dir.c_str(), std::strerror(ENAMETOOLONG));
    return -1;
  }
  // EEXIST is the normal case for a reused uuid. The base was made by mkdir_p above, so one level
  // is enough, and mode 0700 keeps other users out.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    OVLOG_ERR("failed to mkdir \"%s\" (%s)\n", dir.c_str(), std::strerror(errno));
    return -1;
  }
  *reset_token = get_reset_token(person_id);
  // A stored token of 0 cannot be told from a missing one; both leave found_token at 0.
  if (*reset_token != 0) {
    OVLOG_DEBUG("found reset token w/val %llu\n", static_cast<ull>(*reset_token));
    *found_token = 1;
  }
  // Rewritten at each start. Failing to open it does not stop the start-up.
  if (FILE* f = std::fopen((dir + "/config").c_str(), "we")) {
    std::fprintf(f, "personid: %s\nreset_token: %llu\n", person_id ? person_id : "(null)",
                 static_cast<ull>(*reset_token));
    std::fclose(f);
  }
  // Stored after the folder exists, so a failed mkdir for a new uuid leaves no peerUUID behind and
  // the next start makes another one.
  set_account_pref(person_id, kPrefPeerUuid, uuid);
  ovd_prefs_synchronize();
  ovd->data_dir = dir;
  // The short form of the UUID: its first four bytes in hex.
  char short_uuid[9];
  // Eight digits and the NUL fill the nine bytes: a uuid that starts with 1A 2B 3C 4D gives
  // "1A2B3C4D".
  std::snprintf(short_uuid, sizeof short_uuid, "%02X%02X%02X%02X", uuid[0], uuid[1], uuid[2],
                uuid[3]);
  omnivel::log_set_process_name(short_uuid);
  return 0;
}

// A damaged database is moved aside and opening is tried once more, which then starts from a
// folder without it. Other errors leave the files alone, since they say nothing about the
// contents. Needs data_dir from get_uuid_and_data_dir.
int open_item_db(ovd_state* ovd) {
  const ovd_services& s = ovd_current_services();
  const char* dir = ovd->data_dir.c_str();
  int rc = s.iidb_open(ovd, dir, nullptr);
  if (rc != 0 && iidb_result_is_damaged(rc)) {
    OVLOG_ERR("db in %s not a valid readable database.  blowing it away.\n", dir);
    s.move_aside_bad_db(dir);
    rc = s.iidb_open(ovd, dir, nullptr);
  }
  if (rc != 0) {
    OVLOG_ERR("***** failed to init item-info db from %s\n", dir);
    return -4;
  }
  return 0;
}

// ---- Command-line roots ----

int load_roots_and_exclusions(char** argv, ovd_state* ovd, int argc) {
  // Walks argv on its own, separately from the two option passes. A root or exclusion that fails
  // is logged and skipped, so the result is 0 in each case.
  const ovd_services& s = ovd_current_services();
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    const bool root = std::strcmp(a, "-root") == 0;
    const bool excl = std::strcmp(a, "-exclude") == 0 || std::strcmp(a, "-x") == 0;
    if (!root && !excl) {
      // Steps over values, so that in "-user -root" the second word is not taken for a root
      // option.
      if (option_takes_value(a)) i++;
      continue;
    }
    if (i + 1 >= argc) break;
    const char* p = argv[++i];
    if (root) {
      // The folder is made before add_root_at_path is given its path.
      if (int rc = mkdir_p(p); rc != 0) {
        OVLOG_ERR("failed to mkdir %s (%s)\n", p, std::strerror(rc));
        continue;
      }
      OVLOG_NOTICE("adding root \"%s\" from command line\n", p);
      if (s.add_root_at_path(ovd, p, nullptr, 0) != 0)
        OVLOG_ERR("Failed to add root at path \"%s\"\n", p);
      continue;
    }
    OVLOG_NOTICE("adding exclusion \"%s\" from command line\n", p);
    // Refused and not shortened: a cut path would name, and exclude, a different place.
    if (std::strlen(p) >= kPathRulePathSize) {
      OVLOG_ERR("supplied path \"%s\" was too long.\n", p);
      continue;
    }
    path_rule rule{};
    rule.flags = kPathRuleExclude;
    rule.match_kind = kPathRuleAbsolute;
    // The rule was zeroed above and the last byte is not written, so the path stays terminated.
    std::strncpy(rule.path, p, sizeof rule.path - 1);
    if (s.add_path_rule(&rule, ovd) != 0) OVLOG_ERR("Failed to add exclusion at path \"%s\"\n", p);
  }
  return 0;
}

// ---- Chunk-store thread ----

int do_start_cnx_thread(ovd_state* ovd) {
  // Runs on the chunk-store thread through start_cnx_on_thread. The engine is put into the record
  // only when it was created, and -8 matches the exit code ovd_main uses for this step.
  cairnex::cnx_engine* e = nullptr;
  if (cairnex::cnx_engine_create(ovd, &e) != 0) return -8;
  ovd->cnx_engine = e;
  return 0;
}

void close_cnx_engine(ovd_state* ovd) {
  // Taken out of the record before closing, as with the ftr engine.
  cairnex::cnx_engine* e = ovd->cnx_engine;
  ovd->cnx_engine = nullptr;
  cairnex::cnx_engine_close(e);
}

// ---- Start-up ----

namespace {

// Without a stored level the log keeps the levels it has. Must come after the domain is settled.
void set_all_levels_from_prefs() {
  auto lvl = basalt::bs_prefs_get_int64(ovd_prefs_domain(), kPrefLogLevel);
  if (lvl) omnivel::log_set_all_levels(static_cast<int>(*lvl));
}

// Without a home folder the log goes to "<tmp>/Omnivel/<pid>", both levels private to this user.
std::string log_dir_for(const std::string& home, const ovd_options& opts) {
  // The log name may be empty, which is passed on as null. The path is cut to 259 bytes.
  if (!home.empty()) return cut(init_log_dir_path(opts.log_name.empty() ? nullptr : opts.log_name.c_str()), 259);
  const std::string top = get_slash_tmp_path() + "/Omnivel";
  // The parent is checked before the folder below it. If either cannot be made private the result
  // is empty, and ovd_main then does not call log_init.
  if (omnivel::ipc_prepare_private_dir(top.c_str()) != 0) return {};
  std::string dir = cut(top + "/" + std::to_string(::getpid()), 259);
  if (omnivel::ipc_prepare_private_dir(dir.c_str()) != 0) return {};
  return dir;
}

// The end of a failed start-up after the db may have been opened.
int failure_exit(ovd_state* ovd, int code) {
  // The chunk-store thread goes first, then the IPC server and the flusher, and the db is closed
  // when they can no longer reach it. The code is handed back so that ovd_main can return it
  // directly.
  const ovd_services& s = ovd_current_services();
  s.close_cnx_thread(ovd);
  s.join_db_users(ovd);
  s.iidb_close(ovd);
  OVLOG_NOTICE("ovd exiting with %d\n", code);
  omnivel::log_flush();
  omnivel::log_shutdown();
  return code;
}

// Leaves without stopping threads or closing the db. The parent process sees the low eight bits of
// the code, so -1 shows up as 255.
[[noreturn]] void exit_now(int code) {
  omnivel::log_flush();
  std::exit(code);
}

// The -pass value has priority; the shared default is fetched only without it. Lengths count the
// terminating NUL, so the name "dev1" is passed with length 5.
int add_password_identity(ovd_state* ovd, const ovd_options& opts) {
  std::string secret;
  if (opts.has_pass) {
    secret = opts.pass;
  } else if (get_default_identity_password(&secret) != 0) {
    return -1;
  }
  const std::string& name = opts.user_name;
  const int rc = add_identity_to_peer(ovd->this_peer, kIdentityPassword, 2, name.c_str(),
                                      static_cast<uint32_t>(name.size() + 1), secret.c_str(),
                                      static_cast<uint32_t>(secret.size() + 1), nullptr, nullptr);
  // Blanks this local copy on success and failure alike.
  std::fill(secret.begin(), secret.end(), '\0');
  return rc;
}

// Gives the collection an identity made from the same name and secret as the device's own, so test
// daemons started with equal credentials hold equal identities. Must come after start_local_state,
// because it draws a change id from the counters.
int add_unit_test_collection(ovd_state* ovd, const ovd_options& opts) {
  OVLOG_NOTICE("adding default collection for unit tests.\n");
  std::string secret;
  if (opts.has_pass) {
    secret = opts.pass;
  } else if (get_default_identity_password(&secret) != 0) {
    return -1;
  }
  collection_info cl;
  cl.id = 0;
  cl.name = "default";
  cl.flags = kCollectionInherited | kCollectionSyncEnabled;
  cl.member_change_id = next_change_id(ovd);
  identity id;
  int rc = make_identity(&id, kIdentityPassword, 2, opts.user_name.c_str(),
                         static_cast<uint32_t>(opts.user_name.size() + 1), secret.c_str(),
                         static_cast<uint32_t>(secret.size() + 1), nullptr, nullptr);
  // Comes before the result is checked, so the error return below does not leave the secret in
  // memory either.
  std::fill(secret.begin(), secret.end(), '\0');
  if (rc != 0) return rc;
  cl.identities.push_back(std::move(id));
  return add_collection(ovd, cl, 0, 1);
}

// Unit tests decide by config_only, so they do not depend on the sync setting of the machine they
// run on.
bool sync_enabled_for(ovd_state* ovd) {
  return ovd->unittests ? ovd->config_only == 0 : service_sync_enabled();
}

size_t collection_count(ovd_state* ovd) {
  // The number is a snapshot: it can be out of date as soon as the lock is released.
  std::lock_guard<std::mutex> g(ovd->collections_lock);
  return ovd->collections.size();
}

void* main_loop_thread_body(void* arg) { return main_loop(arg); }

}  // namespace

// Must be called on the thread whose run loop is to be the main one. Some fatal errors end the
// process through exit_now; others return a code from failure_exit.
int ovd_main(int argc, char** argv) {
  const ovd_services& s = ovd_current_services();
  // 1-2. The record, its locks and the wake pipe of the main loop.
  const std::string home = s.get_home_dir_path();
  ovd_state* ovd = new ovd_state;
  g_ovd_record = ovd;
  init_ovd_state(ovd);
  int wake[2];
  // Both ends are non-blocking, so a writer never hangs on a full pipe, and they are not inherited
  // by programs the daemon starts. If the pipe cannot be made, the descriptors keep their initial
  // values and the start-up goes on.
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
    ovd->wake_pipe_read_fd = wake[0];
    ovd->wake_pipe_fd = wake[1];
  }
  // 3-5.
  s.network_browser_init(ovd);
  s.push_init(ovd);
  // The loop of the calling thread, which runs it near the end of this function.
  ovd->main_runloop = basalt::bs_runloop_get_current();
  basalt::bs_notification_post(kOVServiceNotificationDownloadCompletedName);
  basalt::bs_notification_post(kOVServiceNotificationDownloadCompletedLegacyName);
  std::srand(static_cast<unsigned>((std::time(nullptr) * ::getpid()) | 1));

  // 6. First pass.
  ovd_options opts;
  // Comes before the log is opened because -log and -unittests decide where the log and the
  // preferences are.
  parse_args_first_pass(ovd, &opts, argc, argv);
  if (opts.help) {
    std::fputs(usage_text(opts.program.c_str()).c_str(), stdout);
    std::exit(0);
  }

  // 7-9. Log, levels, preferences domain.
  const std::string log_dir = log_dir_for(home, opts);
  if (!log_dir.empty()) omnivel::log_init(log_dir.c_str(), "com.zarvin.Omnivel");
  omnivel::log_set_thread_name("main");
  if (ovd->unittests) {
    omnivel::log_set_all_levels(omnivel::kLogDebug);
    // Each test daemon gets its own domain: "-computername A" gives "com.zarvin.ovd.unittest.A",
    // and with "-prefs_dir tmp/p" it becomes "/tmp/p/com.zarvin.ovd.unittest.A".
    const std::string name = !opts.computername.empty() ? opts.computername
                             : !opts.log_name.empty()   ? opts.log_name
                                                        : "unknown";
    std::string domain = std::string(kOvdPrefsDomain) + ".unittest." + name;
    if (!opts.prefs_dir.empty()) domain = "/" + opts.prefs_dir + "/" + domain;
    // Has to happen before the first preference is read; otherwise a test would work on the user's
    // own settings.
    ovd_set_prefs_domain(domain);
  } else {
    set_all_levels_from_prefs();
  }
  ::setenv("CNX_LOG_DIR", log_dir.c_str(), 1);
  // The environment variable is set just above, so it is already there while the library
  // initialises.
  cairnex::cnx_library_init();
  if (opts.print) omnivel::log_set_print_state(1);
  if (ovd->unittests) ::setenv("OVD_UNIT_TEST_LOG_DIR", log_dir.c_str(), 1);

  // 10-11.
  const std::string app_dir = get_lib_app_support_omnivel_path();
  if (!app_dir.empty()) {
    if (int rc = mkdir_p(app_dir); rc != 0)
      OVLOG_ERR("failed to mkdir \"%s\" (%s)\n", app_dir.c_str(), std::strerror(rc));
  }
  OVLOG_DEBUG("%s %s (pid %d), revision %s, protocol v%u.%u, iidb v23, built @ %s %s from %s\n",
              "ovd.exe", "64-bit", static_cast<int>(::getpid()), "UNIMPLEMENTED", 17u, 2u,
              __DATE__, __TIME__, __FILE__);

  // 12-13.
  if (ovd->unittests && !opts.has_user_name) {
    OVLOG_ERR("FATAL: -unittests requires -user_name\n");
    exit_now(-1);
  }
  if (ovd->unittests) ovd->user_name = opts.user_name;
  if (opts.has_pass && !opts.has_user_name) {
    OVLOG_ERR("FATAL: -pass requires -user_name\n");
    exit_now(-1);
  }
  if (auto host = basalt::bs_prefs_get_string(ovd_prefs_domain(), kPrefTesselServerHost)) {
    ovd->tessel_server_host = *host;
    OVLOG_NOTICE("using tessel server host %s\n", host->c_str());
  }
  if (auto vlan = basalt::bs_prefs_get_string(ovd_prefs_domain(), kPrefVlan)) {
    ovd->vlan_names = *vlan;
    OVLOG_NOTICE("Using virtual network name(s): %s\n", vlan->c_str());
  }

  // 14. IPC socket.
  if (const char* p = std::getenv("OVD_IPC_SOCKET_PATH"); p != nullptr && p[0] != '\0') {
    OVLOG_NOTICE("ovd: OVD_IPC_SOCKET_PATH = %s", p);
    omnivel::SRSetTransportOverridePath(p);
  } else if (ovd->unittests) {
    // A socket name of its own keeps a test daemon apart from an installed one: "-log a" gives
    // "ovd_ipc_socket.a". The environment variable tested above has priority over this.
    const std::string name = opts.log_name.empty() ? "ovd_ipc_socket.unittest"
                                                   : "ovd_ipc_socket." + opts.log_name;
    omnivel::SRSetTransportOverridePathWithName(name.c_str());
  } else if (ovd->tessel_client || ovd->tessel_server) {
    char path[OVD_PATH_MAX];
    // With both tessel switches set the client path is used. If the path cannot be determined, the
    // transport keeps its default.
    const int rc = ovd->tessel_client ? omnivel::_OVGetLoginSyncIPCPath(path, sizeof path)
                                      : omnivel::_OVGetTesselServerIPCPath(path, sizeof path);
    if (rc == 0) omnivel::SRSetTransportOverridePath(path);
  }

  // 15-17.
  OVLOG_NOTICE("HOME = '%s'\n", home.empty() ? "NO-HOME-DIR" : home.c_str());
  omnivel::log_flush();
  std::string person;
  bool has_person = false;
  if (!ovd->unittests) {
    if (home.empty()) {
      OVLOG_ERR("No home directory!  Exiting.\n");
      exit_now(5);
    }
    has_person = s.copy_personid(ovd, &person);
    if (has_person) {
      OVLOG_ERR("personid: %s\n", person.c_str());
    } else {
      OVLOG_ERR("null personid\n");
      // Without an account the daemon runs just for configuration. The decision after the roots
      // are loaded leaves this value alone, even when -configonly is absent.
      ovd->config_only = 1;
    }
    rename_default_collection_dir(has_person ? person.c_str() : nullptr);
  }
  // Points into person, which must not be changed while this pointer is in use.
  const char* person_id = has_person ? person.c_str() : nullptr;
  if (opts.pause) {
    OVLOG_NOTICE("waiting for you to press return.\n");
    std::getchar();
  }

  // 18. The flusher.
  ovd->self = ovd;
  // Failing to start it is logged and not fatal. From here on a thread may be running that uses
  // the record, so the failures below that return do so through failure_exit.
  try {
    flusher() = std::thread(s.flusher_thread, ovd);
  } catch (const std::system_error&) {
    OVLOG_ERR("failed to start the flusher thread\n");
  }

  // 19-21.
  uint64_t reset_token = 0;
  int found_token = 0;
  if (get_uuid_and_data_dir(ovd, &reset_token, person_id, &found_token) != 0)
    return failure_exit(ovd, -2);
  if (s.init_paths_map(ovd, ovd->unittests ? opts.unittest_root.c_str() : nullptr) != 0)
    return failure_exit(ovd, -3);
  if (open_item_db(ovd) != 0) return failure_exit(ovd, -4);

  // 22-24. This device's record and identities.
  ovd->personid = has_person ? person : "dummy";
  peer_state* me = nullptr;
  // A success code with a null record is treated as a failure too, since the code below
  // dereferences it.
  if (get_peer_for_uuid(ovd, ovd->uuid, &me, 1) != 0 || me == nullptr) {
    OVLOG_ERR("can't create peer\n");
    return failure_exit(ovd, -5);
  }
  {
    // The flusher already runs and looks for this record under the state lock.
    std::lock_guard<std::mutex> g(ovd->state_lock);
    ovd->this_peer = me;
  }
  {
    std::lock_guard<std::mutex> g(ovd->this_peer->lock);
    // The reset token found with the data folder goes into the peer record under the same lock as
    // the flags.
    ovd->this_peer->flags |= kPeerMe | kPeerInNetwork;
    if (std::getenv("OVD_DO_ENCRYPT") != nullptr) ovd->this_peer->flags |= kPeerEncryptFtr;
    ovd->this_peer->reset_token = reset_token;
  }
  if (!opts.nblserver.empty() && opts.personid.empty() && !opts.has_user_name) {
    OVLOG_ERR("FATAL: -nblserver requires -user_name or -personid\n");
    exit_now(-1);
  }
  if (opts.has_user_name) {
    OVLOG_NOTICE("using default identity '%s' from command line\n", opts.user_name.c_str());
    if (add_password_identity(ovd, opts) != 0) OVLOG_ERR("failed to add the default identity\n");
  } else if (!opts.cert_name.empty()) {
    add_identity_to_peer(ovd->this_peer, kIdentityCertificate, 2, opts.cert_name.c_str(),
                         static_cast<uint32_t>(opts.cert_name.size() + 1), nullptr, 0, nullptr,
                         nullptr);
  }
  // Without -user_name or -cert_name the account's certificate identities would come here; the
  // account is not read yet, so there are none.

  // 25. Root folders that were emptied must not be read as deletions.
  int roots_ok = 1;
  // The callback gets roots_ok by address and reports through it.
  iidb_iterate_roots(ovd, validate_root_cb, &roots_ok, 0);
  if (!roots_ok) {
    OVLOG_ERR("root dir problems.  resetting ourselves.\n");
    s.join_db_users(ovd);
    s.iidb_close(ovd);
    // Dropping peerUUID makes the next start choose a new uuid and data folder, so the emptied
    // roots are not compared with the old database. The db is closed before that. The id "dummy"
    // leads to the same keys as the null used earlier.
    regenerate_prefs_uuid(ovd, ovd->personid.c_str());
    exit_now(10);
  }

  // 26. Cloud account.
  if (!ovd->unittests || opts.nblmode) {
    // Unit tests skip this whole step unless -nblmode asks for it. The endpoints given by
    // -nblserver are set before the account is tested for being configured.
    s.nbl_refresh_account(ovd);
    if (!opts.nblserver.empty())
      nbl_set_default_endpoints(ovd, opts.nblserver.c_str(), opts.ftrserver.c_str());
    ovd->nbl_configured = s.nbl_is_configured(ovd) ? 1 : 0;
    if (!ovd->nbl_configured) {
      // Missing cloud configuration is fatal only in this mode; otherwise the daemon goes on
      // without a cloud peer.
      if (opts.nblmode) {
        OVLOG_ERR("We're in nbl_only_mode, but nbl is not configured!\n");
        return failure_exit(ovd, -10);
      }
      OVLOG_ERR("NBL is not configured.\n");
    } else {
      uint16_t alias = 0;
      const int arc = peerdb_select_nimbrel_alias(ovd, &alias);
      if (arc != 0) OVLOG_DEBUG("peerdb_select_nimbrel_alias failed: %d\n", arc);
      peer_state* cloud = nullptr;
      if (arc == 0 && get_peer_for_peer_id(ovd, alias, &cloud) == 0 && cloud != nullptr) {
        {
          // The flags are set before set_cloud_peer makes the record known as the cloud peer, so
          // whoever finds it there sees them. A failed alias lookup skips all of this and leaves
          // no cloud peer set here.
          std::lock_guard<std::mutex> g(cloud->lock);
          cloud->flags |= kPeerNimbrel | kPeerServer;
        }
        set_cloud_peer(ovd, cloud);
      }
    }
  }

  // 27-28. Counters: only a db without the row is seeded.
  if (s.start_local_state(ovd, ovd->this_peer->alias) != 0) {
    OVLOG_ERR("***** failed to init local state.\n");
    return failure_exit(ovd, -6);
  }
  {
    std::lock_guard<std::mutex> g(ovd->state_lock);
    // Both limits lie one below the counter: with max_change_id at 101 the last valid change id is
    // 100. This needs the counters that start_local_state has just set up.
    ovd->last_valid_change_id = ovd->max_change_id - 1;
    ovd->last_valid_local_rank = ovd->max_local_rank - 1;
  }
  if (const char* e = std::getenv("OVD_EMULATED_CLOUD"); e != nullptr && std::strcmp(e, "1") == 0) {
    ovd->emulated_cloud = 1;
    if (s.emulated_cloud_setup(ovd) != 0) OVLOG_ERR("the emulated cloud peer could not be set up\n");
  }

  // 29-31. Workers.
  if (ftr_create_daemon_engine(ovd) != 0) {
    OVLOG_ERR("error creating ftr session\n");
    return failure_exit(ovd, -7);
  }
  ovd->cnx_thread = create_runloop_thread("cnx");
  if (ovd->cnx_thread == nullptr) {
    OVLOG_ERR("error creating cnx thread\n");
    return failure_exit(ovd, -8);
  }
  int perr = 0;
  // Two results come back: perr says whether the call could be made on that thread, crc what
  // do_start_cnx_thread returned. Both must be 0.
  const int crc = static_cast<int>(reinterpret_cast<intptr_t>(
      perform_on_runloop_and_wait(ovd->cnx_thread, start_cnx_on_thread, ovd, &perr)));
  if (perr != 0 || crc != 0) {
    // The engine does not exist, so the thread is stopped directly, without the engine close that
    // close_cnx_thread does first. Clearing the field then makes that step in failure_exit find
    // nothing to do.
    perform_on_runloop_and_wait(ovd->cnx_thread, stop_current_runloop, ovd->cnx_thread);
    basalt::bs_release(ovd->cnx_thread);
    ovd->cnx_thread = nullptr;
    return failure_exit(ovd, -8);
  }
  // Static, so the metadata thread is started once per process even if ovd_main is called again.
  static std::once_flag metadata_once;
  std::call_once(metadata_once, [&] { s.init_metadata_thread(ovd); });
  // Not fatal; the flag records whether there is a coordinator to stop later.
  if (s.init_io_coordinator(ovd) == 0) ovd->io_coordinator_started.store(1);

  // 32-33. Roots and the configuration-only decision.
  if (s.load_roots_from_iidb(ovd) != 0 || load_roots_and_exclusions(argv, ovd, argc) != 0)
    return failure_exit(ovd, -9);
  // The first matching case decides: a missing account, then -configonly, then unit tests, debug
  // mode and the tessel switches, which turn syncing on, and last the stored service setting.
  if (ovd->config_only) {
    OVLOG_NOTICE("*** config only mode was set during early initialization.\n");
  } else if (opts.configonly) {
    ovd->config_only = 1;
  } else if (ovd->unittests || opts.debug_mode || ovd->tessel_client || ovd->tessel_server) {
    ovd->config_only = 0;
  } else {
    ovd->config_only = service_sync_enabled() ? 0 : 1;
  }

  // 34-35. Signals and the IPC server.
  ovd_state_ptr.store(ovd);
  // ovd_state_ptr is set just before, so a signal that arrives at once finds the record.
  install_signal_handlers();
  // Must precede the creation of the server, because clients can connect and handlers can run as
  // soon as it exists.
  framework_server_init(ovd);
  ovd->ipc_server = omnivel::SRConnectionCreateServer(
      kFrameworkServiceName, framework_client_connected, framework_client_disconnected, nullptr,
      ovd, ipc_handler_table, kIpcHandlerCount);
  if (ovd->ipc_server == nullptr) OVLOG_ERR("failed to start framework server\n");

  // 36-39.
  {
    // The names are copied so that logging happens without identities_lock; the lock is taken
    // again for publishing.
    std::vector<std::string> names;
    {
      std::lock_guard<std::mutex> g(ovd->this_peer->identities_lock);
      for (const auto& id : ovd->this_peer->identities) names.push_back(id.name());
    }
    if (!ovd->unittests) {
      if (names.empty())
        OVLOG_ERR("No identities defined.\n");
      else
        OVLOG_NOTICE("ovd starting with primary identity: %s\n", names[0].c_str());
    }
    std::lock_guard<std::mutex> g(ovd->this_peer->identities_lock);
    for (const auto& id : ovd->this_peer->identities) network_browser_publish_identity(ovd, id);
  }
  // These defaults come before the second pass so that options can override them: -noprefault
  // still turns pre-faulting off in a unit test.
  if (ovd->unittests) {
    ovd->connect_always = 1;
    ovd->port = 0;
    ovd->prefault_enabled = 1;
  }
  if (parse_args_second_pass(ovd, opts, argc, argv) != 0) return failure_exit(ovd, -1);
  // Falls back from -computername to the host name and then to the peer alias, so the name is
  // never empty: alias 0x1f gives "0x001f".
  if (ovd->computer_name.empty()) {
    char name[256];
    if (_OVGetHostName(name, sizeof name) == 0 && name[0] != '\0') {
      ovd->computer_name = name;
    } else {
      char alias[16];
      std::snprintf(alias, sizeof alias, "0x%04x", ovd->this_peer->alias);
      ovd->computer_name = alias;
    }
  }
  set_computer_name(ovd->this_peer, ovd->computer_name.c_str());

  // 40-42. Collections.
  if (ovd->unittests && collection_count(ovd) == 0 && add_unit_test_collection(ovd, opts) != 0)
    OVLOG_ERR("failed to add the default collection for unit tests\n");
  iidb_load_collection_info(ovd);
  // The outcome of the self-test becomes the exit code, so this path ends the daemon on success as
  // well; failure_exit is used for its orderly closing.
  if (opts.iiproxy && ovd->emulated_cloud) return failure_exit(ovd, s.iiproxy_self_test(ovd));
  // Until this is cleared framework_notify_config_activity stays silent, so the notification
  // further down depends on it.
  ovd->starting_up.store(0);
  iidb_mark_incomplete_ftr_failed(ovd);
  if (ovd->unittests) pthread_create_detached(restart_faults, ovd);
  s.wait_for_initial_dir_loads(ovd);

  // 44. A device that lost its collection (a reset token, or syncing turned on elsewhere) sets
  // it up again, enables syncing and starts over.
  const bool has_person_id = ovd->personid != "dummy";
  // Without an account personid is "dummy", as in unit tests, and neither this nor the next case
  // applies.
  if (!found_token && has_person_id && collection_count(ovd) == 0 && !ovd->config_only) {
    OVLOG_NOTICE(
        "auto reconfigure is not set but syncing is enabled.  must resetup the default "
        "collection.\n");
    // Treated from here on like a stored reset token, so both causes share the block below.
    found_token = 1;
  }
  if (found_token && has_person_id && collection_count(ovd) == 0) {
    ovd->max_event_id = 0;
    s.resetup_default_collection(ovd);
    if (!sync_enabled_for(ovd)) {
      // Started again, the daemon finds syncing on; a store that failed would only loop.
      if (_service_sync_set(ovd, true) == 0) ovd->relaunch.store(1);
      // Set whether or not the setting could be stored. The main run loop is then not entered, and
      // relaunch tells whether a new start is wanted.
      ovd->time_to_die.store(1);
    }
    // Setting up the collection again can add folders, so the wait is repeated.
    s.wait_for_initial_dir_loads(ovd);
  }

  // 45-50.
  {
    // Read under the lock, used after it, so the notification is posted without holding
    // identities_lock.
    bool any;
    {
      std::lock_guard<std::mutex> g(ovd->this_peer->identities_lock);
      any = !ovd->this_peer->identities.empty();
    }
    if (any) framework_notify_config_activity(ovd);
  }
  if (!ovd->config_only && has_person_id) recover_deleted_data(ovd);
  s.iidb_flush(0, ovd);
  iidb_iterate_items_needing_coordinated_io(ovd);
  // The interval is 876000 hours, about a hundred years, so it practically never fires; it is
  // there to give the main run loop something to wait for.
  basalt::BSRunLoopTimer* keepalive = basalt::bs_runloop_timer_create(
      std::chrono::hours(24 * 365 * 100), std::chrono::hours(24 * 365 * 100),
      [](basalt::BSRunLoopTimer* t, void* info) { keepalive_timer_cb(t, info); }, nullptr);
  basalt::bs_runloop_add_timer(ovd->main_runloop, keepalive);
  // Unit tests accept connections even when only configuration is enabled.
  if (ovd->unittests || !ovd->config_only) s.accept_peer_connections(ovd);
  {
    char text[512];
    // Just the folder name is reported: "/a/b/peer-X-v23" becomes "peer-X-v23".
    const size_t slash = ovd->data_dir.rfind('/');
    const std::string last = slash == std::string::npos ? ovd->data_dir : ovd->data_dir.substr(slash + 1);
    const int n = omnivel::trelk_switch.load()
                      ? std::snprintf(text, sizeof text, "all %s:%i", __FILE__, __LINE__)
                      : std::snprintf(text, sizeof text, "lifecycle started peer-uuid:%s\n", last.c_str());
    // snprintf returns the length the full text would have had, which can exceed the buffer. With
    // 600 wanted, the limit gives 511, the characters really there before the NUL.
    if (n > 0) omnivel::send_test_hook(text, std::min(static_cast<size_t>(n), sizeof text - 1));
  }

  // 51-52. The main loop on its thread; this thread runs the main run loop until it is stopped.
  std::thread loop;
  try {
    loop = std::thread(main_loop_thread_body, ovd);
  } catch (const std::system_error&) {
    OVLOG_ERR("failed to start the main loop\n");
    // With no main loop to do it, the shutdown is run on this thread, and the flag keeps the run
    // loop below from being entered.
    ovd->time_to_die.store(1);
    main_loop_shutdown(ovd);
  }
  // Skipped when the daemon is already stopping, for example after syncing was turned on above for
  // a relaunch.
  if (loop.joinable() && ovd->time_to_die.load() == 0) basalt::bs_runloop_run();
  // A stop that came before the run loop ran still needs the main loop to notice it.
  handle_termination_signal(0);

  // 53.
  if (loop.joinable()) loop.join();
  basalt::bs_runloop_timer_invalidate(keepalive);
  s.save_path_rules(ovd);
  ovd_prefs_synchronize();
  OVPeerlumeRemoveClient("token");
  char quota[512];
  const quota_block q = ovd->quota;
  describe_quota(quota, sizeof quota, &q);
  OVLOG_NOTICE("ovd exiting (quota: %s)\n", quota);
  if (opts.leaks) OVLOG_NOTICE("no leak report at exit on this system\n");
  // The log goes last, because the steps before it still write to it.
  omnivel::log_flush();
  omnivel::log_shutdown();
  return 0;
}

}  // namespace ovd
