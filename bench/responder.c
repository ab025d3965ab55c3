/* The CPU floor the bench holds dirgate's GET /health against: one thread, one epoll loop, keep-alive
 * connections, and per request only what the answer needs: find the end of the head, check the token
 * header, write the fixed answer. Pipelined requests are answered in order.
 *   responder PORT TOKEN
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

enum { bufSize = 8192, maxEvents = 256 };

struct conn {
  int fd;
  size_t used;
  char buf[bufSize];
};

static const char okAnswer[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 12\r\n\r\n{\"ok\":true}\n";
static const char refusedAnswer[] =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 22\r\nConnection: close\r\n\r\n"
    "{\"error\":\"forbidden\"}\n";
static const char tokenHeader[] = "x-service-proxy-child-token:";

static const char* token;
static size_t tokenLen;

/* Whether the head (up to its blank line) carries the token header with exactly the token. */
static int authorized(const char* head, size_t len) {
  const char* end = head + len;
  const char* line = memchr(head, '\n', len);
  while (line != NULL && ++line < end) {
    const char* eol = memchr(line, '\n', (size_t)(end - line));
    if (eol == NULL) break;
    const size_t n = sizeof tokenHeader - 1;
    if ((size_t)(eol - line) > n && strncasecmp(line, tokenHeader, n) == 0) {
      const char* v = line + n;
      const char* ve = eol;
      while (v < ve && (*v == ' ' || *v == '\t')) ++v;
      while (ve > v && (ve[-1] == '\r' || ve[-1] == ' ' || ve[-1] == '\t')) --ve;
      return (size_t)(ve - v) == tokenLen && memcmp(v, token, tokenLen) == 0;
    }
    line = eol;
  }
  return 0;
}

/* Answers every complete head in the buffer; returns 0 when the connection is to close. */
static int serve(struct conn* c) {
  char out[bufSize];
  size_t outLen = 0;
  size_t at = 0;
  int keep = 1;
  for (;;) {
    const char* head = c->buf + at;
    const size_t left = c->used - at;
    const char* stop = memmem(head, left, "\r\n\r\n", 4);
    if (stop == NULL) break;
    const size_t len = (size_t)(stop - head) + 4;
    const char* answer = okAnswer;
    size_t answerLen = sizeof okAnswer - 1;
    if (!authorized(head, len)) {
      answer = refusedAnswer;
      answerLen = sizeof refusedAnswer - 1;
      keep = 0;
    }
    if (outLen + answerLen > sizeof out) {
      if (write(c->fd, out, outLen) != (ssize_t)outLen) return 0;
      outLen = 0;
    }
    memcpy(out + outLen, answer, answerLen);
    outLen += answerLen;
    at += len;
    if (!keep) break;
  }
  if (outLen > 0 && write(c->fd, out, outLen) != (ssize_t)outLen) return 0;
  memmove(c->buf, c->buf + at, c->used - at);
  c->used -= at;
  return keep && c->used < bufSize;  /* a head larger than the buffer is refused by closing */
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: responder PORT TOKEN\n");
    return 2;
  }
  token = argv[2];
  tokenLen = strlen(token);
  const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)atoi(argv[1]));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (lfd < 0 || bind(lfd, (struct sockaddr*)&a, sizeof a) != 0 || listen(lfd, SOMAXCONN) != 0) {
    perror("listen");
    return 1;
  }
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev = {.events = EPOLLIN, .data.ptr = NULL};
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  struct epoll_event events[maxEvents];
  for (;;) {
    const int n = epoll_wait(ep, events, maxEvents, -1);
    if (n < 0 && errno != EINTR) return 1;
    for (int i = 0; i < n; ++i) {
      struct conn* c = events[i].data.ptr;
      if (c == NULL) {
        int fd;
        while ((fd = accept4(lfd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          struct conn* nc = malloc(sizeof *nc);
          if (nc == NULL) {
            close(fd);
            continue;
          }
          nc->fd = fd;
          nc->used = 0;
          struct epoll_event cev = {.events = EPOLLIN, .data.ptr = nc};
          epoll_ctl(ep, EPOLL_CTL_ADD, fd, &cev);
        }
        continue;
      }
      const ssize_t got = read(c->fd, c->buf + c->used, bufSize - c->used);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0 || (c->used += (size_t)got, !serve(c))) {
        close(c->fd);  /* also leaves the epoll set */
        free(c);
      }
    }
  }
}
