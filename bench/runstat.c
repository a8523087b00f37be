/* runstat: runs one command and reports what it cost, from wait4()'s rusage (microseconds).
 *
 *   runstat [-o OUT] [-e ERR] [-w TEXT [-k]] -- COMMAND [ARG...]
 *
 * -o OUT   the command's stdout goes to OUT (default /dev/null)
 * -e ERR   its stderr goes to ERR (default /dev/null)
 * -w TEXT  its stderr is read through a pipe (and copied to ERR); match_ms is the time from just
 *          before the spawn to the first stderr line that contains TEXT
 * -k       with -w: send SIGTERM to the command as soon as that line is seen
 *
 * Prints one line on stdout:
 *   runstat exit=N wall_ms=F user_ms=F sys_ms=F cpu_ms=F maxrss_kib=N match_ms=F
 * exit is the exit status, or 128+signal. maxrss_kib is the command's peak resident set (VmHWM).
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static double mono_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static double tv_ms(struct timeval tv) { return tv.tv_sec * 1e3 + tv.tv_usec / 1e3; }

int main(int argc, char **argv) {
  const char *out = "/dev/null", *err = "/dev/null", *watch = NULL;
  int kill_on_match = 0, i = 1;
  for (; i < argc; i++) {
    if (strcmp(argv[i], "--") == 0) {
      i++;
      break;
    }
    if (strcmp(argv[i], "-o") == 0 && i + 1 < argc) out = argv[++i];
    else if (strcmp(argv[i], "-e") == 0 && i + 1 < argc) err = argv[++i];
    else if (strcmp(argv[i], "-w") == 0 && i + 1 < argc) watch = argv[++i];
    else if (strcmp(argv[i], "-k") == 0) kill_on_match = 1;
    else {
      fprintf(stderr, "usage: runstat [-o OUT] [-e ERR] [-w TEXT [-k]] -- COMMAND [ARG...]\n");
      return 2;
    }
  }
  if (i >= argc) {
    fprintf(stderr, "runstat: no command\n");
    return 2;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int pipefd[2] = {-1, -1};
  FILE *errcopy = NULL;
  if (watch) {
    if (pipe2(pipefd, O_CLOEXEC) != 0) {
      perror("runstat: pipe");
      return 1;
    }
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
    errcopy = fopen(err, "w");
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, err, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }

  const double t0 = mono_ms();
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[i], &fa, NULL, argv + i, environ);
  if (rc != 0) {
    fprintf(stderr, "runstat: spawn %s: %s\n", argv[i], strerror(rc));
    return 1;
  }
  double match_ms = -1;
  if (watch) {
    close(pipefd[1]);
    FILE *in = fdopen(pipefd[0], "r");
    char *line = NULL;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, in)) >= 0) {
      if (match_ms < 0 && strstr(line, watch)) {
        match_ms = mono_ms() - t0;
        if (kill_on_match) kill(pid, SIGTERM);
      }
      if (errcopy) fwrite(line, 1, (size_t)n, errcopy);
    }
    free(line);
    fclose(in);
    if (errcopy) fclose(errcopy);
  }
  int status = 0;
  struct rusage ru;
  while (wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) {
      perror("runstat: wait4");
      return 1;
    }
  }
  const double wall = mono_ms() - t0;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const double u = tv_ms(ru.ru_utime), s = tv_ms(ru.ru_stime);
  printf("runstat exit=%d wall_ms=%.3f user_ms=%.3f sys_ms=%.3f cpu_ms=%.3f maxrss_kib=%ld match_ms=%.3f\n", code,
         wall, u, s, u + s, ru.ru_maxrss, match_ms);
  return 0;
}
