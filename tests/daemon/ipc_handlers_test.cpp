/*
 * Sends requests through the daemon's IPC handler table and checks the status, the packed reply
 * and which service callee was reached with what arguments. The raw and obj helpers of the test
 * class build a request, pass it to ipc_dispatch_by_table and copy the reply out before freeing
 * it. The handlers then call the functions installed by ipc_set_services, which here are mostly
 * fakes that write into one shared record through g_rec. That pointer has to be set before a fake
 * runs and the fakes uninstalled before it is cleared, which SetUp and TearDown see to.
 */
#include "daemon/ipc_handlers.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "daemon/client_recorder.h"
#include "daemon/daemon_fixture.h"
#include "daemon/framework_server.h"
#include "daemon/item_sharing.h"
#include "daemon/service.h"
#include "platform/omnivel/ipc_value.h"
#include "sync/identity.h"
#include "sync/peer.h"
#include "tracking/path_rules.h"
#include "transfer/peer_connection.h"
#include "support/log_capture.h"

namespace ovd {
namespace {

using namespace omnivel;
using basalt::BSTypeRef;
using ovd::testing::DaemonFixture;
using ovd::testing::LogCapture;

// ---- What the fake callees were asked ----

struct fake_record {
  // Counts by callee name. Looking up a name with [] adds an entry of zero, which leaves the sum
  // in calls() unchanged, so a test may ask for a callee that never ran.
  std::map<std::string, int> calls;
  std::string path;
  uint64_t mask = 0;
  bool clear = false;
  uint32_t flags = 0;
  path_rule rule{};
  // Starts outside the accepted range of 0 to 7, so a level that was refused can be told from one
  // that was passed on.
  int level = -100;
  std::vector<std::pair<uint64_t, uint64_t>> items;
  std::vector<std::pair<std::string, uint64_t>> paths;
  std::string instance;
  bool containers = false;
  // Plays the stored syncing preference: the sync_enabled fake reads it and the sync_set fake
  // writes it, so a change made by one request is what the next request sees.
  bool sync_pref = true;
  // Signals are only noted here. The handlers for the syncing switch raise SIGINT, which would
  // otherwise end the test process.
  std::vector<int> signals;
  int64_t now = 1000;
  uint32_t random = 777;
  // Tells three outcomes apart: "unset" when the callee never ran, "(none)" when it ran with a
  // null person, and otherwise the person it was given.
  std::string token_person = "unset";
  uint64_t token = 0;
  bool keys_given = false;
  std::string account_user;
};
// The fakes capture nothing, so this global is their only way to the current test's record. It is
// null outside SetUp and TearDown, and hit would then dereference null.
fake_record* g_rec = nullptr;

void hit(const char* name) { ++g_rec->calls[name]; }

// Begins with the default table and replaces entries one by one, so an entry not assigned below
// still runs the real operation. A handler that gains a new callee needs a fake here, or its tests
// will act on the real daemon code.
ipc_services fake_services() {
  ipc_services s = ipc_default_services();
  // The getter answers 0x400 and the setter below answers 0x80, so the eight reply bytes also show
  // which of the two callees a request reached.
  s.get_requested_path_status = [](ovd_state*, const char* p, uint64_t m) -> uint64_t {
    hit("status");
    g_rec->path = p;
    g_rec->mask = m;
    return 0x400;
  };
  s.set_requested_path_status = [](ovd_state*, const char* p, uint64_t m, bool c) -> uint64_t {
    hit("set_status");
    g_rec->path = p;
    g_rec->mask = m;
    g_rec->clear = c;
    return 0x80;
  };
  s.scan_path = [](ovd_state*, const char* p, uint32_t f) {
    hit("scan");
    g_rec->path = p;
    g_rec->flags = f;
  };
  s.add_path_rule = [](ovd_state*, const path_rule* r) {
    hit("add_rule");
    g_rec->rule = *r;
    return 0;
  };
  // Fails on purpose, unlike add_path_rule, so a well-formed request 37 still ends with status -1.
  // Tests that send a good record to this callee therefore look at the call count, or expect the
  // failure.
  s.remove_path_rule = [](ovd_state*, const path_rule* r) {
    hit("remove_rule");
    g_rec->rule = *r;
    return -1;
  };
  s.set_log_level = [](int level) {
    hit("log_level");
    g_rec->level = level;
  };
  s.copy_items_for_path = [](ovd_state*, const char* p, uint32_t f) -> basalt::BSArray* {
    hit("items");
    g_rec->path = p;
    g_rec->flags = f;
    return basalt::bs_array_create_mutable(nullptr, basalt::BSCallbacks::kValues);
  };
  s.copy_last_editor_name_for_path = [](ovd_state*, const char* p) -> basalt::BSString* {
    hit("editor");
    g_rec->path = p;
    return basalt::bs_string_create_with_cstring(nullptr, "laptop");
  };
  s.get_collection_relative_path = [](ovd_state*, const char* p, std::string* rel,
                                      uint64_t* col) {
    hit("relative");
    g_rec->path = p;
    *rel = "/docs/a";
    *col = 0x42;
    return true;
  };
  // Accepts the whole list unchanged, so the reply should echo the request: keys 5 and 6 with
  // values 4 and 1024 come back as they were sent.
  s.register_items = [](ovd_state*, SRClient*, const std::string& inst, bool containers,
                        const std::vector<std::pair<uint64_t, uint64_t>>& items,
                        std::vector<std::pair<uint64_t, uint64_t>>* accepted) {
    hit("register_items");
    g_rec->instance = inst;
    g_rec->containers = containers;
    g_rec->items = items;
    *accepted = items;
  };
  // Accepts just the first path, under the fixed id 0x99 and with that path's own mask. For
  // {"/a":1024} the reply is key 153 with value 1024. An empty list gives ENOENT, which the
  // handler is expected to turn into status 0 and an empty dictionary.
  s.register_paths = [](ovd_state*, SRClient*, const std::string& inst, bool containers,
                        const std::vector<std::pair<std::string, uint64_t>>& paths,
                        std::vector<std::pair<uint64_t, uint64_t>>* accepted) {
    hit("register_paths");
    g_rec->instance = inst;
    g_rec->containers = containers;
    g_rec->paths = paths;
    if (paths.empty()) return ENOENT;
    accepted->push_back({0x99, paths[0].second});
    return 0;
  };
  s.unregister_items = [](ovd_state*, SRClient*, const std::string&, bool,
                          const std::vector<uint64_t>& ids, std::vector<uint64_t>* removed) {
    hit("unregister_items");
    *removed = ids;
  };
  // Invents ids from the position in the list, counting from 1, since the request carries paths
  // and the reply carries ids: two paths give [1,2].
  s.unregister_paths = [](ovd_state*, SRClient*, const std::string&, bool,
                          const std::vector<std::string>& paths, std::vector<uint64_t>* removed) {
    hit("unregister_paths");
    for (size_t i = 0; i < paths.size(); ++i) removed->push_back(i + 1);
  };
  // Stores the operation in flags, the same field that the scan and item list fakes write, so
  // whichever request ran last decides its value.
  s.notify_generations = [](ovd_state*, const char* p, const std::vector<std::string>&, int op) {
    hit("generations");
    g_rec->path = p;
    g_rec->flags = static_cast<uint32_t>(op);
    return 0;
  };
  // The result 7 is neither success nor -1, which shows that the handler returns the callee's own
  // result as the request's status. The password parameter is left unnamed and is not recorded.
  s.add_account = [](ovd_state*, const char* user, const char*) {
    hit("account");
    g_rec->account_user = user;
    return 7;
  };
  s.apply_nbl_bag = [](ovd_state*, const basalt::BSDictionary*, int) {
    hit("bag");
    return 0;
  };
  s.credentials_valid = [](ovd_state*) {
    hit("credentials");
    return true;
  };
  // Sets the link alone. With no expiration and no error in the result, the packed dictionary must
  // hold the url key and nothing else.
  s.copy_sharing_url = [](ovd_state*, const char*, sharing_result* r) {
    hit("sharing");
    r->url = "https://share/x";
  };
  s.sync_enabled = [] {
    hit("sync_enabled");
    return g_rec->sync_pref;
  };
  s.sync_set = [](ovd_state*, bool on) {
    hit(on ? "sync_on" : "sync_off");
    g_rec->sync_pref = on;
    return 0;
  };
  s.raise_signal = [](int sig) {
    g_rec->signals.push_back(sig);
    return 0;
  };
  s.start_exit_fallback = [](ovd_state*) { hit("fallback"); };
  s.set_reset_token = [](const char* person, uint64_t token) {
    hit("reset_token");
    g_rec->token_person = person != nullptr ? person : "(none)";
    g_rec->token = token;
    return 0;
  };
  s.now = [] { return g_rec->now; };
  s.random = [] { return g_rec->random; };
  // Notes whether an array came at all, not what it held. The output dictionary stays untouched,
  // so the reply is {}.
  s.gather_conflict_stats = [](ovd_state*, const basalt::BSArray* keys, basalt::BSDictionary*) {
    hit("stats");
    g_rec->keys_given = keys != nullptr;
  };
  s.copy_peer_info = [](ovd_state*, BSTypeRef) -> basalt::BSArray* {
    hit("peer_info");
    return basalt::bs_array_create_mutable(nullptr, basalt::BSCallbacks::kValues);
  };
  s.connect_to_peer = [](ovd_state*, const basalt::BSDictionary*) {
    hit("connect");
    return 0;
  };
  s.add_identity = [](ovd_state*, BSTypeRef) { hit("add_identity"); };
  s.remove_identity = [](ovd_state*, BSTypeRef) { hit("remove_identity"); };
  s.copy_identities = [](ovd_state*) -> basalt::BSArray* {
    hit("identities");
    return nullptr;
  };
  s.set_options = [](ovd_state*, const basalt::BSDictionary*) { hit("set_options"); };
  s.get_gen_store_path = [](ovd_state*, const char*, char* buf, size_t size) {
    hit("gen_store");
    std::snprintf(buf, size, "/");
    return 0;
  };
  s.set_collection_config = [](ovd_state*, const basalt::BSDictionary*) {
    hit("set_collection");
    return 0;
  };
  s.get_collection_status = [](ovd_state*, const basalt::BSString*) -> int32_t {
    hit("collection_status");
    return 3;
  };
  return s;
}

// A decoded JSON value (owned by the caller), or none for "".
BSTypeRef value(const std::string& json) {
  if (json.empty()) return nullptr;
  // Stays null if decoding fails without writing it. The EXPECT then reports the bad JSON and the
  // test goes on with whatever value is here.
  BSTypeRef v = nullptr;
  EXPECT_EQ(ipc_value_decode(json.data(), json.size(), &v), 0) << json;
  return v;
}
// Gives the word none for a null value. A JSON string with the same letters would be encoded with
// its quotes, so the two cannot be confused.
std::string text(BSTypeRef v) {
  std::string out;
  if (v == nullptr) return "none";
  EXPECT_EQ(ipc_value_encode(v, &out), 0);
  return out;
}

// A copy of what one dispatch left behind, holding no reference to the reply. The field none is
// the reply's own flag that no answer is sent, which differs from an answer without a value, where
// obj reads "none".
struct answer {
  int32_t status = 0;
  bool none = false;
  std::string raw;
  std::string obj = "none";
};

class IpcHandlersTest : public ::testing::Test {
 protected:
  // g_rec is set before the fakes are installed, because they write through it. The startup flag
  // is cleared last, since a daemon still starting up answers the hello request with busy.
  void SetUp() override {
    g_rec = &rec_;
    framework_server_init(d_.ovd());
    services_ = fake_services();
    ipc_set_services(&services_);
    d_.ovd()->starting_up = 0;
  }
  // Uninstalls the fakes first, so that no handler can reach one of them once g_rec is null.
  void TearDown() override {
    ipc_set_services(nullptr);
    g_rec = nullptr;
  }
  ovd_state* ovd() { return d_.ovd(); }

