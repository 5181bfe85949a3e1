// The chunk-store client against a scripted TLS server on loopback (certificates of a test
// authority): gets and puts, chunks held locally, refused manifests and chunks, the store's
// request-level errors, bad requests and cancels.
#include "platform/cairnex/cairnex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/basaltnet/url_connection.h"
#include "platform/slivren/slivren.h"
#include "port/runloop_thread.h"
#include "support/http_script_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/wait.h"

namespace ovd::cairnex {
namespace {

using testing::HttpScriptServer;
using testing::ScriptedReply;
using testing::scripted;

constexpr const char* kPerson = "person-17";
constexpr const char* kToken = "dl-token-5e1f";
constexpr const char* kAuth = "Bearer acct-77c2";

std::string hex(const uint8_t* b, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(d[b[i] >> 4]);
    s.push_back(d[b[i] & 15]);
  }
  return s;
}

std::string sha256_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return hex(md, len);
}

// The file signature of the data, as the daemon computes it.
std::vector<uint8_t> signature_of(const testing::TempDir& dir, const std::string& data) {
  std::string path = dir.write_file("sig-input", data);
  int fd = ::open(path.c_str(), O_RDONLY);
  std::vector<uint8_t> sig(21);
  EXPECT_EQ(slivren::SLCalculateFileSignature(fd, sig.data(), nullptr), 0);
  ::close(fd);
  ::unlink(path.c_str());
  return sig;
}

std::string manifest_for(const std::vector<uint8_t>& sig, const std::string& data) {
  nlohmann::json chunks = nlohmann::json::array();
  for (size_t off = 0; off < data.size(); off += slivren::kSLChunkSize) {
    std::string c = data.substr(off, slivren::kSLChunkSize);
    chunks.push_back({{"sha256", sha256_hex(c)}, {"length", c.size()}});
  }
  return nlohmann::json{{"signature", hex(sig.data(), sig.size())}, {"size", data.size()},
                        {"chunks", chunks}}
      .dump();
}

struct ending {
  uint64_t id = 0;
  std::string path;
  int code = 0;  // 0: no error
  std::string retry_after;
};

// What the callbacks saw.
struct recorder {
  std::mutex mu;
  std::vector<ending> ends;
  std::vector<int> request_failures;
  std::map<uint64_t, std::string> files;  // data an item's descriptor opens
  std::string workdir;
  std::string person = kPerson;
  int progress = 0;
};
recorder* g_rec = nullptr;

int code_of(basalt::BSError* e, std::string* retry_after) {
  if (e == nullptr) return 0;
  const basalt::BSDictionary* info = basalt::bs_error_get_user_info(e);
  basalt::BSString* key = basalt::bs_string_create_with_cstring(nullptr, kCnxRetryAfterKey);
  const void* v = info != nullptr ? basalt::bs_dictionary_get_value(info, key) : nullptr;
  basalt::bs_release(key);
  if (v != nullptr) *retry_after = basalt::bs_string_get_cstring(static_cast<const basalt::BSString*>(v));
  return static_cast<int>(basalt::bs_error_get_code(e));
}

