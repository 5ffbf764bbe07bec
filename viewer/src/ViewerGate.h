// SPDX-License-Identifier: Apache-2.0
// ViewerGate: the viewer's front door on Linux. It owns the listening socket
// and reads each request's head itself, in one thread that polls every
// connection, so that slow or silent clients cost a descriptor each, never
// a server thread:
//
//  - a request's whole head must arrive within kHeadSeconds (408 otherwise)
//    and fit kMaxHeadBytes (431 otherwise);
//  - at most kMaxPerClient connections from one address and kMaxInAll in all
//    are open; one more is closed at once;
//  - only a complete head goes on, with the client's address added as the
//    first header (kPeerHeader), over a private UNIX socket, to the HTTP
//    server (cpp-httplib, whose listening socket the gate has swapped for
//    that UNIX socket), and the answer comes back the same way. The server
//    answers one request per connection ("Connection: close"), so no server
//    thread waits on an idle keep-alive connection.
//
// Threads: Start and Stop from the viewer's thread; Run is the gate's own.
#ifndef ZKVIEWER_VIEWERGATE_H
#define ZKVIEWER_VIEWERGATE_H

#include <stddef.h>

#include <atomic>
#include <string>
#include <thread>

namespace zkviewer {

class ViewerGate {
public:
  static constexpr int kHeadSeconds = 3;
  static constexpr size_t kMaxHeadBytes = 16 * 1024;
  static constexpr int kMaxPerClient = 32;
  static constexpr int kMaxInAll = 1024;
  // The header the gate puts first into every request: the client's address
  // (a client's own header of that name comes after it, and the server
  // refuses a request with two).
  static constexpr const char* kPeerHeader = "X-ZKViewer-Peer";

  ViewerGate() {}
  ~ViewerGate() { Stop(); }
  // serverFd: the server's bound listening socket. The gate listens on it
  // from now on and puts a UNIX socket under the same descriptor number
  // for the server to accept from. False (nothing changed) on failure.
  bool Start(int serverFd, const char* securityHeaders);
  void Stop();

private:
  ViewerGate(const ViewerGate&) = delete;
  ViewerGate& operator=(const ViewerGate&) = delete;
  void Run();

  int m_public = -1;       // the listening socket clients reach
  std::string m_dir, m_path;  // the private directory and the UNIX socket in it
  std::string m_headers;   // security headers of the gate's own answers
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

}  // namespace zkviewer

#endif  // ZKVIEWER_VIEWERGATE_H
