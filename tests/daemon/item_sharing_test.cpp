/*
 * Checks how a local path becomes a sharing link: the item is looked up, a publish URL is built
 * from it, the request is sent and the answer is parsed. The parser and the URL builder are tested
 * directly, and the network part runs against scripted servers on loopback with certificates from
 * a test authority. The item list and collection path come from g_items through fakes that SetUp
 * installs, except in one test that uses the real operations on a scanned root. Requests are made
 * on a separate thread that is joined before its results are read, because each one runs the
 * calling thread's run loop.
 */
#include "daemon/item_sharing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/ipc_handlers.h"
#include "daemon/ovd_state.h"
#include "daemon/service.h"
#include "platform/basaltnet/http_message.h"
#include "platform/omnivel/ipc_value.h"
#include "port/runloop_thread.h"
#include "support/http_script_server.h"
#include "support/log_capture.h"
#include "support/test_pki.h"
#include "tracking/checksum.h"
#include "tracking/scan_fixture.h"

namespace ovd {
namespace {

using namespace ovd::testing;

// Used as the whole value of the Authorization header. The servers must receive exactly this text,
// and the log must not contain it.
constexpr const char* kAuth = "X-Nimbrel-AuthToken:c2VjcmV0";
constexpr const char* kFileSig = "0123456789abcdef0123456789abcdef0123456789";
constexpr const char* kPkgSig = "00000000000000a10000000000000000000000000b";
constexpr const char* kDirSig = "000000000000000000000000000000000000000000";
// 2027-01-02 03:04:05 UTC
constexpr double kExpiry = 1798859045;
// A flat run of quoted strings separated by commas, with the colon inside the quotes of each key.
// It is not a JSON object, so a JSON decoder could not read it.
const std::string kAnswer =
    R"("url:","https://share.test/s/abc","expiration:","2027-01-02 03:04:05 +0000")";

// ---- The service operations, faked for the item checks ----

struct fake_items {
  std::string list_json = "[]";  // the item list; "none" for no list
  // When false, the lookup of the collection itself fails. An empty relpath with this left true is
  // a different case with its own error text.
  bool rel_ok = true;
  std::string relpath = "/docs/a b.txt";
  uint64_t collection = 0x2a;
  std::vector<std::string> asked;  // the paths the list was asked for
};
// Shared by all tests and reset in SetUp. The fakes may fill it from the handler thread without a
// lock, because that thread is joined before a test reads it.
fake_items g_items;

// Returns a new array that the caller has to release, or null when the list is "none". The cast is
// not checked, so list_json must hold a JSON array.
basalt::BSArray* fake_copy_items(ovd_state*, const char* path, uint32_t flags) {
  EXPECT_EQ(flags, kServiceItemsSelf);
  g_items.asked.push_back(path);
  if (g_items.list_json == "none") return nullptr;
  basalt::BSTypeRef v = nullptr;
  EXPECT_EQ(omnivel::ipc_value_decode(g_items.list_json.data(), g_items.list_json.size(), &v), 0);
  return static_cast<basalt::BSArray*>(const_cast<void*>(v));
}
bool fake_relative_path(ovd_state*, const char*, std::string* rel, uint64_t* id) {
  if (!g_items.rel_ok) return false;
  *rel = g_items.relpath;
  *id = g_items.collection;
  return true;
}

// Writes one item as the service lists it. A status of false leaves out ItemStatus and a null sig
// leaves out Checksum, which gives the cases with an absent key. The name goes in unescaped, so it
// may not contain quotes or backslashes. In the modes used, 0x81a4 is a regular file with
// permissions 0644 and 0x41ed a directory with 0755.
std::string entry(const std::string& name, long mode, const char* sig, bool status = true) {
  std::string e = R"({"ItemName":")" + name + R"(","ModeBits":)" + std::to_string(mode);
  if (status) e += R"(,"ItemStatus":0)";
  if (sig != nullptr) e += R"(,"Checksum":")" + std::string(sig) + "\"";
  return e + "}";
}

// The error dictionary's code and description ("" and -1 without one).
struct error_parts {
  long code = -1;
  std::string text;
  std::string domain;
};
// Only borrows the dictionary and copies the strings out, so the result stays usable after the
// caller releases the error. A code of -1 means that there was no dictionary or no number in it,
// which keeps it apart from the real code 0.
error_parts parts_of(const basalt::BSDictionary* d) {
  error_parts out;
  if (d == nullptr) return out;
  auto get = [d](const char* k) { return basalt::bs_dictionary_get_value(d, basalt::bs_string_constant(k)); };
  int64_t code = -1;
  if (const auto* n = omnivel::sr_number_cast(get("code"))) omnivel::sr_number_get_i64(n, &code);
  out.code = static_cast<long>(code);
  if (const void* t = get("description"))
    out.text = basalt::bs_string_get_cstring(static_cast<const basalt::BSString*>(t));
  if (const void* t = get("domain"))
    out.domain = basalt::bs_string_get_cstring(static_cast<const basalt::BSString*>(t));
  return out;
}

// Runs fn on a thread of its own, as an IPC handler runs: the request uses that thread's loop.
void on_handler_thread(const std::function<void()>& fn) {
  // Joining before the return is what lets callers capture their local variables by reference and
  // read the results without a lock.
  std::thread t(fn);
  t.join();
}

// ---- Pure parts ----

TEST(SharingEscape, KeepsUnreservedAndSlashesEscapesTheRest) {
  // Escaping works on bytes, so the two UTF-8 bytes of one accented letter become %C3%A9. A
  // percent sign in the input is escaped like other reserved characters, which means that text
  // already escaped would be escaped twice.
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/docs/report-1_v2.~txt", "/docs/report-1_v2.~txt"},
      {"/a b", "/a%20b"},
      {"/x&collection_id=1?#", "/x%26collection_id%3D1%3F%23"},
      {"/100%+", "/100%25%2B"},
      {"/caf\xc3\xa9", "/caf%C3%A9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sharing_escape(c.in), c.out) << c.in;
}

// The zone is part of the instant: 05:04:05 +0200 and 19:34:05 -0730 on the day before are both
// 03:04:05 UTC. A date has to exist in the calendar, so 30 February and hour 24 are refused rather
// than carried over into the next day.
TEST(PublishAnswer, ParseTable) {
  struct {
    std::string body;
    bool ok;
    const char* url;
    double when;
  } cases[] = {
      {kAnswer, true, "https://share.test/s/abc", kExpiry},
      // Spaces around the separators and a JSON-like wrapping are tolerated.
      {R"({"url:", "https://share.test/s/abc", "expiration:", "2027-01-02 03:04:05 +0000"})",
       true, "https://share.test/s/abc", kExpiry},
      // Order does not matter; the zone moves the instant.
      {R"("expiration:","2027-01-02 05:04:05 +0200","url:","https://share.test/x")", true,
       "https://share.test/x", kExpiry},
      {R"("url:","https://share.test/x","expiration:","2027-01-01 19:34:05 -0730")", true,
       "https://share.test/x", kExpiry},
      {R"("url:","https://share.test/x")", false, "", 0},
      {R"("expiration:","2027-01-02 03:04:05 +0000")", false, "", 0},
      {R"("url:","https://share.test/x","expiration:","2027-01-02T03:04:05Z")", false, "", 0},
      {R"("url:","https://share.test/x","expiration:","2027-02-30 03:04:05 +0000")", false, "", 0},
      {R"("url:","https://share.test/x","expiration:","2027-01-02 24:04:05 +0000")", false, "", 0},
      {R"("url:","https://share.test/x","expiration:")", false, "", 0},
      {R"("url:","not a link","expiration:","2027-01-02 03:04:05 +0000")", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    // A failed parse must leave the caller's string alone, even if the link was read before the
    // date turned out to be bad.
    std::string url = "untouched";
    double when = -1;
    EXPECT_EQ(parse_publish_response(c.body, &url, &when), c.ok) << c.body;
    if (!c.ok) {
      EXPECT_EQ(url, "untouched") << c.body;
      continue;
    }
    EXPECT_EQ(url, c.url) << c.body;
    EXPECT_DOUBLE_EQ(when, c.when) << c.body;
  }
}

// ---- Fixture: a root with files, the account, and a loopback publish server ----

class SharingTest : public ScanTest {
 protected:
  // The base class comes first, because the files below are written into the root it makes. Those
  // files have to exist even though the item list is faked, as the path is resolved on disk before
  // the list is used. Trust file, services and time limit apply to the whole process, so TearDown
  // undoes each of them.
  void SetUp() override {
    ScanTest::SetUp();
    g_items = fake_items{};
    fakes_.copy_items_for_path = fake_copy_items;
    fakes_.get_collection_relative_path = fake_relative_path;
    item_sharing_set_services(&fakes_);
    // The path is kept in a member, so the pointer given to the network layer stays valid until
    // TearDown replaces it with null.
    trust_ = pki_dir_.write_file("ca.pem", ca_.cert_pem());
    basaltnet::bs_net_set_extra_trust_file(trust_.c_str());
    previous_limit_ = item_sharing_set_inactivity_limit(std::chrono::seconds(10));
    write("a b.txt", "hello");
    mkdir("Plain");
    mkdir("Deck.key");
  }
  void TearDown() override {
    item_sharing_set_inactivity_limit(previous_limit_);
    basaltnet::bs_net_set_extra_trust_file(nullptr);
    item_sharing_set_services(nullptr);
    ScanTest::TearDown();
  }
  void set_account(const std::string& base, const std::string& auth = kAuth) {
    // Both values change under one hold of the lock, so a reader that takes it never sees a new
    // base URL beside the old authorization.
    std::lock_guard<std::mutex> g(ovd_.account_lock);
    ovd_.base_url = base;
    ovd_.authorization = auth;
  }
  // A sharing request as the IPC handler makes it.
  sharing_result share(const std::string& rel) {
    // An error in the returned result belongs to the caller, who has to release it. The path given
    // is relative to the root of the test.
    sharing_result r;
    on_handler_thread([&] { copy_sharing_url_for_path(&ovd_, abs(rel).c_str(), &r); });
    return r;
  }
  error_parts share_error(const std::string& rel) {
    sharing_result r = share(rel);
    error_parts e = parts_of(r.error);
    EXPECT_TRUE(r.url.empty());
    if (r.error != nullptr) basalt::bs_release(r.error);
    return e;
  }
  // A bare publish request to the server's path.
  bool publish(HttpScriptServer& s, const std::string& path, std::string* url, double* when,
               sharing_error* e) {
    // Goes around the item checks and the account and sends kAuth to the given path. Tests of the
    // transport use it, so a failure there cannot come from the item list.
    bool ok = false;
    on_handler_thread([&] { ok = perform_publish_request({s.url(path), kAuth}, url, when, e); });
    return ok;
  }

  // Declared before cert_, whose initializer issues from it; members are built in the order of
  // declaration. The certificate also names localhost, so a server refused under that name is not
  // refused for its certificate.
  TestCA ca_{"sharing test CA"};
  TestCertificate cert_ = ca_.issue("127.0.0.1", {"IP:127.0.0.1", "DNS:localhost"});
  TempDir pki_dir_;
  std::string trust_;
  item_sharing_services fakes_{};
  std::chrono::milliseconds previous_limit_{};
};

TEST_F(SharingTest, BuildsThePublishUrlWithEscapesAndSixteenDigitId) {
  // The wanted item is second in the list, so the builder has to match by name and cannot simply
  // take the first entry.
  g_items.list_json = "[" + entry("other", 0x81a4, kFileSig) + "," + entry("a b.txt", 0x81a4, kFileSig) + "]";
  sharing_error e;
  std::string url;
  ASSERT_TRUE(_CopyRequestUrlForItemAtPath(&ovd_, "https://cloud.test/ov/p", abs("a b.txt").c_str(),
                                           &url, &e))
      << e.text;
  EXPECT_EQ(url, "https://cloud.test/ov/p/publish?item_path=/docs/a%20b.txt&signature=" +
                     std::string(kFileSig) + "&collection_id=000000000000002a");
  ASSERT_EQ(g_items.asked.size(), 1u);
  EXPECT_EQ(g_items.asked[0], abs("a b.txt"));

  g_items.collection = 0xfedcba9876543210ull;
  // The ampersand and equals sign must come out as %26 and %3D. Unescaped, this path would end
  // early and start a second signature parameter. The collection id above uses all 64 bits, which
  // fills the sixteen digits with no padding.
  g_items.relpath = "/x&signature=0";
  ASSERT_TRUE(_CopyRequestUrlForItemAtPath(&ovd_, "https://cloud.test/ov/p", abs("a b.txt").c_str(),
                                           &url, &e));
  EXPECT_EQ(url, "https://cloud.test/ov/p/publish?item_path=/x%26signature%3D0&signature=" +
                     std::string(kFileSig) + "&collection_id=fedcba9876543210");
}

TEST_F(SharingTest, ItemChecksTable) {
  // Plain and Deck.key have the same directory mode and differ in name and signature; the first is
  // refused as a directory and the second gets a URL. The row without a mode is written out by
  // hand, because entry always adds ModeBits.
  struct {
    const char* name;
    const char* rel;       // the path asked for
    std::string list;      // the item list the service answers
    bool rel_ok;
    const char* relpath;
    const char* error;     // "" for a URL
  } cases[] = {
      {"file", "a b.txt", "[" + entry("a b.txt", 0x81a4, kFileSig) + "]", true, "/a", ""},
      {"package accepted", "Deck.key", "[" + entry("Deck.key", 0x41ed, kPkgSig) + "]", true, "/Deck.key", ""},
      {"plain folder", "Plain", "[" + entry("Plain", 0x41ed, kDirSig) + "]", true, "/Plain",
       "Item path is a directory."},
      {"folder signature unreadable", "Plain", "[" + entry("Plain", 0x41ed, "zz") + "]", true, "/Plain",
       "Bad item signature."},
      {"no status", "a b.txt", "[" + entry("a b.txt", 0x81a4, kFileSig, false) + "]", true, "/a",
       "Missing item status."},
      {"no mode", "a b.txt", R"([{"ItemName":"a b.txt","ItemStatus":0,"Checksum":"00"}])", true, "/a",
       "Missing item modebits"},
      {"no signature", "a b.txt", "[" + entry("a b.txt", 0x81a4, nullptr) + "]", true, "/a",
       "Missing item signature"},
      {"no matching entry", "a b.txt", "[" + entry("other", 0x81a4, kFileSig) + "]", true, "/a",
       "Failed to find item."},
      {"no list", "a b.txt", "none", true, "/a", "Failed to find item."},
      {"no collection", "a b.txt", "[" + entry("a b.txt", 0x81a4, kFileSig) + "]", false, "/a",
       "Failed to get item collection info."},
      {"empty relative path", "a b.txt", "[" + entry("a b.txt", 0x81a4, kFileSig) + "]", true, "",
       "Failed to find get collection relative path."},
      {"path missing", "gone.txt", "[]", true, "/a", "Failed to resolve real path to item."},
  };
  for (const auto& c : cases) {
    g_items.list_json = c.list;
    g_items.rel_ok = c.rel_ok;
    g_items.relpath = c.relpath;
    sharing_error e;
    std::string url;
    const bool ok = _CopyRequestUrlForItemAtPath(&ovd_, "https://cloud.test/ov/p", abs(c.rel).c_str(),
                                                 &url, &e);
    EXPECT_EQ(ok, c.error[0] == '\0') << c.name;
    EXPECT_EQ(e.text, c.error) << c.name;
    // Failures of the item checks carry only a text. Their code stays 0, which keeps them apart
    // from the sync-required code that a server answer can lead to.
    EXPECT_EQ(e.code, 0) << c.name;
    if (ok) {
      EXPECT_NE(url.find("/publish?item_path="), std::string::npos) << c.name;
    }
  }
}

TEST_F(SharingTest, InProcessServiceOperationsGiveTheItemAndItsPath) {
  item_sharing_set_services(nullptr);  // the real ones, on this root's db
  mkdir("docs");
  write("docs/r&d.txt", "data");
  // Scans after the file is written, so that the database knows it. The folder Plain from SetUp is
  // recorded by the same scan and serves the refusal at the end.
  ASSERT_EQ(initial_scan(), 0);
  owned_item it;
  ASSERT_TRUE(item_at("docs/r&d.txt", it));
  char sig[64];
  // The expected signature is made from the checksum in the database, so the test does not fix its
  // value. It shows that the URL carries the checksum of this very item.
  make_checksum_string_from_sha1(it->checksum, sig);
  sharing_error e;
  std::string url;
  ASSERT_TRUE(_CopyRequestUrlForItemAtPath(&ovd_, "https://cloud.test/ov/p",
                                           abs("docs/r&d.txt").c_str(), &url, &e))
      << e.text;
  EXPECT_EQ(url, "https://cloud.test/ov/p/publish?item_path=/docs/r%26d.txt&signature=" +
                     std::string(sig) + "&collection_id=0000000000000000");
  EXPECT_FALSE(_CopyRequestUrlForItemAtPath(&ovd_, "https://cloud.test/ov/p", abs("Plain").c_str(),
                                            &url, &e));
  EXPECT_EQ(e.text, "Item path is a directory.");
}

// ---- Against the publish server ----

TEST_F(SharingTest, ShareSendsThePublishRequestAndAnswersLinkAndDate) {
  HttpScriptServer server({cert_.cert_pem, cert_.key_pem});
  // The reply is queued before the request is made, since the server thread answers while this
  // thread waits in share.
  server.push(scripted(200, kAnswer));
  set_account(server.url("/ov/person-7"));
  g_items.list_json = "[" + entry("a b.txt", 0x81a4, kFileSig) + "]";
  sharing_result r = share("a b.txt");
  EXPECT_EQ(parts_of(r.error).text, "");
  EXPECT_EQ(r.url, "https://share.test/s/abc");
  EXPECT_TRUE(r.has_expiration);
  EXPECT_DOUBLE_EQ(r.expiration, kExpiry);
  if (r.error != nullptr) basalt::bs_release(r.error);
  // An ASSERT, because the next line takes the first request and there would be none if nothing
  // had arrived.
  ASSERT_EQ(server.request_count(), 1u);
  const ReceivedRequest q = server.requests()[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.target, "/ov/person-7/publish?item_path=/docs/a%20b.txt&signature=" +
                          std::string(kFileSig) + "&collection_id=000000000000002a");
  EXPECT_EQ(q.header("Authorization"), kAuth);
}

// What request 59 answers the client, handled on a thread of its own as the transport does.
TEST_F(SharingTest, ClientRequestGetsLinkOrError) {
  HttpScriptServer server({cert_.cert_pem, cert_.key_pem});
  set_account(server.url("/ov/p"));
  g_items.list_json = "[" + entry("a b.txt", 0x81a4, kFileSig) + "]";
  struct {
    ScriptedReply reply;
    std::string json;
  } cases[] = {
      {scripted(200, kAnswer),
       R"({"url":"https://share.test/s/abc","expiration":1798859045.0})"},
      {scripted(409, ""),
       R"({"error":{"domain":"OVErrorDomain","code":4,"description":"Sync required"}})"},
  };
  for (const auto& c : cases) {
    server.push(c.reply);
    basalt::BSString* path = basalt::bs_string_create_with_cstring(nullptr, abs("a b.txt").c_str());
    basalt::BSTypeRef reply = nullptr;
    int32_t rc = -1;
    // The handler returns 0 in both cases. A failed share is reported inside the reply dictionary,
    // so a client has to look for the error key and cannot rely on the status; a 409 from the
    // server arrives there as code 4.
    on_handler_thread([&] { rc = Handle_IPCCopySharingURLForPath(nullptr, &ovd_, path, &reply); });
    basalt::bs_release(path);
    EXPECT_EQ(rc, 0);
    // Both as the transport writes them (keys in its order).
    basalt::BSTypeRef want = nullptr;
    // The expected text is decoded and encoded again, so both sides have the same key order and
    // number format when they are compared as strings.
    ASSERT_EQ(omnivel::ipc_value_decode(c.json.data(), c.json.size(), &want), 0) << c.json;
    std::string got_json, want_json;
    ASSERT_EQ(omnivel::ipc_value_encode(reply, &got_json), 0);
    ASSERT_EQ(omnivel::ipc_value_encode(want, &want_json), 0);
    EXPECT_EQ(got_json, want_json);
    basalt::bs_release(want);
    if (reply != nullptr) basalt::bs_release(reply);
  }
}

TEST_F(SharingTest, AccountValuesAndBaseUrlChecks) {
  HttpScriptServer tls({cert_.cert_pem, cert_.key_pem});
  HttpScriptServer plain;
  tls.set_default(scripted(200, kAnswer));
  plain.set_default(scripted(200, kAnswer));
  // The item itself is valid in all rows, so an error can come only from the account values or the
  // base URL.
  g_items.list_json = "[" + entry("a b.txt", 0x81a4, kFileSig) + "]";
  struct {
    std::string base;
    std::string auth;
    const char* error;
  } cases[] = {
      {tls.url("/ov/p"), kAuth, ""},
      {plain.url("/ov/p"), kAuth, ""},  // plain http only on loopback
      {plain.url("/ov/p", "localhost"), kAuth, ""},
      {"http://cloud.test/ov/p", kAuth, "Refused a cloud URL that is not https"},
      {"ftp://cloud.test/ov/p", kAuth, "Refused a cloud URL that is not https"},
      {"", kAuth, "Couldn't fetch Nimbrel values"},
      {tls.url("/ov/p"), "", "Couldn't fetch Nimbrel values"},
  };
  for (const auto& c : cases) {
    set_account(c.base, c.auth);
    // The servers are shared by all rows, so the count is taken before each one. A refused base
    // URL must leave it unchanged, which shows that the check comes before anything is sent.
    const size_t before = tls.request_count() + plain.request_count();
    sharing_result r = share("a b.txt");
    const error_parts e = parts_of(r.error);
    EXPECT_EQ(e.text, c.error) << c.base;
    if (c.error[0] != '\0') {
      EXPECT_EQ(e.code, 0) << c.base;
      EXPECT_EQ(e.domain, kOVErrorDomain) << c.base;
      EXPECT_EQ(tls.request_count() + plain.request_count(), before) << c.base;
    } else {
      EXPECT_EQ(r.url, "https://share.test/s/abc") << c.base;
    }
    if (r.error != nullptr) basalt::bs_release(r.error);
  }
}

TEST_F(SharingTest, AnswerTable) {
  HttpScriptServer server({cert_.cert_pem, cert_.key_pem});
  // With 200, an empty body and a body without a date give different texts. Both 404 and 409 mean
  // that the item has not reached the server yet and share one code; other statuses are reported
  // by number with code 0. The chunked row splits the answer every 7 bytes, so the body has to be
  // joined before it is parsed.
  struct {
    const char* name;
    ScriptedReply reply;
    const char* error;  // "" for success
    int code;
  } cases[] = {
      {"200 with link and date", scripted(200, kAnswer), "", 0},
      {"200 chunked", [] { auto r = scripted(200, kAnswer); r.chunked = true; r.chunk_size = 7; return r; }(), "", 0},
      {"200 without body", scripted(200, ""), "Failed to parse response", 0},
      {"200 without date", scripted(200, R"("url:","https://share.test/x")"), "Missing response elements", 0},
      {"409", scripted(409, "behind"), "Sync required", kSharingErrorSyncRequired},
      {"404", scripted(404, ""), "Sync required", kSharingErrorSyncRequired},
      {"500", scripted(500, "oops"), "Failed with HTTP status: 500", 0},
      {"403", scripted(403, ""), "Failed with HTTP status: 403", 0},
  };
  for (const auto& c : cases) {
    server.push(c.reply);
    std::string url;
    double when = 0;
    sharing_error e;
    const bool ok = publish(server, "/ov/p/publish?x=1", &url, &when, &e);
    EXPECT_EQ(ok, c.error[0] == '\0') << c.name;
    EXPECT_EQ(e.text, c.error) << c.name;
    EXPECT_EQ(e.code, c.code) << c.name;
    if (ok) {
      EXPECT_EQ(url, "https://share.test/s/abc") << c.name;
      EXPECT_DOUBLE_EQ(when, kExpiry) << c.name;
    }
  }
}

TEST_F(SharingTest, FailureIsLoggedWithBodyAndStatus) {
  HttpScriptServer server({cert_.cert_pem, cert_.key_pem});
  server.push(scripted(409, "not synced yet"));
  LogCapture log;
  std::string url;
  double when = 0;
  sharing_error e;
  EXPECT_FALSE(publish(server, "/p", &url, &when, &e));
  // The log names the body and the status together, which is the only place the server's own words
  // appear; the error text for a 409 is just "Sync required".
  EXPECT_TRUE(log.contains("Request failed: \"not synced yet\" (409)"));
  EXPECT_FALSE(log.contains(kAuth));
}

TEST_F(SharingTest, InactivityDeadlineNamesThePhase) {
  // Replaces the 10 seconds set in SetUp. Since each case has to end within 5 seconds, passing
  // also shows that this shorter limit is the one in force. TearDown puts the earlier limit back.
  item_sharing_set_inactivity_limit(std::chrono::milliseconds(300));
  HttpScriptServer server({cert_.cert_pem, cert_.key_pem});
  ScriptedReply silent;
  silent.silent = true;
  ScriptedReply stalled = scripted(200, kAnswer);
  // The server stops partway through the reply and keeps the connection open. Closing it would end
  // the request as a broken reply and not as a timeout.
  stalled.drop_after = 5;
  stalled.hold_after_drop = true;
  struct {
    ScriptedReply reply;
    const char* error;
  } cases[] = {
      {silent, "Request timed out while: connecting"},
      {stalled, "Request timed out while: receiving"},
  };
  for (const auto& c : cases) {
    server.push(c.reply);
    std::string url;
    double when = 0;
    sharing_error e;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(publish(server, "/p", &url, &when, &e));
    EXPECT_EQ(e.text, c.error);
    EXPECT_EQ(e.code, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

TEST_F(SharingTest, ServerCertificateIsChecked) {
  TestCA stranger("not trusted");
  // Issued for the right address, so the name matches and only the issuer is unknown to the trust
  // file.
  TestCertificate other = stranger.issue("127.0.0.1", {"IP:127.0.0.1"});
  HttpScriptServer server({other.cert_pem, other.key_pem});
  server.set_default(scripted(200, kAnswer));
  std::string url;
  double when = 0;
  sharing_error e;
  EXPECT_FALSE(publish(server, "/p", &url, &when, &e));
  EXPECT_NE(e.text.find("not trusted"), std::string::npos) << e.text;
  // The refusal comes during the handshake, so neither the request line nor the authorization
  // value reached the server.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(SharingTest, RedirectsStayOnTheSameOrigin) {
  HttpScriptServer server({cert_.cert_pem, cert_.key_pem});
  // Has the same certificate as the first server and a good answer ready. If a redirect to it were
  // followed, the request would succeed and be counted, so a refusal can only be the origin check.
  HttpScriptServer elsewhere({cert_.cert_pem, cert_.key_pem});
  HttpScriptServer plain;
  elsewhere.set_default(scripted(200, kAnswer));
  plain.set_default(scripted(200, kAnswer));
  // An origin is compared as scheme, host as written, and port, so localhost is a different origin
  // even when it leads to the same server. A followed 302 turns the POST into a GET, while 307
  // keeps the method.
  struct {
    const char* name;
    int status;
    std::string location;
    bool followed;
    const char* method;  // of the followed request
  } cases[] = {
      {"same origin, absolute path", 302, "/ov/p/publish2?x=1", true, "GET"},
      {"same origin, full URL, method kept", 307, server.url("/ov/p/publish2"), true, "POST"},
      {"another port", 302, elsewhere.url("/steal"), false, ""},
      {"another host name", 308, elsewhere.url("/steal", "localhost"), false, ""},
      {"same host and port by another name", 302, server.url("/steal", "localhost"), false, ""},
      {"down to http", 301, plain.url("/steal"), false, ""},
      {"scheme-relative elsewhere", 302, "//localhost:" + std::to_string(elsewhere.port()) + "/x", false, ""},
      {"user information", 302, "https://u@127.0.0.1:" + std::to_string(server.port()) + "/x", false, ""},
  };
  for (const auto& c : cases) {
    const size_t before = server.request_count();
    server.push(scripted(c.status, "moved", {{"Location", c.location}}));
    // Queued only when a second request is expected. Otherwise this reply would stay in the queue
    // and be given to the next row.
    if (c.followed) server.push(scripted(200, kAnswer));
    std::string url;
    double when = 0;
    sharing_error e;
    const bool ok = publish(server, "/ov/p/publish?x=1", &url, &when, &e);
    EXPECT_EQ(ok, c.followed) << c.name << ": " << e.text;
    EXPECT_EQ(elsewhere.request_count(), 0u) << c.name;
    EXPECT_EQ(plain.request_count(), 0u) << c.name;
    const std::vector<ReceivedRequest> got = server.requests();
    ASSERT_EQ(got.size(), before + (c.followed ? 2 : 1)) << c.name;
    if (c.followed) {
      EXPECT_EQ(url, "https://share.test/s/abc") << c.name;
      EXPECT_EQ(got.back().method, c.method) << c.name;
      EXPECT_EQ(got.back().target.rfind("/ov/p/publish2", 0), 0u) << c.name;
      EXPECT_EQ(got.back().header("Authorization"), kAuth) << c.name;
    } else {
      // A redirect that is not followed becomes the final answer, so the caller sees its status
      // number and no special text.
      EXPECT_EQ(e.text, "Failed with HTTP status: " + std::to_string(c.status)) << c.name;
    }
  }
}

TEST_F(SharingTest, RedirectLoopEnds) {
  HttpScriptServer server({cert_.cert_pem, cert_.key_pem});
  server.set_default(scripted(302, "", {{"Location", "/again"}}));
  std::string url;
  double when = 0;
  sharing_error e;
  EXPECT_FALSE(publish(server, "/p", &url, &when, &e));
  EXPECT_EQ(e.text, "Failed with HTTP status: 302");
  // Five redirects are followed and the sixth 302 is reported as the result, so a server that
  // keeps redirecting costs at most six requests.
  EXPECT_EQ(server.request_count(), 6u);  // the first and five followed
}

TEST_F(SharingTest, SeveralRequestsOnOneThread) {
  HttpScriptServer server({cert_.cert_pem, cert_.key_pem});
  server.set_default(scripted(200, kAnswer));
  // All three requests run inside one thread, so each has to leave the thread's run loop in a
  // state where the next can run it again.
  on_handler_thread([&] {
    for (int i = 0; i < 3; ++i) {
      std::string url;
      double when = 0;
      sharing_error e;
      EXPECT_TRUE(perform_publish_request({server.url("/p"), kAuth}, &url, &when, &e)) << e.text;
    }
  });
  EXPECT_EQ(server.request_count(), 3u);
}

// A thread already inside a run of its loop cannot run it again for the request: it is refused
// and the loop goes on serving.
TEST_F(SharingTest, RefusedInsideARunOfTheCallersLoop) {
  HttpScriptServer server({cert_.cert_pem, cert_.key_pem});
  server.set_default(scripted(200, kAnswer));
  basalt::BSRunLoop* loop = create_runloop_thread("sharing-test");
  ASSERT_NE(loop, nullptr);
  struct call {
    std::string url;
    sharing_error e;
    // Starts as true, so the false checked below must have been written by the request on the
    // loop's thread.
    bool ok = true;
  } c;
  c.url = server.url("/p");
  auto run = [](void* arg) -> void* {
    auto* c = static_cast<call*>(arg);
    std::string link;
    double when = 0;
    c->ok = perform_publish_request({c->url, kAuth}, &link, &when, &c->e);
    return arg;
  };
  // Getting the argument back shows that the function ran to its end on the loop's thread. A
  // request that waited for its own loop there would hang instead of returning.
  EXPECT_EQ(perform_on_runloop_and_wait(loop, run, &c), &c);
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.e.text, "Couldn't create request context");
  EXPECT_EQ(server.request_count(), 0u);
  // Still running: a second perform is answered.
  int error = -1;
  EXPECT_EQ(perform_on_runloop_and_wait(loop, [](void* arg) { return arg; }, &c, &error), &c);
  EXPECT_EQ(error, 0);
  // The loop is stopped on its own thread, and this call waits until that has been done, before
  // the reference is released.
  perform_on_runloop_and_wait(loop, stop_current_runloop, loop);
  basalt::bs_release(loop);
}

}  // namespace
}  // namespace ovd
