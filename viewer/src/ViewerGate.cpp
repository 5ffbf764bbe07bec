// SPDX-License-Identifier: Apache-2.0
// ViewerGate (see ViewerGate.h). Linux only.
//
// Invariant: every connection is either in its head (client read, with a
// deadline) or relayed (client <-> server, each way through a bounded
// buffer); a connection's descriptors are closed exactly once, in Drop.
#include "ViewerGate.h"

#if !defined(_WIN32)

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <vector>

namespace zkviewer {

namespace {

constexpr size_t kBuffer = 64 * 1024;     // bytes held one way at most
constexpr int64_t kIdleMs = 60 * 1000;    // a relayed connection on which nothing moves

int64_t NowMs() {
  struct timespec t = {};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

struct Conn {
  int client = -1, server = -1;
  std::string ip;
  std::string toServer, toClient;  // the head, then what flows each way
  bool relaying = false, clientDone = false, serverDone = false, closing = false;
  int64_t deadline = 0;  // head: the deadline; relayed: the idle limit
};

std::string PeerAddress(const struct sockaddr_storage& a) {
  char text[INET6_ADDRSTRLEN] = "";
  if (a.ss_family == AF_INET) inet_ntop(AF_INET, &((const struct sockaddr_in&)a).sin_addr, text, sizeof text);
  if (a.ss_family == AF_INET6) inet_ntop(AF_INET6, &((const struct sockaddr_in6&)a).sin6_addr, text, sizeof text);
  return text;
}

}  // namespace

bool ViewerGate::Start(int serverFd, const char* securityHeaders) {
  m_headers = securityHeaders;
  // mkdtemp makes it mode 0700: only this account reaches the server.
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : P_tmpdir) + "/zkviewer-XXXXXX";
  if (pattern.size() > 80) pattern = std::string(P_tmpdir) + "/zkviewer-XXXXXX";  // a UNIX socket's name is short
  if (!mkdtemp(&pattern[0])) return false;
  m_dir = pattern;
  m_path = m_dir + "/s";
  const int inner = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", m_path.c_str());
  m_public = fcntl(serverFd, F_DUPFD_CLOEXEC, 0);
  if (inner < 0 || m_public < 0 || bind(inner, (struct sockaddr*)&a, sizeof a) != 0 || listen(inner, 128) != 0 ||
      dup3(inner, serverFd, O_CLOEXEC) < 0) {
    if (inner >= 0) close(inner);
    if (m_public >= 0) close(m_public);
    m_public = -1;
    unlink(m_path.c_str());
    rmdir(m_dir.c_str());
    m_dir.clear();
    return false;
  }
  close(inner);  // serverFd is the UNIX socket now
  fcntl(m_public, F_SETFL, fcntl(m_public, F_GETFL) | O_NONBLOCK);
  listen(m_public, 512);  // the gate takes connections as fast as they come
  m_stop = false;
  m_thread = std::thread([this] { Run(); });
  return true;
}

void ViewerGate::Stop() {
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
  if (m_public >= 0) close(m_public);
  m_public = -1;
  if (!m_dir.empty()) {
    unlink(m_path.c_str());
    rmdir(m_dir.c_str());
    m_dir.clear();
  }
}

namespace {

// The connections the gate holds, and how many each client address has.
struct Table {
  std::vector<std::unique_ptr<Conn>> conns;
  std::map<std::string, int> perClient;

