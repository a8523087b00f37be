/* proc_floor: the least CPU that two samples of every process's /proc/PID/stat can cost here.
 *
 *   proc_floor
 *
 * Lists /proc, then opens and reads every /proc/PID/stat (the files stay open), then reads each
 * again with pread and closes it: the same system calls as the agent's resource top, with no
 * parsing and no pause between the passes. Prints one line with the CPU time (user+sys,
 * getrusage) of each step:
 *   proc_floor processes=N list_ms=F first_ms=F second_ms=F total_ms=F
 */
#define _GNU_SOURCE
#include <ctype.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

static double cpu_ms(void) {
  struct rusage r;
  getrusage(RUSAGE_SELF, &r);
  return r.ru_utime.tv_sec * 1e3 + r.ru_utime.tv_usec / 1e3 + r.ru_stime.tv_sec * 1e3 + r.ru_stime.tv_usec / 1e3;
}

int main(void) {
  size_t cap = 4096, n = 0;
  int *pids = malloc(cap * sizeof *pids);
  const double t0 = cpu_ms();
  DIR *d = opendir("/proc");
  if (!d || !pids) return 1;
  struct dirent *e;
  while ((e = readdir(d))) {
    if (!isdigit((unsigned char)e->d_name[0])) continue;
    if (n == cap) {
      cap *= 2;
      int *np = realloc(pids, cap * sizeof *pids);
      if (!np) return 1;
      pids = np;
    }
    pids[n++] = atoi(e->d_name);
  }
  closedir(d);
  int *fds = malloc(n * sizeof *fds);
  if (!fds) return 1;
  char path[64], buf[2048];
  const double t1 = cpu_ms();
  for (size_t i = 0; i < n; i++) {
    snprintf(path, sizeof path, "/proc/%d/stat", pids[i]);
    fds[i] = open(path, O_RDONLY | O_CLOEXEC);
    if (fds[i] >= 0 && read(fds[i], buf, sizeof buf) < 0) {
      close(fds[i]);
      fds[i] = -1;
    }
  }
  const double t2 = cpu_ms();
  for (size_t i = 0; i < n; i++) {
    if (fds[i] < 0) continue;
    if (pread(fds[i], buf, sizeof buf, 0) < 0) buf[0] = 0;
    close(fds[i]);
  }
  const double t3 = cpu_ms();
  printf("proc_floor processes=%zu list_ms=%.2f first_ms=%.2f second_ms=%.2f total_ms=%.2f\n", n, t1 - t0, t2 - t1,
         t3 - t2, t3 - t0);
  return 0;
}