  answer raw(uint32_t id, const std::string& bytes) {
    SRRequest req;
    req.id = id;
    req.form = kIpcFormRaw;
    // The request borrows the string's buffer, so the string must outlive the dispatch. The
    // reply's bytes go the other way: they belong to the caller, who copies them and then gives
    // them to std::free, so a handler has to allocate them with malloc or a relative.
    req.bytes = bytes.data();
    req.length = bytes.size();
    req.wants_reply = true;
    SRReply rep;
    answer a;
    a.status = ipc_dispatch_by_table(ipc_handler_table, kIpcHandlerCount, client_, ovd(), req, &rep);
    a.none = rep.none;
    if (rep.bytes != nullptr) a.raw.assign(static_cast<char*>(rep.bytes), rep.length);
    std::free(rep.bytes);
    return a;
  }
  // Owns the decoded payload for the length of the dispatch and releases it afterwards, together
  // with the reply value. The reply is turned into text first, because nothing of it may be used
  // after the release. An empty string sends a request without a value.
  answer obj(uint32_t id, const std::string& json) {
    BSTypeRef v = value(json);
    SRRequest req;
    req.id = id;
    req.form = kIpcFormObject;
    req.value = v;
    req.wants_reply = true;
    SRReply rep;
    answer a;
    a.status = ipc_dispatch_by_table(ipc_handler_table, kIpcHandlerCount, client_, ovd(), req, &rep);
    a.none = rep.none;
    a.obj = text(rep.value);
    basalt::bs_release(rep.value);
    basalt::bs_release(v);
    return a;
  }
  // Sums the counts of all names. The fakes for raise_signal, now and random do not call hit, so
  // they never show up in this total.
  int calls() const {
    int n = 0;
    for (const auto& [k, c] : rec_.calls) n += c;
    return n;
  }

