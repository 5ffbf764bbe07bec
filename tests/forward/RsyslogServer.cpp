// SPDX-License-Identifier: Apache-2.0
// The rsyslogd of the forwarding tests (see RsyslogServer.h).
#include "RsyslogServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace fs = std::filesystem;

namespace zkfwd {

namespace {

const char kRsyslogd[] = "/usr/sbin/rsyslogd";


// A port on 127.0.0.1 that nothing listens on now.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  int port = 0;
  // Binding to port 0 lets the system choose. The port is free again after the close, so another
  // process may take it before rsyslogd does, which is why Start tries more than once. The result
  // is 0 if no port could be had.
  if (bind(fd, (struct sockaddr*)&a, sizeof(a)) == 0 && getsockname(fd, (struct sockaddr*)&a, &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// Tests a port by really connecting, so the server sees a short session without data.
bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, (struct sockaddr*)&a, sizeof(a)) == 0;
  close(fd);
  return ok;
}

// A file that is missing gives an empty string, the same as an empty file.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits for the command and returns its exit code, with both its outputs appended to the log. The
// result is 127 when the program could not be executed, and -1 when fork or waitpid failed or a
// signal ended it.
int Run(const std::vector<std::string>& args, const std::string& log) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(0);
    execvp(argv[0], argv.data());
    // _exit and not exit, so that the child does not flush the test's copied buffers or run its
    // exit handlers.
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The rsyslog config's string quoting: backslash and double quote escaped.
std::string Q(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// The monotonic clock keeps deadlines right when the system time is changed.
double Now() {
  struct timespec t = {};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// Splits the time into whole seconds and nanoseconds: 1.5 becomes 1 s and 500000000 ns. A signal
// can end the sleep early, so callers loop on a deadline.
void Pause(double seconds) {
  struct timespec t = {(time_t)seconds, (long)((seconds - (time_t)seconds) * 1e9)};
  nanosleep(&t, 0);
}

// Makes two self-signed CAs, then a server and a client certificate that are both signed by the
// first. The second CA signs nothing here, so a peer that trusts only that one must refuse the
// server.
bool TestCertificates::Make(const std::string& where, std::string* error) {
  dir = where;
  fs::create_directories(dir);
  ca = dir + "/ca.pem";
  serverCert = dir + "/server.pem";
  serverKey = dir + "/server.key";
  otherCa = dir + "/other-ca.pem";
  clientCert = dir + "/client.pem";
  clientKey = dir + "/client.key";
  const std::string log = dir + "/openssl.log", ext = dir + "/server.ext", clientExt = dir + "/client.ext";
  // The temporary stream is destroyed at the end of the statement, which closes the file before
  // openssl reads it.
  std::ofstream(ext) << "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"
                        "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n";
  std::ofstream(clientExt) << "subjectAltName=DNS:zklog-forwarder\nextendedKeyUsage=clientAuth\n"
                              "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n";
  // With -nodes the keys are stored without a passphrase, so openssl has none to ask for.
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
  auto req = [&](std::vector<std::string> a) {
    std::vector<std::string> args = {"openssl", "req"};
    args.insert(args.end(), ec.begin(), ec.end());
    args.insert(args.end(), a.begin(), a.end());
    return Run(args, log) == 0;
  };
  // The order is needed: signing reads the CA's certificate and key, and each request must exist
  // before it is signed. The first failure skips the rest, and the log then ends with its cause.
  const bool ok =
      req({"-x509", "-days", "2", "-keyout", dir + "/ca.key", "-out", ca, "-subj", "/CN=zklog test CA"}) &&
      req({"-x509", "-days", "2", "-keyout", dir + "/other-ca.key", "-out", otherCa, "-subj", "/CN=zklog other CA"}) &&
      req({"-keyout", serverKey, "-out", dir + "/server.csr", "-subj", "/CN=localhost"}) &&
      Run({"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", ca, "-CAkey", dir + "/ca.key", "-CAcreateserial",
           "-days", "2", "-out", serverCert, "-extfile", ext},
          log) == 0 &&
      req({"-keyout", clientKey, "-out", dir + "/client.csr", "-subj", "/CN=zklog-forwarder"}) &&
      Run({"openssl", "x509", "-req", "-in", dir + "/client.csr", "-CA", ca, "-CAkey", dir + "/ca.key", "-CAcreateserial",
           "-days", "2", "-out", clientCert, "-extfile", clientExt},
          log) == 0;
  if (!ok) *error = "openssl could not make the test certificates: " + ReadAll(log);
  return ok;
}

// Null certs means no TLS: WriteConfig then sets up only the plain RELP and TCP inputs.
RsyslogServer::RsyslogServer(const std::string& dir, const TestCertificates* certs) : m_dir(dir), m_certs(certs) {
  fs::create_directories(m_dir);
}

RsyslogServer::~RsyslogServer() { Stop(); }

// The scheme "relp+tls-anon" exists only for this method: it selects the third TLS port and is
// written as "relp+tls" in the URL. A scheme not named here gets tlsPort. The TLS URLs say
// localhost, the name in the server's certificate.
std::string RsyslogServer::Url(const char* scheme) const {
  std::string s = scheme;
  int port = s == "relp" ? relpPort : s == "tcp" ? tcpPort : s == "relp+tls" ? relpTlsPort : tlsPort;
  if (s == "relp+tls-anon") {
    s = "relp+tls";
    port = relpTlsAnonPort;
  }
  return s + "://" + (s == "relp" || s == "tcp" ? "127.0.0.1" : "localhost") + ":" + std::to_string(port);
}

bool RsyslogServer::WriteConfig(std::string* error) {
  // Ports are picked only when none are set, so a server stopped and started again keeps them and
  // URLs given out earlier stay valid. Start sets them to 0 when it wants new ones.
  if (relpPort == 0) {
    relpPort = FreePort();
    tcpPort = FreePort();
    if (m_certs) {
      relpTlsPort = FreePort();
      tlsPort = FreePort();
      relpTlsAnonPort = FreePort();
    }
  }
  // The template writes one JSON object per message and line. The json option escapes quotes and
  // line breaks inside a value, which Count and Messages rely on: one line is one message. The
  // keys must match those that Messages reads. The direct queues pass each message on without
  // storing it in between.
  std::ostringstream c;
  c << "global(workDirectory=" << Q(m_dir) << " maxMessageSize=\"64k\")\n"
    << "main_queue(queue.type=\"Direct\")\n"
    << "module(load=\"imrelp\")\n"
    << "module(load=\"imtcp\")\n"
    << "template(name=\"fields\" type=\"string\" string=\"{"
    << "\\\"time\\\":\\\"%timereported:::date-rfc3339%\\\",\\\"host\\\":\\\"%hostname:::json%\\\","
    << "\\\"app\\\":\\\"%app-name:::json%\\\",\\\"procid\\\":\\\"%procid:::json%\\\",\\\"pri\\\":\\\"%pri%\\\","
    << "\\\"msgid\\\":\\\"%msgid:::json%\\\",\\\"sd\\\":\\\"%structured-data:::json%\\\","
    << "\\\"msg\\\":\\\"%msg:::json%\\\"}\\n\")\n"
    << "ruleset(name=\"received\" queue.type=\"Direct\") {\n"
    << "  action(type=\"omfile\" file=" << Q(OutputPath()) << " template=\"fields\")\n"
    << "}\n"
    << "input(type=\"imrelp\" address=\"127.0.0.1\" port=\"" << relpPort << "\" ruleset=\"received\")\n"
    << "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" << tcpPort << "\" ruleset=\"received\")\n";
  // The first RELP input accepts only a client whose certificate carries the name zklog-forwarder,
  // as the one from TestCertificates does. The TCP input uses TLS but does not authenticate the
  // client, and the last RELP input is given no certificates.
  if (m_certs) {
    c << "input(type=\"imrelp\" address=\"127.0.0.1\" port=\"" << relpTlsPort << "\" ruleset=\"received\" tls=\"on\""
      << " tls.cacert=" << Q(m_certs->ca) << " tls.mycert=" << Q(m_certs->serverCert)
      << " tls.myprivkey=" << Q(m_certs->serverKey) << " tls.authMode=\"name\" tls.permittedPeer=[\"zklog-forwarder\"])\n"
      << "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" << tlsPort << "\" ruleset=\"received\""
      << " streamDriver.name=\"gtls\" streamDriver.mode=\"1\" streamDriver.authMode=\"anon\""
      << " streamDriver.CAFile=" << Q(m_certs->ca) << " streamDriver.CertFile=" << Q(m_certs->serverCert)
      << " streamDriver.KeyFile=" << Q(m_certs->serverKey) << ")\n"
      << "input(type=\"imrelp\" address=\"127.0.0.1\" port=\"" << relpTlsAnonPort << "\" ruleset=\"received\" tls=\"on\")\n";
  }
  std::ofstream out(m_dir + "/rsyslog.conf", std::ios::trunc);
  out << c.str();
  if (!out) {
    *error = "cannot write " + m_dir + "/rsyslog.conf";
    return false;
  }
  return true;
}

// Reduces the list to the ports that do not answer yet, so a port that once answered is not
// connected to again on the next call.
bool RsyslogServer::PortsOpen(std::vector<int>* waiting) const {
  std::vector<int> still;
  for (int port : *waiting)
    if (!Accepts(port)) still.push_back(port);
  *waiting = still;
  return still.empty();
}

// Returns true at once if the server already runs. Otherwise it makes up to three attempts, each
// with up to 30 seconds to open all the ports. An attempt fails early if rsyslogd exits or its log
// reports a port it could not bind.
bool RsyslogServer::Start(std::string* error) {
  if (Running()) return true;
  if (access(kRsyslogd, X_OK) != 0) {
    *error = std::string(kRsyslogd) + " is not installed (scripts/install-deps.sh test installs rsyslog)";
    return false;
  }
  // A port picked free may have been taken since; then pick new ones.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!WriteConfig(error)) return false;
    const std::string conf = m_dir + "/rsyslog.conf", pidfile = m_dir + "/rsyslogd.pid", log = m_dir + "/rsyslogd.log";
    unlink(pidfile.c_str());
    unlink(log.c_str());  // each start's own words
    // Read before the fork, so that the child can compare it with its parent.
    const pid_t parent = getpid();
    m_pid = fork();
    if (m_pid == 0) {
      // The server dies with the test, even one that crashed.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the test died before prctl took effect, no signal would ever come, so the child checks
      // its parent once more. Linux ties the signal to the thread that forked: the thread calling
      // Start must live as long as the server is needed.
      if (getppid() != parent) _exit(127);
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      int null = open("/dev/null", O_RDONLY);
      if (null >= 0) dup2(null, 0);
      // With -n rsyslogd stays in the foreground, so m_pid is the server itself and the signals
      // and waitpid reach it.
      execl(kRsyslogd, kRsyslogd, "-n", "-f", conf.c_str(), "-i", pidfile.c_str(), (char*)0);
      _exit(127);
    }
    const double deadline = Now() + 30;
    std::vector<int> waiting;
    // Without certificates the TLS ports are 0 and are left out.
    for (int port : {relpPort, tcpPort, relpTlsPort, tlsPort, relpTlsAnonPort})
      if (port != 0) waiting.push_back(port);
    while (Now() < deadline) {
      int status = 0;
      // This call also reaps the process. With m_pid at -1 the Kill below then has nothing to do.
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        break;
      }
      // A port taken since it was picked: rsyslogd says it could not bind
      // (and goes on without that input); then start again on new ports.
      const std::string log = LogText();
      // The log is checked before the ports, because a port held by another process would accept
      // connections too. Leaving out the first letter matches both "Could" and "could".
      if (log.find("binding") != std::string::npos || log.find("ould not create") != std::string::npos ||
          log.find("ould not activate") != std::string::npos)
        break;
      if (PortsOpen(&waiting)) return true;
      Pause(0.02);
    }
    Kill();
    // Zeroing the ports makes WriteConfig pick new ones for the next attempt.
    relpPort = tcpPort = relpTlsPort = tlsPort = relpTlsAnonPort = 0;
  }
  *error = "rsyslogd did not open its ports: " + LogText();
  return false;
}

void RsyslogServer::Stop() {
  if (!Running()) return;
  // A server stopped by Freeze would not act on SIGTERM until it is continued, so SIGCONT goes
  // first.
  kill(m_pid, SIGCONT);
  kill(m_pid, SIGTERM);
  const double deadline = Now() + 20;
  while (Now() < deadline) {
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      return;
    }
    Pause(0.01);
  }
  // After 20 seconds without an exit the server is ended by force.
  Kill();
}

// While stopped, the process keeps its sockets: the system can still complete connections, but
// nothing is read or answered.
void RsyslogServer::Freeze(bool frozen) {
  if (Running()) kill(m_pid, frozen ? SIGSTOP : SIGCONT);
}

// SIGKILL also ends a stopped process, so the blocking waitpid returns without a SIGCONT. Setting
// m_pid to -1 keeps a later signal from reaching an unrelated process with the same number.
void RsyslogServer::Kill() {
  if (!Running()) return;
  kill(m_pid, SIGKILL);
  int status = 0;
  waitpid(m_pid, &status, 0);
  m_pid = -1;
}

std::string RsyslogServer::LogText() const { return ReadAll(m_dir + "/rsyslogd.log"); }

std::vector<Received> RsyslogServer::Messages() const {
  std::vector<Received> out;
  std::istringstream in(ReadAll(OutputPath()));
  std::string line;
  while (std::getline(in, line)) {
    // Parsing without exceptions: a line that is not JSON, such as a last one only half written,
    // is kept as a marked message instead of being lost.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    Received r;
    if (j.is_discarded()) {
      r.msg = "(not JSON) " + line;
      out.push_back(r);
      continue;
    }
    r.time = j.value("time", "");
    r.host = j.value("host", "");
    r.app = j.value("app", "");
    r.procid = j.value("procid", "");
    r.pri = j.value("pri", "");
    r.msgid = j.value("msgid", "");
    r.msg = j.value("msg", "");
    // The result is not needed: for text that is not structured data, such as "-", the id and the
    // parameters are left empty.
    ParseStructuredData(j.value("sd", ""), &r.sdId, &r.sd);
    out.push_back(r);
  }
  return out;
}

// Counts line ends and remembers how far it has read, so polling a growing file costs only the new
// part: after 300 bytes counted, a file of 500 has 200 read.
size_t RsyslogServer::Count() const {
  std::ifstream in(OutputPath(), std::ios::binary);
  if (!in) return m_lines = 0, m_counted = 0;
  in.seekg(0, std::ios::end);
  const uint64_t size = (uint64_t)in.tellg();
  if (size < m_counted) m_lines = 0, m_counted = 0;  // a new file
  in.seekg((std::streamoff)m_counted);
  std::vector<char> buf(1 << 16);
  while (m_counted < size) {
    // Reading stops at the size taken above; bytes that arrive meanwhile are left for the next
    // call.
    in.read(buf.data(), (std::streamsize)std::min<uint64_t>(buf.size(), size - m_counted));
    const std::streamsize got = in.gcount();
    if (got <= 0) break;
    for (std::streamsize i = 0; i < got; ++i) m_lines += buf[i] == '\n';
    m_counted += (uint64_t)got;
  }
  return m_lines;
}

// Returns when n lines are there, when the time is up, or when the count has not changed for
// quietSeconds. The quiet time runs from the call, so it can end the wait before a first message
// arrives. The result may hold fewer than n messages, or more, since the file is read again at the
// end.
std::vector<Received> RsyslogServer::WaitForMessages(size_t n, double seconds, double quietSeconds) const {
  const double deadline = Now() + seconds;
  double lastChange = Now();
  size_t last = 0;
  for (;;) {
    const size_t count = Count();
    if (count >= n || Now() >= deadline) return Messages();
    if (count != last) {
      last = count;
      lastChange = Now();
    } else if (Now() - lastChange >= quietSeconds) {
      return Messages();
    }
    Pause(0.005);
  }
}

// Waits by the same three rules as WaitForMessages but returns only the number, which spares
// parsing a large file.
size_t RsyslogServer::WaitForCount(size_t n, double seconds, double quietSeconds) const {
  const double deadline = Now() + seconds;
  double lastChange = Now();
  size_t last = 0;
  for (;;) {
    const size_t count = Count();
    if (count >= n || Now() >= deadline) return count;
    if (count != last) {
      last = count;
      lastChange = Now();
    } else if (Now() - lastChange >= quietSeconds) {
      return count;
    }
    Pause(0.005);
  }
}

// Reads the first element only: [x@1 a="1" b="q\"r"] gives the id x@1, a as 1 and b as q"r. A
// repeated name keeps its last value. On false, the id and parameters read so far stay in the
// results.
bool ParseStructuredData(const std::string& s, std::string* id, std::map<std::string, std::string>* params) {
  id->clear();
  params->clear();
  size_t i = 0;
  if (s.empty() || s[i] != '[') return false;
  ++i;
  while (i < s.size() && s[i] != ' ' && s[i] != ']') *id += s[i++];
  while (i < s.size() && s[i] == ' ') {
    ++i;
    std::string name, value;
    while (i < s.size() && s[i] != '=') name += s[i++];
    // Here i is at the equals sign or at the end of the text; the value must open with a quote
    // right after it.
    if (i + 1 >= s.size() || s[i + 1] != '"') return false;
    i += 2;
    while (i < s.size() && s[i] != '"') {
      // A backslash is dropped only before a quote, a backslash or a closing bracket; before
      // anything else it belongs to the value.
      if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\' || s[i + 1] == ']')) ++i;
      value += s[i++];
    }
    if (i >= s.size()) return false;
    ++i;  // closing quote
    (*params)[name] = value;
  }
  // True needs the closing bracket; what follows it, such as a second element, is ignored.
  return i < s.size() && s[i] == ']';
}

}  // namespace zkfwd