  // Closes connection i; the last one takes its place.
  void Drop(size_t i) {
    Conn& c = *conns[i];
    if (c.client >= 0) close(c.client);
    if (c.server >= 0) close(c.server);
    if (--perClient[c.ip] == 0) perClient.erase(c.ip);
    conns[i] = std::move(conns.back());
    conns.pop_back();
  }
};

// What connection c waits for on its client (*ce) and server (*se) side.
void Events(const Conn& c, short* ce, short* se) {
  *ce = *se = 0;
  if (c.closing) {
    *ce = POLLOUT;
  } else if (!c.relaying) {
    *ce = POLLIN;
  } else {
    if (!c.clientDone && c.toServer.size() < kBuffer) *ce |= POLLIN;
    if (!c.toClient.empty()) *ce |= POLLOUT;
    if (!c.serverDone && c.toClient.size() < kBuffer) *se |= POLLIN;
    if (!c.toServer.empty()) *se |= POLLOUT;
  }
}

// The gate's own answer, and the end of the connection once it is out.
void Answer(Conn& c, const std::string& headers, const char* status) {
  c.toClient = std::string("HTTP/1.1 ") + status + "\r\n" + headers + "Content-Length: 0\r\nConnection: close\r\n\r\n";
  c.toServer.clear();
  c.closing = true;
  c.deadline = NowMs() + 1000;
}

// A connection being answered by the gate: false once it is to be closed.
bool SendAnswer(Conn& c, short cr, int64_t now) {
  if (cr & POLLOUT) {
    ssize_t n = send(c.client, c.toClient.data(), c.toClient.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) c.toClient.erase(0, (size_t)n);
  }
  return !(c.toClient.empty() || (cr & (POLLERR | POLLHUP)) || now >= c.deadline);
}

// A connection whose request head is still coming: once it is whole (and
// within its limits), the server's side is connected and the head goes on
// with the client's address first. False once it is to be closed.
bool ReadHead(Conn& c, short cr, int64_t now, const std::string& path, const std::string& headers) {
  if (cr & (POLLIN | POLLERR | POLLHUP)) {
    char buf[16 * 1024];
    const ssize_t n = recv(c.client, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
    if (n > 0) c.toServer.append(buf, (size_t)n);
  }
  const size_t end = c.toServer.find("\r\n\r\n");
  if ((end == std::string::npos && c.toServer.size() > ViewerGate::kMaxHeadBytes) ||
      (end != std::string::npos && end > ViewerGate::kMaxHeadBytes)) {
    const size_t line = c.toServer.find("\r\n");  // the request line alone is too long: its own answer
    Answer(c, headers, line == std::string::npos || line > 8192 ? "414 URI Too Long" : "431 Request Header Fields Too Large");
  } else if (end == std::string::npos && now >= c.deadline) {
    Answer(c, headers, "408 Request Timeout");
  } else if (end != std::string::npos) {
    c.server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (c.server < 0 || connect(c.server, (struct sockaddr*)&a, sizeof a) != 0) {
      if (c.server >= 0) close(c.server);
      c.server = -1;
      Answer(c, headers, "503 Service Unavailable");
      return true;
    }
    const size_t line = c.toServer.find("\r\n");
    c.toServer.insert(line + 2, std::string(ViewerGate::kPeerHeader) + ": " + c.ip + "\r\n");
    c.relaying = true;
    c.deadline = now + kIdleMs;
  }
  return true;
}

// A relayed connection: moves what can move, each way. False once it is to
// be closed.
bool Relay(Conn& c, short cr, short sr, int64_t now) {
  char buf[16 * 1024];
  bool moved = false;
  if ((cr & (POLLIN | POLLHUP | POLLERR)) && !c.clientDone) {
    const ssize_t n = recv(c.client, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) c.toServer.append(buf, (size_t)n), moved = true;
    else if (n == 0 || (errno != EAGAIN && errno != EINTR)) c.clientDone = true;
  }
  if ((sr & (POLLIN | POLLHUP | POLLERR)) && !c.serverDone) {
    const ssize_t n = recv(c.server, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) c.toClient.append(buf, (size_t)n), moved = true;
    else if (n == 0 || (errno != EAGAIN && errno != EINTR)) c.serverDone = true;
  }
  if (!c.toServer.empty() && (sr & POLLOUT)) {
    const ssize_t n = send(c.server, c.toServer.data(), c.toServer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) c.toServer.erase(0, (size_t)n), moved = true;
    else if (n < 0 && errno != EAGAIN && errno != EINTR) c.serverDone = true;
  }
  if (!c.toClient.empty() && (cr & POLLOUT)) {
    const ssize_t n = send(c.client, c.toClient.data(), c.toClient.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) c.toClient.erase(0, (size_t)n), moved = true;
    else if (n < 0 && errno != EAGAIN && errno != EINTR) c.clientDone = true, c.toClient.clear();
  }
  if (c.clientDone && c.toServer.empty() && c.server >= 0) shutdown(c.server, SHUT_WR);
  if (moved) c.deadline = now + kIdleMs;
  // The server ends every answer by closing: the connection ends once
  // the answer is out (or the client is gone, or nothing moved too long).
  return !((c.serverDone && c.toClient.empty()) || (c.clientDone && c.serverDone) || now >= c.deadline);
}

// Takes the connections waiting on `listener` (up to 64 at a time); one
// that would pass a limit is closed at once. *acceptAgain: when the
// listener may be heard again after the system ran out of descriptors.
void AcceptAll(int listener, Table* t, int64_t* acceptAgain) {
  for (int k = 0; k < 64; ++k) {
    struct sockaddr_storage peer = {};
    socklen_t len = sizeof peer;
    const int fd = accept4(listener, (struct sockaddr*)&peer, &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) *acceptAgain = NowMs() + 100;
      return;
    }
    const std::string ip = PeerAddress(peer);
    // This client, or all of them, have enough open already.
    if ((int)t->conns.size() >= ViewerGate::kMaxInAll || t->perClient[ip] >= ViewerGate::kMaxPerClient) {
      close(fd);
      continue;
    }
    ++t->perClient[ip];
    std::unique_ptr<Conn> c(new Conn);
    c->client = fd;
    c->ip = ip;
    c->deadline = NowMs() + ViewerGate::kHeadSeconds * 1000;
    t->conns.push_back(std::move(c));
  }
}

}  // namespace

void ViewerGate::Run() {
  Table t;
  std::vector<struct pollfd> fds;
  int64_t acceptAgain = 0;  // out of descriptors: the listener rests until then
  while (!m_stop) {
    fds.clear();
    fds.push_back({m_public, (short)(NowMs() >= acceptAgain ? POLLIN : 0), 0});
    int64_t wake = NowMs() + 200;  // the stop flag is looked at this often
    for (const auto& p : t.conns) {
      short ce, se;
      Events(*p, &ce, &se);
      fds.push_back({p->client, ce, 0});
      fds.push_back({p->server, se, 0});  // -1 is left alone by poll
      if (p->deadline < wake) wake = p->deadline;
    }
    const int64_t wait = wake - NowMs();
    if (poll(fds.data(), fds.size(), wait < 0 ? 0 : (int)wait) < 0 && errno != EINTR) break;
    const int64_t now = NowMs();
    // Every connection in turn; a dropped one's place takes the last one,
    // whose poll results then belong to the last slot: go backwards.
    for (size_t i = t.conns.size(); i-- > 0;) {
      Conn& c = *t.conns[i];
      const short cr = fds[1 + 2 * i].revents, sr = fds[2 + 2 * i].revents;
      const bool keep = c.closing    ? SendAnswer(c, cr, now)
                        : c.relaying ? Relay(c, cr, sr, now)
                                     : ReadHead(c, cr, now, m_path, m_headers);
      if (!keep) t.Drop(i);
    }
    if (fds[0].revents & POLLIN) AcceptAll(m_public, &t, &acceptAgain);
  }
  while (!t.conns.empty()) t.Drop(t.conns.size() - 1);
}

}  // namespace zkviewer

#else  // Windows: no gate; the server's own timeouts apply (docs/SECURITY.md).

namespace zkviewer {
bool ViewerGate::Start(int, const char*) { return false; }
void ViewerGate::Stop() {}
void ViewerGate::Run() {}
}  // namespace zkviewer

#endif  // !_WIN32