  DaemonFixture d_;
  // Null in most tests, so their requests run without a client. The test of the client sets puts a
  // fake client here and must release it and set this back to null.
  SRClient* client_ = nullptr;
  fake_record rec_;
  ipc_services services_;
};

// A record with a path field: the bytes before it, then the path NUL-padded to 260 bytes.
std::string record(const std::string& head, const std::string& path, size_t tail = 0) {
  std::string r = head;
  std::string field(kIpcPathFieldSize, '\0');
  // Copies at most the size of the field. A path that fills it completely leaves no room for a
  // terminating NUL, because the padding comes only from the bytes not overwritten.
  std::memcpy(field.data(), path.data(), std::min(path.size(), field.size()));
  return r + field + std::string(tail, '\0');
}
// Lays out the low byte first whatever the host's byte order: le(0x400, 4) gives 00 04 00 00. The
// width may be at most 8, since a shift by 64 bits or more is undefined.
std::string le(uint64_t v, int width) {
  std::string s;
  for (int i = 0; i < width; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

// ---- Raw records ----

TEST_F(IpcHandlersTest, RawRecordsMustHaveTheirExactLength) {
  struct raw_case {
    uint32_t id;
    std::string good;
    const char* callee;
  };
  std::string reserved(kIpcReservedPathRequestSize, '\0');
  const raw_case cases[] = {
      {24, record(le(0x400, 8), "/p"), "status"},
      {25, record(le(0x80, 8) + '\1', "/p"), "set_status"},
      {26, record(le(1, 4), "/p"), "scan"},
      {36, record(le(1, 4) + le(2, 4), "/p"), "add_rule"},
      {37, record(le(1, 4) + le(2, 4), "/p"), "remove_rule"},
      {38, le(5, 4), "log_level"},
  };
  for (const raw_case& c : cases) {
    // Tries each record one byte short and one byte long. Both must be refused before the callee
    // runs, so the counts are cleared for each try and have to stay at zero.
    for (int delta : {-1, 1}) {
      rec_.calls.clear();
      std::string bytes = c.good;
      if (delta < 0) {
        bytes.pop_back();
      } else {
        bytes.push_back('\0');
      }
      EXPECT_EQ(raw(c.id, bytes).status, -1) << c.id << " " << delta;
      EXPECT_EQ(calls(), 0) << c.id << " " << delta;
    }
    rec_.calls.clear();
    // The status is not looked at here, because the fake for remove_rule fails even for a good
    // record. Reaching the callee exactly once is what counts.
    raw(c.id, c.good);
    EXPECT_EQ(rec_.calls[c.callee], 1) << c.id;
  }
  // The reserved records are checked only.
  for (uint32_t id : {40u, 41u}) {
    EXPECT_EQ(raw(id, reserved).status, 0) << id;
    EXPECT_EQ(raw(id, reserved.substr(1)).status, -1) << id;
    EXPECT_EQ(raw(id, reserved + '\0').status, -1) << id;
  }
  // A path status request of 268 bytes sent as a set request.
  EXPECT_EQ(raw(25, record(le(0x80, 8), "/p")).status, -1);
}

TEST_F(IpcHandlersTest, RawFieldsAreReadLittleEndian) {
  // All eight bytes of the mask differ, so swapped or shifted bytes would give another number. A
  // mask such as 0 or one repeated byte would hide that.
  answer a = raw(24, record(le(0x0102030405060708, 8), "/some/path"));
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(rec_.mask, 0x0102030405060708u);
  EXPECT_EQ(rec_.path, "/some/path");
  EXPECT_EQ(a.raw, le(0x400, 8));

  a = raw(25, record(le(0x80, 8) + '\1', "/q"));
  EXPECT_EQ(a.raw, le(0x80, 8));
  EXPECT_TRUE(rec_.clear);
  raw(25, record(le(0x80, 8) + '\0', "/q"));
  EXPECT_FALSE(rec_.clear);

  raw(26, record(le(0x4, 4), "/scan"));
  EXPECT_EQ(rec_.flags, 0x4u);
  EXPECT_EQ(rec_.path, "/scan");

  raw(36, record(le(0x1, 4) + le(3, 4), "needle"));
  EXPECT_EQ(rec_.rule.flags, 1u);
  EXPECT_EQ(rec_.rule.match_kind, 3);
  EXPECT_STREQ(rec_.rule.path, "needle");
  // The callee's failure is the request's.
  EXPECT_EQ(raw(37, record(le(0x1, 4) + le(3, 4), "needle")).status, -1);
}

TEST_F(IpcHandlersTest, AnUnterminatedPathFieldIsRefused) {
  // Fills the path field to its last byte with no NUL. The records have the right total length, so
  // the length check passes and only the search for the terminator can refuse them.
  const std::string full(kIpcPathFieldSize, 'x');
  const std::pair<uint32_t, std::string> cases[] = {
      {24, le(0, 8) + full},
      {25, le(0, 8) + '\0' + full},
      {26, le(0, 4) + full},
      {36, le(1, 4) + le(1, 4) + full},
      {37, le(1, 4) + le(1, 4) + full},
  };
  for (const auto& [id, bytes] : cases) {
    EXPECT_EQ(raw(id, bytes).status, -1) << id;
  }
  EXPECT_EQ(calls(), 0);
  // 259 bytes and the NUL fit.
  raw(24, le(0, 8) + std::string(kIpcPathFieldSize - 1, 'y') + '\0');
  // The longest path that fits, 260 bytes less one for the NUL, arrives whole and is not cut.
  EXPECT_EQ(rec_.path.size(), kIpcPathFieldSize - 1);
}

TEST_F(IpcHandlersTest, ReservedRecordsCheckTheirTwoFields) {
  struct reserved_case {
    int32_t at8, at273;
    int32_t status;
  };
  const reserved_case cases[] = {
      {4, 0, 0}, {4, 1, 0}, {-3, 1, 0}, {5, 0, -1}, {0, 2, -1}, {0, -1, -1},
  };
  for (const reserved_case& c : cases) {
    std::string r(kIpcReservedPathRequestSize, '\0');
    // Offset 273 is not a multiple of 4, so both numbers are copied in as bytes rather than stored
    // through an int pointer. The field at 8 is compared as a signed number: 4 and -3 pass and 5
    // does not. The one at 273 passes as 0 or 1, while 2 and -1 are refused.
    std::memcpy(&r[8], le(static_cast<uint32_t>(c.at8), 4).data(), 4);
    std::memcpy(&r[273], le(static_cast<uint32_t>(c.at273), 4).data(), 4);
    EXPECT_EQ(raw(40, r).status, c.status) << c.at8 << " " << c.at273;
  }
}

TEST_F(IpcHandlersTest, LogLevelsOutsideZeroToSevenAreRefused) {
  const std::pair<int32_t, int32_t> cases[] = {{0, 0}, {7, 0}, {8, -1}, {-1, -1}, {1000, -1}};
  for (const auto& [level, status] : cases) {
    // Reset for each case, so a refused level must leave -100 behind. Without it, the 7 accepted
    // earlier would still be in the record when 8 is refused.
    rec_.level = -100;
    EXPECT_EQ(raw(38, le(static_cast<uint32_t>(level), 4)).status, status) << level;
    EXPECT_EQ(rec_.level, status == 0 ? level : -100) << level;
  }
}

// ---- Object payloads ----

TEST_F(IpcHandlersTest, ObjectPayloadsOfTheWrongShapeAreRefused) {
  struct shape_case {
    uint32_t id;
    const char* payload;
  };
  // The entries shared by the registration payloads, without the opening brace, so each string
  // below can add one single defect. The instance has to be binary data, written as $data; the
  // table also holds a case with a plain string, which is refused.
  const char* inst = R"("instance":{"$data":"aW5zdA=="},"areContainers":false)";
  const std::string reg_items_no_values = std::string("{") + inst + R"(,"items-keys":[]})";
  const std::string reg_items_bad_key = std::string("{") + inst +
                                        R"(,"items-keys":["x"],"items-values":[1]})";
  const std::string reg_items_bad_value = std::string("{") + inst +
                                          R"(,"items-keys":[1],"items-values":[true]})";
  // Two keys but one value. The two arrays are matched by position, so a difference in length must
  // refuse the request instead of dropping a key or reading past the end.
  const std::string reg_items_uneven = std::string("{") + inst +
                                       R"(,"items-keys":[1,2],"items-values":[1]})";
  const std::string reg_paths_array = std::string("{") + inst + R"(,"paths":["/a"]})";
  const std::string reg_paths_bad_mask = std::string("{") + inst + R"(,"paths":{"/a":"x"}})";
  const std::string unreg_items_bad = std::string("{") + inst + R"(,"items":["x"]})";
  const std::string unreg_paths_bad = std::string("{") + inst + R"(,"paths":[1]})";
  // The table keeps bare pointers into the strings built above, which therefore have to stay alive
  // and unchanged until the loop is done.
  const std::vector<shape_case> cases = {
      {15, "7"}, {16, "{}"}, {17, "\"x\""}, {19, "[]"}, {20, "1"}, {21, "true"}, {22, "2"},
      {23, "3"}, {27, "\"/a\""}, {27, R"({"requestFlags":0})"},
      {27, R"({"requestPath":"/a"})"}, {27, R"({"requestPath":"/a","requestFlags":"0"})"},
      {27, R"({"requestPath":1,"requestFlags":0})"}, {28, R"({})"}, {28, R"({"requestPath":2})"},
      {34, "[]"}, {35, "{}"}, {39, "1"}, {42, "\"host\""}, {46, "\"x\""}, {47, "\"x\""},
      {48, "[]"}, {49, "1"}, {50, "{}"}, {51, "\"5\""}, {52, "{}"},
      // The registrations: each entry missing or of the wrong type.
      {53, "[]"}, {53, R"({"areContainers":false,"paths":{}})"},
      {53, R"({"instance":"inst","areContainers":false,"paths":{}})"},
      {53, R"({"instance":{"$data":"aW5zdA=="},"areContainers":1,"paths":{}})"},
      {53, reg_paths_array.c_str()}, {53, reg_paths_bad_mask.c_str()},
      {54, "1"}, {54, reg_items_no_values.c_str()}, {54, reg_items_bad_key.c_str()},
      {54, reg_items_bad_value.c_str()}, {54, reg_items_uneven.c_str()},
      {54, R"({"instance":{"$data":"aW5zdA=="},"items-keys":[],"items-values":[]})"},
      {55, R"({"instance":{"$data":"aW5zdA=="},"areContainers":true})"},
      {55, unreg_items_bad.c_str()}, {56, unreg_paths_bad.c_str()},
      // Generations: each key missing, mistyped, or an operation outside 1 to 3.
      {57, R"({"generationNames":[],"opType":1})"},
      {57, R"({"originalPath":"/a","opType":1})"},
      {57, R"({"originalPath":"/a","generationNames":[]})"},
      {57, R"({"originalPath":"/a","generationNames":[],"opType":0})"},
      {57, R"({"originalPath":"/a","generationNames":[],"opType":4})"},
      {57, R"({"originalPath":"/a","generationNames":[1],"opType":1})"},
      {58, R"({"username":"u"})"}, {58, R"({"password":"p"})"},
      {58, R"({"username":"u","password":5})"}, {59, "{}"}, {61, "\"bag\""}, {65, "{}"},
      {65, "\"k\""},
  };
  for (const shape_case& c : cases) {
    // A new capture for each case, so a message logged for an earlier payload cannot satisfy or
    // spoil the check for this one.
    LogCapture log;
    EXPECT_EQ(obj(c.id, c.payload).status, -1) << c.id << " " << c.payload;
    // Only the registrations say why, and only about the entries of a dictionary.
    const bool says = c.id >= 53 && c.id <= 56 && c.payload[0] == '{';
    EXPECT_EQ(log.contains("Invalid IPC message received.\n"), says) << c.id << " " << c.payload;
  }
  // The counts are never cleared in the loop, so this one check covers every payload in the table.
  EXPECT_EQ(calls(), 0) << "a refused request reached its callee";
}

TEST_F(IpcHandlersTest, OneWayRequestsGetNoReply) {
  // These four set the flag for no reply although the dispatcher was told that a reply is wanted.
  // Request 35 below is the contrast: it has a reply, even when sent without a value.
  for (uint32_t id : {61u, 62u, 63u, 64u}) {
    EXPECT_TRUE(obj(id, "{}").none) << id;
  }
  EXPECT_FALSE(obj(35, "").none);
  EXPECT_EQ(rec_.calls["bag"], 1);
}

TEST_F(IpcHandlersTest, RepliesArePackedAsTheirRequestsSay) {
  struct reply_case {
    uint32_t id;
    const char* payload;
    int32_t status;
    std::string reply;
  };
  // Most expected replies come straight from the fakes: 0x99 is the key 153, 0x42 is the
  // CollectionID 66, and the results 7 and 3 appear as the statuses of 58 and 21. Changing a
  // fake's answer means changing its row here as well.
  const reply_case cases[] = {
      {54,
       R"({"instance":{"$data":"aW5zdA=="},"areContainers":true,"items-keys":[5,6],"items-values":[4,1024]})",
       0, R"({"response-keys":[5,6],"response-values":[4,1024]})"},
      {54, R"({"instance":{"$data":"aW5zdA=="},"areContainers":false,"items-keys":[],"items-values":[]})",
       0, R"({"response-keys":[],"response-values":[]})"},
      {53, R"({"instance":{"$data":"aW5zdA=="},"areContainers":false,"paths":{"/a":1024}})", 0,
       R"({"response-keys":[153],"response-values":[1024]})"},
      // No path resolved: an empty dictionary.
      {53, R"({"instance":{"$data":"aW5zdA=="},"areContainers":false,"paths":{}})", 0, "{}"},
      {55, R"({"instance":{"$data":"aW5zdA=="},"areContainers":false,"items":[7,8]})", 0, "[7,8]"},
      {56, R"({"instance":{"$data":"aW5zdA=="},"areContainers":true,"paths":["/a","/b"]})", 0,
       "[1,2]"},
      {23, R"("/docs/a")", 0, R"({"CollectionID":66,"RelativePath":"/docs/a"})"},
      {27, R"({"requestPath":"/d","requestFlags":12})", 0, "[]"},
      {28, R"({"requestPath":"/d"})", 0, R"("laptop")"},
      {57, R"({"originalPath":"/o","generationNames":["g1"],"opType":3})", 0, "none"},
      {58, R"({"username":"u","password":"secret-pw"})", 7, "none"},
      {59, R"("/s")", 0, R"({"url":"https://share/x"})"},
      {21, R"("col")", 3, "none"},
      {22, R"("anything")", 0, "none"},
      {39, R"("/short")", 0, "none"},
      {65, "", 0, "{}"},
      {65, R"(["kOVServiceStatsTotalConflictCount","kOVServiceStatsLocalConflictCount"])", 0,
       "{}"},
      {51, "5", 0, "[]"},
      {50, "", 0, "none"},
      {52, R"("/x")", 0, R"({"path":"/"})"},
  };
  // Opened before the loop, so it covers the account request too; the check for the password below
  // depends on that.
  LogCapture log;
  for (const reply_case& c : cases) {
    answer a = obj(c.id, c.payload);
    EXPECT_EQ(a.status, c.status) << c.id << " " << c.payload;
    EXPECT_EQ(a.obj, c.reply) << c.id << " " << c.payload;
  }
  EXPECT_EQ(rec_.instance, "inst");
  EXPECT_EQ(rec_.account_user, "u");
  // Request 27 put 12 into this field, and request 57, later in the table, replaced it with its
  // operation type 3. Moving 27 below 57 would break this check.
  EXPECT_EQ(rec_.flags, 3u);
  EXPECT_FALSE(log.contains("secret-pw")) << "the password reached the log";
  // A path longer than a path field does not convert.
  EXPECT_EQ(obj(39, "\"/" + std::string(kIpcPathFieldSize, 'a') + "\"").status, -1);
}

TEST_F(IpcHandlersTest, ConflictStatisticsTakeNoneOrAnArrayOfKeys) {
  // Sending no value must reach the callee as a null array, while [] must arrive as an array with
  // no keys. The handler may not merge the two.
  obj(65, "");
  EXPECT_FALSE(rec_.keys_given);
  obj(65, "[]");
  EXPECT_TRUE(rec_.keys_given);
  EXPECT_EQ(rec_.calls["stats"], 2);
}

// ---- The daemon's own state ----

TEST_F(IpcHandlersTest, PersonIdIsNoneWhenAbsentOrDummy) {
  const std::pair<const char*, std::string> cases[] = {
      {"", "none"}, {"dummy", "none"}, {"12345", R"("12345")"}};
  for (const auto& [id, reply] : cases) {
    ovd()->personid = id;
    answer a = obj(46, "");
    // Having no usable id is not an error: the status stays 0 and only the value is left out of
    // the reply.
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.obj, reply) << id;
  }
}

TEST_F(IpcHandlersTest, HelloFollowsStartUpAndTheEnableRequest) {
  ovd()->starting_up = 1;
  EXPECT_EQ(raw(13, "").status, kIpcHelloBusy);
  ovd()->starting_up = 0;
  EXPECT_EQ(raw(13, "").status, kIpcHelloReady);
  // Outside unit-test mode, enabling syncing stops the daemon for its restart.
  ovd()->unittests = 0;
  // The preference has to be off first, since enabling what is already enabled stores nothing and
  // stops nothing.
  rec_.sync_pref = false;
  EXPECT_EQ(raw(44, "").status, 0);
  // The startup flag is still 0, so this busy answer comes from what request 44 changed. A client
  // that asks during the restart is told to wait.
  EXPECT_EQ(raw(13, "").status, kIpcHelloBusy);
  EXPECT_EQ(ovd()->relaunch.load(), 1);
  EXPECT_EQ(rec_.signals, std::vector<int>{SIGINT});
  EXPECT_TRUE(rec_.sync_pref);
}

TEST_F(IpcHandlersTest, SyncingSwitch) {
  struct switch_case {
    const char* what;
    int unittests, config_only;
    bool pref;
    uint32_t id;
    bool stored_after;        // the preference afterwards
    bool stops;               // SIGINT raised, relaunch set
    bool fallback;            // the exit fallback started
    int shutting_down;
  };
  // The two directions differ in how they stop. Enabling marks the shutdown and starts no
  // fallback, whereas disabling starts the fallback and leaves shutting_down at 0. In unit-test
  // mode the preference is stored and nothing is stopped.
  const switch_case cases[] = {
      {"enable when enabled", 0, 0, true, 44, true, false, false, 0},
      {"enable", 0, 0, false, 44, true, true, false, 1},
      {"enable in unit-test mode", 1, 1, false, 44, true, false, false, 0},
      {"disable", 0, 0, true, 45, false, true, true, 0},
      {"disable when disabled still restarts", 0, 0, false, 45, false, true, true, 0},
      {"disable in unit-test mode", 1, 0, true, 45, false, false, false, 0},
  };
  for (const switch_case& c : cases) {
    // Assigns into the same object, so g_rec stays valid while the counts and signals of the
    // previous case vanish. The daemon's own flags below need the same reset, because relaunch
    // would still be 1 after a case that stops.
    rec_ = fake_record{};
    rec_.sync_pref = c.pref;
    ovd()->unittests = c.unittests;
    ovd()->config_only = c.config_only;
    ovd()->relaunch = 0;
    ovd()->shutting_down = 0;
    EXPECT_EQ(raw(c.id, "").status, 0) << c.what;
    EXPECT_EQ(rec_.sync_pref, c.stored_after) << c.what;
    EXPECT_EQ(!rec_.signals.empty(), c.stops) << c.what;
    EXPECT_EQ(ovd()->relaunch.load(), c.stops ? 1 : 0) << c.what;
    EXPECT_EQ(rec_.calls["fallback"], c.fallback ? 1 : 0) << c.what;
    EXPECT_EQ(ovd()->shutting_down.load(), c.shutting_down) << c.what;
  }
  // "enable when enabled" changed nothing: no store.
  rec_ = fake_record{};
  ovd()->unittests = 0;
  raw(44, "");
  EXPECT_EQ(rec_.calls["sync_on"], 0);
}

// The daemon's own resume starts discovery and the server, except in configuration-only mode,
// where a client must not bring the peer side up.
TEST_F(IpcHandlersTest, ResumingDiscoveryIsRefusedInConfigurationOnlyMode) {
  // Static so that the lambdas below can count without capturing anything. They keep their values
  // between runs in one process, which is why they are set to zero by hand.
  static int resumed, started;
  resumed = started = 0;
  peer_connection_services pc = peer_connection_default_services();
  pc.resume_discovery = [](ovd_state*) { ++resumed; };
  pc.start_server = [](ovd_state*) { ++started; return true; };
  peer_connection_set_services(&pc);
  const ipc_services real = ipc_default_services();
  ovd()->config_only = 1;
  real.resume_peer_discovery(ovd());
  EXPECT_EQ(resumed + started, 0);
  ovd()->config_only = 0;
  real.resume_peer_discovery(ovd());
  EXPECT_EQ(resumed, 1);
  EXPECT_EQ(started, 1);
  // The installed table is a local variable, so it has to be uninstalled before the test returns.
  peer_connection_set_services(nullptr);
}

TEST_F(IpcHandlersTest, IsSyncingEnabledReadsConfigOnlyInUnitTestMode) {
  ovd()->unittests = 1;
  ovd()->config_only = 1;
  // In unit-test mode the answer is the opposite of config_only: 1 gives a zero byte and 0 gives a
  // one. The expected string is built with a count, because a literal "\0" would convert to an
  // empty string.
  EXPECT_EQ(raw(43, "").raw, std::string(1, '\0'));
  ovd()->config_only = 0;
  EXPECT_EQ(raw(43, "").raw, std::string(1, '\1'));
  // The preference may not be consulted in unit-test mode at all. Only the last request, after
  // unittests is cleared, reads it.
  EXPECT_EQ(rec_.calls["sync_enabled"], 0);
  ovd()->unittests = 0;
  rec_.sync_pref = false;
  EXPECT_EQ(raw(43, "").raw, std::string(1, '\0'));
}

TEST_F(IpcHandlersTest, ActivityRegistrationRepliesOneByte) {
  // The order matters. Unregistering before any set exists answers 0, registering answers 1, and
  // the same unregister request then succeeds. Request 31 reports busy_notified as it stands when
  // asked.
  EXPECT_EQ(raw(33, "").raw, std::string(1, '\0')) << "no set yet";
  EXPECT_EQ(raw(32, "").raw, std::string(1, '\1'));
  EXPECT_EQ(raw(33, "").raw, std::string(1, '\1'));
  ovd()->busy_notified = 1;
  EXPECT_EQ(raw(31, "").raw, std::string(1, '\1'));
  ovd()->busy_notified = 0;
  EXPECT_EQ(raw(31, "").raw, std::string(1, '\0'));
}

TEST_F(IpcHandlersTest, ResetToken) {
  peer_state me;
  ovd()->this_peer = &me;
  struct token_case {
    uint64_t stored;
    uint64_t stored_token;
    bool bogus;
  };
  rec_.now = 1000;
  rec_.random = 100000 + 77;  // drawn modulo 100000
  // A stored token below the clock gives way to the clock: 10 becomes 1000. One that is equal or
  // ahead is logged as bogus and raised by the random part, 100077 % 100000 = 77, so 1000 becomes
  // 1077 and 5000 becomes 5077. The new token is thus always above the stored one here.
  const token_case cases[] = {
      {10, 1000, false},
      {1000, 1077, true},
      {5000, 5077, true},
  };
  for (const token_case& c : cases) {
    LogCapture log;
    me.reset_token = c.stored;
    ovd()->nbl_personid = "p1";
    EXPECT_TRUE(obj(64, "").none);
    EXPECT_EQ(rec_.token, c.stored_token) << c.stored;
    EXPECT_EQ(rec_.token_person, "p1");
    EXPECT_EQ(log.contains("looks bogus"), c.bogus) << c.stored;
  }
  ovd()->nbl_personid.clear();
  obj(64, "");
  EXPECT_EQ(rec_.token_person, "(none)");
  // Without a peer record there is no stored token to compare with, so the callee must not run.
  // Clearing the pointer also keeps the daemon state from pointing at the local variable after the
  // test.
  ovd()->this_peer = nullptr;
  rec_.calls.clear();
  obj(64, "");
  EXPECT_EQ(rec_.calls["reset_token"], 0);
}

TEST_F(IpcHandlersTest, PrimaryIdentityNeverCarriesItsSecret) {
  peer_state me;
  ovd()->this_peer = &me;
  EXPECT_EQ(obj(49, "").obj, "none") << "no identity";
  // The length 14 counts the 13 characters and the NUL, as 3 does for "me" below. The length of
  // the secret, 6 for "s3cret", leaves the NUL out.
  ASSERT_EQ(add_identity_to_peer(&me, kIdentityCertificate, 1, "<placeholder>", 14, "t", 1, nullptr,
                                 nullptr),
            0);
  EXPECT_EQ(obj(49, "").obj, "none") << "the placeholder certificate";
  free_peer_identities(&me);
  ASSERT_EQ(add_identity_to_peer(&me, kIdentityPassword, 5, "me", 3, "s3cret", 6, nullptr, nullptr),
            0);
  const answer a = obj(49, "");
  EXPECT_EQ(a.status, 0);
  // Compares the whole reply, so an extra key, such as one holding the secret, would fail the test
  // as surely as a wrong value.
  EXPECT_EQ(a.obj, R"({"rights":5,"type":1,"userID":"me"})");
  free_peer_identities(&me);
  ovd()->this_peer = nullptr;
}

TEST_F(IpcHandlersTest, AuthAndActivityCallbacksRegisterTheClient) {
  // A client object is needed here because the sets are asked about this very pointer. Request 62
  // must touch only the auth set and request 32 only the activity set, so each check would notice
  // a mix-up.
  client_ = ovd::testing::make_fake_client();
  obj(62, "");
  EXPECT_TRUE(framework_client_set_contains(ovd()->auth_clients_lock, ovd()->auth_clients, client_));
  EXPECT_FALSE(
      framework_client_set_contains(ovd()->activity_clients_lock, ovd()->activity_clients, client_));
  raw(32, "");
  EXPECT_TRUE(
      framework_client_set_contains(ovd()->activity_clients_lock, ovd()->activity_clients, client_));
  obj(63, "");
  EXPECT_FALSE(framework_client_set_contains(ovd()->auth_clients_lock, ovd()->auth_clients, client_));
  raw(33, "");
  EXPECT_FALSE(
      framework_client_set_contains(ovd()->activity_clients_lock, ovd()->activity_clients, client_));
  // Both sets are dropped before the client is released, so the daemon state keeps nothing that
  // could refer to it.
  ovd()->auth_clients.reset();
  ovd()->activity_clients.reset();
  basalt::bs_release(client_);
  client_ = nullptr;
  // The credentials flag is the status of 60.
  EXPECT_EQ(raw(60, "").status, 0);
  services_.credentials_valid = [](ovd_state*) { return false; };
  ipc_set_services(&services_);
  EXPECT_EQ(raw(60, "").status, -1);
}

// The fallback after a disable request replaces the process image as main would; it does not just
// exit. Run in a child, with a short program standing for the daemon.
TEST(DisableSyncFallback, ReexecutesTheDaemonRatherThanExiting) {
  // Code 7 can only come from the shell program, so it proves that the process image was replaced.
  // With no arguments there is nothing to run and the child ends with 0.
  struct fallback_case {
    std::vector<std::string> args;
    int code;
  };
  const fallback_case cases[] = {
      {{"sh", "-c", "exit 7"}, 7},
      {{}, 0},  // nothing to execute: the plain exit
  };
  for (const fallback_case& c : cases) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Must not return in the child. If it did, the child would carry on with the parent's part of
    // the loop and with the tests that follow.
    if (pid == 0) ipc_disable_sync_fallback(0, "/bin/sh", c.args);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child ended by a signal has no exit code, so this is checked before WEXITSTATUS is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.code) << c.args.size();
  }
}

}  // namespace
}  // namespace ovd
