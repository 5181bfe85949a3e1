#include "platform/cairnex/cairnex.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/basaltnet/http_message.h"
#include "platform/omnivel/log.h"
#include "port/ovd_files.h"
#include "port/runloop_thread.h"
#include "transfer/url_connection.h"

namespace ovd::cairnex {

namespace net = basaltnet;
using slivren::SLChunk;
using ull = unsigned long long;

namespace {

struct released {
  void operator()(const void* v) const noexcept { basalt::bs_release(v); }
};
template <typename T>
using ref = std::unique_ptr<T, released>;

struct fd_closer {
  int fd = -1;
  ~fd_closer() {
    if (fd >= 0) ::close(fd);
  }
};

// A job of the worker: one batch.
struct job {
  bool upload = false;
  peer_state* peer = nullptr;
  std::vector<cnx_item> items;
  std::string url;
  uint32_t flags = 0;
  uint64_t generation = 0;
};

}  // namespace

struct cnx_engine {
  cnx_engine_options opt;
  slivren::SLRegistry* own_registry = nullptr;
  std::mutex lock;
  std::condition_variable wake;
  std::deque<job> jobs;
  bool stopping = false;
  std::atomic<uint64_t> cancelled_before{0};  // jobs of an older generation are cancelled
  uint64_t next_generation = 1;
  OVAsyncRequest* current = nullptr;  // the request in flight, under lock
  std::thread worker;

  slivren::SLRegistry* registry() const {
    return opt.registry != nullptr ? opt.registry : own_registry;
  }
};

namespace {

constexpr size_t kSha256Bytes = slivren::kSLChunkHashBytes;
// A manifest's bytes apart from its chunk entries, and the most one entry may take.
constexpr uint64_t kManifestBase = 512;
constexpr uint64_t kManifestPerChunk = 128;
constexpr double kRequestTimeoutSeconds = 60.0;

std::string hex(const uint8_t* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

bool unhex(const std::string& text, uint8_t* out, size_t n) {
  if (text.size() != n * 2) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned v = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = text[i * 2 + static_cast<size_t>(k)];
      unsigned d;
      if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
      else return false;
      v = v * 16 + d;
    }
    out[i] = static_cast<uint8_t>(v);
  }
  return true;
}

bool sha256(const uint8_t* data, size_t n, uint8_t out[kSha256Bytes]) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data, n, digest, &len, EVP_sha256(), nullptr) != 1 || len != kSha256Bytes)
    return false;
  std::memcpy(out, digest, kSha256Bytes);
  return true;
}

basalt::BSError* make_error(int code, const char* description, uint32_t retry_after = 0) {
  ref<basalt::BSDictionary> info(basalt::bs_dictionary_create_mutable(
      basalt::kBSAllocatorDefault, basalt::BSCallbacks::kValues, basalt::BSCallbacks::kValues));
  ref<basalt::BSString> text(
      basalt::bs_string_create_with_cstring(basalt::kBSAllocatorDefault, description));
  if (text) basalt::bs_dictionary_set_value(info.get(), basalt::bs_error_description_key(), text.get());
  if (retry_after != 0) {
    ref<basalt::BSString> key(
        basalt::bs_string_create_with_cstring(basalt::kBSAllocatorDefault, kCnxRetryAfterKey));
    ref<basalt::BSString> value(basalt::bs_string_create_with_cstring(
        basalt::kBSAllocatorDefault, std::to_string(retry_after).c_str()));
    basalt::bs_dictionary_set_value(info.get(), key.get(), value.get());
  }
  return basalt::bs_error_create(basalt::kBSAllocatorDefault, cnx_error_domain(), code,
                                 info.get());
}

bool is_request_level(int code) {
  return code == kCnxErrorAccountMoved || code == kCnxErrorRetryRequested ||
         code == kCnxErrorUploadsFailed;
}

// The outcome of one step: 0, or an error code with its description (and a retry delay).
struct failure {
  int code = 0;
  std::string what;
  uint32_t retry_after = 0;
  explicit operator bool() const { return code != 0; }
};

failure fail(int code, std::string what, uint32_t retry_after = 0) {
  return failure{code, std::move(what), retry_after};
}