cnx_callbacks recording_callbacks() {
  cnx_callbacks cb;
  cb.get_workpath = [](void*, peer_state*, uint64_t id, char* buf, size_t size) {
    return std::snprintf(buf, size, "%s/work-%llx", g_rec->workdir.c_str(),
                         static_cast<unsigned long long>(id));
  };
  cb.get_fd = [](void*, peer_state*, uint64_t id, const uint8_t*) {
    std::lock_guard<std::mutex> g(g_rec->mu);
    auto it = g_rec->files.find(id);
    return it == g_rec->files.end() ? -1 : ::open(it->second.c_str(), O_RDONLY);
  };
  cb.download_progress = [](peer_state*, uint64_t, int, int state, double, basalt::BSError*) {
    std::lock_guard<std::mutex> g(g_rec->mu);
    EXPECT_EQ(state, kCnxStateDownloading);
    ++g_rec->progress;
  };
  cb.upload_progress = [](peer_state*, uint64_t, int, int state, double, basalt::BSError*) {
    std::lock_guard<std::mutex> g(g_rec->mu);
    EXPECT_EQ(state, kCnxStateUploading);
    ++g_rec->progress;
  };
  cb.download_complete = [](peer_state*, uint64_t id, const uint8_t*, const char* path, int,
                            basalt::BSError* e) {
    ending x;
    x.id = id;
    x.path = path != nullptr ? path : "";
    x.code = code_of(e, &x.retry_after);
    EXPECT_EQ(path == nullptr, e != nullptr);
    std::lock_guard<std::mutex> g(g_rec->mu);
    g_rec->ends.push_back(x);
  };
  cb.upload_done = [](peer_state*, uint64_t id, const uint8_t*, basalt::BSError* e) {
    ending x;
    x.id = id;
    x.code = code_of(e, &x.retry_after);
    std::lock_guard<std::mutex> g(g_rec->mu);
    g_rec->ends.push_back(x);
  };
  cb.request_failed = [](peer_state*, basalt::BSError* e) {
    std::lock_guard<std::mutex> g(g_rec->mu);
    g_rec->request_failures.push_back(static_cast<int>(basalt::bs_error_get_code(e)));
  };
  cb.copy_person_id = [](void*, std::string* out) {
    *out = g_rec->person;
    return !out->empty();
  };
  cb.copy_authorization = [](void*, std::string* out) {
    *out = kAuth;
    return true;
  };
  return cb;
}

class ChunkStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_rec = &rec_;
    rec_.workdir = dir_.path();
    trust_ = dir_.write_file("ca.pem", ca_.cert_pem());
    basaltnet::bs_net_set_extra_trust_file(trust_.c_str());
    loop_ = create_runloop_thread("cnx");
    ASSERT_NE(loop_, nullptr);
    registry_ = slivren::SLRegistryCreate();
    cnx_engine_options o;
    o.runloop = loop_;
    o.registry = registry_;
    o.callbacks = recording_callbacks();
    ASSERT_EQ(cnx_engine_create_with_options(o, &engine_), 0);
  }
  void TearDown() override {
    cnx_engine_close(engine_);
    perform_on_runloop_and_wait(loop_, stop_current_runloop, loop_);
    basalt::bs_release(loop_);
    slivren::SLRegistryDestroy(registry_);
    basaltnet::bs_net_set_extra_trust_file(nullptr);
    g_rec = nullptr;
  }
  cnx_item item(uint64_t id, const std::vector<uint8_t>& sig, uint64_t size) {
    cnx_item it;
    it.item_id = id;
    std::memcpy(it.checksum, sig.data(), 21);
    std::snprintf(it.token, sizeof it.token, "%s", kToken);
    it.size = size;
    return it;
  }
  bool wait_ends(size_t n) {
    return testing::wait_until([&] {
      std::lock_guard<std::mutex> g(rec_.mu);
      return rec_.ends.size() >= n;
    });
  }
  std::vector<ending> ends() {
    std::lock_guard<std::mutex> g(rec_.mu);
    return rec_.ends;
  }
  int get(HttpScriptServer& server, const std::vector<cnx_item>& items, basalt::BSError** e = nullptr) {
    return cnx_get_items(engine_, nullptr, items.data(), static_cast<int>(items.size()),
                         server.url("/store").c_str(), 0, e);
  }
  std::string store_path(const std::string& rest) { return std::string("/store/") + kPerson + rest; }

  testing::TempDir dir_;
  testing::TestCA ca_{"chunk store test authority"};
  testing::TestCertificate cert_ = ca_.issue("store", {"IP:127.0.0.1"});
  HttpScriptServer::Tls tls_{cert_.cert_pem, cert_.key_pem};
  std::string trust_;
  recorder rec_;
  basalt::BSRunLoop* loop_ = nullptr;
  slivren::SLRegistry* registry_ = nullptr;
  cnx_engine* engine_ = nullptr;
};

