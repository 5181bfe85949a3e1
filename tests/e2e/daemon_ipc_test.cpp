// The real daemon's IPC server: hello once started, quit as an orderly stop that removes the
// socket, and clients of another user kept out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "e2e/ovd_process.h"
#include "platform/omnivel/ipc.h"
#include "support/unprivileged.h"

namespace ovd::testing {
namespace {

using omnivel::IpcClient;
using omnivel::IpcReply;

constexpr uint32_t kHello = 13;
constexpr uint32_t kQuit = 14;
constexpr int kReplyWaitMs = 10000;

// Sends hello on a new connection: "<connect rc> <request rc> <status>".
std::string hello_over(const std::string& socket) {
  IpcClient* c = nullptr;
  const int crc = omnivel::ipc_client_connect(socket.c_str(), nullptr, nullptr, &c);
  if (crc != 0) return std::to_string(crc);
  IpcReply reply;
  const int rc = omnivel::ipc_client_request_raw(c, kHello, nullptr, 0, kReplyWaitMs, &reply);
  omnivel::ipc_client_close(c);
  const std::string status = rc == 0 ? " " + std::to_string(reply.status) : "";
  omnivel::ipc_reply_clear(&reply);
  return "0 " + std::to_string(rc) + status;
}

TEST(DaemonIpc, HelloOnceStartedAndQuitStopsInOrderRemovingTheSocket) {
  OvdProcess p;
  ASSERT_TRUE(p.start(p.unit_test_args("ipc")));
  ASSERT_TRUE(p.wait_for(kOvdUp)) << p.output();
  const std::string socket = p.ipc_socket("ipc");
  EXPECT_NE(p.output().find(std::string(kOvdUp) + " " + socket), std::string::npos) << p.output();
  EXPECT_EQ(hello_over(socket), "0 0 42");

  IpcClient* c = nullptr;
  ASSERT_EQ(omnivel::ipc_client_connect(socket.c_str(), nullptr, nullptr, &c), 0);
  IpcReply reply;
  const int rc = omnivel::ipc_client_request_raw(c, kQuit, nullptr, 0, kReplyWaitMs, &reply);
  // The reply races the server's own close; it is never another status.
  if (rc == 0)
    EXPECT_EQ(reply.status, 0);
  else
    EXPECT_EQ(rc, ECONNRESET);
  omnivel::ipc_reply_clear(&reply);
  omnivel::ipc_client_close(c);

  EXPECT_EQ(p.exit_code(), 0) << p.output();
  const std::string out = p.output();
  EXPECT_NE(out.find("Server quitting"), std::string::npos) << out;
  EXPECT_NE(out.find("ovd shutting down."), std::string::npos) << out;
  EXPECT_FALSE(path_exists(socket));
}

TEST(DaemonIpc, AnotherUserIsKeptOutByTheFolderAndRefusedByTheDaemon) {
  OvdProcess p;
  ASSERT_TRUE(p.start(p.unit_test_args("uid")));
  ASSERT_TRUE(p.wait_for(kOvdUp)) << p.output();
  const std::string folder = p.runtime_dir() + "/ovd";
  const std::string socket = p.ipc_socket("uid");
  // Only the socket's own folder stands in the way: the levels above are opened for passing.
  ASSERT_EQ(::chmod(p.home().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(p.runtime_dir().c_str(), 0711), 0);
  struct stat st;
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The folder's mode alone keeps the other user from the socket.
  UnprivilegedRun run = run_unprivileged([&] { return hello_over(socket); });
  ASSERT_TRUE(run.ran) << run.output;
  EXPECT_EQ(run.output, std::to_string(EACCES));

  // With the folder and the socket opened up, the daemon itself refuses the other user: the
  // connection ends before any request is read.
  ASSERT_EQ(::chmod(folder.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
  run = run_unprivileged([&] { return hello_over(socket); });
  ASSERT_TRUE(run.ran) << run.output;
  EXPECT_EQ(run.output, "0 " + std::to_string(ECONNRESET));
  EXPECT_TRUE(p.wait_for("refused an IPC connection from uid 65534")) << p.output();
  EXPECT_EQ(p.output().find("Server says hello"), std::string::npos) << "no handler ran";

  // Its own user is still served.
  EXPECT_EQ(hello_over(socket), "0 0 42");
  ASSERT_TRUE(p.signal(SIGTERM));
  EXPECT_EQ(p.exit_code(), 0) << p.output();
  EXPECT_FALSE(path_exists(socket));
}

}  // namespace
}  // namespace ovd::testing