// A person id is a plain token: it goes into request paths.
bool plain_token(const std::string& s) {
  if (s.empty() || s.size() > 128 || s == "." || s == "..") return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '.' || c == '@' || c == '+';
  });
}

// Only https, or plain http to this machine: tokens never travel in the clear.
bool acceptable_base(const std::string& url) {
  if (url.rfind("https://", 0) == 0) return url.size() > 8;
  for (const char* local : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    const size_t n = std::strlen(local);
    if (url.rfind(local, 0) == 0 && (url.size() == n || url[n] == ':' || url[n] == '/'))
      return true;
  }
  return false;
}

struct reply {
  long status = 0;
  std::string body;
  std::string retry_after;
  int net_error = 0;  // the network domain's code when nothing came back
};

void remember_request(OVAsyncRequest* request, void* arg, int done) {
  auto* e = static_cast<cnx_engine*>(arg);
  std::lock_guard<std::mutex> g(e->lock);
  if (done == 0) {
    e->current = ov_async_request_retain(request);
  } else {
    ov_async_request_release(e->current);
    e->current = nullptr;
  }
}

reply http_call(cnx_engine* e, const char* method, const std::string& url, const char* token,
                const std::string& authorization, const std::string& body, uint64_t max_reply) {
  reply out;
  ref<basalt::BSString> text(
      basalt::bs_string_create_with_cstring(basalt::kBSAllocatorDefault, url.c_str()));
  ref<basalt::BSURL> u(text ? basalt::bs_url_create_with_string(basalt::kBSAllocatorDefault,
                                                                text.get(), nullptr)
                            : nullptr);
  ref<net::BSURLRequest> req(u ? net::bs_url_request_create_mutable(u.get(), kRequestTimeoutSeconds)
                               : nullptr);
  if (!req) {
    out.net_error = net::kBSNetErrorUnsupportedURL;
    return out;
  }
  net::bs_url_request_set_method(req.get(), method);
  net::bs_url_request_set_header(req.get(), "User-Agent", e->opt.client.c_str());
  net::bs_url_request_set_header(req.get(), "X-Cnx-Dataclass", e->opt.data_class.c_str());
  if (token != nullptr && token[0] != '\0')
    net::bs_url_request_set_header(req.get(), "X-Cnx-Token", token);
  if (!authorization.empty())
    net::bs_url_request_set_header(req.get(), "Authorization", authorization.c_str());
  if (!body.empty()) {
    ref<basalt::BSData> data(
        basalt::bs_data_create(basalt::kBSAllocatorDefault, body.data(), body.size()));
    net::bs_url_request_set_body(req.get(), data.get());
  }
  net::bs_url_request_set_max_reply_length(req.get(), std::max<uint64_t>(max_reply, 1));
  net::BSURLResponse* response = nullptr;
  basalt::BSError* error = nullptr;
  ref<basalt::BSData> data(OVConnectionSynchronousRequest(req.get(), &response, &error,
                                                          remember_request, e, nullptr, nullptr,
                                                          1));
  ref<net::BSURLResponse> resp(response);
  ref<basalt::BSError> err(error);
  if (!resp) {
    out.net_error = err ? static_cast<int>(basalt::bs_error_get_code(err.get()))
                        : static_cast<int>(net::kBSNetErrorConnectionLost);
    return out;
  }
  out.status = net::bs_url_response_get_status_code(resp.get());
  if (const basalt::BSString* ra = net::bs_url_response_get_header(resp.get(), "Retry-After"))
    out.retry_after = basalt::bs_string_get_cstring(ra);
  if (data)
    out.body.assign(reinterpret_cast<const char*>(basalt::bs_data_get_bytes(data.get())),
                    basalt::bs_data_get_length(data.get()));
  return out;
}