TEST_F(ChunkStoreTest, AGetFetchesTheManifestAndEveryChunkWithItsToken) {
  std::string data(slivren::kSLChunkSize + 5, 'a');
  data[7] = 'x';
  data[slivren::kSLChunkSize + 2] = 'y';
  auto sig = signature_of(dir_, data);
  HttpScriptServer server(tls_);
  server.push(scripted(200, manifest_for(sig, data)));
  server.push(scripted(200, data.substr(0, slivren::kSLChunkSize)));
  server.push(scripted(200, data.substr(slivren::kSLChunkSize)));
  testing::LogCapture log;
  ASSERT_EQ(get(server, {item(0x42, sig, data.size())}), 0);
  ASSERT_TRUE(wait_ends(1));
  ending e = ends()[0];
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(e.id, 0x42u);
  EXPECT_EQ(testing::read_file(e.path), data);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, store_path("/manifest/" + hex(sig.data(), 21)));
  EXPECT_EQ(reqs[1].target, store_path("/chunk/" + sha256_hex(data.substr(0, slivren::kSLChunkSize))));
  EXPECT_EQ(reqs[2].target, store_path("/chunk/" + sha256_hex(data.substr(slivren::kSLChunkSize))));
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("X-Cnx-Token"), kToken);
    EXPECT_EQ(r.header("Authorization"), kAuth);
  }
  // The chunks are registered for the item, and no secret reached the log.
  std::vector<slivren::SLChunk> chunks;
  ASSERT_EQ(slivren::SLGetRegisteredChunksForItemID(registry_, 0x42, &chunks), 0);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].offset, slivren::kSLChunkSize);
  EXPECT_EQ(chunks[1].length, 5u);
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    EXPECT_EQ(line.find("acct-77c2"), std::string::npos) << line;
  }
}

TEST_F(ChunkStoreTest, APutSendsOnlyMissingChunksThenTheManifest) {
  std::string data(slivren::kSLChunkSize + 9, 'u');
  data[3] = 'v';
  auto sig = signature_of(dir_, data);
  rec_.files[0x51] = dir_.write_file("up.bin", data);
  const std::string first = sha256_hex(data.substr(0, slivren::kSLChunkSize));
  const std::string second = sha256_hex(data.substr(slivren::kSLChunkSize));
  struct Case {
    const char* name;
    std::string missing_reply;
    std::vector<std::string> sent;  // chunks put, in order
  };
  const Case cases[] = {
      {"both missing", nlohmann::json{{"missing", {first, second}}}.dump(), {first, second}},
      {"the store holds the first", nlohmann::json{{"missing", {second}}}.dump(), {second}},
      {"names of other chunks are ignored",
       nlohmann::json{{"missing", {std::string(64, 'a'), 7, "../x"}}}.dump(), {}},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpScriptServer server(tls_);
    server.push(scripted(200, c.missing_reply));
    server.set_default(scripted(201, ""));
    const cnx_item it = item(0x51, sig, 0);
    ASSERT_EQ(cnx_put_items(engine_, nullptr, &it, 1, server.url("/store/").c_str(), 0, nullptr), 0);
    ASSERT_TRUE(wait_ends(++n));
    EXPECT_EQ(ends().back().code, 0);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), c.sent.size() + 2);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, store_path("/missing"));
    EXPECT_EQ(reqs[0].body, nlohmann::json({{"chunks", {first, second}}}).dump());
    for (size_t i = 0; i < c.sent.size(); ++i) {
      EXPECT_EQ(reqs[1 + i].method, "PUT");
      EXPECT_EQ(reqs[1 + i].target, store_path("/chunk/" + c.sent[i]));
      EXPECT_EQ(sha256_hex(reqs[1 + i].body), c.sent[i]);
    }
    EXPECT_EQ(reqs.back().method, "PUT");
    EXPECT_EQ(reqs.back().target, store_path("/manifest/" + hex(sig.data(), 21)));
    EXPECT_EQ(reqs.back().body, manifest_for(sig, data));
    for (const auto& r : reqs) EXPECT_EQ(r.header("X-Cnx-Token"), kToken);
  }
}

