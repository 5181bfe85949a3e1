// The client half of the transport: for client programs and tests.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/omnivel/ipc.h"
#include "platform/omnivel/ipc_value.h"
#include "platform/omnivel/log.h"

namespace ovd::omnivel {

struct IpcClient {
  int fd = -1;
  IpcMessageCallback on_message = nullptr;
  void* context = nullptr;

  struct Waiter {
    bool done = false;
    IpcFrameHeader header;
    std::string payload;
  };

  std::mutex mu;
  std::condition_variable cv;
  std::map<uint32_t, Waiter*> waiting;
  uint32_t next_sequence = 1;
  bool ended = false;

  std::mutex write_mu;
  std::thread reader;
};

namespace {

int send_frame(IpcClient* c, const IpcFrameHeader& h, const void* payload, size_t length) {
  std::string frame;
  int rc = ipc_frame_append(h, payload, length, &frame);
  if (rc != 0) return rc;
  std::lock_guard<std::mutex> lock(c->write_mu);
  return ipc_send_all(c->fd, frame.data(), frame.size());
}

void deliver_message(IpcClient* c, const IpcFrameHeader& h, const uint8_t* payload, size_t length) {
  IpcMessage m;
  m.id = h.id;
  m.form = h.form;
  bool ok = true;
  if (h.form == kIpcFormObject) {
    int rc = length == 0 ? 0 : ipc_value_decode(payload, length, &m.value);
    if (rc != 0) {
      OVLOG_ERR("message 0x%x from the daemon does not decode: %d\n", h.id, rc);
      ok = false;
    }
  } else {
    m.bytes = payload;
    m.length = length;
  }
  if (ok && c->on_message != nullptr) c->on_message(m, c->context);
  basalt::bs_release(m.value);
  IpcFrameHeader rh;
  rh.id = h.id;
  rh.kind = kIpcKindReply;
  rh.form = h.form;
  rh.sequence = h.sequence;
  send_frame(c, rh, nullptr, 0);
}

void reader_main(IpcClient* c) {
  std::vector<uint8_t> buf;
  uint8_t chunk[65536];
  for (bool going = true; going;) {
    ssize_t n = ::recv(c->fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.insert(buf.end(), chunk, chunk + n);
    size_t start = 0;
    while (going) {
      IpcFrameHeader h;
      const uint8_t* payload;
      size_t plen, used;
      int rc = ipc_frame_parse(buf.data() + start, buf.size() - start, &h, &payload, &plen, &used);
      if (rc == EAGAIN) break;
      if (rc != 0 || (h.kind != kIpcKindReply && h.kind != kIpcKindMessage)) {
        OVLOG_ERR("the daemon sent a malformed frame (%d); closing\n", rc);
        going = false;
        break;
      }
      if (h.kind == kIpcKindMessage) {
        deliver_message(c, h, payload, plen);
      } else {
        std::lock_guard<std::mutex> lock(c->mu);
        auto it = c->waiting.find(h.sequence);
        if (it != c->waiting.end()) {  // else the request timed out
          it->second->header = h;
          it->second->payload.assign(reinterpret_cast<const char*>(payload), plen);
          it->second->done = true;
          c->waiting.erase(it);
          c->cv.notify_all();
        }
      }
      start += used;
    }
    buf.erase(buf.begin(), buf.begin() + static_cast<long>(start));
  }
  std::lock_guard<std::mutex> lock(c->mu);
  c->ended = true;
  c->cv.notify_all();
}

int request(IpcClient* c, uint32_t id, uint8_t form, const void* payload, size_t length,
            int timeout_ms, IpcReply* reply) {
  if (c == nullptr) return EINVAL;
  IpcFrameHeader h;
  h.id = id;
  h.kind = reply != nullptr ? kIpcKindRequest : kIpcKindOneWay;
  h.form = form;
  IpcClient::Waiter w;
  {
    std::lock_guard<std::mutex> lock(c->mu);
    if (c->ended) return ECONNRESET;
    h.sequence = c->next_sequence++;
    if (reply != nullptr) c->waiting[h.sequence] = &w;
  }
  int rc = send_frame(c, h, payload, length);
  std::unique_lock<std::mutex> lock(c->mu);
  if (rc == 0 && reply != nullptr &&
      !c->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return w.done || c->ended; }))
    rc = ETIMEDOUT;
  if (reply == nullptr) return rc == 0 ? 0 : (rc == EMSGSIZE ? rc : ECONNRESET);
  c->waiting.erase(h.sequence);
  if (rc == 0 && !w.done) rc = ECONNRESET;
  if (rc != 0) return rc == EMSGSIZE || rc == ETIMEDOUT ? rc : ECONNRESET;
  lock.unlock();
  ipc_reply_clear(reply);
  reply->status = w.header.status;
  reply->form = w.header.form;
  if (w.header.form == kIpcFormRaw) {
    reply->bytes = std::move(w.payload);
  } else if (!w.payload.empty() &&
             ipc_value_decode(w.payload.data(), w.payload.size(), &reply->value) != 0) {
    return EBADMSG;
  }
  return 0;
}

}  // namespace

void ipc_reply_clear(IpcReply* reply) {
  basalt::bs_release(reply->value);
  *reply = IpcReply{};
}

int ipc_client_connect(const char* socket_path, IpcMessageCallback on_message, void* context,
                       IpcClient** out) {
  *out = nullptr;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  size_t n = socket_path != nullptr ? std::strlen(socket_path) : 0;
  if (n == 0 || n >= sizeof addr.sun_path) return ENAMETOOLONG;
  std::memcpy(addr.sun_path, socket_path, n);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return e;
  }
  auto* c = new IpcClient;
  c->fd = fd;
  c->on_message = on_message;
  c->context = context;
  try {
    c->reader = std::thread(reader_main, c);
  } catch (const std::system_error&) {
    ::close(fd);
    delete c;
    return EAGAIN;
  }
  *out = c;
  return 0;
}

int ipc_client_request_raw(IpcClient* c, uint32_t id, const void* payload, size_t length,
                           int timeout_ms, IpcReply* reply) {
  if (payload == nullptr && length != 0) return EINVAL;
  return request(c, id, kIpcFormRaw, payload, length, timeout_ms, reply);
}

int ipc_client_request_object(IpcClient* c, uint32_t id, basalt::BSTypeRef payload, int timeout_ms,
                              IpcReply* reply) {
  std::string body;
  if (payload != nullptr && ipc_value_encode(payload, &body) != 0) return EINVAL;
  return request(c, id, kIpcFormObject, body.data(), body.size(), timeout_ms, reply);
}

void ipc_client_close(IpcClient* c) {
  if (c == nullptr) return;
  ::shutdown(c->fd, SHUT_RDWR);
  c->reader.join();
  ::close(c->fd);
  delete c;
}

}  // namespace ovd::omnivel