// What a reply's status means for the request.
failure judge(const reply& r, const char* what) {
  if (r.status == 0) {
    if (r.net_error == net::kBSNetErrorCancelled) return fail(kCnxErrorCancelled, "cancelled");
    return fail(kCnxErrorTransport, std::string(what) + ": the store could not be reached (" +
                                        std::to_string(r.net_error) + ")");
  }
  if (r.status >= 200 && r.status < 300) return {};
  switch (r.status) {
    case 404: return fail(kCnxErrorNotFound, std::string(what) + ": not in the store");
    case 410: return fail(kCnxErrorAccountMoved, "the account moved");
    case 401:
    case 403: return fail(kCnxErrorUploadsFailed, "the store refused the request");
    case 429:
    case 503: return fail(kCnxErrorRetryRequested, "the store asks to retry later",
                          cnx_clamp_retry_after(r.retry_after.c_str()));
    default:
      return fail(kCnxErrorTransport,
                  std::string(what) + ": the store answered " + std::to_string(r.status));
  }
}

// What every transfer of a job needs to reach the store.
struct session {
  cnx_engine* e;
  const job* j;
  std::string base;  // <url>/<person>
  std::string authorization;
  bool cancelled() const { return j->generation <= e->cancelled_before.load(); }
};

failure open_session(cnx_engine* e, const job& j, session* s) {
  s->e = e;
  s->j = &j;
  std::string person;
  const cnx_callbacks& cb = e->opt.callbacks;
  if (cb.copy_person_id == nullptr || !cb.copy_person_id(cb.context, &person) ||
      !plain_token(person))
    return fail(kCnxErrorBadRequest, "no usable person id");
  std::string url = j.url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (!acceptable_base(url)) return fail(kCnxErrorBadRequest, "no usable chunk-store URL");
  s->base = url + "/" + person;
  if (cb.copy_authorization != nullptr) cb.copy_authorization(cb.context, &s->authorization);
  return {};
}

void post(cnx_engine* e, std::function<void()> fn) {
  if (e->opt.runloop != nullptr) basalt::bs_runloop_perform(e->opt.runloop, std::move(fn));
}

void post_progress(cnx_engine* e, bool upload, peer_state* peer, uint64_t id, uint32_t flags,
                   double fraction) {
  auto cb = upload ? e->opt.callbacks.upload_progress : e->opt.callbacks.download_progress;
  if (cb == nullptr) return;
  const int state = upload ? kCnxStateUploading : kCnxStateDownloading;
  post(e, [=] { cb(peer, id, static_cast<int>(flags), state, fraction, nullptr); });
}

// Hands an item's end to the run loop; error (when set) is described by f.
void post_end(cnx_engine* e, const job& j, const cnx_item& it, const std::string& path,
              const failure& f) {
  basalt::BSError* raw = f ? make_error(f.code, f.what.c_str(), f.retry_after) : nullptr;
  std::shared_ptr<basalt::BSError> error(raw, [](basalt::BSError* x) { basalt::bs_release(x); });
  const cnx_callbacks cb = e->opt.callbacks;
  peer_state* peer = j.peer;
  const uint32_t flags = j.flags;
  std::array<uint8_t, 21> sum;
  std::memcpy(sum.data(), it.checksum, 21);
  const uint64_t id = it.item_id;
  if (j.upload) {
    if (cb.upload_done != nullptr) post(e, [=] { cb.upload_done(peer, id, sum.data(), error.get()); });
  } else if (cb.download_complete != nullptr) {
    post(e, [=] {
      cb.download_complete(peer, id, sum.data(), path.empty() ? nullptr : path.c_str(),
                           static_cast<int>(flags), error.get());
    });
  }
  if (cb.note_activity != nullptr) post(e, [=] { cb.note_activity(cb.context); });
}

// ---- Downloads ----

using manifest_entry = cnx_manifest_chunk;