TEST_F(ChunkStoreTest, AnUploadWhoseDataChangedIsRefusedBeforeAnythingIsSent) {
  auto sig = signature_of(dir_, "what the cloud asked for");
  rec_.files[0x52] = dir_.write_file("changed.bin", "what the file holds now");
  HttpScriptServer server(tls_);
  const cnx_item it = item(0x52, sig, 0);
  ASSERT_EQ(cnx_put_items(engine_, nullptr, &it, 1, server.url("/store").c_str(), 0, nullptr), 0);
  ASSERT_TRUE(wait_ends(1));
  EXPECT_EQ(ends()[0].code, kCnxErrorSignatureChanged);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ChunkStoreTest, ChunksHeldLocallyAreCopiedNotFetched) {
  const std::string data = "shared content of two items";
  auto sig = signature_of(dir_, data);
  const std::string held = dir_.write_file("held.bin", data);
  rec_.files[0x61] = held;
  std::vector<slivren::SLChunk> chunks;
  int fd = ::open(held.c_str(), O_RDONLY);
  ASSERT_EQ(slivren::sl_chunk_file(fd, data.size(), 0x61, &chunks), 0);
  ::close(fd);
  ASSERT_EQ(slivren::SLRegisterFile(registry_, 0x61, sig.data()), 0);
  for (const auto& c : chunks) ASSERT_EQ(slivren::SLRegisterChunk(registry_, c), 0);

  HttpScriptServer server(tls_);
  server.push(scripted(200, manifest_for(sig, data)));
  ASSERT_EQ(get(server, {item(0x62, sig, data.size())}), 0);
  ASSERT_TRUE(wait_ends(1));
  EXPECT_EQ(ends()[0].code, 0);
  EXPECT_EQ(testing::read_file(ends()[0].path), data);
  EXPECT_EQ(server.request_count(), 1u);  // the manifest only
}

TEST_F(ChunkStoreTest, BadManifestsFailTheGetBeforeAnyChunkIsAsked) {
  const std::string data = "twelve bytes";
  auto sig = signature_of(dir_, data);
  auto other = signature_of(dir_, "other");
  const std::string h = sha256_hex(data);
  const std::string s = hex(sig.data(), 21);
  auto chunk = [](const std::string& hash, uint64_t len) {
    return nlohmann::json{{"sha256", hash}, {"length", len}};
  };
  auto man = [&](const std::string& signature, uint64_t size, nlohmann::json chunks) {
    return nlohmann::json{{"signature", signature}, {"size", size}, {"chunks", chunks}}.dump();
  };
  nlohmann::json many = nlohmann::json::array();
  for (int i = 0; i < 5; ++i) many.push_back(chunk(h, 12));
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"not JSON", "{chunks"},
      {"an array", "[]"},
      {"no chunks", nlohmann::json{{"signature", s}, {"size", 12}}.dump()},
      {"another signature", man(hex(other.data(), 21), 12, {chunk(h, 12)})},
      {"another size", man(s, 13, {chunk(h, 12)})},
      {"more chunks than the size holds", man(s, 12, many)},
      {"no chunk for data", man(s, 12, nlohmann::json::array())},
      {"a chunk longer than the data", man(s, 12, {chunk(h, 4u << 20)})},
      {"a negative length", man(s, 12, {nlohmann::json{{"sha256", h}, {"length", -12}}})},
      {"a chunk name that is no hash", man(s, 12, {chunk("../../etc", 12)})},
      {"an enormous manifest", std::string(64 * 1024, ' ') + man(s, 12, {chunk(h, 12)})},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpScriptServer server(tls_);
    server.push(scripted(200, c.body));
    server.set_default(scripted(200, data));
    ASSERT_EQ(get(server, {item(0x70 + n, sig, data.size())}), 0);
    ASSERT_TRUE(wait_ends(++n));
    const ending e = ends().back();
    EXPECT_NE(e.code, 0);
    EXPECT_TRUE(e.code == kCnxErrorBadManifest || e.code == kCnxErrorTransport) << e.code;
    EXPECT_EQ(server.request_count(), 1u);
    char path[64];
    std::snprintf(path, sizeof path, "/work-%llx", static_cast<unsigned long long>(0x70 + n - 1));
    EXPECT_NE(::access((dir_.path() + path).c_str(), F_OK), 0);
  }
}

