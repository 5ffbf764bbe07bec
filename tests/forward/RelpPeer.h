// SPDX-License-Identifier: Apache-2.0
// A small RELP server of the tests' own on 127.0.0.1: it opens sessions and
// answers "close" as RELP says, but answers a message only when the test's
// rule says so, so that a test can show what the forwarder does with a
// server that acknowledges nothing, or only some. One thread; every wait is
// bounded and the destructor stops it.
#ifndef ZKLOG_TESTS_FORWARD_RELPPEER_H
#define ZKLOG_TESTS_FORWARD_RELPPEER_H

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zkfwd {

class RelpPeer {
public:
  // answer(n): whether to answer the n-th message of a session (from 1) "200 OK".
  explicit RelpPeer(std::function<bool(int)> answer);
  ~RelpPeer();
  bool Start(std::string* error);
  std::string Url() const { return "relp://127.0.0.1:" + std::to_string(m_port); }
  std::vector<std::string> Messages() const;  // every syslog message taken, in order
  int Sessions() const { return m_sessions; }
  int Closes() const { return m_closes; }     // "close" commands answered

private:
  void Run();
  void Serve(int fd);

  std::function<bool(int)> m_answer;
  int m_listen = -1, m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_sessions{0}, m_closes{0};
  mutable std::mutex m_lock;
  std::vector<std::string> m_messages;  // guarded by m_lock
  std::thread m_thread;
};

}  // namespace zkfwd

#endif  // ZKLOG_TESTS_FORWARD_RELPPEER_H
