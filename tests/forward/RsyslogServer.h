// SPDX-License-Identifier: Apache-2.0
// A real rsyslogd for the forwarding tests: started by the test in the
// foreground (-n) with a configuration of its own in a scratch directory,
// listening on 127.0.0.1 only, on ports picked free at the first start and
// kept across restarts (so a forwarder can reconnect to the same address).
//
// Inputs: imrelp (plain and, with certificates, TLS) and imtcp (plain and
// TLS through the gtls driver), all into one ruleset that writes every
// message as one JSON line to messages.jsonl: the fields rsyslog parsed
// (timestamp, hostname, app-name, procid, msgid, structured data, msg).
// The main queue and the ruleset queue are direct, so a message is in the
// file (the page cache) before imrelp acknowledges it: killing the server
// loses nothing it acknowledged.
//
// Every wait is bounded; the destructor stops the server.
#ifndef ZKLOG_TESTS_FORWARD_RSYSLOGSERVER_H
#define ZKLOG_TESTS_FORWARD_RSYSLOGSERVER_H

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace zkfwd {

// One message as the server wrote it, with its structured data parsed.
struct Received {
  std::string time, host, app, procid, msgid, msg, pri;
  std::string sdId;  // the first element's id
  std::map<std::string, std::string> sd;  // its params, unescaped
};

// Test certificates made with openssl: a CA, a server certificate for
// "localhost" and 127.0.0.1 and a client certificate for "zklog-forwarder"
// signed by it, and a second CA that signed nothing. (imrelp over TLS asks
// every client for a certificate.)
struct TestCertificates {
  std::string dir, ca, serverCert, serverKey, clientCert, clientKey, otherCa;
  bool Make(const std::string& dir, std::string* error);
};

class RsyslogServer {
public:
  // `dir`: a scratch directory of the server's own (made when missing).
  // `certs`: when given, the TLS inputs are configured too.
  explicit RsyslogServer(const std::string& dir, const TestCertificates* certs = 0);
  ~RsyslogServer();

  bool Start(std::string* error);  // bounded: fails when the ports do not open
  void Stop();                     // SIGTERM, then SIGKILL after a bound
  void Kill();                     // SIGKILL at once
  void Freeze(bool frozen);        // SIGSTOP / SIGCONT: a server that stops reading
  bool Running() const { return m_pid > 0; }

  int relpPort = 0, tcpPort = 0, relpTlsPort = 0, tlsPort = 0;
  int relpTlsAnonPort = 0;  // RELP over anonymous TLS (no certificate on either side)
  std::string Url(const char* scheme) const;  // "relp", "tcp", "relp+tls", "tls", "relp+tls-anon"

  // The messages written so far, in the order written.
  std::vector<Received> Messages() const;
  // How many messages are written so far (cheap: reads only what is new).
  size_t Count() const;
  // Waits (bounded by `seconds`) until at least `n` messages are written, or
  // until the count stops growing for `quietSeconds`; returns the messages.
  std::vector<Received> WaitForMessages(size_t n, double seconds, double quietSeconds = 10) const;
  // The same, with the count only.
  size_t WaitForCount(size_t n, double seconds, double quietSeconds = 10) const;
  std::string OutputPath() const { return m_dir + "/messages.jsonl"; }
  std::string LogText() const;  // rsyslogd's own stdout and stderr

private:
  bool WriteConfig(std::string* error);
  // Tries the ports not yet seen open; true once all were.
  bool PortsOpen(std::vector<int>* waiting) const;

  std::string m_dir;
  const TestCertificates* m_certs;
  mutable uint64_t m_counted = 0;  // bytes of the output file counted
  mutable size_t m_lines = 0;
  pid_t m_pid = -1;
};

// Parses one RFC 5424 structured data text ("[id k=\"v\" ...]..."): the first
// element's id and params. False when it is not well formed.
bool ParseStructuredData(const std::string& text, std::string* id, std::map<std::string, std::string>* params);

// Seconds on the monotonic clock, and a sleep of that many (fractions too).
double Now();
void Pause(double seconds);

}  // namespace zkfwd

#endif  // ZKLOG_TESTS_FORWARD_RSYSLOGSERVER_H
