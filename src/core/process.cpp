#include "core/process.h"

#include "core/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/json.h"

extern char** environ;

namespace tamro::core {

namespace {

using Clock = Context::Clock;

std::string signal_text(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
#ifdef SIGSTKFLT
    case SIGSTKFLT: return "stack fault";
#endif
    case SIGCHLD: return "child exited";
    case SIGCONT: return "continued";
    case SIGSTOP: return "stopped (signal)";
    case SIGTSTP: return "stopped";
    case SIGTTIN: return "stopped (tty input)";
    case SIGTTOU: return "stopped (tty output)";
    case SIGURG: return "urgent I/O condition";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    case SIGVTALRM: return "virtual timer expired";
    case SIGPROF: return "profiling timer expired";
    case SIGWINCH: return "window changed";
    case SIGIO: return "I/O possible";
#ifdef SIGPWR
    case SIGPWR: return "power failure";
#endif
    case SIGSYS: return "bad system call";
    default: return "signal " + std::to_string(sig);
  }
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::mutex withheld_mu;
std::vector<std::string>& withheld() {
  static std::vector<std::string> names{"TAMRO_AGENT_TOKEN=", "PEXIL_AGENT_TOKEN="};
  return names;
}

// The agent's environment as a child gets it: the current one (read at each start, so that a
// change of PATH and the like reaches later children) without the withheld variables.
std::vector<char*> child_environment() {
  std::vector<char*> env;
  const std::lock_guard lock(withheld_mu);
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    if (std::none_of(withheld().begin(), withheld().end(), [&](const std::string& n) { return entry.starts_with(n); }))
      env.push_back(*e);
  }
  env.push_back(nullptr);
  return env;
}

}  // namespace

void withhold_from_children(const std::vector<std::string>& names) {
  const std::lock_guard lock(withheld_mu);
  for (const auto& name : names) {
    if (name.empty() || name.find('=') != std::string::npos) continue;
    std::string prefix = name + "=";
    if (std::find(withheld().begin(), withheld().end(), prefix) == withheld().end()) withheld().push_back(std::move(prefix));
  }
}

// PATH lookup done here rather than by posix_spawnp so that a missing program is reported without
// starting anything, and so that a hit relative to the working directory ("" or "." in PATH) is
// refused instead of running whatever happens to lie there.
Result<std::string> look_path(const std::string& file) {
  if (file.find('/') != std::string::npos) return file;
  const char* env = ::getenv("PATH");
  std::string_view path = env ? env : "";
  while (!path.empty()) {
    const auto colon = path.find(':');
    std::string dir(path.substr(0, colon));
    path = colon == std::string_view::npos ? std::string_view{} : path.substr(colon + 1);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + file;
    if (!is_executable_file(candidate)) continue;
    if (candidate[0] != '/') {
      return fail("exec: " + quote(file) + ": cannot run executable found relative to current directory");
    }
    return candidate;
  }
  return fail("exec: " + quote(file) + ": executable file not found in $PATH");
}

namespace {

// Keeps the pipe off 0..2 so that the child's dup2 onto its standard streams never aliases it.
int lift_above_stdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

CommandResult start_failure(Error e) {
  CommandResult r;
  r.exit_code = 1;
  r.error_text = e.message();
  r.error = std::move(e);
  return r;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    ok_ = ::posix_spawnattr_init(&attr_) == 0 && ok_;
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  int configure(int write_fd, Capture capture) {
    if (!ok_) return ENOMEM;
    int rc = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, write_fd, 1);
    if (rc == 0) {
      rc = capture == Capture::Combined ? ::posix_spawn_file_actions_adddup2(&actions_, write_fd, 2)
                                        : ::posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
    }
    // Nothing the agent holds open (sockets, spool files, other commands' pipes) leaks into the child.
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);

    // Own process group, so that a kill reaches everything the command started; default signal
    // handling and an empty mask, so that the agent's blocked SIGINT/SIGTERM are not inherited.
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    if (rc == 0) rc = ::posix_spawnattr_setpgroup(&attr_, 0);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr_, &empty);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr_, &all);
    if (rc == 0) {
      rc = ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    return rc;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  bool ok_ = false;
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
};

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(int(fd), F_SETFD, FD_CLOEXEC);
    return int(fd);
  }
#endif
  (void)pid;
  return -1;
}