TEST_F(ChunkStoreTest, ACorruptChunkFailsTheGetAndLeavesNoFile) {
  const std::string data = "the true data";
  auto sig = signature_of(dir_, data);
  struct Case {
    const char* name;
    std::string manifest;
    std::string chunk;
  };
  std::string forged = data;
  forged[0] = 'T';
  // A manifest naming the forged chunk: every chunk checks out, but the file is not the one.
  std::string lie = nlohmann::json{{"signature", hex(sig.data(), 21)},
                                   {"size", data.size()},
                                   {"chunks", {{{"sha256", sha256_hex(forged)}, {"length", data.size()}}}}}
                        .dump();
  const Case cases[] = {
      {"bytes not matching the chunk name", manifest_for(sig, data), forged},
      {"a short chunk", manifest_for(sig, data), data.substr(1)},
      {"chunks that do not make the signature", lie, forged},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpScriptServer server(tls_);
    server.push(scripted(200, c.manifest));
    server.push(scripted(200, c.chunk));
    const uint64_t id = 0x80 + n;
    ASSERT_EQ(get(server, {item(id, sig, data.size())}), 0);
    ASSERT_TRUE(wait_ends(++n));
    EXPECT_EQ(ends().back().code, kCnxErrorCorruptChunk);
    char path[64];
    std::snprintf(path, sizeof path, "/work-%llx", static_cast<unsigned long long>(id));
    EXPECT_NE(::access((dir_.path() + path).c_str(), F_OK), 0);
    std::vector<slivren::SLChunk> none;
    EXPECT_NE(slivren::SLGetRegisteredChunksForItemID(registry_, id, &none), 0);
  }
}

TEST_F(ChunkStoreTest, RequestLevelErrorsFailTheWholeBatchOnce) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    int code;
    std::string retry_after;  // "" when the error carries none
  };
  const Case cases[] = {
      {"account moved", scripted(410, ""), kCnxErrorAccountMoved, ""},
      {"retry after 30 s", scripted(503, "", {{"Retry-After", "30"}}), kCnxErrorRetryRequested, "30"},
      {"retry without a delay", scripted(503, ""), kCnxErrorRetryRequested, ""},
      {"retry after an absurd delay", scripted(429, "", {{"Retry-After", "99999999"}}),
       kCnxErrorRetryRequested, "3600"},
      {"retry after 0 s", scripted(503, "", {{"Retry-After", "0"}}), kCnxErrorRetryRequested, "1"},
      {"refused", scripted(403, ""), kCnxErrorUploadsFailed, ""},
  };
  auto sig = signature_of(dir_, "x");
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> g(rec_.mu);
      rec_.request_failures.clear();
    }
    HttpScriptServer server(tls_);
    server.push(c.reply);
    ASSERT_EQ(get(server, {item(0x91, sig, 1), item(0x92, sig, 1)}), 0);
    n += 2;
    ASSERT_TRUE(wait_ends(n));
    ASSERT_TRUE(testing::wait_until([&] {
      std::lock_guard<std::mutex> g(rec_.mu);
      return !rec_.request_failures.empty();
    }));
    auto all = ends();
    for (size_t i = n - 2; i < n; ++i) {
      EXPECT_EQ(all[i].code, c.code);
      EXPECT_EQ(all[i].retry_after, c.retry_after);
    }
    EXPECT_EQ(server.request_count(), 1u);  // the second item is not tried
    std::lock_guard<std::mutex> g(rec_.mu);
    EXPECT_EQ(rec_.request_failures, std::vector<int>{c.code});
  }
}

TEST_F(ChunkStoreTest, RetryAfterIsClampedToOneSecondToAnHour) {
  struct Case {
    const char* text;
    uint32_t seconds;
  };
  const Case cases[] = {{"30", 30},     {"0", 1},       {"1", 1},   {"3600", 3600},
                        {"3601", 3600}, {"99999999999999999999999", 3600},
                        {"", 0},        {"-5", 0},      {"12s", 0}, {"Wed, 21 Oct", 0}};
  for (const Case& c : cases) EXPECT_EQ(cnx_clamp_retry_after(c.text), c.seconds) << c.text;
  EXPECT_EQ(cnx_clamp_retry_after(nullptr), 0u);
}

