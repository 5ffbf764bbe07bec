// SPDX-License-Identifier: Apache-2.0
// Syslog over plain TCP, TLS (GnuTLS) and RELP (with or without TLS). TCP
// and TLS frame each message by octet counting ("LEN SP MSG", RFC 6587
// 3.4.1); RELP sends "TXNR syslog LEN MSG" frames and reads the server's
// "TXNR rsp LEN 200 OK" answers. See Transport.h for what each confirms.
//
// The socket is non-blocking and every wait is a poll bounded by the
// timeout, so a server that stops reading holds the sender back (its
// socket buffer fills) without ever hanging it. A syslog server sends
// nothing back; data or an end of stream from it means it closed the
// connection, which every Send looks for first. A RELP server answers:
// only its answers "200" to a transaction number confirm that message, and
// messages are confirmed from the first one in order.
//
// Invariant (RELP): m_waiting holds the transaction numbers sent and not yet
// confirmed, oldest first; m_confirmed + m_waiting.size() == m_sent.
#include <errno.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <string>

#include "Transport.h"

namespace zklog {

namespace {

int64_t NowMs() {
  struct timespec t = {};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

bool IsAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

class StreamTransport : public ISyslogTransport {
public:
  StreamTransport(const ForwardTarget& target, const TransportOptions& options)
      : m_target(target),
        m_options(options),
        m_relp(target.kind == ForwardTarget::kRelp),
        m_tls(target.kind == ForwardTarget::kTls || (target.kind == ForwardTarget::kRelp && target.relpTls)) {}
  ~StreamTransport() override {
    Abort();
    if (m_cred) gnutls_certificate_free_credentials(m_cred);
    if (m_anon) gnutls_anon_free_client_credentials(m_anon);
  }

  bool Connect(std::string* error) override {
    Abort();
    m_sent = m_confirmed = 0;
    m_waiting.clear();
    m_in.clear();
    m_txnr = 1;
    if (!OpenSocket(error)) return false;
    if (m_tls && !Handshake(error)) {
      Abort();
      return false;
    }
    if (m_relp && !RelpOpen(error)) return Fail(error);
    return true;
  }

  bool Send(const std::string& message, std::string* error) override {
    if (m_fd < 0) {
      *error = "not connected";
      return false;
    }
    if (m_relp) return RelpSend(message, error);
    if (PeerClosed(error)) return Fail(error);
    const std::string frame = std::to_string(message.size()) + " " + message;
    if (!WriteAll(frame.data(), frame.size(), error)) return Fail(error);
    ++m_sent;
    if (!m_options.sync) {
      m_confirmed = m_sent;
      return true;
    }
    if (Unacknowledged() == 0) m_confirmed = m_sent;
    else if (m_sent - m_confirmed >= m_options.maxUnconfirmed && !Drain(error)) return Fail(error);
    return true;
  }

  uint64_t Sent() const override { return m_sent; }
  uint64_t Confirmed() const override { return m_confirmed; }

  // With sync: waits for the peer's TCP to acknowledge everything, then
  // ends the stream and waits for the server to end its side, which it does
  // once it has read all that came before.
  bool Finish(std::string* error) override {
    if (m_fd < 0) {
      *error = "not connected";
      return false;
    }
    if (m_relp) return RelpClose(error);
    if (m_options.sync) {
      if (PeerClosed(error) || !Drain(error)) return Fail(error);
      EndStream();
      if (!WaitForEnd(error)) return Fail(error);
      m_confirmed = m_sent;
    } else {
      EndStream();
    }
    Abort();
    return true;
  }

  void Abort() override {
    if (m_session) {
      gnutls_deinit(m_session);
      m_session = 0;
    }
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
  }

private:
  // --- RELP ---------------------------------------------------------------

  struct RelpFrame {
    uint32_t txnr = 0;
    std::string command, data;
  };

  uint32_t NextTxnr() {
    const uint32_t t = m_txnr;
    m_txnr = m_txnr >= 999999999u ? 1 : m_txnr + 1;  // RELP's numbers have 9 digits at most
    return t;
  }

  bool WriteRelp(uint32_t txnr, const char* command, const std::string& data, std::string* error) {
    std::string frame = std::to_string(txnr) + " " + command + " " + std::to_string(data.size());
    if (!data.empty()) frame += " " + data;
    frame += "\n";
    return WriteAll(frame.data(), frame.size(), error);
  }

  // Takes one whole frame out of m_in; 0 when none is whole yet, -1 (with
  // words) when what the server sent is not RELP.
  int ParseFrame(RelpFrame* f, std::string* error) {
    const size_t sp1 = m_in.find(' '), sp2 = sp1 == std::string::npos ? sp1 : m_in.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) return m_in.size() > 64 ? Malformed(error) : 0;
    size_t lenEnd = sp2 + 1;
    while (lenEnd < m_in.size() && m_in[lenEnd] >= '0' && m_in[lenEnd] <= '9') ++lenEnd;
    if (lenEnd == m_in.size()) return m_in.size() > 64 ? Malformed(error) : 0;
    if (lenEnd == sp2 + 1 || lenEnd - sp2 > 10 || sp1 == 0 || sp1 > 9) return Malformed(error);
    for (size_t i = 0; i < sp1; ++i)
      if (m_in[i] < '0' || m_in[i] > '9') return Malformed(error);
    const size_t len = (size_t)strtoul(m_in.c_str() + sp2 + 1, 0, 10);
    if (len > (1u << 20)) return Malformed(error);
    const size_t dataAt = len == 0 ? lenEnd : lenEnd + 1;
    if (m_in.size() < dataAt + len + 1) return 0;
    if ((len > 0 && m_in[lenEnd] != ' ') || m_in[dataAt + len] != '\n') return Malformed(error);
    f->txnr = (uint32_t)strtoul(m_in.c_str(), 0, 10);
    f->command = m_in.substr(sp1 + 1, sp2 - sp1 - 1);
    f->data = m_in.substr(dataAt, len);
    m_in.erase(0, dataAt + len + 1);
    return 1;
  }

  int Malformed(std::string* error) {
    *error = "the server sent no RELP frame (\"" + m_in.substr(0, 40) + "\")";
    return -1;
  }

  // Reads what the server has sent, waiting until `deadline` for at least
  // one frame when `wait`; handles every answer that came. False (with
  // words) on a refusal, a closed session or, when waiting, the timeout.
  bool ReadAnswers(bool wait, int64_t deadline, std::string* error) {
    for (;;) {
      RelpFrame f;
      int got;
      bool any = false;
      while ((got = ParseFrame(&f, error)) == 1) {
        if (!Answer(f, error)) return false;
        any = true;
      }
      if (got < 0) return false;
      if (any && wait) return true;
      char buf[4096];
      ssize_t n = m_tls ? gnutls_record_recv(m_session, buf, sizeof(buf)) : recv(m_fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0) {
        m_in.append(buf, (size_t)n);
        continue;
      }
      const bool again = m_tls ? (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED)
                               : (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
      if (!again) {
        *error = n == 0 ? std::string("the server closed the RELP session")
                        : m_tls ? std::string("TLS: ") + gnutls_strerror((int)n) : std::string("receive: ") + strerror(errno);
        return false;
      }
      if (!wait) return true;
      if (m_tls && gnutls_record_check_pending(m_session) > 0) continue;
      if (!Wait(POLLIN, deadline, error)) return false;
    }
  }

  // One frame from the server: an answer to a message moves the confirmed
  // count once every message before it is confirmed too.
  bool Answer(const RelpFrame& f, std::string* error) {
    if (f.command == "serverclose") {
      if (m_closeAnswered) return true;  // its end of the close we asked for
      *error = "the server ended the RELP session";
      return false;
    }
    if (f.command != "rsp") {
      *error = "the server sent \"" + f.command.substr(0, 20) + "\" where RELP has an answer";
      return false;
    }
    if (f.txnr == m_closeTxnr && m_closeTxnr != 0) {
      m_closeAnswered = true;
      return true;
    }
    bool known = false;
    for (Waiting& w : m_waiting) {
      if (w.txnr != f.txnr) continue;
      if (w.answered) break;  // a second answer to one message confirms nothing more
      if (f.data.compare(0, 3, "200") != 0) {
        *error = "the server refused message " + std::to_string(f.txnr) + ": \"" + f.data.substr(0, 80) + "\"";
        return false;
      }
      w.answered = known = true;
      break;
    }
    if (!known && f.txnr != m_openTxnr) {
      *error = "the server answered transaction " + std::to_string(f.txnr) + ", which is not waiting for an answer";
      return false;
    }
    while (!m_waiting.empty() && m_waiting.front().answered) {
      m_waiting.pop_front();
      ++m_confirmed;
    }
    return true;
  }

  // The session's offer and the server's "200" answer to it.
  bool RelpOpen(std::string* error) {
    m_openTxnr = NextTxnr();
    m_closeTxnr = 0;
    m_closeAnswered = false;
    if (!WriteRelp(m_openTxnr, "open", "relp_version=0\nrelp_software=zklog\ncommands=syslog", error)) return false;
    const int64_t deadline = Deadline();
    for (;;) {
      RelpFrame f;
      const int got = ParseFrame(&f, error);
      if (got < 0) return false;
      if (got == 1) {
        if (f.command != "rsp" || f.txnr != m_openTxnr || f.data.compare(0, 3, "200") != 0) {
          *error = "the server refused the RELP session: \"" + f.data.substr(0, 80) + "\"";
          return false;
        }
        if (f.data.find("commands=") != std::string::npos && f.data.find("syslog") == std::string::npos) {
          *error = "the server offers no syslog command in RELP";
          return false;
        }
        return true;
      }
      char buf[4096];
      ssize_t n = m_tls ? gnutls_record_recv(m_session, buf, sizeof(buf)) : recv(m_fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0) {
        m_in.append(buf, (size_t)n);
        continue;
      }
      const bool again = m_tls ? (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED)
                               : (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
      if (!again) {
        *error = "the server closed the connection instead of opening a RELP session";
        return false;
      }
      if (!Wait(POLLIN, deadline, error)) {
        *error = "no answer to the RELP offer: " + *error;
        return false;
      }
    }
  }

  bool RelpSend(const std::string& message, std::string* error) {
    // What the server has answered so far; then room in the window.
    if (!ReadAnswers(false, 0, error)) return Fail(error);
    const int64_t deadline = Deadline();
    while (m_waiting.size() >= (size_t)std::max(1, m_options.window)) {
      if (!ReadAnswers(true, deadline, error)) {
        if (error->compare(0, 7, "no prog") == 0)
          *error = "the server answered none of " + std::to_string(m_waiting.size()) + " message(s) for " +
                   std::to_string(m_options.timeoutSeconds) + " s";
        return Fail(error);
      }
    }
    const uint32_t txnr = NextTxnr();
    if (!WriteRelp(txnr, "syslog", message, error)) return Fail(error);
    m_waiting.push_back(Waiting{txnr, false});
    ++m_sent;
    return true;
  }

  // RELP's close: the server answers it after every message before it; a
  // message still without its answer then is a fault, never confirmed.
  bool RelpClose(std::string* error) {
    m_closeTxnr = NextTxnr();
    if (!WriteRelp(m_closeTxnr, "close", "", error)) return Fail(error);
    const int64_t deadline = Deadline();
    while (!m_closeAnswered) {
      if (!ReadAnswers(true, deadline, error)) {
        if (error->compare(0, 7, "no prog") == 0) *error = "no answer to the RELP close: " + *error;
        return Fail(error);
      }
    }
    if (!m_waiting.empty()) {
      *error = "the server closed the RELP session with " + std::to_string(m_waiting.size()) + " of " +
               std::to_string(m_sent) + " message(s) unacknowledged";
      return Fail(error);
    }
    EndStream();
    Abort();
    return true;
  }

  // --- TCP and TLS --------------------------------------------------------

  bool Fail(std::string* error) {
    *error += " (" + m_target.Text() + ")";
    Abort();
    return false;
  }

  // Waits for the socket to be ready for `events`; false after the timeout.
  bool Wait(short events, int64_t deadline, std::string* error) {
    for (;;) {
      const int64_t left = deadline - NowMs();
      if (left <= 0) {
        *error = "no progress for " + std::to_string(m_options.timeoutSeconds) + " s";
        return false;
      }
      struct pollfd p = {m_fd, events, 0};
      const int n = poll(&p, 1, (int)left);
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) {
        *error = std::string("poll: ") + strerror(errno);
        return false;
      }
    }
  }

  int64_t Deadline() const { return NowMs() + (int64_t)m_options.timeoutSeconds * 1000; }

  bool OpenSocket(std::string* error) {
    struct addrinfo hints = {}, *list = 0;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    const int g = getaddrinfo(m_target.host.c_str(), m_target.port.c_str(), &hints, &list);
    if (g != 0) {
      *error = "cannot resolve " + m_target.host + ": " + gai_strerror(g);
      return false;
    }
    std::string last = "no address";
    for (struct addrinfo* a = list; a; a = a->ai_next) {
      m_fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
      if (m_fd < 0) {
        last = strerror(errno);
        continue;
      }
      if (connect(m_fd, a->ai_addr, a->ai_addrlen) == 0 || (errno == EINPROGRESS && ConnectDone(&last))) break;
      if (errno != EINPROGRESS) last = strerror(errno);
      close(m_fd);
      m_fd = -1;
    }
    freeaddrinfo(list);
    if (m_fd < 0) {
      *error = "cannot connect to " + m_target.Text() + ": " + last;
      return false;
    }
    const int one = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    setsockopt(m_fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
    return true;
  }

  bool ConnectDone(std::string* why) {
    if (!Wait(POLLOUT, Deadline(), why)) return false;
    int err = 0;
    socklen_t len = sizeof(err);
    getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      *why = strerror(err);
      errno = err;
      return false;
    }
    return true;
  }

  // Anonymous TLS: no certificate is sent or checked. TLS 1.3 has no
  // anonymous key exchange, so the offer is TLS 1.2 with its suites.
  bool AnonymousHandshake(std::string* error) {
    int r = 0;
    if (!m_anon) r = gnutls_anon_allocate_client_credentials(&m_anon);
    if (r >= 0) r = gnutls_init(&m_session, GNUTLS_CLIENT | GNUTLS_NONBLOCK);
    const char* at = 0;
    if (r >= 0) r = gnutls_priority_set_direct(m_session, "NORMAL:-VERS-TLS1.3:+ANON-ECDH:+ANON-DH", &at);
    if (r >= 0) r = gnutls_credentials_set(m_session, GNUTLS_CRD_ANON, m_anon);
    if (r < 0) {
      *error = std::string("cannot set up anonymous TLS: ") + gnutls_strerror(r);
      return false;
    }
    gnutls_transport_set_int(m_session, m_fd);
    return RunHandshake("", error);
  }

  bool Handshake(std::string* error) {
    if (m_options.anonymous) return AnonymousHandshake(error);
    int r = 0;
    if (!m_cred) {
      r = gnutls_certificate_allocate_credentials(&m_cred);
      if (r >= 0) {
        r = m_options.caFile.empty()
                ? gnutls_certificate_set_x509_system_trust(m_cred)
                : gnutls_certificate_set_x509_trust_file(m_cred, m_options.caFile.c_str(), GNUTLS_X509_FMT_PEM);
        if (r == 0) r = GNUTLS_E_NO_CERTIFICATE_FOUND;  // no CA read: nothing could be trusted
        if (r < 0) {
          *error = "cannot read the CA certificates " +
                   (m_options.caFile.empty() ? std::string("of the system") : m_options.caFile) + ": " +
                   gnutls_strerror(r);
          gnutls_certificate_free_credentials(m_cred);
          m_cred = 0;
          return false;
        }
      }
      if (r >= 0 && !m_options.certFile.empty()) {
        r = gnutls_certificate_set_x509_key_file(m_cred, m_options.certFile.c_str(),
                                                 (m_options.keyFile.empty() ? m_options.certFile : m_options.keyFile).c_str(),
                                                 GNUTLS_X509_FMT_PEM);
        if (r < 0) {
          *error = "cannot read the client certificate " + m_options.certFile + ": " + gnutls_strerror(r);
          gnutls_certificate_free_credentials(m_cred);
          m_cred = 0;
          return false;
        }
      }
    }
    const std::string name = m_options.serverName.empty() ? m_target.host : m_options.serverName;
    r = gnutls_init(&m_session, GNUTLS_CLIENT | GNUTLS_NONBLOCK);
    if (r >= 0) r = gnutls_set_default_priority(m_session);
    if (r >= 0) r = gnutls_credentials_set(m_session, GNUTLS_CRD_CERTIFICATE, m_cred);
    if (r >= 0 && !IsAddress(name)) r = gnutls_server_name_set(m_session, GNUTLS_NAME_DNS, name.data(), name.size());
    if (r < 0) {
      *error = std::string("cannot set up TLS: ") + gnutls_strerror(r);
      return false;
    }
    // The chain must lead to a trusted CA and the certificate must name the
    // server (a DNS name or, for an address, an IP address entry).
    gnutls_session_set_verify_cert(m_session, name.c_str(), 0);
    gnutls_transport_set_int(m_session, m_fd);
    return RunHandshake(name, error);
  }

  bool RunHandshake(const std::string& name, std::string* error) {
    int r;
    const int64_t deadline = Deadline();
    do {
      r = gnutls_handshake(m_session);
      if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) {
        if (!Wait(gnutls_record_get_direction(m_session) ? POLLOUT : POLLIN, deadline, error)) {
          *error = "TLS handshake with " + m_target.Text() + ": " + *error;
          return false;
        }
      }
    } while (r < 0 && !gnutls_error_is_fatal(r));
    if (r < 0) {
      *error = "TLS handshake with " + m_target.Text() + " failed: " + gnutls_strerror(r);
      if (r == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
        gnutls_datum_t text = {};
        const unsigned status = gnutls_session_get_verify_cert_status(m_session);
        if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
          *error += ": " + std::string((const char*)text.data, text.size);
          gnutls_free(text.data);
        }
        *error += " (expected name \"" + name + "\")";
      }
      return false;
    }
    return true;
  }

