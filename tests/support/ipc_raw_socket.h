// A plain client socket for writing IPC frames by hand and reading what comes back, so that a
// test sees the bytes exactly as the server sends them (or that it sends none).
#pragma once

#include <cstdint>
#include <string>

#include "platform/omnivel/ipc.h"

namespace ovd::testing {

// One frame with the given header fields and payload.
std::string ipc_frame(uint32_t id, uint8_t kind, uint8_t form, uint32_t seq,
                      const std::string& payload);

struct RawSocket {
  int fd = -1;
  std::string buf;
  // Connects to the socket at path; fd stays -1 when that fails.
  explicit RawSocket(const std::string& path);
  ~RawSocket();
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  void send(const std::string& bytes);
  // Reads until one frame is there (true), or the connection ends or 10 s pass (false).
  bool read_frame(omnivel::IpcFrameHeader* h, std::string* payload);
  // True when the server ends the connection within 10 s; any bytes before that are kept.
  bool closed_by_server();

 private:
  bool last_end_ = false;
  bool fill();
};

}  // namespace ovd::testing
