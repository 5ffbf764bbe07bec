// SPDX-License-Identifier: Apache-2.0
// RelpPeer (see RelpPeer.h).
#include "RelpPeer.h"

#include <errno.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zkfwd {

RelpPeer::RelpPeer(std::function<bool(int)> answer) : m_answer(std::move(answer)) {}

// The order matters: the flag ends the loops, the join waits for the thread, and only then is the
// listening socket closed, because Run still polls it. If Start failed there is no thread to join.
RelpPeer::~RelpPeer() {
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
  if (m_listen >= 0) close(m_listen);
}

bool RelpPeer::Start(std::string* error) {
  m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  // Port 0 was bound, so the system picks a free one and getsockname tells which.
  if (m_listen < 0 || bind(m_listen, (struct sockaddr*)&a, sizeof(a)) != 0 || listen(m_listen, 8) != 0 ||
      getsockname(m_listen, (struct sockaddr*)&a, &len) != 0) {
    *error = std::string("RelpPeer: ") + strerror(errno);
    return false;
  }
  m_port = ntohs(a.sin_port);
  // Started last, since the thread uses m_listen as soon as it runs.
  m_thread = std::thread([this] { Run(); });
  return true;
}

std::vector<std::string> RelpPeer::Messages() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_messages;
}

void RelpPeer::Run() {
  while (!m_stop) {
    struct pollfd p = {m_listen, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const int fd = accept(m_listen, 0, 0);
    if (fd < 0) continue;
    ++m_sessions;
    Serve(fd);
    close(fd);
  }
}

// Frames "TXNR SP COMMAND SP DATALEN [SP DATA] LF", one session at a time.
void RelpPeer::Serve(int fd) {
  std::string in;
  int messages = 0;
  // Answers carry the request's number: "200 OK" to request 2 goes out as "2 rsp 6 200 OK", empty
  // data as "2 rsp 0".
  auto say = [&](const std::string& txnr, const std::string& data) {
    const std::string frame = txnr + " rsp " + std::to_string(data.size()) + (data.empty() ? "" : " " + data) + "\n";
    return send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == (ssize_t)frame.size();
  };
  while (!m_stop) {
    // For "2 syslog 5 hello" and its LF, sp1 is 1, sp2 is 8, end is 10, the data starts at 11 and
    // the frame needs 17 bytes.
    const size_t sp1 = in.find(' '), sp2 = sp1 == std::string::npos ? sp1 : in.find(' ', sp1 + 1);
    size_t end = sp2 == std::string::npos ? sp2 : sp2 + 1;
    while (end != std::string::npos && end < in.size() && in[end] >= '0' && in[end] <= '9') ++end;
    // A byte must follow the digits, or a length of 12 cut after the 1 would be read as 1.
    if (end != std::string::npos && end < in.size()) {
      const size_t len = strtoul(in.c_str() + sp2 + 1, 0, 10);
      const size_t at = len ? end + 1 : end;
      if (in.size() >= at + len + 1) {
        const std::string txnr = in.substr(0, sp1), command = in.substr(sp1 + 1, sp2 - sp1 - 1), data = in.substr(at, len);
        in.erase(0, at + len + 1);
        if (command == "open") {
          if (!say(txnr, "200 OK\nrelp_version=0\nrelp_software=zkfwd-test-peer\ncommands=syslog")) return;
        } else if (command == "syslog") {
          {
            std::lock_guard<std::mutex> g(m_lock);
            m_messages.push_back(data);
          }
          // An unanswered message is still recorded and counted, and the session stays open.
          if (m_answer(++messages) && !say(txnr, "200 OK")) return;
        } else if (command == "close") {
          ++m_closes;
          say(txnr, "");
          return;
        }
        continue;
      }
    }
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return;
    in.append(buf, (size_t)n);
  }
}

}  // namespace zkfwd
