/* sink: a loopback HTTP/1.1 sink for the whole-process benchmarks.
 *
 *   sink PORTFILE [PORT]
 *
 * Listens on 127.0.0.1 only (PORT 0 or absent: the kernel picks one) and writes the port it got
 * to PORTFILE once it accepts connections. One thread, epoll, keep-alive. Every request, whatever
 * its method or path, is answered at once with 200 and the body "{}". Bodies are read by
 * Content-Length or chunked encoding; "Expect: 100-continue" gets its interim answer.
 *
 * Counters: TCP connections accepted, requests, body bytes, requests without
 * "Authorization: Bearer ", and per path the count and the CLOCK_REALTIME times of the first and
 * last request (ns). With SINK_MARK=TEXT in the environment, "marked" counts the requests whose
 * body contains TEXT; with SINK_COUNT=TEXT, "counted" is the number of times TEXT occurs in all
 * bodies (log entries, for example). SIGUSR1 prints them as one line on stdout and goes on; SIGTERM or SIGINT
 * prints them and exits 0. The line:
 *   sink conns=N requests=N body_bytes=N no_auth=N bad=N marked=N counted=N path=/a:count:first_ns:last_ns ...
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define MAX_PATHS 64
#define MAX_REQUEST (256u << 20) /* a request larger than this closes the connection */

