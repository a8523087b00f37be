/* cycle_floor: the least CPU one agent cycle's inputs and outputs can cost on this host.
 *
 *   cycle_floor PORT CYCLES PING [OPEN=0|1]
 *
 * Once a second, in one thread and with no parsing or JSON, makes the system calls a cycle cannot
 * do without: reads /proc/uptime, meminfo, stat, (100 ms later) stat again, loadavg, mounts and
 * net/dev, statfs of "/", each interface's operstate, speed, mtu and flags under /sys/class/net, the
 * interface list with getifaddrs and the route towards the backend with a connected UDP socket
 * (nothing is sent), runs PING (-c 5 -W 1 -- 127.0.0.1) with its output on a pipe, and posts four
 * bodies of the agent's sizes over one kept-alive connection to the sink on 127.0.0.1:PORT. With
 * OPEN=1 the /proc and /sys files stay open and are read again with pread (the cheapest way);
 * with OPEN=0 each is opened, read and closed every cycle. Prints the median and mean CPU of a
 * cycle from the thread's schedstat (waits excluded), and the mean of each part:
 *   cycle_floor cycles=N open=0|1 median_ms=F mean_ms=F proc_ms=F sys_ms=F netid_ms=F ping_ms=F http_ms=F
 * (each part also carries one read of the thread's schedstat, ~10 us).
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static long long sched_ns(void) {
  char buf[128];
  int fd = open("/proc/thread-self/schedstat", O_RDONLY);
  if (fd < 0) return 0;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = 0;
  return atoll(buf);
}

static char buf[65536];
static const char *proc_files[] = {"/proc/uptime", "/proc/meminfo", "/proc/stat", "/proc/loadavg", "/proc/mounts",
                                   "/proc/net/dev"};
enum { NPROC = 6, MAXIF = 16 };
static int proc_fd[NPROC];
static char if_names[MAXIF][32];
static int nif, if_fd[MAXIF][4];
static const char *if_attrs[4] = {"operstate", "speed", "mtu", "flags"};
static int keep_open;

static void read_file(int *fd, const char *path) {
  if (keep_open && *fd >= 0) {
    if (pread(*fd, buf, sizeof buf, 0) < 0) buf[0] = 0;
    return;
  }
  int f = open(path, O_RDONLY | O_CLOEXEC);
  if (f < 0) return;
  if (read(f, buf, sizeof buf) < 0) buf[0] = 0;
  if (keep_open)
    *fd = f;
  else
    close(f);
}

static void post(int s, size_t size) {
  static char body[16384];
  char head[512];
  memset(body, 'x', sizeof body);
  int h = snprintf(head, sizeof head,
                   "POST /api/v1/x HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: floor\r\nAuthorization: Bearer "
                   "t\r\nContent-Type: application/json\r\nAccept: application/json\r\nContent-Length: %zu\r\n\r\n",
                   size);
  memcpy(buf, head, (size_t)h);
  memcpy(buf + h, body, size);
  if (send(s, buf, (size_t)h + size, MSG_NOSIGNAL) < 0) exit(1);
  if (recv(s, buf, sizeof buf, 0) <= 0) exit(1);
}

enum { S_PROC, S_SYS, S_NETID, S_PING, S_HTTP, NSEC };
static const char *sec_names[NSEC] = {"proc", "sys", "netid", "ping", "http"};
static long long sec_ns[NSEC], mark;
static void lap(int sec) {
  const long long now = sched_ns();
  sec_ns[sec] += now - mark;
  mark = now;
}

static int cmp(const void *a, const void *b) {
  long long x = *(const long long *)a, y = *(const long long *)b;
  return (x > y) - (x < y);
}

int main(int argc, char **argv) {
  if (argc < 4) return 2;
  const int port = atoi(argv[1]), cycles = atoi(argv[2]);
  const char *ping = argv[3];
  keep_open = argc > 4 && atoi(argv[4]) == 1;
  for (int i = 0; i < NPROC; i++) proc_fd[i] = -1;
  struct ifaddrs *ifa0;
  if (getifaddrs(&ifa0) == 0) {
    for (struct ifaddrs *a = ifa0; a && nif < MAXIF; a = a->ifa_next) {
      int seen = 0;
      for (int i = 0; i < nif; i++) seen |= strcmp(if_names[i], a->ifa_name) == 0;
      if (!seen) snprintf(if_names[nif++], sizeof if_names[0], "%s", a->ifa_name);
    }
    freeifaddrs(ifa0);
  }
  for (int i = 0; i < nif; i++)
    for (int j = 0; j < 4; j++) if_fd[i][j] = -1;

  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in sink = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
  inet_pton(AF_INET, "127.0.0.1", &sink.sin_addr);
  if (connect(s, (struct sockaddr *)&sink, sizeof sink) != 0) return 1;
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  long long *cost = calloc((size_t)cycles, sizeof *cost);
  for (int c = 0; c < cycles; c++) {
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    next.tv_sec += 1;
    const long long t0 = sched_ns();
    mark = t0;

    read_file(&proc_fd[0], proc_files[0]);
    read_file(&proc_fd[1], proc_files[1]);
    read_file(&proc_fd[2], proc_files[2]);
    struct timespec window = {0, 100000000};
    nanosleep(&window, NULL);
    read_file(&proc_fd[2], proc_files[2]);
    read_file(&proc_fd[3], proc_files[3]);
    read_file(&proc_fd[4], proc_files[4]);
    struct statfs st;
    statfs("/", &st);
    read_file(&proc_fd[5], proc_files[5]);
    lap(S_PROC);
    for (int i = 0; i < nif; i++)
      for (int j = 0; j < 4; j++) {
        char path[128];
        snprintf(path, sizeof path, "/sys/class/net/%s/%s", if_names[i], if_attrs[j]);
        read_file(&if_fd[i][j], path);
      }

    lap(S_SYS);
    struct ifaddrs *ifa;
    if (getifaddrs(&ifa) == 0) freeifaddrs(ifa);
    int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in dst = sink;
    socklen_t len = sizeof dst;
    connect(u, (struct sockaddr *)&dst, sizeof dst);
    getsockname(u, (struct sockaddr *)&dst, &len);
    close(u);
    lap(S_NETID);

    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return 1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    char *args[] = {"ping", "-c", "5", "-W", "1", "--", "127.0.0.1", NULL};
    pid_t pid;
    if (posix_spawn(&pid, ping, &fa, NULL, args, environ) != 0) return 1;
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    while (read(p[0], buf, sizeof buf) > 0) {
    }
    close(p[0]);
    waitpid(pid, NULL, 0);
    lap(S_PING);

    post(s, 561);
    post(s, 1047);
    post(s, 11496);
    post(s, 2886);
    dprintf(2, "{\"event\":\"cycle\",\"n\":%d}\n", c);
    lap(S_HTTP);

    cost[c] = sched_ns() - t0;
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
  }
  long long sum = 0;
  for (int c = 0; c < cycles; c++) sum += cost[c];
  qsort(cost, (size_t)cycles, sizeof *cost, cmp);
  printf("cycle_floor cycles=%d open=%d median_ms=%.3f mean_ms=%.3f", cycles, keep_open, cost[cycles / 2] / 1e6,
         sum / 1e6 / cycles);
  for (int i = 0; i < NSEC; i++) printf(" %s_ms=%.3f", sec_names[i], sec_ns[i] / 1e6 / cycles);
  printf("\n");
  return 0;
}