  // True (with words) when the server has closed its side or reset the
  // connection; whatever else it sent is read and dropped.
  bool PeerClosed(std::string* error) {
    for (;;) {
      struct pollfd p = {m_fd, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) return false;
      if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
        *error = "the server closed the connection";
        return true;
      }
      char buf[4096];
      if (m_tls) {
        const ssize_t n = gnutls_record_recv(m_session, buf, sizeof(buf));
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) return false;
        if (n > 0) continue;
        *error = n == 0 ? "the server ended the TLS session" : std::string("TLS: ") + gnutls_strerror((int)n);
        return true;
      }
      const ssize_t n = recv(m_fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0) continue;
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
      *error = n == 0 ? std::string("the server closed the connection") : std::string("receive: ") + strerror(errno);
      return true;
    }
  }

  bool WriteAll(const char* data, size_t size, std::string* error) {
    int64_t deadline = Deadline();
    size_t done = 0;
    while (done < size) {
      ssize_t n = m_tls ? gnutls_record_send(m_session, data + done, size - done)
                        : send(m_fd, data + done, size - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += (size_t)n;
        deadline = Deadline();
        continue;
      }
      const bool again = m_tls ? (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED)
                               : (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
      if (!again) {
        *error = m_tls ? std::string("TLS send: ") + gnutls_strerror((int)n) : std::string("send: ") + strerror(errno);
        return false;
      }
      if (!Wait(POLLOUT, deadline, error)) {
        *error = "the server takes nothing: " + *error;
        return false;
      }
    }
    return true;
  }

  // Bytes written that the peer's TCP has not acknowledged yet.
  int Unacknowledged() {
    int outq = 0;
    if (ioctl(m_fd, SIOCOUTQ, &outq) != 0) return -1;
    return outq;
  }

  // Waits until the peer's TCP has acknowledged every byte, then confirms
  // every message sent.
  bool Drain(std::string* error) {
    int64_t deadline = Deadline();
    int last = -1;
    for (;;) {
      const int outq = Unacknowledged();
      if (outq == 0) {
        m_confirmed = m_sent;
        return true;
      }
      if (outq < 0) {
        *error = std::string("cannot read the send queue: ") + strerror(errno);
        return false;
      }
      if (outq != last) deadline = Deadline();
      last = outq;
      if (NowMs() >= deadline) {
        *error = "the server acknowledges nothing for " + std::to_string(m_options.timeoutSeconds) + " s";
        return false;
      }
      if (PeerClosed(error)) return false;
      struct timespec pause = {0, 2000000};
      nanosleep(&pause, 0);
    }
  }

  // Ends our side: TLS's close alert (so the server sees a proper end), then
  // the TCP end of stream. Bounded like every wait.
  void EndStream() {
    if (m_tls) {
      const int64_t deadline = Deadline();
      std::string ignored;
      int r;
      while ((r = gnutls_bye(m_session, GNUTLS_SHUT_WR)) == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) {
        if (!Wait(POLLOUT, deadline, &ignored)) break;
      }
    }
    shutdown(m_fd, SHUT_WR);
  }

  // After our end of stream: waits for the server's.
  bool WaitForEnd(std::string* error) {
    const int64_t deadline = Deadline();
    for (;;) {
      if (!Wait(POLLIN, deadline, error)) {
        *error = "the server did not close the stream: " + *error;
        return false;
      }
      char buf[4096];
      ssize_t n = m_tls ? gnutls_record_recv(m_session, buf, sizeof(buf)) : recv(m_fd, buf, sizeof(buf), 0);
      // rsyslog ends a TLS stream by closing the socket, without a close
      // alert of its own: after ours, that is the end we wait for.
      if (n == 0 || (m_tls && n == GNUTLS_E_PREMATURE_TERMINATION)) return true;
      if (n > 0) continue;
      if (m_tls && (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED)) continue;
      if (!m_tls && (errno == EAGAIN || errno == EINTR)) continue;
      // A server that resets rather than closes has still read what came
      // before our end of stream only if it said so; count it as failed.
      *error = m_tls ? std::string("TLS: ") + gnutls_strerror((int)n) : std::string("receive: ") + strerror(errno);
      return false;
    }
  }

  struct Waiting {
    uint32_t txnr;
    bool answered;
  };

  const ForwardTarget m_target;
  const TransportOptions m_options;
  const bool m_relp, m_tls;
  std::deque<Waiting> m_waiting;  // RELP: sent, not yet confirmed, oldest first
  std::string m_in;               // RELP: bytes received, not yet a whole frame
  uint32_t m_txnr = 1, m_openTxnr = 0, m_closeTxnr = 0;
  bool m_closeAnswered = false;
  int m_fd = -1;
  gnutls_certificate_credentials_t m_cred = 0;
  gnutls_anon_client_credentials_t m_anon = 0;
  gnutls_session_t m_session = 0;
  uint64_t m_sent = 0, m_confirmed = 0;
};

}  // namespace