// Reads and checks a manifest against the item: its signature, its size and every chunk's
// length must be what the item's size makes them.
failure parse_manifest(const char* text, size_t length, const cnx_item& it,
                       std::vector<manifest_entry>* out) {
  out->clear();
  const uint64_t expected = slivren::sl_chunk_count(it.size);
  nlohmann::json m = nlohmann::json::parse(text, text + length, nullptr, false);
  if (m.is_discarded() || !m.is_object()) return fail(kCnxErrorBadManifest, "manifest is no JSON object");
  auto sig = m.find("signature");
  auto size = m.find("size");
  auto chunks = m.find("chunks");
  if (sig == m.end() || !sig->is_string() || size == m.end() || !size->is_number_unsigned() ||
      chunks == m.end() || !chunks->is_array())
    return fail(kCnxErrorBadManifest, "manifest lacks signature, size or chunks");
  if (sig->get<std::string>() != hex(it.checksum, 21))
    return fail(kCnxErrorBadManifest, "manifest is for another signature");
  if (size->get<uint64_t>() != it.size)
    return fail(kCnxErrorBadManifest, "manifest size differs from the item's");
  if (chunks->size() != expected)
    return fail(kCnxErrorBadManifest, "manifest chunk count does not fit the size");
  out->reserve(static_cast<size_t>(expected));
  for (size_t i = 0; i < chunks->size(); ++i) {
    const nlohmann::json& c = (*chunks)[i];
    if (!c.is_object() || !c.contains("sha256") || !c["sha256"].is_string() ||
        !c.contains("length") || !c["length"].is_number_unsigned())
      return fail(kCnxErrorBadManifest, "manifest chunk entry malformed");
    manifest_entry entry{};
    if (!unhex(c["sha256"].get<std::string>(), entry.hash, kSha256Bytes))
      return fail(kCnxErrorBadManifest, "manifest chunk name malformed");
    if (c["length"].get<uint64_t>() != slivren::sl_chunk_length(it.size, i))
      return fail(kCnxErrorBadManifest, "manifest chunk length does not fit the size");
    entry.length = slivren::sl_chunk_length(it.size, i);
    out->push_back(entry);
  }
  return {};
}

