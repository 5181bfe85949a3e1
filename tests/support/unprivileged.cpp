/*
 * Runs a callback in a forked child that gives up root's rights first, and brings its text back
 * through a pipe. The two public functions share run_dropped and differ in the drop function they
 * pass. The parent reads to the end of the pipe, reaps the child and appends a note when it died
 * of a signal or exited with an unexpected status. The callback works on a copy of the process, so
 * what it changes in memory is lost and the returned string is its way to report.
 */
#include "support/unprivileged.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ovd::testing {

namespace {

constexpr uid_t kNobody = 65534;
constexpr int kNoDrop = 77;  // the child's exit status when it could not drop its rights

void write_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// How the child gives up its rights before the check: 0 when it may go on.
using drop_fn = int (*)();

// The groups go first, because after setuid the process may no longer change them. The last
// setuid(0) has to fail: if it succeeds, root could be regained and the drop counts as failed.
int drop_everything() {
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return -1;
  return ::setuid(0) == 0 ? -1 : 0;
}

// On Linux the file-system uid follows the effective one, so it is put back to 0 afterwards, which
// the real and saved uid 0 still permit.
int drop_effective_uid() {
  if (::setresuid(0, kNobody, 0) != 0) return -1;
  ::setfsuid(0);
  // setfsuid reports the old value; asking again without a change tells whether it took.
  return ::geteuid() == kNobody && ::setfsuid(static_cast<uid_t>(-1)) == 0 ? 0 : -1;
}

UnprivilegedRun run_dropped(const std::function<std::string()>& check, unsigned limit_seconds,
                            drop_fn drop) {
  UnprivilegedRun run;
  int p[2];
  if (::pipe(p) != 0) {
    run.output = std::string("pipe: ") + std::strerror(errno);
    return run;
  }
  pid_t child = ::fork();
  if (child < 0) {
    run.output = std::string("fork: ") + std::strerror(errno);
    ::close(p[0]);
    ::close(p[1]);
    return run;
  }
  if (child == 0) {
    ::close(p[0]);
    if (::geteuid() == 0 && drop() != 0) {
      write_all(p[1], std::string("cannot drop to uid ") + std::to_string(kNobody) + ": " +
                          std::strerror(errno));
      ::_exit(kNoDrop);
    }
    ::alarm(limit_seconds);
    // The fork copies gtest's failure state too, so a failure from before the fork must not be
    // blamed on this check.
    bool failed_before = ::testing::Test::HasFailure();
    std::string out = check();
    if (!failed_before && ::testing::Test::HasFailure()) out += "[a gtest check failed in the child]";
    write_all(p[1], out);
    ::_exit(0);
  }
  ::close(p[1]);
  // Reading comes before waitpid: a child whose output exceeds the pipe's capacity would otherwise
  // block in write while the parent waits for it.
  run.output = read_all(p[0]);
  ::close(p[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // ran stays false and output already holds the child's reason.
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoDrop) return run;
  run.ran = true;
  if (WIFSIGNALED(status)) {
    run.output += WTERMSIG(status) == SIGALRM
                      ? "[the check did not finish within " + std::to_string(limit_seconds) + " s]"
                      : "[the check died of signal " + std::to_string(WTERMSIG(status)) + "]";
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    run.output += "[the check exited with status " + std::to_string(WEXITSTATUS(status)) + "]";
  }
  return run;
}

}  // namespace

UnprivilegedRun run_unprivileged(const std::function<std::string()>& check,
                                 unsigned limit_seconds) {
  return run_dropped(check, limit_seconds, drop_everything);
}

UnprivilegedRun run_with_other_effective_uid(const std::function<std::string()>& check,
                                             unsigned limit_seconds) {
  return run_dropped(check, limit_seconds, drop_effective_uid);
}

}  // namespace ovd::testing