TEST_F(ChunkStoreTest, RequestsThatCannotBeMadeSafelyAreRefused) {
  auto sig = signature_of(dir_, "x");
  HttpScriptServer plain;  // no TLS
  HttpScriptServer server(tls_);
  testing::TestCA stranger("not trusted");
  auto foreign = stranger.issue("store", {"IP:127.0.0.1"});
  HttpScriptServer untrusted(HttpScriptServer::Tls{foreign.cert_pem, foreign.key_pem});
  struct Case {
    const char* name;
    std::string url;
    std::string person;
    int code;
  };
  const Case cases[] = {
      {"clear text off this machine", "http://store.example.invalid/store", kPerson, kCnxErrorBadRequest},
      {"a person id with a slash", server.url("/store"), "a/../b", kCnxErrorBadRequest},
      {"a person id of dots", server.url("/store"), "..", kCnxErrorBadRequest},
      {"a person id with a query", server.url("/store"), "p?x=1", kCnxErrorBadRequest},
      {"no person id", server.url("/store"), "", kCnxErrorBadRequest},
      {"an untrusted certificate", untrusted.url("/store"), kPerson, kCnxErrorTransport},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec_.person = c.person;
    const cnx_item it = item(0xA0 + n, sig, 1);
    ASSERT_EQ(cnx_get_items(engine_, nullptr, &it, 1, c.url.c_str(), 0, nullptr), 0);
    ASSERT_TRUE(wait_ends(++n));
    EXPECT_EQ(ends().back().code, c.code);
  }
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(untrusted.request_count(), 0u);
  // Plain http to this machine is allowed (a local stand-in of the store).
  rec_.person = kPerson;
  plain.push(scripted(404, ""));
  const cnx_item it = item(0xAF, sig, 1);
  ASSERT_EQ(cnx_get_items(engine_, nullptr, &it, 1, plain.url("/store").c_str(), 0, nullptr), 0);
  ASSERT_TRUE(wait_ends(++n));
  EXPECT_EQ(ends().back().code, kCnxErrorNotFound);
  // Batches the engine cannot take are refused at once, with no callback.
  basalt::BSError* e = nullptr;
  std::vector<cnx_item> seventeen(17, it);
  EXPECT_EQ(get(server, seventeen, &e), -1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(basalt::bs_error_get_code(e), kCnxErrorBadRequest);
  basalt::bs_release(e);
  EXPECT_EQ(cnx_get_items(engine_, nullptr, &it, 1, "", 0, nullptr), -1);
  EXPECT_EQ(ends().size(), n);
}

TEST_F(ChunkStoreTest, CancelEndsTheTransferInFlightAndThoseWaiting) {
  auto sig = signature_of(dir_, "x");
  HttpScriptServer server(tls_);
  ScriptedReply silent;
  silent.silent = true;
  server.push(silent);
  ASSERT_EQ(get(server, {item(0xB1, sig, 1), item(0xB2, sig, 1)}), 0);
  ASSERT_EQ(get(server, {item(0xB3, sig, 1)}), 0);
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_EQ(cnx_engine_cancel_requests(engine_, 0), 0);
  ASSERT_TRUE(wait_ends(3));
  for (const ending& e : ends()) EXPECT_EQ(e.code, kCnxErrorCancelled) << e.id;
  EXPECT_EQ(server.request_count(), 1u);
  // Later requests are not affected.
  const std::string data = "after the cancel";
  auto sig2 = signature_of(dir_, data);
  server.push(scripted(200, manifest_for(sig2, data)));
  server.push(scripted(200, data));
  ASSERT_EQ(get(server, {item(0xB4, sig2, data.size())}), 0);
  ASSERT_TRUE(wait_ends(4));
  EXPECT_EQ(ends().back().code, 0);
}

}  // namespace
}  // namespace ovd::cairnex
