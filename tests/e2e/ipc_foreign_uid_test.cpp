// A client whose effective uid is another user's reaches the running daemon's socket (its file
// access stays root's, so no permission bit stops it) and is refused at connect, by the uid the
// socket reports: the refusal is logged, and neither the request it sends (quit, then hello)
// nor any other handler runs. The daemon's own user is served before and after.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "e2e/devices.h"
#include "platform/omnivel/ipc.h"
#include "support/unprivileged.h"
#include "support/wait.h"

namespace ovd::testing {
namespace {

constexpr uint32_t kHelloRequest = 13;
constexpr uint32_t kQuitRequest = 14;
constexpr int kWaitMs = 10000;

// Connects and sends each request in turn: the connect result, then each request's result and
// the reply status when there was one ("0 | 0 42 | 104").
std::string requests_over(const std::string& socket, const std::vector<uint32_t>& ids) {
  omnivel::IpcClient* c = nullptr;
  const int crc = omnivel::ipc_client_connect(socket.c_str(), nullptr, nullptr, &c);
  std::string out = std::to_string(crc);
  if (crc != 0) return out;
  for (uint32_t id : ids) {
    omnivel::IpcReply reply;
    const int rc = omnivel::ipc_client_request_raw(c, id, nullptr, 0, kWaitMs, &reply);
    out += " | " + std::to_string(rc);
    if (rc == 0) out += " " + std::to_string(reply.status);
    omnivel::ipc_reply_clear(&reply);
  }
  omnivel::ipc_client_close(c);
  return out;
}

TEST(IpcForeignUid, AClientOfAnotherEffectiveUidIsRefusedAtConnectAndNoHandlerRuns) {
  DeviceSet devices(1);
  ASSERT_TRUE(devices.start(0)) << devices.outputs();
  const std::string socket = devices[0].ipc_socket("e2e");
  const std::string own = requests_over(socket, {kHelloRequest});
  ASSERT_EQ(own, "0 | 0 42") << devices.outputs();
  const std::string log_file = devices[0].log_file("e2e");
  const size_t mark = read_file(log_file).size();

  UnprivilegedRun run = run_with_other_effective_uid([&] {
    // Only the effective uid is another's: the socket's folder (0700, root's) is passed.
    const std::string ids = std::to_string(::getuid()) + "/" + std::to_string(::geteuid()) + " ";
    return ids + requests_over(socket, {kQuitRequest, kHelloRequest});
  });
  ASSERT_TRUE(run.ran) << run.output;
  // The connect itself succeeds at the socket layer; the server ends it before reading a frame.
  EXPECT_EQ(run.output.rfind("0/65534 0 | ", 0), 0u) << run.output;
  EXPECT_EQ(run.output.find(" 42"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(std::to_string(ECONNRESET)), std::string::npos) << run.output;
  EXPECT_TRUE(wait_until(
      [&] {
        return read_file(log_file).find("refused an IPC connection from uid 65534", mark) !=
               std::string::npos;
      },
      std::chrono::seconds(10)))
      << devices.outputs();

  // No handler ran: neither quit nor hello, and the daemon still serves its own user.
  EXPECT_EQ(requests_over(socket, {kHelloRequest}), "0 | 0 42") << devices.outputs();
  const std::string after = read_file(log_file).substr(mark);
  EXPECT_EQ(after.find("Server quitting"), std::string::npos) << after;
  const size_t hello = after.find("Server says hello");
  EXPECT_NE(hello, std::string::npos) << after;
  EXPECT_EQ(hello, after.rfind("Server says hello")) << "one hello only, our own: " << after;
  EXPECT_TRUE(devices.stop(0)) << devices.outputs();
}

}  // namespace
}  // namespace ovd::testing
