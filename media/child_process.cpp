// runTool (see child_process.h).
#include "media/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>

#include "frame/format.h"
#include "frame/look_path.h"
#include "frame/stream.h"

// Runs an external program and gathers its standard output and error in one buffer until it ends
// or the context does. runTool first reads the pipe to its end, then waits for the process; both
// stages can kill the whole process group and note the reason in stopped. Failures are returned in
// run.err, and output collected before one is kept.
extern char** environ;

namespace lumen {

namespace {

constexpr size_t kMaxToolOutput = 1 << 20;

// Ties the spawn settings to a scope, so each return after this point releases them.
struct spawnSetup {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  spawnSetup() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~spawnSetup() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

Error exitError(int status) {
  if (WIFEXITED(status)) return errorf("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return errorf("signal: {}", ::strsignal(WTERMSIG(status)));
  return errorf("wait status {}", status);
}

}  // namespace

toolRun runTool(const Context& ctx, const std::vector<std::string>& argv) {
  toolRun run;
  if (argv.empty()) {
    run.err = newError("exec: no program");
    return run;
  }
  // A context that has already ended starts no process.
  if (Error e = ctx.err()) {
    run.err = e;
    return run;
  }
  std::string prog = lookPath(argv[0]);
  if (prog.empty()) {
    run.err = errorf("exec: {}: executable file not found in $PATH", quote(argv[0]));
    return run;
  }
  int fds[2];
  // The flag keeps the pipe's own descriptors out of the program; the copies that dup2 makes on 1
  // and 2 do not inherit it and stay open.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    run.err = errorf("pipe: {}", errnoText(errno));
    return run;
  }
  spawnSetup s;
  // A tool that reads its input gets an immediate end of file instead of consuming ours.
  posix_spawn_file_actions_addopen(&s.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&s.fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&s.fa, fds[1], 2);
  // Its own process group, so a kill at the deadline reaches its children
  // too; default signal handling and an empty mask, whatever ours are.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setpgroup(&s.attr, 0);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  // The pointers borrow from argv, which must stay unchanged until the spawn. The null pointer
  // after them marks the end of the list.
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number itself, hence rc and not errno below. Our copy of the
  // write end is closed straight after, or the read loop would never see the end of the output.
  int rc = posix_spawn(&pid, prog.c_str(), &s.fa, &s.attr, args.data(), environ);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    run.err = errorf("exec: {}: {}", quote(argv[0]), errnoText(rc));
    return run;
  }
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);

  std::atomic<bool> never{false};
  Error stopped;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      // Output past the limit is still read but dropped, so the tool does not block on a full
      // pipe. With 1,040,000 bytes held and 16,384 read, 8,576 are kept, which makes 1,048,576.
      size_t keep = std::min(static_cast<size_t>(n), kMaxToolOutput - std::min(kMaxToolOutput, run.output.size()));
      run.output.append(buf, keep);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    // EAGAIN only means that the pipe is empty for now. Other errors end the reading, but the
    // process is still waited for below.
    if (errno != EAGAIN) break;
    auto w = waitFd(fds[0], POLLIN, ctx, ctx.deadline(), ctx.clock(), never);
    if (!w) {
      // The context's own deadline may be seen here before its timer has
      // marked it ended: report it as the deadline either way.
      bool pastDeadline = ctx.deadline() && ctx.clock().now() >= *ctx.deadline();
      stopped = ctx.err() ? ctx.err() : pastDeadline ? errDeadlineExceeded() : w.error();
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      break;
    }
  }
  ::close(fds[0]);
  // A tool may close its output and keep running: the context still bounds
  // the wait for its end.
  int status = 0;
  for (;;) {
    // Polls while the context may still end. Once the process has been killed a blocking wait will
    // do, since SIGKILL cannot be caught or ignored.
    pid_t r = ::waitpid(pid, &status, stopped ? 0 : WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) break;
    if (r == 0 && ctx.waitFor(std::chrono::milliseconds(20))) {
      stopped = ctx.err();
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
  }
  // The reason for stopping comes before the exit status, which would show only a bare kill
  // signal.
  if (stopped) {
    run.err = wrapText(stopped, "signal: killed (" + stopped.text() + ")");
  } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    run.err = exitError(status);
  }
  return run;
}

}  // namespace lumen