// The chunk's bytes from a file registered as holding it; false when none gives them.
bool local_chunk(cnx_engine* e, const session& s, const manifest_entry& m, std::vector<uint8_t>* buf) {
  slivren::SLRegistry* reg = e->registry();
  const cnx_callbacks& cb = e->opt.callbacks;
  SLChunk held;
  uint8_t file_sum[slivren::kSLSignatureBytes];
  if (!e->opt.locally_satisfied_gets || reg == nullptr || cb.get_fd == nullptr ||
      !slivren::SLFindRegisteredChunk(reg, m.hash, m.length, &held, file_sum))
    return false;
  fd_closer fd{cb.get_fd(cb.context, s.j->peer, held.item_id, file_sum)};
  if (fd.fd < 0) return false;
  buf->resize(m.length);
  size_t got = 0;
  while (got < m.length) {
    ssize_t n = ::pread(fd.fd, buf->data() + got, m.length - got,
                        static_cast<off_t>(held.offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  // What the registry says is only a hint: the bytes must still be the chunk.
  uint8_t h[kSha256Bytes];
  return sha256(buf->data(), buf->size(), h) && std::memcmp(h, m.hash, kSha256Bytes) == 0;
}

bool write_all(int fd, const uint8_t* data, size_t n, uint64_t offset) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::pwrite(fd, data + done, n - done, static_cast<off_t>(offset + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

failure download_one(cnx_engine* e, const session& s, const cnx_item& it, std::string* path_out) {
  const uint64_t chunks = slivren::sl_chunk_count(it.size);
  // What a manifest for this size may take, and never more than any reply may.
  const uint64_t limit = std::min<uint64_t>(kManifestBase + chunks * kManifestPerChunk,
                                            net::kBSNetDefaultMaxReplyLength);
  const std::string name = hex(it.checksum, 21);
  reply r = http_call(e, "GET", s.base + "/manifest/" + name, it.token, s.authorization, "", limit);
  if (failure f = judge(r, "manifest")) return f;
  std::vector<manifest_entry> manifest;
  if (failure f = parse_manifest(r.body.data(), r.body.size(), it, &manifest)) return f;

  const cnx_callbacks& cb = e->opt.callbacks;
  char path[OVD_PATH_MAX];
  if (cb.get_workpath == nullptr ||
      cb.get_workpath(cb.context, s.j->peer, it.item_id, path, sizeof path) <= 0)
    return fail(kCnxErrorLocalFile, "no work path for the item");
  fd_closer out{OV_OPEN(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (out.fd < 0) return fail(kCnxErrorLocalFile, std::string("cannot create the work file: ") + std::strerror(errno));
  struct unlink_on_fail {
    const char* path;
    bool keep = false;
    ~unlink_on_fail() {
      if (!keep) ::unlink(path);
    }
  } cleanup{path};

  std::vector<SLChunk> registered;
  std::vector<uint8_t> buf;
  for (size_t i = 0; i < manifest.size(); ++i) {
    if (s.cancelled()) return fail(kCnxErrorCancelled, "cancelled");
    const manifest_entry& m = manifest[i];
    const uint64_t offset = i * slivren::kSLChunkSize;
    if (!local_chunk(e, s, m, &buf)) {
      reply c = http_call(e, "GET", s.base + "/chunk/" + hex(m.hash, kSha256Bytes), it.token,
                          s.authorization, "", m.length);
      if (failure f = judge(c, "chunk")) return f;
      uint8_t h[kSha256Bytes];
      if (c.body.size() != m.length ||
          !sha256(reinterpret_cast<const uint8_t*>(c.body.data()), c.body.size(), h) ||
          std::memcmp(h, m.hash, kSha256Bytes) != 0)
        return fail(kCnxErrorCorruptChunk, "a chunk's bytes do not match its name");
      buf.assign(c.body.begin(), c.body.end());
    }
    if (!write_all(out.fd, buf.data(), buf.size(), offset))
      return fail(kCnxErrorLocalFile, std::string("cannot write the work file: ") + std::strerror(errno));
    SLChunk rc;
    rc.item_id = it.item_id;
    rc.offset = offset;
    rc.length = m.length;
    std::memcpy(rc.hash, m.hash, kSha256Bytes);
    registered.push_back(rc);
    post_progress(e, false, s.j->peer, it.item_id, s.j->flags,
                  static_cast<double>(i + 1) / static_cast<double>(manifest.size()));
  }
  // The whole file must carry the signature it was asked for.
  uint8_t sig[slivren::kSLSignatureBytes];
  if (it.size != 0) {
    if (slivren::SLCalculateFileSignature(out.fd, sig, nullptr) != 0)
      return fail(kCnxErrorLocalFile, "cannot read back the work file");
    if (std::memcmp(sig, it.checksum, sizeof sig) != 0)
      return fail(kCnxErrorCorruptChunk, "the received file does not carry its signature");
  }
  if (slivren::SLRegistry* reg = e->registry()) {
    slivren::SLRegisterFile(reg, it.item_id, it.checksum);
    for (const SLChunk& c : registered) slivren::SLRegisterChunk(reg, c);
  }
  cleanup.keep = true;
  *path_out = path;
  return {};
}

// ---- Uploads ----

failure upload_one(cnx_engine* e, const session& s, const cnx_item& it) {
  const cnx_callbacks& cb = e->opt.callbacks;
  fd_closer in{cb.get_fd != nullptr ? cb.get_fd(cb.context, s.j->peer, it.item_id, it.checksum) : -1};
  if (in.fd < 0) return fail(kCnxErrorLocalFile, "the item's data cannot be opened");
  struct ::stat st {};
  if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode))
    return fail(kCnxErrorLocalFile, "the item's data is no regular file");
  const auto size = static_cast<uint64_t>(st.st_size);
  uint8_t sig[slivren::kSLSignatureBytes];
  if (slivren::SLCalculateFileSignature(in.fd, sig, nullptr) != 0)
    return fail(kCnxErrorLocalFile, "the item's data cannot be read");
  if (std::memcmp(sig, it.checksum, sizeof sig) != 0)
    return fail(kCnxErrorSignatureChanged, "the item's data no longer carries its signature");
  std::vector<SLChunk> chunks;
  if (slivren::sl_chunk_file(in.fd, size, it.item_id, &chunks) != 0)
    return fail(kCnxErrorLocalFile, "the item's data cannot be read");
  // One question for the whole file: which of its chunks the store lacks.
  nlohmann::json names = nlohmann::json::array();
  for (const SLChunk& c : chunks) names.push_back(hex(c.hash, kSha256Bytes));
  std::vector<bool> missing(chunks.size(), false);
  if (!chunks.empty()) {
    reply r = http_call(e, "POST", s.base + "/missing", it.token, s.authorization,
                        nlohmann::json{{"chunks", names}}.dump(),
                        kManifestBase + chunks.size() * kManifestPerChunk);
    if (failure f = judge(r, "missing chunks")) return f;
    nlohmann::json m = nlohmann::json::parse(r.body, nullptr, false);
    if (m.is_discarded() || !m.is_object() || !m.contains("missing") || !m["missing"].is_array())
      return fail(kCnxErrorTransport, "the store's list of missing chunks is malformed");
    // Only names of this file's chunks count; anything else in the answer is ignored.
    for (const nlohmann::json& name : m["missing"]) {
      if (!name.is_string()) continue;
      for (size_t i = 0; i < chunks.size(); ++i)
        if (names[i] == name) missing[i] = true;
    }
  }
  nlohmann::json list = nlohmann::json::array();
  std::string body;
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (s.cancelled()) return fail(kCnxErrorCancelled, "cancelled");
    const SLChunk& c = chunks[i];
    if (missing[i]) {
      body.resize(c.length);
      if (::pread(in.fd, body.data(), c.length, static_cast<off_t>(c.offset)) !=
          static_cast<ssize_t>(c.length))
        return fail(kCnxErrorLocalFile, "the item's data cannot be read");
      reply put = http_call(e, "PUT", s.base + "/chunk/" + names[i].get<std::string>(), it.token,
                            s.authorization, body, 4096);
      if (failure f = judge(put, "chunk")) return f;
    }
    list.push_back({{"sha256", names[i]}, {"length", c.length}});
    post_progress(e, true, s.j->peer, it.item_id, s.j->flags,
                  static_cast<double>(i + 1) / static_cast<double>(chunks.size()));
  }
  nlohmann::json manifest = {{"signature", hex(it.checksum, 21)}, {"size", size}, {"chunks", list}};
  reply put = http_call(e, "PUT", s.base + "/manifest/" + hex(it.checksum, 21), it.token,
                        s.authorization, manifest.dump(), 4096);
  if (failure f = judge(put, "manifest")) return f;
  if (slivren::SLRegistry* reg = e->registry()) {
    slivren::SLRegisterFile(reg, it.item_id, it.checksum);
    for (const SLChunk& c : chunks) slivren::SLRegisterChunk(reg, c);
  }
  return {};
}

void run_job(cnx_engine* e, const job& j) {
  session s{};
  failure whole = open_session(e, j, &s);
  for (const cnx_item& it : j.items) {
    std::string path;
    failure f = whole;
    if (!f && s.cancelled()) f = fail(kCnxErrorCancelled, "cancelled");
    if (!f) f = j.upload ? upload_one(e, s, it) : download_one(e, s, it, &path);
    if (f) {
      OVLOG_ERR("chunk-store %s of item 0x%016llx failed: %s (%d)\n",
                j.upload ? "upload" : "download", ull{it.item_id}, f.what.c_str(), f.code);
    }
    // Once the store turned the request down as a whole, the rest of it goes the same way.
    if (f && is_request_level(f.code)) whole = f;
    post_end(e, j, it, path, f);
  }
  if (whole && is_request_level(whole.code) && e->opt.callbacks.request_failed != nullptr) {
    std::shared_ptr<basalt::BSError> error(
        make_error(whole.code, whole.what.c_str(), whole.retry_after),
        [](basalt::BSError* x) { basalt::bs_release(x); });
    auto cb = e->opt.callbacks.request_failed;
    peer_state* peer = j.peer;
    post(e, [=] { cb(peer, error.get()); });
  }
}

void worker_main(cnx_engine* e) {
  for (;;) {
    job j;
    {
      std::unique_lock<std::mutex> g(e->lock);
      e->wake.wait(g, [e] { return e->stopping || !e->jobs.empty(); });
      if (e->stopping) return;
      j = std::move(e->jobs.front());
      e->jobs.pop_front();
    }
    run_job(e, j);
  }
}

int enqueue(cnx_engine* e, bool upload, peer_state* peer, const cnx_item* items, int count,
            const char* url, uint32_t flags, basalt::BSError** error) {
  if (error != nullptr) *error = nullptr;
  auto refuse = [&](const char* why) {
    OVLOG_ERR("chunk-store %s refused: %s\n", upload ? "upload" : "download", why);
    if (error != nullptr) *error = make_error(kCnxErrorBadRequest, why);
    return -1;
  };
  if (e == nullptr) return refuse("no engine");
  if (count <= 0 || count > kCnxBatchMax || items == nullptr) return refuse("bad item count");
  if (url == nullptr || url[0] == '\0') return refuse("no chunk-store URL");
  job j;
  j.upload = upload;
  j.peer = peer;
  j.items.assign(items, items + count);
  j.url = url;
  j.flags = flags;
  {
    std::lock_guard<std::mutex> g(e->lock);
    if (e->stopping) return refuse("the engine is closing");
    j.generation = e->next_generation++;
    e->jobs.push_back(std::move(j));
  }
  e->wake.notify_one();
  return 0;
}

}  // namespace

int cnx_library_init() {
  const char* dir = std::getenv("CNX_LOG_DIR");
  OVLOG_DEBUG("chunk-store library ready (log folder %s)\n", dir != nullptr ? dir : "unset");
  return 0;
}

int cnx_engine_create_with_options(const cnx_engine_options& options, cnx_engine** out) {
  *out = nullptr;
  auto e = std::make_unique<cnx_engine>();
  e->opt = options;
  if (options.registry == nullptr && !options.registry_path.empty()) {
    e->own_registry = slivren::SLRegistryOpen(options.registry_path.c_str());
    if (e->own_registry == nullptr)
      OVLOG_ERR("can't open the chunk registry %s: keeping it in memory\n",
                options.registry_path.c_str());
  }
  if (options.registry == nullptr && e->own_registry == nullptr)
    e->own_registry = slivren::SLRegistryCreate();
  cnx_engine* raw = e.get();
  try {
    e->worker = std::thread(worker_main, raw);
  } catch (const std::system_error&) {
    OVLOG_ERR("error creating cnx session\n");
    slivren::SLRegistryDestroy(e->own_registry);
    return -1;
  }
  *out = e.release();
  return 0;
}

void cnx_engine_close(cnx_engine* engine) {
  if (engine == nullptr) return;
  std::unique_ptr<cnx_engine> e(engine);
  cnx_engine_cancel_requests(engine, 0);
  {
    std::lock_guard<std::mutex> g(e->lock);
    e->stopping = true;
    e->jobs.clear();  // the daemon is going: no callbacks for what never started
  }
  e->wake.notify_all();
  if (e->worker.joinable()) e->worker.join();
  slivren::SLRegistryDestroy(e->own_registry);
}

slivren::SLRegistry* cnx_engine_registry(cnx_engine* engine) {
  return engine != nullptr ? engine->registry() : nullptr;
}

int cnx_engine_cancel_requests(cnx_engine* e, int) {
  if (e == nullptr) return 0;
  OVAsyncRequest* current = nullptr;
  {
    std::lock_guard<std::mutex> g(e->lock);
    e->cancelled_before.store(e->next_generation - 1);
    current = ov_async_request_retain(e->current);
  }
  if (current != nullptr) {
    _OVAsyncRequestCancel(current);
    ov_async_request_release(current);
  }
  return 0;
}

const basalt::BSString* cnx_error_domain() {
  static const basalt::BSString* domain = basalt::bs_string_create_with_cstring(
      basalt::kBSAllocatorDefault, "ovd.chunk-store");
  return domain;
}

int cnx_parse_manifest(const char* text, size_t length, const cnx_item& item,
                       std::vector<cnx_manifest_chunk>* out) {
  failure f = parse_manifest(text, length, item, out);
  if (f) out->clear();
  return f.code;
}

uint32_t cnx_clamp_retry_after(const char* text) {
  if (text == nullptr || *text < '0' || *text > '9') return 0;
  uint64_t v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(*p - '0'), kCnxRetryAfterMax);
  }
  return std::clamp(static_cast<uint32_t>(v), kCnxRetryAfterMin, kCnxRetryAfterMax);
}

int cnx_put_items(cnx_engine* engine, peer_state* peer, const cnx_item* items, int count,
                  const char* url, uint32_t flags, basalt::BSError** error) {
  return enqueue(engine, true, peer, items, count, url, flags, error);
}

int cnx_get_items(cnx_engine* engine, peer_state* peer, const cnx_item* items, int count,
                  const char* url, uint32_t flags, basalt::BSError** error) {
  return enqueue(engine, false, peer, items, count, url, flags, error);
}

}  // namespace ovd::cairnex
