/*
 * Hands hook texts first to an in-process receiver and then, when the first word is a registered
 * domain, over a Unix socket to the harness, whose one-line answer goes to the command handler.
 * Connection, receiver and handler share g_hook_mu, which is released before callbacks and socket
 * waits; g_send_mu keeps one exchange from mixing with another. Waits poll an interruption pipe
 * beside the socket, and an interruption lasts for the rest of the process.
 */
#include "platform/omnivel/test_hooks.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/omnivel/ipc.h"
#include "platform/omnivel/log.h"

namespace ovd::omnivel {

std::atomic<int> trelk_switch{0};

namespace {

constexpr size_t kMaxAnswerLine = 4096;

std::mutex g_hook_mu;  // receiver, connection and handler
std::mutex g_send_mu;  // one hook exchange with the harness at a time
// Never destroyed, so a thread that still sends hooks while the process exits finds it intact.
std::function<void(std::string_view)>& receiver() {
  static auto* r = new std::function<void(std::string_view)>;
  return *r;
}

// ovd and handler are set independently of the connection and survive its closing; fd is -1 while
// there is none.
struct harness_conn {
  int fd = -1;
  std::string id;
  std::vector<std::string> domains;
  ovd_state* ovd = nullptr;
  harness_cmd_handler handler = nullptr;
};
harness_conn& conn() {
  static auto* c = new harness_conn;
  return *c;
}

// Interruption: a flag and a pipe that every wait polls. Made once, never closed, so that the
// signal path can always write to it.
std::atomic<int> g_interrupted{0};
int g_intr_pipe[2] = {-1, -1};
std::once_flag g_intr_once;
void make_intr_pipe() {
  std::call_once(g_intr_once, [] {
    // Non-blocking, so the write in a signal handler cannot hang on a full pipe. On failure both
    // ends are -1, which poll ignores, and only the flag reports an interruption.
    if (::pipe2(g_intr_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_intr_pipe[0] = g_intr_pipe[1] = -1;
  });
}

// Waits until fd is readable, the deadline passes (-1: none) or an interruption comes. 1 readable,
// 0 timed out, -1 interrupted or failed.
int wait_readable(int fd, int timeout_ms) {
  // Made before the flag is read: an interruption that found no pipe yet is seen in the flag, a
  // later one in the pipe.
  make_intr_pipe();
  // A fixed deadline, so that signals don't stretch the wait: 2000 ms interrupted by EINTR after
  // 500 polls again for about 1500.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (g_interrupted.load()) return -1;
    pollfd p[2] = {{g_intr_pipe[0], POLLIN, 0}, {fd, POLLIN, 0}};
    int wait = -1;
    if (timeout_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return 0;
      wait = static_cast<int>(left.count());
    }
    int n = ::poll(p, fd >= 0 ? 2 : 1, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return 0;
    // Checked before fd, so an interruption wins when both are ready. The byte is never read out,
    // which keeps the pipe readable for other waiting threads.
    if (p[0].revents != 0) return -1;
    if (fd >= 0 && p[1].revents != 0) return 1;
  }
}

// The id becomes the end of a file name; neither '/' nor '.' passes, so it cannot name another
// folder.
bool valid_id(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_'))
      return false;
  return true;
}

// Empty entries are dropped: "a,,b" gives "a" and "b", and an empty list gives no domains.
std::vector<std::string> split_domains(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    if (comma > start) out.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// Compares the whole first word: "lifecycle idle\n" matches the domain "lifecycle" but not "life".
bool wanted(const harness_conn& c, std::string_view text) {
  std::string_view word = text.substr(0, text.find_first_of(" \n"));
  for (const auto& d : c.domains)
    if (d == "all" || d == word) return true;
  return false;
}

void close_conn_locked() {
  harness_conn& c = conn();
  if (c.fd >= 0) ::close(c.fd);
  c.fd = -1;
  c.id.clear();
  c.domains.clear();
}

// Reads one line (with its newline) from fd; empty when the harness closed or was interrupted.
std::string read_line(int fd) {
  // Read byte by byte so that nothing after the newline is consumed; there is no buffer to carry
  // it to the next exchange.
  std::string line;
  while (line.size() < kMaxAnswerLine) {
    if (wait_readable(fd, -1) != 1) return {};
    char ch;
    ssize_t n = ::recv(fd, &ch, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    line.push_back(ch);
    if (ch == '\n') return line;
  }
  return line;
}

}  // namespace

int test_harness_socket_path(const std::string& id, std::string* out) {
  if (!valid_id(id)) return EINVAL;
  std::string dir;
  int rc = ipc_runtime_dir(&dir);
  if (rc != 0) return rc;
  *out = dir + "/harness." + id;
  return 0;
}

int send_test_hook(const char* text, size_t len) {
  if (text == nullptr) return 0;
  std::function<void(std::string_view)> r;
  int fd = -1;
  {
    std::lock_guard<std::mutex> lock(g_hook_mu);
    r = receiver();
    if (conn().fd >= 0 && wanted(conn(), std::string_view(text, len))) fd = conn().fd;
  }
  // Called outside the lock so that a receiver may itself send hooks or log.
  if (r) r(std::string_view(text, len));
  if (fd < 0) return 0;

  std::string answer;
  {
    std::lock_guard<std::mutex> send(g_send_mu);
    std::string out(text, len);
    if (out.empty() || out.back() != '\n') out.push_back('\n');
    if (ipc_send_all(fd, out.data(), out.size()) != 0) return 0;
    if (g_interrupted.load()) return 0;
    answer = read_line(fd);
  }
  if (answer.empty()) return 0;
  ovd_state* ovd;
  harness_cmd_handler h;
  {
    // Read again after the wait, since the handler may have been replaced meanwhile.
    std::lock_guard<std::mutex> lock(g_hook_mu);
    ovd = conn().ovd;
    h = conn().handler;
  }
  if (h != nullptr && h(ovd, answer.c_str()) == 1) {
    std::lock_guard<std::mutex> lock(g_hook_mu);
    // The handler runs unlocked and may itself have changed the connection; only the one that gave
    // this answer is closed.
    if (conn().fd == fd) close_conn_locked();
  }
  return 0;
}

void set_test_hook_receiver(std::function<void(std::string_view)> r) {
  std::lock_guard<std::mutex> lock(g_hook_mu);
  receiver() = std::move(r);
}

void set_handle_harness_cmd(ovd_state* ovd, harness_cmd_handler handler) {
  std::lock_guard<std::mutex> lock(g_hook_mu);
  conn().ovd = ovd;
  conn().handler = handler;
}

// "h1:db,lifecycle" gives the id "h1" and the domains "db" and "lifecycle"; without a colon the
// spec is refused. Connecting happens outside the lock, so hooks on other threads go on meanwhile.
int register_test_hooks(const char* spec) {
  const std::string s = spec != nullptr ? spec : "";
  const size_t colon = s.find(':');
  const std::string id = s.substr(0, colon);
  const std::string list = colon == std::string::npos ? "" : s.substr(colon + 1);
  std::string path;
  if (colon == std::string::npos || test_harness_socket_path(id, &path) != 0) {
    OVLOG_ERR("bad test hook spec '%s'\n", s.c_str());
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(g_hook_mu);
    if (conn().fd >= 0 && conn().id == id) {
      conn().domains = split_domains(list);
      return 0;
    }
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equal length is refused too, because the terminating zero needs a byte.
  if (path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    OVLOG_ERR("connect to test harness %s: %d (%s)\n", path.c_str(), errno, std::strerror(errno));
    ::close(fd);
    return -1;
  }
  // Checked before the connection is installed, so no hook text reaches another user's process.
  if (ipc_check_peer(fd, ::getuid(), nullptr) != 0) {
    OVLOG_ERR("test harness %s runs as another user\n", path.c_str());
    ::close(fd);
    return -1;
  }
  // The former connection is given up only now that the new one has passed every check.
  std::lock_guard<std::mutex> lock(g_hook_mu);
  close_conn_locked();
  conn().fd = fd;
  conn().id = id;
  conn().domains = split_domains(list);
  return 0;
}

void interrupt_test_hooks() {
  // Stored before the pipe is written, so a woken thread that loops again finds it set. Only an
  // atomic store and a write, without locks, as a signal handler requires.
  g_interrupted.store(1);
  if (g_intr_pipe[1] >= 0) {
    const char b = 1;
    ssize_t n = ::write(g_intr_pipe[1], &b, 1);
    (void)n;  // a full pipe is already readable
  }
}

int test_hooks_alertable_sleep(int seconds) {
  if (seconds <= 0) return 0;
  return wait_readable(-1, seconds * 1000) == 0 ? 0 : EINTR;
}

void shutdown_test_hooks() {
  std::lock_guard<std::mutex> lock(g_hook_mu);
  close_conn_locked();
}

}  // namespace ovd::omnivel