// True once the child has ended; it stays a zombie (WNOWAIT), which keeps its pid and process
// group id reserved until the final reap, so a late group kill cannot hit a stranger.
bool child_ended(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Waits up to `d` for the child to end, without reaping it. False when the time passed or the
// context ended first.
bool await_end(pid_t pid, int pidfd, const Context& ctx, std::chrono::nanoseconds d) {
  const auto deadline = Clock::now() + d;
  for (;;) {
    if (child_ended(pid)) return true;
    if (ctx.done()) return false;
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    // Without a pidfd the end is noticed by looking now and then.
    if (pidfd < 0) left = std::min<Clock::duration>(left, std::chrono::milliseconds(10));
    pollfd pfds[2];
    nfds_t n = 0;
    if (pidfd >= 0) pfds[n++] = {pidfd, POLLIN, 0};
    if (ctx.cancel_fd() >= 0) pfds[n++] = {ctx.cancel_fd(), POLLIN, 0};
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec wait{secs.count(), long(std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs).count())};
    (void)::ppoll(pfds, n, &wait, nullptr);
  }
}

void read_available(int fd, std::string& out, bool& open) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // Past the cap the output is drained and dropped, so the command never blocks on a full pipe.
      const size_t room = kMaxCommandOutput - std::min(out.size(), kMaxCommandOutput);
      out.append(buf, std::min(size_t(n), room));
      continue;
    }
    if (n == 0) {
      open = false;
      return;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) open = false;
    return;
  }
}


void set_exit_status(CommandResult& result, int status) {
  if (status < 0) {
    result.exit_code = -1;
    result.error_text = "wait: " + errno_text(errno);
  } else if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
    if (result.exit_code != 0) result.error_text = "exit status " + std::to_string(result.exit_code);
  } else if (WIFSIGNALED(status)) {
    result.exit_code = -1;
    result.error_text = "signal: " + signal_text(WTERMSIG(status));
    if (WCOREDUMP(status)) result.error_text += " (core dumped)";
  }
  if (!result.error_text.empty()) result.error = Error(result.error_text);
}

// Starts `program` found on the search path with its output (as `capture` says) going to a pipe
// whose read end is handed back in `read_end`. Errors are worded as both callers report them.
Result<pid_t> spawn_piped(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                          Capture capture, UniqueFd& read_end) {
  auto path = look_path(program);
  if (!path) return fail(path.error());
  if (auto e = ctx.err()) return fail(*e);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe: " + errno_text(errno));
  read_end.reset(lift_above_stdio(fds[0]));
  UniqueFd write_end(lift_above_stdio(fds[1]));
  if (read_end.get() < 0 || write_end.get() < 0) return fail("pipe: " + errno_text(errno));

  SpawnSetup setup;
  if (int rc = setup.configure(write_end.get(), capture); rc != 0) return fail("fork/exec " + *path + ": " + errno_text(rc));

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp = child_environment();
  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, path->c_str(), setup.actions(), setup.attr(), argv.data(), envp.data()); rc != 0)
    return fail("fork/exec " + *path + ": " + errno_text(rc));
  return pid;
}

}  // namespace

