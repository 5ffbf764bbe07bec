// RELP through librelp (see Transport.h for what a transport confirms).
//
// Each transport has a librelp engine of its own and at most one client on
// it. librelp reports session failures through the engine's error callbacks
// rather than through every return value (the close handshake in particular
// returns nothing), so the callbacks count failures and keep the last words;
// Finish confirms the messages sent only when the close handshake ran
// without a failure reported.
#include <stddef.h>
#include <sys/types.h>
// librelp.h needs size_t declared before it and declares C functions
// without saying so.
extern "C" {
#include <librelp.h>
}
#include <sys/socket.h>

#include <string>

#include "Transport.h"

namespace zklog {

namespace {

// The transport whose librelp call is running: the generic error callback
// carries no user pointer. One thread drives every transport.
class RelpTransport;
RelpTransport* s_current = 0;

class RelpTransport : public ISyslogTransport {
public:
  RelpTransport(const ForwardTarget& target, const TransportOptions& options) : m_target(target), m_options(options) {}
  ~RelpTransport() override {
    Abort();
    if (m_engine) relpEngineDestruct(&m_engine);
  }

  bool Connect(std::string* error) override {
    Abort();
    m_sent = m_confirmed = 0;
    if (!m_engine && !MakeEngine(error)) return false;
    Scope scope(this);
    relpRetVal r = relpEngineCltConstruct(m_engine, &m_client);
    if (r == RELP_RET_OK) r = relpCltSetUsrPtr(m_client, this);
    if (r == RELP_RET_OK) r = relpCltSetTimeout(m_client, (unsigned)m_options.timeoutSeconds);
    if (r == RELP_RET_OK) r = relpCltSetConnTimeout(m_client, m_options.timeoutSeconds);
    if (r == RELP_RET_OK) r = relpCltSetWindowSize(m_client, m_options.window);
    if (r == RELP_RET_OK && m_target.relpTls) r = SetTls();
    if (r != RELP_RET_OK) return Failed("cannot set up the RELP client", r, error);
    const uint64_t before = m_failures;
    r = relpCltConnect(m_client, AF_UNSPEC, (unsigned char*)m_target.port.c_str(), (unsigned char*)m_target.host.c_str());
    if (r != RELP_RET_OK || m_failures != before) return Failed("cannot open a RELP session", r, error);
    return true;
  }

  bool Send(const std::string& message, std::string* error) override {
    if (!m_client) {
      *error = "not connected";
      return false;
    }
    Scope scope(this);
    const uint64_t before = m_failures;
    const relpRetVal r = relpCltSendSyslog(m_client, (unsigned char*)message.data(), message.size());
    // An error answer ("500") to an earlier message is reported through the
    // callback while librelp reads the answers; it is a fault like a broken
    // session: the message is not counted as held, and goes again.
    if (r != RELP_RET_OK || m_failures != before) return Failed("the RELP session failed", r, error);
    ++m_sent;
    // Invariant: librelp sends only while fewer than `window` messages are
    // unacknowledged, so all but the last `window` are acknowledged.
    const uint64_t w = (uint64_t)m_options.window;
    if (m_sent > w && m_sent - w > m_confirmed) m_confirmed = m_sent - w;
    return true;
  }

  uint64_t Sent() const override { return m_sent; }
  uint64_t Confirmed() const override { return m_confirmed; }

  bool Finish(std::string* error) override {
    if (!m_client) {
      *error = "not connected";
      return false;
    }
    Scope scope(this);
    const uint64_t before = m_failures;
    m_lastError.clear();
    relpEngineCltDestruct(m_engine, &m_client);
    m_client = 0;
    if (m_failures != before) {
      *error = "the RELP close handshake failed: " + m_lastError;
      return false;
    }
    m_confirmed = m_sent;
    return true;
  }

  void Abort() override {
    if (!m_client) return;
    Scope scope(this);
    relpEngineCltDestruct(m_engine, &m_client);
    m_client = 0;
  }

private:
  struct Scope {
    explicit Scope(RelpTransport* t) : saved(s_current) { s_current = t; }
    ~Scope() { s_current = saved; }
    RelpTransport* saved;
  };

