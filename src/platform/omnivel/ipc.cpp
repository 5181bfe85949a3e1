#include "platform/omnivel/ipc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/omnivel/ipc_value.h"
#include "platform/omnivel/log.h"
#include "port/file_shim.h"

namespace ovd::omnivel {

using basalt::BSTypeRef;

// ---- Frames ----

namespace {

void put_u32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t get_u32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

int ipc_frame_append(const IpcFrameHeader& h, const void* payload, size_t length,
                     std::string* out) {
  if (length > kIpcMaxFrameLength - kIpcHeaderSize) return EMSGSIZE;
  put_u32(out, static_cast<uint32_t>(kIpcHeaderSize + length));
  put_u32(out, h.id);
  out->push_back(static_cast<char>(h.kind));
  out->push_back(static_cast<char>(h.form));
  out->append(2, '\0');
  put_u32(out, h.sequence);
  put_u32(out, static_cast<uint32_t>(h.status));
  if (length != 0) out->append(static_cast<const char*>(payload), length);
  return 0;
}

int ipc_frame_parse(const uint8_t* data, size_t size, IpcFrameHeader* h, const uint8_t** payload,
                    size_t* payload_length, size_t* consumed) {
  if (size < 4) return EAGAIN;
  uint32_t length = get_u32(data);
  if (length > kIpcMaxFrameLength || length < kIpcHeaderSize) return EMSGSIZE;
  if (size - 4 < length) return EAGAIN;
  const uint8_t* p = data + 4;
  uint8_t kind = p[4];
  uint8_t form = p[5];
  if (kind < kIpcKindRequest || kind > kIpcKindMessage) return EPROTO;
  if (form != kIpcFormRaw && form != kIpcFormObject) return EPROTO;
  if (p[6] != 0 || p[7] != 0) return EPROTO;
  h->id = get_u32(p);
  h->kind = kind;
  h->form = form;
  h->sequence = get_u32(p + 8);
  h->status = static_cast<int32_t>(get_u32(p + 12));
  *payload = p + kIpcHeaderSize;
  *payload_length = length - kIpcHeaderSize;
  *consumed = 4 + size_t{length};
  return 0;
}

int ipc_send_all(int fd, const void* bytes, size_t length) {
  const char* p = static_cast<const char*>(bytes);
  while (length > 0) {
    ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

// ---- Where the socket lives ----

namespace {

std::mutex g_override_mutex;
std::string& override_path() {
  static auto& s = *new std::string;
  return s;
}
std::string& override_name() {
  static auto& s = *new std::string;
  return s;
}

bool is_one_component(const char* name) {
  return name != nullptr && name[0] != '\0' && std::strchr(name, '/') == nullptr &&
         std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

int runtime_socket_path(const char* name, char* out, size_t size) {
  std::string dir;
  int rc = ipc_runtime_dir(&dir);
  if (rc != 0) return rc;
  std::string path = dir + "/" + name;
  if (path.size() + 1 > size) return ENAMETOOLONG;
  std::memcpy(out, path.c_str(), path.size() + 1);
  return 0;
}

}  // namespace

void SRSetTransportOverridePath(const char* path) {
  std::lock_guard<std::mutex> lock(g_override_mutex);
  override_path() = path != nullptr ? path : "";
}

void SRSetTransportOverridePathWithName(const char* name) {
  std::lock_guard<std::mutex> lock(g_override_mutex);
  override_name() = name != nullptr ? name : "";
}

int _OVGetLoginSyncIPCPath(char* out, size_t size) {
  return runtime_socket_path("login_sync_ipc", out, size);
}

int _OVGetTesselServerIPCPath(char* out, size_t size) {
  return runtime_socket_path("tessel_server_ipc", out, size);
}

int ipc_prepare_private_dir(const char* dir) {
  struct stat st;
  if (::lstat(dir, &st) != 0) {
    if (errno != ENOENT) {
      int e = errno;
      OVLOG_ERR("%s: %d (%s)\n", dir, e, std::strerror(e));
      return e;
    }
    if (::mkdir(dir, 0700) != 0 && errno != EEXIST) {
      int e = errno;
      OVLOG_ERR("mkdir %s: %d (%s)\n", dir, e, std::strerror(e));
      return e;
    }
    if (::lstat(dir, &st) != 0) return errno;
    // A umask may have taken bits away; the folder is ours, so give them back.
    if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0700 &&
        ::chmod(dir, 0700) == 0)
      st.st_mode = (st.st_mode & ~07777u) | 0700;
  }
  if (S_ISLNK(st.st_mode)) {
    OVLOG_ERR("refusing the IPC folder %s: it is a link\n", dir);
    return ELOOP;
  }
  if (!S_ISDIR(st.st_mode)) {
    OVLOG_ERR("refusing the IPC folder %s: not a folder\n", dir);
    return ENOTDIR;
  }
  if (st.st_uid != ::geteuid()) {
    OVLOG_ERR("refusing the IPC folder %s: owned by uid %u\n", dir,
              static_cast<unsigned>(st.st_uid));
    return EPERM;
  }
  if ((st.st_mode & 07777) != 0700) {
    OVLOG_ERR("refusing the IPC folder %s: mode 0%o, not 0700\n", dir,
              static_cast<unsigned>(st.st_mode & 07777));
    return EPERM;
  }
  return 0;
}

int ipc_runtime_dir(std::string* out) {
  const char* xdg = ovd_getenv("XDG_RUNTIME_DIR");
  std::string base;
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    base = "/tmp/ovd-" + std::to_string(static_cast<unsigned long>(::geteuid()));
    int rc = ipc_prepare_private_dir(base.c_str());
    if (rc != 0) return rc;
  }
  std::string dir = base + "/ovd";
  int rc = ipc_prepare_private_dir(dir.c_str());
  if (rc != 0) return rc;
  *out = dir;
  return 0;
}

int ipc_socket_path_for_service(const char* service_name, std::string* out) {
  std::string path, name;
  {
    std::lock_guard<std::mutex> lock(g_override_mutex);
    path = override_path();
    name = override_name();
  }
  if (!path.empty()) {
    *out = path;
    return 0;
  }
  if (name.empty()) name = service_name != nullptr ? service_name : "";
  if (!is_one_component(name.c_str())) return EINVAL;
  std::string dir;
  int rc = ipc_runtime_dir(&dir);
  if (rc != 0) return rc;
  *out = dir + "/" + name;
  return 0;
}

int ipc_check_peer(int fd, uid_t uid, struct ucred* seen) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return errno;
  if (seen != nullptr) *seen = cred;
  return cred.uid == uid ? 0 : EPERM;
}

// ---- Clients and connections ----

// One connected client. The client value and the reader thread share it.
struct IpcConnection {
  SRServer* server = nullptr;
  int fd = -1;
  SRClient* client = nullptr;  // the transport's own reference, given back at the end

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  size_t queued = 0;
  bool writing = false;
  bool closed = false;  // no further sends
  bool stop = false;    // the writer ends, dropping what is left
  uint32_t next_sequence = 1;
  std::thread writer;
};

struct SRServer {
  std::string path;
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  dev_t dev = 0;
  ino_t ino = 0;
  SRServerCallbacks callbacks;
  const SRHandlerEntry* table = nullptr;
  size_t count = 0;
  std::atomic<bool> refusing{false};
  std::thread acceptor;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<IpcConnection>> conns;
  size_t readers = 0;
};

namespace {

using Conn = IpcConnection;

void finalize_client(BSTypeRef instance) {
  using Ptr = std::shared_ptr<Conn>;
  static_cast<Ptr*>(basalt::bs_runtime_instance_bytes(instance))->~Ptr();
}

const basalt::BSRuntimeClass kClientClass = {0, "SRClient", finalize_client};

// How long a client that closed its side gets for the replies still queued for it.
constexpr auto kDrainLimit = std::chrono::seconds(2);

}  // namespace

basalt::BSTypeID sr_client_get_type_id() {
  static const basalt::BSTypeID id = basalt::bs_runtime_register_class(&kClientClass);
  return id;
}

namespace {

std::shared_ptr<Conn> conn_of(SRClient* client) {
  if (client == nullptr || basalt::bs_get_type_id(client) != sr_client_get_type_id())
    return nullptr;
  return *static_cast<std::shared_ptr<Conn>*>(basalt::bs_runtime_instance_bytes(client));
}

// Ends the connection now: queued frames are dropped and both threads wake. Call with mu held.
void cut_locked(Conn* c) {
  c->closed = true;
  c->stop = true;
  ::shutdown(c->fd, SHUT_RDWR);
  c->cv.notify_all();
}

// Queues one frame for the writer; the caller never waits for the client.
int enqueue(Conn* c, std::string frame, uint32_t id) {
  size_t size = frame.size();
  size_t queued;
  {
    std::lock_guard<std::mutex> lock(c->mu);
    if (c->closed) return ENOTCONN;
    if (c->queued + size <= kIpcMaxQueuedBytes) {
      c->queued += size;
      c->queue.push_back(std::move(frame));
      c->cv.notify_all();
      return 0;
    }
    queued = c->queued;
    cut_locked(c);
  }
  OVLOG_ERR(
      "IPC client %p stopped reading: %zu bytes queued; message 0x%x not sent, client "
      "disconnected\n",
      static_cast<void*>(c->client), queued, id);
  return ENOBUFS;
}

void writer_main(Conn* c) {
  log_set_thread_name("ipc_writer");
  std::unique_lock<std::mutex> lock(c->mu);
  for (;;) {
    c->cv.wait(lock, [c] { return c->stop || !c->queue.empty(); });
    if (c->stop) return;
    std::string frame = std::move(c->queue.front());
    c->queue.pop_front();
    c->writing = true;
    lock.unlock();
    int rc = ipc_send_all(c->fd, frame.data(), frame.size());
    lock.lock();
    c->writing = false;
    c->queued -= frame.size();
    if (rc != 0) {
      cut_locked(c);
      return;
    }
    c->cv.notify_all();
  }
}

void log_refused(const char* what, uint32_t id, int rc) {
  OVLOG_INFO("refused IPC request %u: %s (%d)\n", id, what, rc);
}

// One request: decode, dispatch, queue the reply. The connection stays.
void handle_request(Conn* c, const IpcFrameHeader& h, const uint8_t* payload, size_t length) {
  SRServer* s = c->server;
  SRRequest req;
  req.id = h.id;
  req.form = h.form;
  req.wants_reply = h.kind == kIpcKindRequest;
  SRReply rep;
  rep.form = h.form;
  int32_t status = -1;
  bool ok = true;
  if (s->refusing.load()) {
    ok = false;
  } else if (h.form == kIpcFormObject) {
    int rc = length == 0 ? 0 : ipc_value_decode(payload, length, &req.value);
    if (rc != 0) {
      log_refused("payload does not decode", h.id, rc);
      ok = false;
    }
  } else {
    req.bytes = length != 0 ? payload : nullptr;
    req.length = length;
  }
  if (ok) {
    status =
        s->table != nullptr
            ? ipc_dispatch_by_table(s->table, s->count, c->client, s->callbacks.context, req, &rep)
            : s->callbacks.dispatch(c->client, s->callbacks.context, req, &rep);
  }
  basalt::bs_release(req.value);

  if (req.wants_reply && !rep.none) {
    std::string body;
    const void* bytes = rep.bytes;
    size_t blen = rep.length;
    if (rep.form == kIpcFormObject) {
      bytes = nullptr;
      blen = 0;
      if (rep.value != nullptr) {
        int rc = ipc_value_encode(rep.value, &body);
        if (rc != 0) {
          OVLOG_ERR("the reply to IPC request %u cannot be encoded: %d\n", h.id, rc);
          status = -1;
          body.clear();
        }
        bytes = body.data();
        blen = body.size();
      }
    }
    IpcFrameHeader rh;
    rh.id = h.id;
    rh.kind = kIpcKindReply;
    rh.form = rep.form;
    rh.sequence = h.sequence;
    rh.status = status;
    std::string frame;
    if (ipc_frame_append(rh, bytes, blen, &frame) != 0) {
      OVLOG_ERR("the reply to IPC request %u is too large (%zu bytes)\n", h.id, blen);
      frame.clear();
      rh.status = -1;
      ipc_frame_append(rh, nullptr, 0, &frame);
    }
    enqueue(c, std::move(frame), h.id);
  }
  std::free(rep.bytes);
  basalt::bs_release(rep.value);
}

// Reads and handles frames until the connection ends. True for an orderly end of input.
bool read_frames(Conn* c) {
  std::vector<uint8_t> buf;
  size_t start = 0;
  uint8_t chunk[65536];
  for (;;) {
    ssize_t n = ::recv(c->fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0 && buf.size() != start)
        OVLOG_INFO("IPC client %p: input ends inside a frame\n", static_cast<void*>(c->client));
      return n == 0 && buf.size() == start;
    }
    buf.insert(buf.end(), chunk, chunk + n);
    for (;;) {
      IpcFrameHeader h;
      const uint8_t* payload;
      size_t plen, used;
      int rc = ipc_frame_parse(buf.data() + start, buf.size() - start, &h, &payload, &plen, &used);
      if (rc == EAGAIN) break;
      if (rc != 0) {
        OVLOG_ERR("IPC client %p sent a malformed frame (%d); disconnecting\n",
                  static_cast<void*>(c->client), rc);
        return false;
      }
      if (h.kind == kIpcKindRequest || h.kind == kIpcKindOneWay) {
        handle_request(c, h, payload, plen);
      } else if (h.kind != kIpcKindReply) {  // replies to our messages are dropped
        OVLOG_ERR("IPC client %p sent a frame of kind %u; disconnecting\n",
                  static_cast<void*>(c->client), h.kind);
        return false;
      }
      start += used;
    }
    if (start == buf.size()) {
      buf.clear();
      start = 0;
    } else if (start > sizeof chunk) {
      buf.erase(buf.begin(), buf.begin() + static_cast<long>(start));
      start = 0;
    }
  }
}

void reader_main(std::shared_ptr<Conn> c) {
  log_set_thread_name("ipc_client");
  SRServer* s = c->server;
  if (s->callbacks.connected != nullptr) s->callbacks.connected(c->client, s->callbacks.context);
  bool orderly = read_frames(c.get());
  {
    std::unique_lock<std::mutex> lock(c->mu);
    c->closed = true;
    if (orderly)
      c->cv.wait_for(lock, kDrainLimit,
                     [&] { return c->stop || (c->queue.empty() && !c->writing); });
    cut_locked(c.get());
  }
  c->writer.join();
  if (s->callbacks.disconnected != nullptr)
    s->callbacks.disconnected(c->client, s->callbacks.context);
  ::close(c->fd);
  // c->client stays as it is: senders still holding a reference print it in their log lines.
  basalt::bs_release(c->client);
  std::lock_guard<std::mutex> lock(s->mu);
  for (size_t i = 0; i < s->conns.size(); ++i) {
    if (s->conns[i] == c) {
      s->conns.erase(s->conns.begin() + static_cast<long>(i));
      break;
    }
  }
  --s->readers;
  s->cv.notify_all();
}

void start_connection(SRServer* s, int fd) {
  ucred cred{};
  int rc = ipc_check_peer(fd, ::geteuid(), &cred);
  if (rc != 0) {
    OVLOG_ERR("refused an IPC connection from uid %u pid %d: %s\n", static_cast<unsigned>(cred.uid),
              static_cast<int>(cred.pid), rc == EPERM ? "another user" : std::strerror(rc));
    ::close(fd);
    return;
  }
  auto c = std::make_shared<Conn>();
  c->server = s;
  c->fd = fd;
  basalt::BSObject* client = basalt::bs_runtime_create_instance(nullptr, sr_client_get_type_id(),
                                                                sizeof(std::shared_ptr<Conn>));
  if (client == nullptr) {
    ::close(fd);
    return;
  }
  new (basalt::bs_runtime_instance_bytes(client)) std::shared_ptr<Conn>(c);
  c->client = reinterpret_cast<SRClient*>(client);
  try {
    c->writer = std::thread(writer_main, c.get());
  } catch (const std::system_error& e) {
    OVLOG_ERR("cannot start an IPC writer thread: %s\n", e.what());
    basalt::bs_release(client);
    ::close(fd);
    return;
  }
  std::lock_guard<std::mutex> lock(s->mu);
  try {
    std::thread(reader_main, c).detach();
  } catch (const std::system_error& e) {
    OVLOG_ERR("cannot start an IPC reader thread: %s\n", e.what());
    {
      std::lock_guard<std::mutex> cl(c->mu);
      cut_locked(c.get());
    }
    c->writer.join();
    basalt::bs_release(client);
    ::close(fd);
    return;
  }
  s->conns.push_back(c);
  ++s->readers;
}

void acceptor_main(SRServer* s) {
  log_set_thread_name("ipc_accept");
  for (;;) {
    pollfd fds[2] = {{s->listen_fd, POLLIN, 0}, {s->wake[0], POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      OVLOG_ERR("poll: %d (%s)\n", errno, std::strerror(errno));
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    int fd = ::accept4(s->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
        OVLOG_ERR("accept: %d (%s)\n", errno, std::strerror(errno));
      continue;
    }
    start_connection(s, fd);
  }
}

// What sits at a socket path before we bind it.
enum class Occupant { kNothing, kLive, kStale, kOther, kError };

Occupant probe(const char* path, const sockaddr_un& addr, int* err) {
  struct stat st;
  if (::lstat(path, &st) != 0) {
    *err = errno;
    return errno == ENOENT ? Occupant::kNothing : Occupant::kError;
  }
  if (!S_ISSOCK(st.st_mode)) return Occupant::kOther;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *err = errno;
    return Occupant::kError;
  }
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  *err = errno;
  ::close(fd);
  // A full backlog still means somebody listens.
  if (rc == 0 || *err == EAGAIN || *err == EINPROGRESS) return Occupant::kLive;
  return *err == ECONNREFUSED ? Occupant::kStale : Occupant::kError;
}

int bind_socket(SRServer* s) {
  const char* path = s->path.c_str();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (s->path.empty() || s->path.size() >= sizeof addr.sun_path) {
    OVLOG_ERR("IPC socket path too long for a socket address (%zu bytes): %s\n", s->path.size(),
              path);
    return ENAMETOOLONG;
  }
  std::memcpy(addr.sun_path, path, s->path.size());
  std::string dir =
      s->path.substr(0, s->path.rfind('/') == std::string::npos ? 0 : s->path.rfind('/'));
  if (dir.empty()) dir = s->path[0] == '/' ? "/" : ".";
  int rc = ipc_prepare_private_dir(dir.c_str());
  if (rc != 0) return rc;
  int err = 0;
  switch (probe(path, addr, &err)) {
    case Occupant::kNothing:
      break;
    case Occupant::kLive:
      OVLOG_ERR("another server answers at %s; not replacing it\n", path);
      return EADDRINUSE;
    case Occupant::kStale:
      OVLOG_NOTICE("removing the stale IPC socket %s\n", path);
      if (::unlink(path) != 0 && errno != ENOENT) return errno;
      break;
    case Occupant::kOther:
      OVLOG_ERR("refusing to replace %s: not a socket\n", path);
      return EEXIST;
    case Occupant::kError:
      rc = err != 0 ? err : EIO;
      OVLOG_ERR("%s: %d (%s)\n", path, rc, std::strerror(rc));
      return rc;
  }
  s->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listen_fd < 0) return errno;
  if (::bind(s->listen_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path, 0600) != 0 || ::listen(s->listen_fd, 64) != 0) {
    rc = errno;
    OVLOG_ERR("IPC socket %s: %d (%s)\n", path, rc, std::strerror(rc));
    return rc;
  }
  struct stat st;
  if (::lstat(path, &st) == 0) {
    s->dev = st.st_dev;
    s->ino = st.st_ino;
  }
  return 0;
}

void destroy_server(SRServer* s) {
  if (s->listen_fd >= 0) ::close(s->listen_fd);
  for (int fd : s->wake)
    if (fd >= 0) ::close(fd);
  delete s;
}

}  // namespace

SRServer* ipc_server_create(const char* socket_path, const SRServerCallbacks& callbacks,
                            const SRHandlerEntry* table, size_t count) {
  if (socket_path == nullptr || (callbacks.dispatch == nullptr)) return nullptr;
  auto* s = new SRServer;
  s->path = socket_path;
  s->callbacks = callbacks;
  // The table is in place before the first client can be read.
  s->table = table;
  s->count = table != nullptr ? count : 0;
  int rc = bind_socket(s);
  if (rc == 0 && ::pipe2(s->wake, O_CLOEXEC) != 0) rc = errno;
  if (rc == 0) {
    try {
      s->acceptor = std::thread(acceptor_main, s);
    } catch (const std::system_error&) {
      rc = EAGAIN;
    }
  }
  if (rc != 0) {
    if (s->ino != 0) ::unlink(socket_path);
    OVLOG_ERR("no IPC server at %s: %d (%s)\n", socket_path, rc, std::strerror(rc));
    destroy_server(s);
    return nullptr;
  }
  OVLOG_INFO("IPC server listening at %s\n", socket_path);
  return s;
}

namespace {

int32_t unused_dispatch(SRClient*, void*, const SRRequest&, SRReply*) { return -1; }

}  // namespace

SRServer* SRConnectionCreateServer(const char* service_name, SRClientCallback connected,
                                   SRClientCallback disconnected, const void*, void* context,
                                   const SRHandlerEntry* table, size_t count) {
  std::string path;
  int rc = ipc_socket_path_for_service(service_name, &path);
  if (rc != 0) {
    OVLOG_ERR("no socket path for the IPC service %s: %d (%s)\n",
              service_name != nullptr ? service_name : "(null)", rc, std::strerror(rc));
    return nullptr;
  }
  SRServerCallbacks cb;
  cb.connected = connected;
  cb.disconnected = disconnected;
  cb.dispatch = unused_dispatch;  // the table dispatches
  cb.context = context;
  return ipc_server_create(path.c_str(), cb, table, count);
}

int32_t ipc_dispatch_by_table(const SRHandlerEntry* table, size_t count, SRClient* client,
                              void* context, const SRRequest& req, SRReply* reply) {
  if (table == nullptr || req.id >= count) return -1;
  const SRHandlerEntry& e = table[req.id];
  bool object = e.payload_is_object != 0;
  if (e.one_way != 0) reply->none = true;
  if (object ? e.object_handler == nullptr : e.raw_handler == nullptr) return -1;
  if (req.form != (object ? kIpcFormObject : kIpcFormRaw)) {
    log_refused("payload form is not the handler's", req.id, EINVAL);
    return -1;
  }
  reply->form = req.form;
  if (object) return e.object_handler(client, context, req.value, &reply->value);
  return e.raw_handler(client, context, req.bytes, req.length, &reply->bytes, &reply->length);
}

void ipc_server_refuse_requests(SRServer* server) {
  if (server != nullptr) server->refusing.store(true);
}

void ipc_server_close(SRServer* s) {
  if (s == nullptr) return;
  char byte = 1;
  while (::write(s->wake[1], &byte, 1) < 0 && errno == EINTR) {
  }
  s->acceptor.join();
  {
    std::unique_lock<std::mutex> lock(s->mu);
    for (auto& c : s->conns) {
      std::lock_guard<std::mutex> cl(c->mu);
      cut_locked(c.get());
    }
    s->cv.wait(lock, [s] { return s->readers == 0; });
  }
  ipc_server_remove_socket(s);
  destroy_server(s);
}

void ipc_server_remove_socket(SRServer* s) {
  if (s == nullptr || s->ino == 0) return;
  struct stat st;
  if (::lstat(s->path.c_str(), &st) == 0 && st.st_dev == s->dev && st.st_ino == s->ino)
    ::unlink(s->path.c_str());
}

const std::string& ipc_server_socket_path(const SRServer* server) { return server->path; }

namespace {

int send_to(SRClient* client, uint32_t id, uint8_t form, const void* payload, size_t length) {
  std::shared_ptr<Conn> c = conn_of(client);
  if (c == nullptr) return EINVAL;
  IpcFrameHeader h;
  h.id = id;
  h.kind = kIpcKindMessage;
  h.form = form;
  {
    std::lock_guard<std::mutex> lock(c->mu);
    h.sequence = c->next_sequence++;
  }
  std::string frame;
  int rc = ipc_frame_append(h, payload, length, &frame);
  if (rc != 0) return rc;
  return enqueue(c.get(), std::move(frame), id);
}

}  // namespace

int SRSendMessage(SRClient* client, uint32_t message_id, const void* payload, size_t length,
                  void** reply, size_t* reply_length) {
  if (reply != nullptr) *reply = nullptr;
  if (reply_length != nullptr) *reply_length = 0;
  if (payload == nullptr && length != 0) return EINVAL;
  return send_to(client, message_id, kIpcFormRaw, payload, length);
}

int SRSendBSMessage(SRClient* client, uint32_t message_id, BSTypeRef payload, BSTypeRef* reply) {
  if (reply != nullptr) *reply = nullptr;
  std::string body;
  if (payload != nullptr) {
    int rc = ipc_value_encode(payload, &body);
    if (rc != 0) return EINVAL;
  }
  return send_to(client, message_id, kIpcFormObject, body.data(), body.size());
}

}  // namespace ovd::omnivel
