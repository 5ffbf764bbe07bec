// SPDX-License-Identifier: Apache-2.0
// How `zklog forward` hands messages to a syslog server: RELP, plain TCP
// and TLS (RFC 6587 octet counting), each with or without TLS (GnuTLS) in
// the case of RELP.
//
// A transport is one connection. It counts the messages sent on it and says
// how many of them, from the first, the server is known to hold:
//
// - RELP: the server answers each message by its transaction number; a
//   message counts as held only once it and every message before it have
//   the answer "200". Send waits while `window` messages are unanswered.
//   Finish closes the session with RELP's close, whose answer follows the
//   answers to every message before it: a message still unanswered then is
//   a fault (Finish fails and nothing more is confirmed).
// - TCP and TLS: there is no acknowledgement in the protocol. A message
//   counts as held once it was written to the socket; with `sync`, only once
//   the peer's TCP has acknowledged every byte written so far (the socket's
//   send queue is empty). Finish with `sync` waits for that, ends the stream
//   and waits for the server to end its side, which it does once it has
//   read everything before.
//
// A transport is used by one thread. Failures come back as false with words
// in `error`; the connection is then closed and the counts stay as they were.
#ifndef ZKLOG_TOOLS_FORWARD_TRANSPORT_H
#define ZKLOG_TOOLS_FORWARD_TRANSPORT_H

#include <stdint.h>

#include <memory>
#include <string>

namespace zklog {

struct ForwardTarget {
  enum Kind { kRelp, kTcp, kTls };
  Kind kind = kRelp;
  bool relpTls = false;  // relp+tls://: RELP over TLS
  std::string host, port;
  std::string Text() const;  // the URL again
};
// relp://HOST:PORT, relp+tls://HOST:PORT, tcp://HOST:PORT, tls://HOST:PORT;
// an IPv6 address in brackets. False (with words) for anything else.
bool ParseTarget(const std::string& url, ForwardTarget* target, std::string* error);

struct TransportOptions {
  // TLS: the server's certificate must chain to a CA of this file (default:
  // the system's trust store) and name `serverName` (default: the host).
  std::string caFile, serverName;
  // TLS client certificate and key, for servers that ask for one.
  std::string certFile, keyFile;
  // TLS without certificates (anonymous Diffie-Hellman, TLS 1.2): encrypted
  // but unauthenticated, for servers set up that way; only when asked.
  bool anonymous = false;
  int window = 64;        // RELP: messages unacknowledged at most
  int timeoutSeconds = 30;  // connect, and wait for an answer or for room to send
  bool sync = false;      // TCP/TLS: a message counts once the peer's TCP acknowledged it
  size_t maxUnconfirmed = 1024;  // TCP/TLS with sync: messages in flight before Send waits
};

class ISyslogTransport {
public:
  virtual ~ISyslogTransport() {}
  virtual bool Connect(std::string* error) = 0;
  // Hands one message over; blocks while the server holds back (window full,
  // socket buffer full), at most timeoutSeconds without progress.
  virtual bool Send(const std::string& message, std::string* error) = 0;
  // Messages sent on this connection, and how many of them from the first
  // are known to be held by the server.
  virtual uint64_t Sent() const = 0;
  virtual uint64_t Confirmed() const = 0;
  // Confirms what is sent (see above) and closes; true when every message
  // sent is confirmed.
  virtual bool Finish(std::string* error) = 0;
  // Drops the connection at once; nothing more is confirmed.
  virtual void Abort() = 0;
};

std::unique_ptr<ISyslogTransport> MakeStreamTransport(const ForwardTarget& target, const TransportOptions& options);
std::unique_ptr<ISyslogTransport> MakeTransport(const ForwardTarget& target, const TransportOptions& options);

}  // namespace zklog

#endif  // ZKLOG_TOOLS_FORWARD_TRANSPORT_H