CommandResult run_command(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                          const CommandOptions& options) {
  UniqueFd read_end;
  const auto spawned = spawn_piped(ctx, program, args, options.capture, read_end);
  if (!spawned) return start_failure(spawned.error());
  const pid_t pid = *spawned;
  ::fcntl(read_end.get(), F_SETFL, ::fcntl(read_end.get(), F_GETFL) | O_NONBLOCK);

  std::optional<Clock::time_point> deadline = ctx.deadline();
  if (options.timeout.count() > 0) {
    const auto now = Clock::now();
    const auto own = options.timeout >= Clock::time_point::max() - now
                         ? Clock::time_point::max()
                         : now + std::chrono::duration_cast<Clock::duration>(options.timeout);
    deadline = deadline ? std::min(*deadline, own) : own;
  }

  UniqueFd pidfd(open_pidfd(pid));
  const int cancel = ctx.cancel_fd();
  CommandResult result;
  bool pipe_open = true;
  bool exited = false;
  bool kill_group = false;

  while (pipe_open || !exited) {
    if (ctx.done() || (deadline && Clock::now() >= *deadline)) {
      kill_group = true;
      break;
    }
    pollfd pfds[3];
    nfds_t n = 0;
    if (pipe_open) pfds[n++] = {read_end.get(), POLLIN, 0};
    const nfds_t pid_slot = n;
    if (!exited && pidfd.get() >= 0) pfds[n++] = {pidfd.get(), POLLIN, 0};
    const nfds_t cancel_slot = n;
    if (cancel >= 0) pfds[n++] = {cancel, POLLIN, 0};

    timespec wait{};
    timespec* wait_ptr = nullptr;
    // Without a pidfd the end of a child that closed its output is noticed by looking now and then.
    auto budget = std::chrono::nanoseconds::max();
    if (deadline) budget = std::max(std::chrono::nanoseconds(0), *deadline - Clock::now());
    if (!exited && pidfd.get() < 0 && !pipe_open) budget = std::min<std::chrono::nanoseconds>(budget, std::chrono::milliseconds(10));
    if (budget != std::chrono::nanoseconds::max()) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(budget);
      wait.tv_sec = secs.count();
      wait.tv_nsec = (budget - secs).count();
      wait_ptr = &wait;
    }
    const int ready = ::ppoll(pfds, n, wait_ptr, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      kill_group = true;
      break;
    }
    if (pipe_open && pfds[0].revents != 0) read_available(read_end.get(), result.output, pipe_open);
    if (!exited && pidfd.get() >= 0 && pfds[pid_slot].revents != 0) exited = true;
    if (!exited && pidfd.get() < 0 && !pipe_open) exited = child_ended(pid);
    if (cancel >= 0 && pfds[cancel_slot].revents != 0) {
      kill_group = true;
      break;
    }
  }

  if (kill_group) {
    // The leader is not reaped yet, so its pid still names this group.
    ::kill(-pid, SIGKILL);
    if (pipe_open) read_available(read_end.get(), result.output, pipe_open);
  }
  set_exit_status(result, reap(pid));
  return result;
}

Result<std::unique_ptr<StreamedCommand>> StreamedCommand::start(const Context& ctx, const std::string& program,
                                                               const std::vector<std::string>& args) {
  UniqueFd read_end;
  const auto pid = spawn_piped(ctx, program, args, Capture::StdoutOnly, read_end);
  if (!pid) return fail(pid.error());
  std::unique_ptr<StreamedCommand> c(new StreamedCommand());
  c->pid_ = *pid;
  c->fd_ = read_end.release();
  return c;
}

StreamedCommand::~StreamedCommand() { wait(true); }

Result<std::optional<size_t>> StreamedCommand::read(const Context& ctx, char* buf, size_t n,
                                                    std::chrono::milliseconds wait) {
  for (;;) {
    if (auto e = ctx.err()) return fail(*e);
    pollfd pfds[2] = {{fd_, POLLIN, 0}, {ctx.cancel_fd(), POLLIN, 0}};
    const int ready = ::poll(pfds, pfds[1].fd >= 0 ? 2 : 1, wait.count() < 0 ? -1 : int(wait.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail("read: " + errno_text(errno));
    }
    if (ready == 0) return std::optional<size_t>();
    if (pfds[0].revents == 0) continue;
    const ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return std::optional<size_t>(size_t(got));
    if (errno == EINTR || errno == EAGAIN) continue;
    return fail("read: " + errno_text(errno));
  }
}

std::optional<Error> StreamedCommand::wait(bool kill) {
  if (pid_ < 0) return std::nullopt;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // The leader is not reaped yet, so its pid still names its group.
  if (kill) ::kill(-pid_, SIGKILL);
  CommandResult r;
  set_exit_status(r, reap(pid_));
  pid_ = -1;
  return r.error;
}

std::optional<Error> StreamedCommand::finish(const Context& ctx, std::chrono::milliseconds grace) {
  if (pid_ < 0) return std::nullopt;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  UniqueFd pidfd(open_pidfd(pid_));
  if (!await_end(pid_, pidfd.get(), ctx, grace) && !ctx.done()) {
    ::kill(-pid_, SIGTERM);
    (void)await_end(pid_, pidfd.get(), ctx, grace);
  }
  // The leader, ended or not, is not reaped yet, so its pid still names its group: nothing of the
  // command outlives this call.
  ::kill(-pid_, SIGKILL);
  CommandResult r;
  set_exit_status(r, reap(pid_));
  pid_ = -1;
  return r.error;
}

}  // namespace tamro::core
