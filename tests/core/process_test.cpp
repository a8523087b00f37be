/*
 * Exercises run_command and StreamedCommand, which start a program from an argument vector,
 * collect its output, and turn its end into an exit code plus error text. Most tests go through sh
 * -c and check exit-status and signal wording, start-up failures, timeouts, context cancellation
 * and deadlines, group kills, the output cap, and the child's signal and descriptor state.
 * process_running reads /proc so that a test can wait until a killed grandchild is really gone.
 * Some tests change process-wide state, such as the signal mask, the SIGPIPE disposition or the
 * environment, and put it back afterwards.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/context.h"
#include "core/process.h"

using namespace std::chrono_literals;
using tamro::core::Capture;
using tamro::core::CommandOptions;
using tamro::core::CommandResult;
using tamro::core::Context;
using tamro::core::run_command;

namespace {

// Wraps the script in sh -c so that shell syntax is available. run_command itself passes arguments
// without any shell, as SuccessHasNoError shows.
CommandResult sh(const Context& ctx, const std::string& script, CommandOptions options = {}) {
  return run_command(ctx, "sh", {"-c", script}, options);
}

// A failed result carries the same text in both error_text and error, and ok() is false. An ASSERT
// failure here returns from this helper only, not from the calling test.
void expect_failure(const CommandResult& r, int exit_code, const std::string& text) {
  EXPECT_EQ(r.exit_code, exit_code);
  EXPECT_EQ(r.error_text, text);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->message(), text);
  EXPECT_FALSE(r.ok());
}

// Whether a process still runs (a zombie waiting for its reaper counts as ended).
bool process_running(pid_t pid) {
  // Signal 0 only checks that the process exists. A failure other than ESRCH, such as EPERM, means
  // the process exists but cannot be signalled, so it counts as running.
  if (::kill(pid, 0) != 0) return errno != ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name sits in parentheses and may itself contain ')', so the last one is used; the
  // state letter is two characters after it. If the file cannot be read, the line is empty and the
  // result is false.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(CoreProcess, CombinedOutputAndExitStatus) {
  // By default both streams land in output, in the order they were written. Exit 3 gives exit code
  // 3 and the text "exit status 3".
  auto r = sh(Context::background(), "echo to-stdout; echo to-stderr >&2; exit 3");
  EXPECT_EQ(r.output, "to-stdout\nto-stderr\n");
  expect_failure(r, 3, "exit status 3");
}

TEST(CoreProcess, SuccessHasNoError) {
  auto r = run_command(Context::background(), "printf", {"%s|", "a b", "-x", "$HOME"});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.error_text, "");
  EXPECT_EQ(r.output, "a b|-x|$HOME|") << "arguments reach the program verbatim, no shell in between";
}

TEST(CoreProcess, StdoutOnlyDropsStderr) {
  CommandOptions opts;
  opts.capture = Capture::StdoutOnly;
  auto r = sh(Context::background(), "echo out; echo err >&2", opts);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, "out\n");
}

TEST(CoreProcess, StdinIsEmpty) {
  // Given no input on stdin, cat ends at once with empty output instead of waiting for data.
  auto r = run_command(Context::background(), "cat", {});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, "");
}

TEST(CoreProcess, StartFailures) {
  char tmpl[] = "/tmp/tamro-proc-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string not_exec = dir + "/plain";
  // The file has a shebang line, but mode 0644 has no execute bit, so starting it fails with
  // permission denied.
  std::ofstream(not_exec) << "#!/bin/sh\necho hi\n";
  ::chmod(not_exec.c_str(), 0644);

  struct Case {
    std::string program;
    std::string text;
  };
  // Each start failure reports exit code 1 with no output: a bare name missing from PATH, an
  // absolute path that does not exist, and a file without execute permission.
  const Case cases[] = {
      {"tamro-no-such-program", "exec: \"tamro-no-such-program\": executable file not found in $PATH"},
      {dir + "/missing", "fork/exec " + dir + "/missing: no such file or directory"},
      {not_exec, "fork/exec " + not_exec + ": permission denied"},
  };
  for (const auto& c : cases) {
    auto r = run_command(Context::background(), c.program, {});
    expect_failure(r, 1, c.text);
    EXPECT_EQ(r.output, "");
  }
  std::filesystem::remove_all(dir);
}

TEST(CoreProcess, AlreadyCancelledContextStartsNothing) {
  char tmpl[] = "/tmp/tamro-proc-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string marker = std::string(tmpl) + "/ran";
  auto [ctx, cancel] = Context::with_cancel(Context::background());
  cancel();
  // The context is already cancelled, so the script must never run, and the marker file it would
  // create stays absent.
  auto r = sh(ctx, "touch " + marker);
  expect_failure(r, 1, "context canceled");
  EXPECT_FALSE(std::filesystem::exists(marker));
  std::filesystem::remove_all(tmpl);
}

TEST(CoreProcess, SignalledExitIsNamedLikeGo) {
  // $$ is the shell's own pid, so the shell signals itself. A death by signal gives exit code -1
  // and the signal's name.
  auto r = sh(Context::background(), "kill -TERM $$");
  expect_failure(r, -1, "signal: terminated");
  r = sh(Context::background(), "kill -KILL $$");
  expect_failure(r, -1, "signal: killed");
}

TEST(CoreProcess, ChildStartsWithDefaultSignalHandling) {
  // The agent blocks SIGTERM in every thread and may ignore SIGPIPE; a command it starts must get
  // neither, or it could not be stopped normally.
  sigset_t set, old_mask;
  // POSIX keeps both a blocked signal mask and an ignored disposition across exec. The child
  // therefore starts clean only if the launcher resets them.
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &set, &old_mask), 0);
  struct sigaction ignore {}, old_pipe {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  // Inside grep, /proc/self refers to grep itself, so the output is the child's own masks. The
  // test's mask and disposition are restored before any assertion can leave the test.
  auto r = run_command(Context::background(), "grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"});
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_TRUE(r.ok()) << r.error_text;
  unsigned long long blocked = 0, ignored = 0;
  // In the format, whitespace matches any run of blanks including the newline, and SigBlk comes
  // before SigIgn in the status file.
  ASSERT_EQ(std::sscanf(r.output.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2) << r.output;
  // Signal n occupies bit n - 1 of the mask, so for SIGTERM, 15, bit 14 must be clear.
  EXPECT_EQ(blocked & (1ULL << (SIGTERM - 1)), 0u) << r.output;
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << r.output;
}

TEST(CoreProcess, TimeoutKillsPromptly) {
  CommandOptions opts;
  opts.timeout = 100ms;
  const auto start = std::chrono::steady_clock::now();
  // exec replaces the shell with sleep, so the kill reaches sleep directly. The 20 s bound
  // tolerates slow machines but still shows the run did not wait out the 30 s sleep.
  auto r = sh(Context::background(), "echo started; exec sleep 30", opts);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "returned long before the 30 s sleep would end";
  expect_failure(r, -1, "signal: killed");
  EXPECT_EQ(r.output, "started\n") << "output written before the kill is kept";
}

TEST(CoreProcess, TimeoutAlsoEndsACommandThatClosedItsOutput) {
  CommandOptions opts;
  opts.timeout = 100ms;
  const auto start = std::chrono::steady_clock::now();
  // Closing stdout and stderr ends the output early, so the end of output cannot be taken as the
  // end of the process; the timeout must still kill the sleeper.
  auto r = sh(Context::background(), "echo bye; exec >&- 2>&-; exec sleep 30", opts);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  expect_failure(r, -1, "signal: killed");
  EXPECT_EQ(r.output, "bye\n");
}

TEST(CoreProcess, ContextDeadlineBoundsTheRun) {
  // The 100 ms context deadline is much shorter than the one-hour option timeout, and the earlier
  // of the two ends the run.
  auto [ctx, cancel] = Context::with_timeout(Context::background(), 100ms);
  CommandOptions opts;
  opts.timeout = 1h;
  const auto start = std::chrono::steady_clock::now();
  auto r = run_command(ctx, "sleep", {"30"}, opts);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  expect_failure(r, -1, "signal: killed");
  cancel();
}

TEST(CoreProcess, CancellationKillsTheCommand) {
  auto [ctx, cancel] = Context::with_cancel(Context::background());
  // The canceller fires from another thread while run_command blocks in this one. The thread is
  // joined before any assertion that could leave the test, because destroying a joinable
  // std::thread calls std::terminate.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = run_command(ctx, "sleep", {"30"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  canceller.join();
  expect_failure(r, -1, "signal: killed");
}

TEST(CoreProcess, CancellingTheParentReachesTheCommand) {
  auto [parent, cancel_parent] = Context::with_cancel(Context::background());
  // The child context has its own one-hour deadline, so only the cancelled parent can end this run
  // early.
  auto [ctx, cancel] = Context::with_timeout(parent, 1h);
  std::thread canceller([cancel_parent = cancel_parent] {
    std::this_thread::sleep_for(100ms);
    cancel_parent();
  });
  auto r = run_command(ctx, "sleep", {"30"});
  canceller.join();
  expect_failure(r, -1, "signal: killed");
  cancel();
}

TEST(CoreProcess, TimeoutKillsGrandchildrenToo) {
  CommandOptions opts;
  opts.timeout = 200ms;
  // The background sleep keeps the output pipe open; only a kill of the whole group ends it.
  auto r = sh(Context::background(), "sleep 30 & echo $!; wait", opts);
  expect_failure(r, -1, "signal: killed");
  // The shell echoes $!, the pid of the background sleep, before it waits. The output thus carries
  // the grandchild's pid for checking after the kill.
  const pid_t grandchild = std::atoi(r.output.c_str());
  ASSERT_GT(grandchild, 0) << r.output;
  // SIGKILL is delivered asynchronously; allow the reaper a moment, far less than the sleep.
  const auto until = std::chrono::steady_clock::now() + 10s;
  // Polls every 10 ms for up to 10 s for the group kill to take effect.
  while (process_running(grandchild) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(process_running(grandchild));
}

TEST(CoreProcess, LeaderExitStatusIsKeptWhenAGrandchildHoldsTheOutput) {
  CommandOptions opts;
  opts.timeout = 200ms;
  // The shell exits with 4 at once, but the background sleep keeps the pipe open until the 200 ms
  // timeout kills the group. The leader's own status is still the one reported.
  auto r = sh(Context::background(), "sleep 30 & echo bg; exit 4", opts);
  expect_failure(r, 4, "exit status 4");
  EXPECT_EQ(r.output, "bg\n");
}

TEST(CoreProcess, ChildSeesNoInheritedDescriptors) {
  const int null_fd = ::open("/dev/null", O_RDONLY);
  // F_DUPFD returns the lowest free descriptor at or above 100 with close-on-exec left off. Only
  // the launcher can then keep it out of the child.
  const int fd = ::fcntl(null_fd, F_DUPFD, 100);  // not close-on-exec on purpose
  ::close(null_fd);
  ASSERT_GE(fd, 100);
  auto r = sh(Context::background(), "ls /proc/self/fd");
  ::close(fd);
  ASSERT_TRUE(r.ok()) << r.error_text;
  // sh's own ls sees 0, 1, 2 and the descriptor it opened to read the directory.
  EXPECT_EQ(r.output.find("\n" + std::to_string(fd) + "\n"), std::string::npos) << r.output;
}

TEST(CoreProcess, OutputIsCapped) {
  // Asks head for a million bytes beyond the cap. Output must stop at exactly kMaxCommandOutput
  // while the rest is still read, so head can finish and exit 0.
  const auto bytes = std::to_string(tamro::core::kMaxCommandOutput + 1000000);
  auto r = run_command(Context::background(), "head", {"-c", bytes, "/dev/zero"});
  EXPECT_TRUE(r.ok()) << r.error_text << " (the command must be drained, not blocked)";
  EXPECT_EQ(r.output.size(), tamro::core::kMaxCommandOutput);
}

TEST(CoreProcess, ConcurrentRunsKeepTheirOwnOutput) {
  std::vector<std::thread> threads;
  std::vector<CommandResult> results(8);
  for (size_t i = 0; i < results.size(); ++i) {
    // Each thread writes only its own slot of the pre-sized vector, so no lock is needed. The
    // echoed index shows whose output landed where.
    threads.emplace_back([i, &results] { results[i] = sh(Context::background(), "echo " + std::to_string(i)); });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i].output, std::to_string(i) + "\n");
}

}  // namespace

namespace {

// A streamed command whose output has ended is reaped within the grace, however it behaves.
TEST(CoreProcess, StreamedCommandFinishEndsWhatOutlivesItsOutput) {
  struct Case {
    const char* name;
    std::string script;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"exits by itself", "exec >&-; sleep 0.2; exit 3", "exit status 3"},
      {"obeys SIGTERM", "exec >&-; while :; do sleep 1; done", "signal: terminated"},
      {"ignores SIGTERM", "trap '' TERM; exec >&-; while :; do sleep 1; done", "signal: killed"},
  };
  for (const auto& c : cases) {
    // The script closes stdout first, so the first read should yield a present count of 0, meaning
    // end of output.
    auto cmd = tamro::core::StreamedCommand::start(Context::background(), "sh", {"-c", c.script});
    ASSERT_TRUE(cmd) << c.name;
    char buf[16];
    auto n = (*cmd)->read(Context::background(), buf, sizeof buf, -1ms);
    ASSERT_TRUE(n && *n && **n == 0) << c.name;
    // Long enough for a command that ends by itself in a moment; the others are ended.
    auto err = (*cmd)->finish(Context::background(), 1s);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->message(), c.want) << c.name;
    // A second finish on an already finished command yields an empty result instead of reporting
    // the end again.
    EXPECT_FALSE((*cmd)->finish(Context::background(), 2s)) << c.name;
  }
}

TEST(CoreProcess, StreamedCommandFinishKillsAtOnceWhenCancelled) {
  auto cmd = tamro::core::StreamedCommand::start(Context::background(), "sh",
                                                 {"-c", "trap '' TERM; exec >&-; while :; do sleep 1; done"});
  ASSERT_TRUE(cmd);
  auto [ctx, cancel] = Context::with_cancel(Context::background());
  std::thread stop([&, cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  // A grace no test outlives: only the cancel can end the wait.
  auto err = (*cmd)->finish(ctx, std::chrono::hours(24));
  stop.join();
  ASSERT_TRUE(err);
  // TERM is ignored, so only SIGKILL ends the shell, and the cancel makes that happen without
  // waiting out the grace.
  EXPECT_EQ(err->message(), "signal: killed");
}

}  // namespace

// The agent's token variables never reach a child, whichever way it is started; everything else of
// the environment does.
TEST(CoreProcess, ChildrenDoNotInheritTheTokenVariables) {
  ::setenv("TAMRO_AGENT_TOKEN", "tok-default", 1);
  ::setenv("PEXIL_AGENT_TOKEN", "tok-legacy", 1);
  ::setenv("TAMRO_TEST_CONFIGURED_TOKEN", "tok-configured", 1);
  ::setenv("TAMRO_TEST_CONFIGURED_TOKEN_NOT", "kept-1", 1);  // a longer name is another variable
  ::setenv("TAMRO_TEST_OTHER", "kept-2", 1);
  // The list mixes a real name with an empty name and a name containing '='. The two agent token
  // variables are withheld even though they are not listed.
  tamro::core::withhold_from_children({"TAMRO_TEST_CONFIGURED_TOKEN", "", "BAD=NAME"});

  // env prints the whole environment the child receives, so the variables can be checked directly.
  auto env = run_command(Context::background(), "env", {});
  ASSERT_TRUE(env.ok()) << env.error_text;
  auto echoed = sh(Context::background(),
                   "echo \"[$TAMRO_AGENT_TOKEN][$PEXIL_AGENT_TOKEN][$TAMRO_TEST_CONFIGURED_TOKEN]"
                   "[$TAMRO_TEST_CONFIGURED_TOKEN_NOT][$TAMRO_TEST_OTHER]\"");
  // Withheld variables expand to nothing, while the longer name sharing their prefix keeps its
  // value, so matching is by whole name.
  EXPECT_EQ(echoed.output, "[][][][kept-1][kept-2]\n");

  std::string streamed;
  {
    auto cmd = tamro::core::StreamedCommand::start(Context::background(), "env", {});
    ASSERT_TRUE(cmd.has_value());
    char buf[4096];
    for (;;) {
      auto got = (*cmd)->read(Context::background(), buf, sizeof buf, -1ms);
      ASSERT_TRUE(got.has_value());
      // An empty result or a zero count marks the end of output.
      if (!*got || **got == 0) break;
      streamed.append(buf, **got);
    }
  }
  // The leading newline lets the first variable in the output match a "\nNAME=" search as well.
  for (const std::string& out : {"\n" + env.output, "\n" + streamed}) {
    // Every withheld value starts with "tok-", so a single search covers all three.
    EXPECT_EQ(out.find("tok-"), std::string::npos) << out;
    EXPECT_NE(out.find("\nTAMRO_TEST_OTHER=kept-2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nTAMRO_TEST_CONFIGURED_TOKEN_NOT=kept-1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("PATH="), std::string::npos) << out;
  }
  // The agent's own environment is left as it was.
  EXPECT_STREQ(::getenv("TAMRO_AGENT_TOKEN"), "tok-default");
  // Unsetting every variable keeps them out of later tests in the same process.
  for (const char* name : {"TAMRO_AGENT_TOKEN", "PEXIL_AGENT_TOKEN", "TAMRO_TEST_CONFIGURED_TOKEN",
                           "TAMRO_TEST_CONFIGURED_TOKEN_NOT", "TAMRO_TEST_OTHER"})
    ::unsetenv(name);
}