static const char kAnswer[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

struct path_stat {
  char name[128];
  uint64_t count, first_ns, last_ns;
};

static uint64_t g_conns, g_requests, g_body_bytes, g_no_auth, g_bad, g_marked, g_counted;
static const char *g_mark, *g_count;
static struct path_stat g_paths[MAX_PATHS];
static int g_npaths;

struct conn {
  int fd;
  char *buf;
  size_t len, cap;
  int sent_continue; /* for the request at the head of buf */
  char *out;         /* answers not yet written */
  size_t out_len, out_cap;
  int close_after;
};

static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static void count_path(const char *p, size_t n) {
  if (n >= sizeof g_paths[0].name) n = sizeof g_paths[0].name - 1;
  const char *q = memchr(p, '?', n);
  if (q) n = (size_t)(q - p);
  uint64_t t = now_ns();
  for (int i = 0; i < g_npaths; i++) {
    if (strlen(g_paths[i].name) == n && memcmp(g_paths[i].name, p, n) == 0) {
      g_paths[i].count++;
      g_paths[i].last_ns = t;
      return;
    }
  }
  if (g_npaths == MAX_PATHS) return;
  struct path_stat *s = &g_paths[g_npaths++];
  memcpy(s->name, p, n);
  s->name[n] = 0;
  s->count = 1;
  s->first_ns = s->last_ns = t;
}

static void print_counts(void) {
  printf("sink conns=%llu requests=%llu body_bytes=%llu no_auth=%llu bad=%llu marked=%llu counted=%llu",
         (unsigned long long)g_conns, (unsigned long long)g_requests, (unsigned long long)g_body_bytes,
         (unsigned long long)g_no_auth, (unsigned long long)g_bad, (unsigned long long)g_marked,
         (unsigned long long)g_counted);
  for (int i = 0; i < g_npaths; i++)
    printf(" path=%s:%llu:%llu:%llu", g_paths[i].name, (unsigned long long)g_paths[i].count,
           (unsigned long long)g_paths[i].first_ns, (unsigned long long)g_paths[i].last_ns);
  printf("\n");
  fflush(stdout);
}

static int append(char **b, size_t *len, size_t *cap, const char *data, size_t n) {
  if (*len + n > *cap) {
    size_t c = *cap ? *cap : 4096;
    while (c < *len + n) c *= 2;
    char *nb = realloc(*b, c);
    if (!nb) return -1;
    *b = nb;
    *cap = c;
  }
  memcpy(*b + *len, data, n);
  *len += n;
  return 0;
}

/* Case-insensitive search for a header line "name:" inside [h, end); returns its value start. */
static const char *header(const char *h, const char *end, const char *name, size_t *vlen) {
  size_t nl = strlen(name);
  const char *p = h;
  while (p < end) {
    const char *eol = memmem(p, (size_t)(end - p), "\r\n", 2);
    if (!eol) eol = end;
    if ((size_t)(eol - p) > nl && p[nl] == ':' && strncasecmp(p, name, nl) == 0) {
      const char *v = p + nl + 1;
      while (v < eol && (*v == ' ' || *v == '\t')) v++;
      *vlen = (size_t)(eol - v);
      return v;
    }
    p = eol + 2;
  }
  return NULL;
}

/* Length of a complete chunked body starting at b (including the final CRLF), or 0 if more bytes
 * are needed, or -1 if malformed. Adds the decoded size to *decoded. */
static long chunked_length(const char *b, size_t n, uint64_t *decoded) {
  size_t pos = 0;
  uint64_t total = 0;
  for (;;) {
    const char *eol = memmem(b + pos, n - pos, "\r\n", 2);
    if (!eol) return 0;
    char *endp;
    unsigned long long sz = strtoull(b + pos, &endp, 16);
    if (endp == b + pos) return -1;
    pos = (size_t)(eol - b) + 2;
    if (sz == 0) {
      /* trailers end with an empty line */
      for (;;) {
        const char *e2 = memmem(b + pos, n - pos, "\r\n", 2);
        if (!e2) return 0;
        size_t l = (size_t)(e2 - (b + pos));
        pos += l + 2;
        if (l == 0) {
          *decoded = total;
          return (long)pos;
        }
      }
    }
    if (n - pos < sz + 2) return 0;
    pos += sz + 2;
    total += sz;
  }
}

/* Handles every complete request at the head of c->buf. Returns -1 to close the connection. */
static int process(struct conn *c) {
  size_t off = 0;
  while (off < c->len) {
    char *start = c->buf + off;
    size_t avail = c->len - off;
    char *hend = memmem(start, avail, "\r\n\r\n", 4);
    if (!hend) break;
    char *lineend = memmem(start, (size_t)(hend - start) + 2, "\r\n", 2);
    const char *hdrs = lineend + 2, *hdrs_end = hend + 2;
    size_t hdr_bytes = (size_t)(hend - start) + 4;

    /* request line: METHOD SP PATH SP VERSION */
    char *sp1 = memchr(start, ' ', (size_t)(lineend - start));
    char *sp2 = sp1 ? memchr(sp1 + 1, ' ', (size_t)(lineend - sp1 - 1)) : NULL;
    if (!sp1 || !sp2) {
      g_bad++;
      return -1;
    }

    size_t vlen = 0;
    const char *te = header(hdrs, hdrs_end, "Transfer-Encoding", &vlen);
    int chunked = te && vlen >= 7 && strncasecmp(te + vlen - 7, "chunked", 7) == 0;
    uint64_t body_len = 0;
    size_t body_wire = 0;
    if (chunked) {
      long l = chunked_length(start + hdr_bytes, avail - hdr_bytes, &body_len);
      if (l < 0) {
        g_bad++;
        return -1;
      }
      if (l == 0) goto need_more;
      body_wire = (size_t)l;
    } else {
      const char *cl = header(hdrs, hdrs_end, "Content-Length", &vlen);
      if (cl) body_len = strtoull(cl, NULL, 10);
      if (hdr_bytes + body_len > MAX_REQUEST) {
        g_bad++;
        return -1;
      }
      if (avail - hdr_bytes < body_len) goto need_more;
      body_wire = (size_t)body_len;
    }

    g_requests++;
    g_body_bytes += body_len;
    if (g_mark && *g_mark && memmem(start + hdr_bytes, body_wire, g_mark, strlen(g_mark))) g_marked++;
    if (g_count && *g_count) {
      const char *p = start + hdr_bytes, *end = p + body_wire;
      const size_t n = strlen(g_count);
      while ((p = memmem(p, (size_t)(end - p), g_count, n)) != NULL) {
        g_counted++;
        p += n;
      }
    }
    count_path(sp1 + 1, (size_t)(sp2 - sp1 - 1));
    const char *auth = header(hdrs, hdrs_end, "Authorization", &vlen);
    if (!auth || vlen < 8 || strncmp(auth, "Bearer ", 7) != 0) g_no_auth++;
    const char *conn_hdr = header(hdrs, hdrs_end, "Connection", &vlen);
    if (conn_hdr && vlen >= 5 && strncasecmp(conn_hdr, "close", 5) == 0) c->close_after = 1;
    if (strncmp(sp2 + 1, "HTTP/1.0", 8) == 0 && !(conn_hdr && strncasecmp(conn_hdr, "keep-alive", 10) == 0))
      c->close_after = 1;
    if (append(&c->out, &c->out_len, &c->out_cap, kAnswer, sizeof kAnswer - 1) != 0) return -1;
    c->sent_continue = 0;
    off += hdr_bytes + body_wire;
    if (c->close_after) break;
    continue;

  need_more:
    if (!c->sent_continue) {
      const char *ex = header(hdrs, hdrs_end, "Expect", &vlen);
      if (ex && vlen >= 12 && strncasecmp(ex, "100-continue", 12) == 0) {
        if (append(&c->out, &c->out_len, &c->out_cap, kContinue, sizeof kContinue - 1) != 0) return -1;
      }
      c->sent_continue = 1;
    }
    break;
  }
  if (off > 0) {
    memmove(c->buf, c->buf + off, c->len - off);
    c->len -= off;
  }
  if (c->len > MAX_REQUEST) {
    g_bad++;
    return -1;
  }
  return 0;
}

/* Writes what it can of c->out. Returns -1 on error, 1 if bytes remain, 0 when done. */
static int flush_out(struct conn *c) {
  size_t done = 0;
  while (done < c->out_len) {
    ssize_t n = send(c->fd, c->out + done, c->out_len - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return -1;
    }
    done += (size_t)n;
  }
  memmove(c->out, c->out + done, c->out_len - done);
  c->out_len -= done;
  return c->out_len ? 1 : 0;
}

static void drop(int ep, struct conn *c) {
  epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
  close(c->fd);
  free(c->buf);
  free(c->out);
  free(c);
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s PORTFILE [PORT]\n", argv[0]);
    return 2;
  }
  int port = argc > 2 ? atoi(argv[2]) : 0;
  g_mark = getenv("SINK_MARK");
  g_count = getenv("SINK_COUNT");

  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGUSR1);
  sigprocmask(SIG_BLOCK, &mask, NULL);
  int sfd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);

  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK); /* loopback only */
  if (bind(lfd, (struct sockaddr *)&a, sizeof a) != 0 || listen(lfd, 512) != 0) {
    perror("sink: bind/listen");
    return 1;
  }
  socklen_t al = sizeof a;
  getsockname(lfd, (struct sockaddr *)&a, &al);

  int ep = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev = {.events = EPOLLIN, .data.ptr = NULL};
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  struct epoll_event sev = {.events = EPOLLIN, .data.ptr = &sfd};
  epoll_ctl(ep, EPOLL_CTL_ADD, sfd, &sev);

  /* The port file appears only once the socket listens. */
  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s.tmp", argv[1]);
  FILE *pf = fopen(tmp, "w");
  if (!pf) {
    perror("sink: port file");
    return 1;
  }
  fprintf(pf, "%d\n", ntohs(a.sin_port));
  fclose(pf);
  rename(tmp, argv[1]);

  char rbuf[65536];
  struct epoll_event evs[64];
  for (;;) {
    int n = epoll_wait(ep, evs, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      perror("sink: epoll_wait");
      return 1;
    }
    for (int i = 0; i < n; i++) {
      void *p = evs[i].data.ptr;
      if (p == &sfd) {
        struct signalfd_siginfo si;
        while (read(sfd, &si, sizeof si) == (ssize_t)sizeof si) {
          print_counts();
          if (si.ssi_signo != SIGUSR1) return 0;
        }
        continue;
      }
      if (p == NULL) {
        for (;;) {
          int cfd = accept4(lfd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (cfd < 0) break;
          g_conns++;
          setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          struct conn *c = calloc(1, sizeof *c);
          if (!c) {
            close(cfd);
            continue;
          }
          c->fd = cfd;
          struct epoll_event ce = {.events = EPOLLIN | EPOLLRDHUP, .data.ptr = c};
          epoll_ctl(ep, EPOLL_CTL_ADD, cfd, &ce);
        }
        continue;
      }
      struct conn *c = p;
      int dead = 0;
      if (evs[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        for (;;) {
          ssize_t r = recv(c->fd, rbuf, sizeof rbuf, 0);
          if (r > 0) {
            if (append(&c->buf, &c->len, &c->cap, rbuf, (size_t)r) != 0) {
              dead = 1;
              break;
            }
            continue;
          }
          if (r < 0 && errno == EINTR) continue;
          if (r < 0 && errno == EAGAIN) break;
          dead = 1; /* EOF or error: answer what is complete, then close */
          break;
        }
        if (process(c) != 0) dead = 1;
      }
      int w = flush_out(c);
      if (w < 0 || dead || (c->close_after && w == 0)) {
        drop(ep, c);
        continue;
      }
      struct epoll_event ce = {.events = EPOLLIN | EPOLLRDHUP | (w ? EPOLLOUT : 0), .data.ptr = c};
      epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ce);
    }
  }
}
