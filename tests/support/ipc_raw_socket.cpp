/*
 * Sends hand-built frames over a Unix stream socket and cuts what comes back into frames. Received
 * bytes gather in buf through fill(); read_frame takes one frame off the front and leaves the rest
 * for the next call.
 */
#include "support/ipc_raw_socket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ovd::testing {

using omnivel::IpcFrameHeader;

std::string ipc_frame(uint32_t id, uint8_t kind, uint8_t form, uint32_t seq,
                      const std::string& payload) {
  IpcFrameHeader h;
  h.id = id;
  h.kind = kind;
  h.form = form;
  h.sequence = seq;
  std::string out;
  EXPECT_EQ(omnivel::ipc_frame_append(h, payload.data(), payload.size(), &out), 0);
  return out;
}

RawSocket::RawSocket(const std::string& path) {
  fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The zeroed struct and the - 1 keep the path terminated; a longer one is cut.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    fd = -1;
  }
}

RawSocket::~RawSocket() {
  if (fd >= 0) ::close(fd);
}

void RawSocket::send(const std::string& bytes) {
  EXPECT_EQ(omnivel::ipc_send_all(fd, bytes.data(), bytes.size()), 0);
}

bool RawSocket::read_frame(IpcFrameHeader* h, std::string* payload) {
  for (;;) {
    const uint8_t* p;
    size_t plen, used;
    int rc = omnivel::ipc_frame_parse(reinterpret_cast<const uint8_t*>(buf.data()), buf.size(), h,
                                      &p, &plen, &used);
    if (rc == 0) {
      // Copied first, because p points into buf and the erase moves its bytes.
      payload->assign(reinterpret_cast<const char*>(p), plen);
      buf.erase(0, used);
      return true;
    }
    // EAGAIN asks for more bytes; any other code ends the read at once.
    if (rc != EAGAIN || !fill()) return false;
  }
}

bool RawSocket::closed_by_server() {
  while (fill()) {
  }
  // Tells an ended connection from a poll that timed out, since fill() returns false for both.
  return last_end_;
}

bool RawSocket::fill() {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) <= 0) return false;
  char chunk[4096];
  ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) {
    last_end_ = true;
    return false;
  }
  buf.append(chunk, static_cast<size_t>(n));
  return true;
}

}  // namespace ovd::testing