  // librelp calls its debug print unconditionally; it must be set.
  static void NoDebug(char*, ...) {}

  static void OnError(void* user, char* objinfo, char* errmsg, relpRetVal code) {
    RelpTransport* t = user ? static_cast<RelpTransport*>(user) : s_current;
    if (t) t->Note(objinfo, errmsg, code);
  }
  static void OnGenericError(char* objinfo, char* errmsg, relpRetVal code) {
    if (s_current) s_current->Note(objinfo, errmsg, code);
  }

  void Note(const char* objinfo, const char* errmsg, relpRetVal code) {
    ++m_failures;
    const std::string text = std::string(errmsg ? errmsg : "error") + " (" + (objinfo ? objinfo : "") +
                             ", librelp code " + std::to_string(code) + ")";
    // The first words say what went wrong; later ones say what it broke.
    if (m_lastError.find(text) != std::string::npos || m_lastError.size() > 600) return;
    m_lastError += (m_lastError.empty() ? "" : "; ") + text;
  }

  bool MakeEngine(std::string* error) {
    relpRetVal r = relpEngineConstruct(&m_engine);
    if (r == RELP_RET_OK) r = relpEngineSetDbgprint(m_engine, NoDebug);
    if (r == RELP_RET_OK) r = relpEngineSetEnableCmd(m_engine, (unsigned char*)"syslog", eRelpCmdState_Required);
    if (r == RELP_RET_OK) r = relpEngineSetOnErr(m_engine, OnError);
    if (r == RELP_RET_OK) r = relpEngineSetOnAuthErr(m_engine, OnError);
    if (r == RELP_RET_OK) r = relpEngineSetOnGenericErr(m_engine, OnGenericError);
    if (r != RELP_RET_OK) {
      if (m_engine) relpEngineDestruct(&m_engine);
      m_engine = 0;
      *error = "cannot start librelp (code " + std::to_string(r) + ")";
      return false;
    }
    return true;
  }

  // TLS with the server's certificate checked: it must chain to the CA file
  // and carry the expected name (librelp's "name" mode).
  relpRetVal SetTls() {
    const std::string ca = m_options.caFile.empty() ? "/etc/ssl/certs/ca-certificates.crt" : m_options.caFile;
    const std::string name = m_options.serverName.empty() ? m_target.host : m_options.serverName;
    relpRetVal r = relpCltEnableTLS(m_client);
    if (r == RELP_RET_OK) r = relpCltSetCACert(m_client, (char*)ca.c_str());
    if (r == RELP_RET_OK && !m_options.certFile.empty()) r = relpCltSetOwnCert(m_client, (char*)m_options.certFile.c_str());
    if (r == RELP_RET_OK && !m_options.keyFile.empty()) r = relpCltSetPrivKey(m_client, (char*)m_options.keyFile.c_str());
    if (r == RELP_RET_OK) r = relpCltSetAuthMode(m_client, (char*)"name");
    if (r == RELP_RET_OK) r = relpCltAddPermittedPeer(m_client, (char*)name.c_str());
    return r;
  }

  bool Failed(const char* what, relpRetVal code, std::string* error) {
    *error = std::string(what) + " to " + m_target.Text();
    if (!m_lastError.empty()) *error += ": " + m_lastError;
    else if (code != RELP_RET_OK) *error += " (librelp code " + std::to_string(code) + ")";
    m_lastError.clear();
    Abort();
    return false;
  }

  const ForwardTarget m_target;
  const TransportOptions m_options;
  relpEngine_t* m_engine = 0;
  relpClt_t* m_client = 0;
  uint64_t m_sent = 0, m_confirmed = 0;
  uint64_t m_failures = 0;  // error callbacks so far
  std::string m_lastError;
};

}  // namespace

std::unique_ptr<ISyslogTransport> MakeRelpTransport(const ForwardTarget& target, const TransportOptions& options) {
  return std::unique_ptr<ISyslogTransport>(new RelpTransport(target, options));
}

}  // namespace zklog