std::unique_ptr<ISyslogTransport> MakeStreamTransport(const ForwardTarget& target, const TransportOptions& options) {
  return std::unique_ptr<ISyslogTransport>(new StreamTransport(target, options));
}

std::unique_ptr<ISyslogTransport> MakeTransport(const ForwardTarget& target, const TransportOptions& options) {
  return MakeStreamTransport(target, options);
}

std::string ForwardTarget::Text() const {
  const char* scheme = kind == kTcp ? "tcp" : kind == kTls ? "tls" : relpTls ? "relp+tls" : "relp";
  const bool v6 = host.find(':') != std::string::npos;
  return std::string(scheme) + "://" + (v6 ? "[" + host + "]" : host) + ":" + port;
}

bool ParseTarget(const std::string& url, ForwardTarget* t, std::string* error) {
  const size_t sep = url.find("://");
  const std::string scheme = sep == std::string::npos ? "" : url.substr(0, sep);
  ForwardTarget r;
  if (scheme == "relp") r.kind = ForwardTarget::kRelp;
  else if (scheme == "relp+tls") r.kind = ForwardTarget::kRelp, r.relpTls = true;
  else if (scheme == "tcp") r.kind = ForwardTarget::kTcp;
  else if (scheme == "tls") r.kind = ForwardTarget::kTls;
  else {
    *error = "\"" + url + "\" is no target: give relp://HOST:PORT, relp+tls://HOST:PORT, tcp://HOST:PORT or tls://HOST:PORT";
    return false;
  }
  std::string rest = url.substr(sep + 3);
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  size_t colon;
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
      *error = "\"" + url + "\": an IPv6 address goes in brackets, followed by :PORT";
      return false;
    }
    r.host = rest.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = rest.rfind(':');
    if (colon == std::string::npos) {
      *error = "\"" + url + "\" has no port (HOST:PORT)";
      return false;
    }
    r.host = rest.substr(0, colon);
  }
  r.port = rest.substr(colon + 1);
  bool digits = !r.port.empty() && r.port.size() <= 5;
  for (char c : r.port) digits = digits && c >= '0' && c <= '9';
  if (r.host.empty() || !digits || std::stoul(r.port) == 0 || std::stoul(r.port) > 65535) {
    *error = "\"" + url + "\" needs a host and a port from 1 to 65535";
    return false;
  }
  for (char c : r.host) {
    if ((unsigned char)c <= 32 || c == '/' || c == '@') {
      *error = "\"" + url + "\": the host \"" + r.host + "\" is no host name or address";
      return false;
    }
  }
  *t = r;
  return true;
}

}  // namespace zklog
