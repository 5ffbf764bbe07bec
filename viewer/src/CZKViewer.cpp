// SPDX-License-Identifier: Apache-2.0
// CZKViewer: the server, its security checks and its routes (see CZKViewer.h
// and docs/VIEWER.md for the API).
#include "CZKViewer.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "ViewerAssets.h"
#include "ViewerGate.h"

#if defined(_WIN32)
#  include <winsock2.h>
#  include <ws2tcpip.h>
#else
#  include <arpa/inet.h>
#  include <sys/socket.h>
#endif
#include <httplib.h>

namespace zkviewer {

void SendJson(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

// The message and the parameter name both pass through JsonString, since callers build them from
// request text. For example, error "unknown" with parameter "limit" gives
// {"error":"unknown","parameter":"limit"}; with an empty `param` the second member is left out.
void SendError(httplib::Response& res, int status, const std::string& error, const std::string& param) {
  std::string body = "{\"error\":" + JsonString(error);
  if (!param.empty()) body += ",\"parameter\":" + JsonString(param);
  SendJson(res, status, body + "}");
}

namespace {

constexpr uint32_t kBatch = 1024;          // records examined by one ZKLogRead
// With kBatch this caps one page request at 64 * 1024 = 65,536 examined records, so a filter that
// matches almost nothing cannot hold a server thread for a pass over the whole log.
constexpr uint32_t kBudgetPerPage = 64;    // batches one page request may examine
constexpr size_t kMaxSessions = 32;        // open cursors of one client
constexpr size_t kMaxSessionsInAll = 512;  // open cursors of all clients
// Ten minutes in the microseconds of NowUs: 10 * 60 * 1,000,000 = 600,000,000. KeepSession
// compares a session's `lastUse` with it.
constexpr uint64_t kSessionIdleUs = 10ull * 60 * 1000 * 1000;
constexpr int kMaxStreams = 4;             // live streams at once
constexpr size_t kRingSize = 1024;         // new records kept for the live streams
constexpr size_t kTopRecords = 32;         // newest records the watcher recognises
constexpr size_t kWatchWindow = 4096;      // new records one look may find before it gives up
constexpr const char* kCookie = "zkviewer_token";
constexpr const char* kClientCookie = "zkviewer_client";  // whose cursors

// default-src 'none' denies whatever the later entries do not allow, so inline scripts and styles,
// or anything fetched from another host, are refused by the browser. An asset that starts to need
// a new kind of source needs an entry here too.
const char kSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Sent with every answer, the server's and the gate's refusals alike.
struct SecurityHeader {
  const char* name;
  const char* value;
};
const SecurityHeader kSecurityHeaders[] = {{"Content-Security-Policy", kSecurityPolicy},
                                           {"X-Content-Type-Options", "nosniff"},
                                           {"X-Frame-Options", "DENY"},
                                           {"Referrer-Policy", "no-referrer"},
                                           {"Cross-Origin-Resource-Policy", "same-origin"},
                                           {"Cache-Control", "no-store"}};

// Steady clock, so a change of the wall clock neither expires sessions nor delays pings. The value
// has no calendar meaning; use it for differences.
uint64_t NowUs() {
  return (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Each 32-bit draw supplies up to four bytes, written as two digits each. RandomHex(16) therefore
// makes 32 lower-case digits, the length and alphabet that ClientKey checks for.
std::string RandomHex(size_t bytes) {
  std::random_device rd;
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < bytes; i += 4) {
    uint32_t v = rd();
    for (size_t j = 0; j < 4 && i + j < bytes; ++j, v >>= 8) {
      s += digits[(v >> 4) & 15];
      s += digits[v & 15];
    }
  }
  return s;
}

// Compares in time that depends on the lengths only, not on where the texts differ.
bool SameSecret(const std::string& a, const std::string& b) {
  // Unequal lengths settle the result here, yet the loop still runs to the end of the longer text,
  // reading the shorter one as zeros past its end.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    diff |= (unsigned char)((i < a.size() ? a[i] : 0) ^ (i < b.size() ? b[i] : 0));
  return diff == 0;
}

// Changes ASCII letters alone, whatever the locale, so host names compare the same on each
// machine.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
  return s;
}

// Numeric addresses only, so that binding never asks a name server.
bool ParseAddress(const std::string& text, bool* loopback, bool* wildcard, bool* v6) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) {
    *v6 = false;
    *loopback = buf[0] == 127;
    *wildcard = text == "0.0.0.0";
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char any[16] = {0};
    *v6 = true;
    *loopback = memcmp(buf, one, 16) == 0;
    *wildcard = memcmp(buf, any, 16) == 0;
    return true;
  }
  return false;
}

// An IP literal as a Host header carries it: "10.0.0.5" or "[fe80::1]".
bool IsAddressLiteral(const std::string& name) {
  unsigned char buf[16];
  if (name.size() > 2 && name.front() == '[' && name.back() == ']')
    return inet_pton(AF_INET6, name.substr(1, name.size() - 2).c_str(), buf) == 1;
  return inet_pton(AF_INET, name.c_str(), buf) == 1;
}

// Takes the cookies apart at each ';', drops the leading spaces and returns the value of the first
// one with this name. A missing cookie and an empty value both give "".
std::string CookieValue(const std::string& header, const std::string& name) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(pos, end - pos);
    size_t b = part.find_first_not_of(' ');
    if (b != std::string::npos) part = part.substr(b);
    // The '=' is part of the comparison, so a cookie whose name merely begins with `name` does not
    // match.
    if (part.compare(0, name.size() + 1, name + "=") == 0) return part.substr(name.size() + 1);
    pos = end + 1;
  }
  return "";
}

// "UTC+01:00": the host's offset from UTC now.
std::string TimeZoneText() {
  time_t now = time(0);
  struct tm lt, gt;
#if defined(_WIN32)
  localtime_s(&lt, &now);
  gmtime_s(&gt, &now);
#else
  localtime_r(&now, &lt);
  gmtime_r(&now, &gt);
#endif
  int minutes = (lt.tm_hour - gt.tm_hour) * 60 + (lt.tm_min - gt.tm_min);
  // The clock times alone are off by a day when local time and UTC have different dates. At 00:30
  // local and 23:30 UTC the line above gives -1380, and one day more makes it 60, "UTC+01:00". At
  // New Year tm_yday jumps by about 364, so there the years decide the sign.
  int days = lt.tm_year != gt.tm_year ? (lt.tm_year > gt.tm_year ? 1 : -1) : lt.tm_yday - gt.tm_yday;
  minutes += days * 1440;
  char b[32];
  snprintf(b, sizeof(b), "UTC%c%02d:%02d", minutes < 0 ? '-' : '+', std::abs(minutes) / 60, std::abs(minutes) % 60);
  return b;
}

// Every criterion of the record library's filter model (RecordFilter.h).
const std::vector<std::string> kFilterParams = FilterParams();

// `base` is a copy, so the shared kFilterParams stays as it is when a route adds its own
// parameters.
std::vector<std::string> With(std::vector<std::string> base, std::initializer_list<const char*> more) {
  for (const char* m : more) base.push_back(m);
  return base;
}

}  // namespace

// Runs when the last shared_ptr goes: on eviction from m_sessions, at the end of a request that
// does not keep the session, or when httplib drops the provider of an export.
CZKViewer::Session::~Session() {
  if (handle) ZKLogClose(handle);
}

CZKViewer::CZKViewer() {}

CZKViewer::~CZKViewer() { Stop(); }

// Takes the options, binds the log, then binds the port; the first failure stops the chain, and
// Stop undoes whatever was already set up. No thread of this class starts before all three have
// succeeded, and the URL is built after the bind because port 0 means a port chosen by the system.
int32_t CZKViewer::Start(const ZKViewerOptions& o) {
  bool v6 = false;
  int32_t r = TakeOptions(o, &v6);
  if (r == 0) r = BindLog(o);
  if (r == 0) r = Listen(o);
  if (r != 0) {
    Stop();
    return r;
  }
  const std::string p = ":" + std::to_string(m_port);
  const std::string literal = v6 ? "[" + m_address + "]" : m_address;
  // Server threads read m_hosts and m_names without a lock, so both lists must be complete before
  // the listener thread starts below.
  AllowHosts(literal, p, o.hosts);
  // A wildcard address is good for binding but not for browsing, so the URL shows the loopback
  // address of the same family.
  std::string shown = m_wildcard ? (v6 ? std::string("[::1]") : std::string("127.0.0.1")) : literal;
  m_url = "http://" + shown + p + "/" + (m_token.empty() ? "" : "?token=" + m_token);

  if (m_live) {
    m_watcher = std::thread([this] { OnWatch(); });
  }
  // A host that supplies its own summary function is spared the pass over the whole log.
  if (!m_summaryFn) m_counter = std::thread([this] { OnCount(); });
  m_listener = std::thread([this] {
    m_server->listen_after_bind();
    // Tells Stop that listening is over, even if it failed before the server ever reported itself
    // as running; without it the wait in Stop could go on for ever.
    m_listenEnded = true;
  });
  return 0;
}

int32_t CZKViewer::TakeOptions(const ZKViewerOptions& o, bool* v6) {
  m_address = o.address && *o.address ? o.address : "127.0.0.1";
  if (!ParseAddress(m_address, &m_loopback, &m_wildcard, v6)) return ZK_ERR_ARG;
  if (o.token && *o.token) {
    m_token = o.token;
    // A token the host gives must fit a cookie value and a header unquoted: 16 to 128 characters,
    // with no space, control character, non-ASCII byte, semicolon, comma, quote or backslash.
    // CookieValue splits at ';', so a token holding one could never match.
    if (m_token.size() < 16 || m_token.size() > 128) return ZK_ERR_ARG;
    for (char c : m_token)
      if (c <= ' ' || c > '~' || c == ';' || c == ',' || c == '"' || c == '\\') return ZK_ERR_ARG;
  } else if (!m_loopback || (o.flags & ZKVIEWER_NO_TOKEN_ON_LOOPBACK) == 0) {
    m_token = RandomHex(16);
  }
  m_title = o.title && *o.title ? o.title : "ZKLog";
  m_live = (o.flags & ZKVIEWER_NO_LIVE) == 0;
  m_pollMs = o.pollMs ? o.pollMs : 1000;
  m_summaryFn = o.summary;
  m_summaryContext = o.summaryContext;
  // The catalog: the file the host names, else the types it gives, else
  // one found as every reader finds it ($ZKLOG_CATALOG, the system-wide
  // file); a catalog that cannot be read leaves numbers and a warning.
  if ((o.catalog && *o.catalog) || !(o.types && o.typeCount)) {
    m_catalog = zkrecord::OpenCatalog(o.catalog ? o.catalog : "", "", &m_catalogWarning);
    return 0;
  }
  // The list is filled before it is assigned to m_catalog. Request threads later read the catalog
  // without a lock, so it must not change once the server runs.
  auto c = std::make_shared<Catalog>();
  for (uint32_t i = 0; i < o.typeCount; ++i) {
    zkrecord::CatalogType t;
    t.type = o.types[i].type;
    t.name = o.types[i].name ? o.types[i].name : "";
    t.group = o.types[i].group ? o.types[i].group : "";
    c->types.push_back(t);
  }
  m_catalog = c;
  return 0;
}

// Chooses between the two ways to reach a log, which OpenLog follows afterwards: a non-empty
// m_directory means read-only opens of the files, otherwise m_disk of the running log system is
// used. The second way holds a reference in m_system that Stop releases.
int32_t CZKViewer::BindLog(const ZKViewerOptions& o) {
  if (o.directory && *o.directory) {
    // Read-only: no log system, no disk; the log must open for reading.
    m_directory = o.directory;
    // This handle is a trial that makes Start fail early on an unreadable log. Each search, export
    // and thread opens a handle of its own later.
    ZKLOGHANDLE h = 0;
    int32_t r = ZKLogOpenReadOnly(o.directory, &h, 0);
    if (r != 0) return r;
    ZKLogClose(h);
    return 0;
  }
  int32_t r = ZKGetLogSystem(&m_system);
  if (r != 0 || !m_system) {
    // Cleared so that Stop, which Start calls on this failure, has nothing to release. A result of
    // 0 without a system is still reported as an error.
    m_system = 0;
    return r ? r : ZK_ERR_STATE;
  }
  m_disk = o.disk ? static_cast<IDisk*>(o.disk) : m_system->GetDisk(0, 0, false);
  return m_disk ? 0 : ZK_ERR_STATE;
}

int32_t CZKViewer::Listen(const ZKViewerOptions& o) {
  m_server.reset(new httplib::Server());
  httplib::Server& s = *m_server;
  // Each live stream occupies a worker for as long as it is open. With kMaxStreams at 4, half of
  // the eight threads remain for ordinary requests; raise the two numbers together.
  s.new_task_queue = [] { return new httplib::ThreadPool(8); };
  s.set_keep_alive_timeout(2);
#if defined(_WIN32)
  s.set_keep_alive_max_count(100);
#else
  // Behind the gate: one request per connection, so that no server thread
  // waits on an idle one; the gate has read the whole head already.
  s.set_keep_alive_max_count(1);
  // The callback runs while httplib creates its socket, and is how the gate gets the descriptor.
  // It replaces httplib's default options, so SO_REUSEADDR has to be set here for a restarted
  // viewer to bind a port whose old connections still linger.
  s.set_socket_options([this](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    m_listenFd = sock;
  });
#endif
  s.set_read_timeout(5, 0);
  s.set_write_timeout(5, 0);
  s.set_payload_max_length(1024);
  httplib::Headers headers;
  for (const SecurityHeader& h : kSecurityHeaders) headers.emplace(h.name, h.value);
  s.set_default_headers(headers);
  // Admit runs ahead of the routes. When it returns false it has already filled the response, and
  // Handled makes httplib send that without looking for a route.
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return Admit(req, res) ? httplib::Server::HandlerResponse::Unhandled : httplib::Server::HandlerResponse::Handled;
  });
  // httplib also calls this for error statuses set by the routes themselves; the test for an empty
  // body keeps their more exact message.
  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) SendError(res, res.status, res.status == 404 ? "no such page" : "bad request");
  });
  s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    SendError(res, 500, "the server failed on this request");
  });
  s.Get("/api/info", [this](const httplib::Request& q, httplib::Response& a) { OnInfo(q, a); });
  s.Get("/api/records", [this](const httplib::Request& q, httplib::Response& a) { OnRecords(q, a); });
  s.Get("/api/export", [this](const httplib::Request& q, httplib::Response& a) { OnExport(q, a); });
  s.Get("/api/events", [this](const httplib::Request& q, httplib::Response& a) { OnEvents(q, a); });
  s.Get("/api/histogram", [this](const httplib::Request& q, httplib::Response& a) { OnHistogram(q, a); });
  s.Get("/api/facets", [this](const httplib::Request& q, httplib::Response& a) { OnFacets(q, a); });
  // Matches a single path segment, such as "/" or "/name.js". An unknown "/api/x" has two and ends
  // in the error handler instead.
  s.Get("/[^/]*", [this](const httplib::Request& q, httplib::Response& a) { OnAsset(q, a); });

  // bind_to_port answers yes or no while bind_to_any_port returns the port or a negative number,
  // so both are brought to one value in which anything below 1 means failure.
  int port = o.port ? (s.bind_to_port(m_address, o.port) ? o.port : -1) : s.bind_to_any_port(m_address);
  if (port <= 0) return ZK_ERR_OS;
  m_port = (uint16_t)port;
#if !defined(_WIN32)
  // The gate answers its own refusals with the same headers.
  m_gate.reset(new ViewerGate);
  std::string lines;
  for (const SecurityHeader& h : kSecurityHeaders) lines += std::string(h.name) + ": " + h.value + "\r\n";
  if (m_listenFd < 0 || !m_gate->Start(m_listenFd, lines.c_str())) {
    m_gate.reset();
    return ZK_ERR_OS;
  }
#endif
  return 0;
}

// Fills m_hosts with complete Host values, port included, and m_names with the bare names from the
// options. With port ":8080" the list "Logs, viewer" adds "logs:8080" and "viewer:8080" to the
// first and "logs" and "viewer" to the second. Lower case matters, because HostAllowed lowers the
// header before it compares.
void CZKViewer::AllowHosts(const std::string& literal, const std::string& port, const char* hosts) {
  m_hosts.push_back(Lower(literal) + port);
  if (m_loopback || m_wildcard) {
    for (const char* h : {"127.0.0.1", "localhost", "[::1]"}) m_hosts.push_back(h + port);
  }
  if (!hosts) return;
  const std::string list = hosts;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    std::string name = Lower(list.substr(pos, comma - pos));
    // For a name of blanks alone find_first_not_of returns npos, so the whole text is erased here
    // and the empty entry is skipped below.
    name.erase(0, name.find_first_not_of(' '));
    name.erase(name.find_last_not_of(' ') + 1);
    if (!name.empty()) {
      m_hosts.push_back(name + port);
      m_names.push_back(name);
    }
    pos = comma + 1;
  }
}

// Takes things down in the order of their dependence: streams and threads are told to end, the
// server and gate stop, the threads are joined, and then the sessions close their handles before
// the log system is released. Each step tests what it ends, so it also serves a Start that failed
// halfway and a second call from the destructor.
void CZKViewer::Stop() {
  {
    CZKGuard g(m_livelock);
    // Set under the lock the waiters hold while they test it. Otherwise a thread between its test
    // and its wait could miss the signal and sleep out its full interval.
    m_stopping = true;
  }
  m_livechanged.SignalAll();
  if (m_server) {
    // The listener may not have started to listen yet; stop() is only
    // heard by a running server.
    while (m_listener.joinable() && !m_listenEnded && !m_server->is_running())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    m_server->stop();
  }
  if (m_listener.joinable()) m_listener.join();
  if (m_gate) m_gate->Stop();
  m_gate.reset();
  if (m_watcher.joinable()) m_watcher.join();
  if (m_counter.joinable()) m_counter.join();
  m_server.reset();
  {
    CZKGuard g(m_sessionlock);
    // Destroying the sessions closes their log handles, which must happen while m_system still
    // holds its reference.
    m_sessions.clear();
  }
  if (m_system) m_system->Release();
  m_system = 0;
  m_disk = 0;
}

// --- Security -------------------------------------------------------------

bool CZKViewer::HostAllowed(const std::string& hostHeader) const {
  const std::string host = Lower(hostHeader);
  if (std::find(m_hosts.begin(), m_hosts.end(), host) != m_hosts.end()) return true;
  // A name given in the options, as a reverse proxy in front passes it on:
  // without a port, or with the default port of HTTP or HTTPS.
  for (const std::string& name : m_names)
    if (host == name || host == name + ":80" || host == name + ":443") return true;
  // Bound to every address: any address literal with our port is no
  // rebinding, since a rebinding page always comes by a name.
  if (m_wildcard) {
    const std::string p = ":" + std::to_string(m_port);
    if (host.size() > p.size() && host.compare(host.size() - p.size(), p.size(), p) == 0)
      return IsAddressLiteral(host.substr(0, host.size() - p.size()));
  }
  return false;
}

bool CZKViewer::Admit(const httplib::Request& req, httplib::Response& res) {
  // The checks run from the request's form to its origin and last to its token, so a request for
  // another site is refused before its token is looked at. True lets the route run; false means
  // the response is complete.
  if (req.method != "GET" && req.method != "HEAD") {
    SendError(res, 405, "the viewer only reads: " + req.method + " is not served");
    return false;
  }
  // Two of them could name two sites, one to each reader of the request.
  if (req.get_header_value_count("Host") > 1 || req.get_header_value_count("Origin") > 1 ||
      req.get_header_value_count("Authorization") > 1 || req.get_header_value_count(ViewerGate::kPeerHeader) > 1) {
    SendError(res, 400, "the request has more than one Host, Origin or Authorization header");
    return false;
  }
  if (!req.has_header("Host") || !HostAllowed(req.get_header_value("Host"))) {
    SendError(res, 403, "the Host header names another site");
    return false;
  }
  // A request without Origin, such as a typed address or a script's, goes on to the token check.
  // One that carries it must name a host this viewer answers to.
  if (req.has_header("Origin")) {
    const std::string origin = Lower(req.get_header_value("Origin"));
    bool same = origin.compare(0, 7, "http://") == 0 && HostAllowed(origin.substr(7));
    // A TLS reverse proxy in front: its page's origin is https:// and a name
    // given in the options.
    if (!same && origin.compare(0, 8, "https://") == 0) {
      const std::string host = origin.substr(8);
      for (const std::string& name : m_names) same = same || host == name || host == name + ":443";
    }
    if (!same) {
      SendError(res, 403, "the request comes from another site (Origin)");
      return false;
    }
  }
  if (m_token.empty()) return true;
  // "Bearer" in any case (the scheme is case-insensitive), then the token.
  const std::string auth = req.get_header_value("Authorization");
  bool ok = false;
  if (auth.size() > 7 && Lower(auth.substr(0, 7)) == "bearer ") {
    // Position 7 is just behind "bearer "; further spaces are skipped. The token itself cannot
    // contain a space, see TakeOptions.
    const size_t from = auth.find_first_not_of(' ', 7);
    ok = from != std::string::npos && SameSecret(auth.substr(from), m_token);
  }
  ok = ok || SameSecret(CookieValue(req.get_header_value("Cookie"), kCookie), m_token);
  if (!ok && req.has_param("token") && SameSecret(req.get_param_value("token"), m_token)) {
    // Once in the URL, then a cookie: the page is sent again without it, so
    // that it stays out of the history and of links.
    res.set_header("Set-Cookie", std::string(kCookie) + "=" + m_token + "; Path=/; HttpOnly; SameSite=Strict");
    // Only the page itself is sent again. An API request with the token in its URL is answered
    // directly and still receives the cookie.
    if (req.path == "/") {
      res.status = 303;
      res.set_header("Location", "/");
      return false;
    }
    ok = true;
  }
  if (!ok) SendError(res, 401, "this viewer needs its token", "token");
  return ok;
}

// --- Reading --------------------------------------------------------------

int32_t CZKViewer::OpenLog(ZKLOGHANDLE* h, ZKLogReadStatus* status) {
  // `status` is filled on this path alone; an open through the disk leaves it untouched.
  if (!m_directory.empty()) return ZKLogOpenReadOnly(m_directory.c_str(), h, status);
  return ZKLogOpen(h, m_disk);
}

// Lets the library narrow the search by time range and mask; Fetch applies the full filter to what
// comes back. Both on 0 and on ZK_ERR_EOF (nothing to read) the caller receives an open handle and
// must close it. On other errors *out stays 0.
int32_t CZKViewer::OpenReader(const Filter& f, ZKLOGHANDLE* out) {
  *out = 0;
  ZKLOGHANDLE h = 0;
  int32_t r = OpenLog(&h);
  if (r != 0) return r;
  const uint32_t from = f.Since(), to = f.Until();
  // A bound of 0 means there is none, and is passed to the library as a null pointer.
  CZKTime since(&from, 0), until(&to, 0);
  r = ZKLogSetup(h, from ? &since : 0, to ? &until : 0, f.Mask());
  if (r != 0 && r != ZK_ERR_EOF) {
    ZKLogClose(h);
    return r;
  }
  *out = h;
  return r;
}

int32_t CZKViewer::OpenSession(Session& s) {
  int32_t r = OpenReader(s.filter, &s.handle);
  if (r != ZK_ERR_EOF) return r;
  // A search that finds nothing is a success: the session starts at its end, and the first page
  // has no records and a null "next".
  s.end = true;
  return 0;
}

// Appends matching records to `out` until it holds `want`, the log ends, or `budget` reads are
// spent. Matches beyond `want` wait in `pending`: if a batch holds 130 matches and 100 are wanted,
// the other 30 open the next page without a read. The caller holds the session's lock.
int32_t CZKViewer::Fetch(Session& s, uint32_t want, uint32_t budget, std::vector<LogItem>* out) {
  s.lastUse = NowUs();
  while (out->size() < want) {
    if (!s.pending.empty()) {
      out->push_back(s.pending.front());
      s.pending.pop_front();
      continue;
    }
    // Tested after `pending`, so matches already read are still handed out when the log has ended
    // or the budget is used up.
    if (s.end || budget == 0) break;
    --budget;
    IZKFSLogList list;
    int32_t r = ZKLogRead(s.handle, &list, kBatch);
    for (ZKLISTNODE* n = list.GetHead(); n; n = n->next) {
      const LogItem* item = static_cast<const LogItem*>(n->data);
      if (s.filter.Matches(*item)) s.pending.push_back(*item);
    }
    s.examined += kBatch;
    // The list was emptied into `pending` before this test, since the read that reports the end
    // can still bring records. The loop then goes on to hand those out.
    if (r == ZK_ERR_EOF) s.end = true;
    else if (r != 0) return r;
  }
  return 0;
}

std::string CZKViewer::ClientKey(const httplib::Request& req, httplib::Response& res) {
  std::string id = CookieValue(req.get_header_value("Cookie"), kClientCookie);
  // Accepts just the form RandomHex(16) produces, so arbitrary cookie text does not become part of
  // a session key. The "c:" and "a:" prefixes keep a cookie value from ever equalling an address.
  bool valid = id.size() == 32;
  for (char c : id) valid = valid && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (valid) return "c:" + id;
  // A client without the cookie (a script) is known by its address, and
  // gets a cookie of its own for the requests that follow.
  id = RandomHex(16);
  res.set_header("Set-Cookie", std::string(kClientCookie) + "=" + id + "; Path=/; HttpOnly; SameSite=Strict");
  // Behind the gate the server sees a UNIX socket: the gate names the client.
  return "a:" + (m_gate ? req.get_header_value(ViewerGate::kPeerHeader) : req.remote_addr);
}

// Removes the session as it hands it out, so a cursor works once and a second request with it
// finds nothing. While a page is read the session cannot be evicted either. The client is part of
// the key, so a cursor is not found for another client.
std::shared_ptr<CZKViewer::Session> CZKViewer::TakeSession(const std::string& client, const std::string& cursor) {
  CZKGuard g(m_sessionlock);
  auto it = m_sessions.find(client + " " + cursor);
  if (it == m_sessions.end()) return 0;
  std::shared_ptr<Session> s = it->second;
  m_sessions.erase(it);
  return s;
}

std::string CZKViewer::KeepSession(const std::string& client, std::shared_ptr<Session> s) {
  std::string cursor = RandomHex(16);
  const std::string prefix = client + " ";
  CZKGuard g(m_sessionlock);
  // Taken inside the lock, after every stored session's last use. An earlier reading could be
  // smaller than some `lastUse`, and the unsigned difference below would wrap to a huge idle time.
  const uint64_t now = NowUs();
  for (auto it = m_sessions.begin(); it != m_sessions.end();)
    it = now - it->second->lastUse > kSessionIdleUs ? m_sessions.erase(it) : std::next(it);
  // The client's own oldest cursor makes room for its new one; only when
  // every client together holds too many does the oldest of all go.
  for (;;) {
    // Counted afresh on each turn because an erase invalidates the iterators. A client with 32
    // cursors loses its oldest, the next turn counts 31, and the new one brings it back to 32.
    size_t mine = 0;
    auto oldestMine = m_sessions.end(), oldest = m_sessions.end();
    for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
      if (oldest == m_sessions.end() || it->second->lastUse < oldest->second->lastUse) oldest = it;
      if (it->first.compare(0, prefix.size(), prefix) != 0) continue;
      ++mine;
      if (oldestMine == m_sessions.end() || it->second->lastUse < oldestMine->second->lastUse) oldestMine = it;
    }
    if (mine >= kMaxSessions) m_sessions.erase(oldestMine);
    else if (m_sessions.size() >= kMaxSessionsInAll) m_sessions.erase(oldest);
    else break;
  }
  m_sessions[prefix + cursor] = s;
  return cursor;
}

// --- Routes ---------------------------------------------------------------

void CZKViewer::OnAsset(const httplib::Request& req, httplib::Response& res) {
  const Asset* a = FindAsset(req.path.c_str());
  if (!a) return SendError(res, 404, "no such page");
  res.set_content(reinterpret_cast<const char*>(a->data), a->size, (std::string(a->type) + "; charset=utf-8").c_str());
}

std::string CZKViewer::SummaryJson() {
  std::string j = "{";
  if (m_summaryFn) {
    ZKViewerSummary s;
    memset(&s, 0, sizeof(s));
    // -1 means unknown and is shown as null, so a host function that leaves these fields alone
    // claims nothing about wrapping or health.
    s.wrapped = -1;
    s.healthy = -1;
    if (m_summaryFn(m_summaryContext, &s) == 0) {
      // The host's function fills these fixed arrays; ending them here keeps the text conversion
      // within their bounds.
      s.lastSave[sizeof(s.lastSave) - 1] = 0;
      s.health[sizeof(s.health) - 1] = 0;
      j += "\"records\":" + std::to_string(s.records);
      j += ",\"oldest\":" + (s.oldest ? JsonString(TimeText(s.oldest)) : std::string("null"));
      j += ",\"newest\":" + (s.newest ? JsonString(TimeText(s.newest)) : std::string("null"));
      j += ",\"wrapped\":" + std::string(s.wrapped < 0 ? "null" : s.wrapped ? "true" : "false");
      j += ",\"lastSave\":" + (s.lastSave[0] ? JsonString(s.lastSave) : std::string("null"));
      j += ",\"healthy\":" + std::string(s.healthy < 0 ? "null" : s.healthy ? "true" : "false");
      j += ",\"health\":" + JsonString(s.health);
      return j + "}";
    }
  }
  {
    // The lock covers just the counters and is released before the log is opened below, so a slow
    // open does not hold up the watcher or the streams. Until OnCount has finished, the three
    // values are null.
    CZKGuard g(m_livelock);
    j += "\"records\":" + (m_counted ? std::to_string(m_records) : std::string("null"));
    j += ",\"oldest\":" + (m_counted && m_oldest ? JsonString(TimeText(m_oldest)) : std::string("null"));
    j += ",\"newest\":" + (m_counted && m_newest ? JsonString(TimeText(m_newest)) : std::string("null"));
  }
  j += ",\"wrapped\":null,\"lastSave\":null";
  std::string health;
  bool healthy = false;
  if (!m_directory.empty()) {
    // What the read-only open finds (and what this viewer's searches have
    // found since they opened it is theirs; a fresh open tells the files).
    ZKLOGHANDLE h = 0;
    ZKLogReadStatus st;
    int32_t r = OpenLog(&h, &st);
    if (h) ZKLogClose(h);
    // A running host is a normal condition, so its flag is masked out; any other flag makes the
    // log count as damaged.
    const uint32_t damage = st.flags & ~(uint32_t)ZKLOG_RS_LIVE;
    healthy = r == 0 && damage == 0;
    if (r != 0)
      health = "the log cannot be opened for reading: " + std::to_string(r) + " (" + ZKLogResultText(r) + ")" +
               (st.problem[0] ? std::string(": ") + st.problem : std::string());
    else if (damage)
      health = std::string("damaged: ") + st.problem;
    else
      health = std::string("read-only open, no problem found") + ((st.flags & ZKLOG_RS_LIVE) ? ", a running host holds the log" : "");
    j += ",\"healthy\":" + std::string(healthy ? "true" : "false") + ",\"health\":" + JsonString(health);
    return j + "}";
  }
  // The quick check a host's viewer can make: the disk's own state.
  CZKFSDiskInfo info;
  int32_t r = m_disk->GetDiskInfo(&info);
  if (r != 0) {
    health = "the disk's state cannot be read: " + std::to_string(r) + " (" + ZKLogResultText(r) + ")";
  } else if (info.m_state & ZKDISK_ERROR) {
    // The error latch is reported ahead of the open state, so a disk with both conditions shows
    // the failed sector access.
    health = "the disk's error latch is set: a sector read or write failed (" + std::to_string(info.m_error) + ")";
  } else if (!(info.m_state & ZKDISK_LOGOPEN)) {
    health = "the log is not open";
  } else {
    healthy = true;
    health = std::string("log open") + ((info.m_state & ZKDISK_RUNNING) ? ", disk running" : "") + ", no error latched";
  }
  j += ",\"healthy\":" + std::string(healthy ? "true" : "false") + ",\"health\":" + JsonString(health);
  return j + "}";
}

void CZKViewer::OnInfo(const httplib::Request& req, httplib::Response& res) {
  Params p;
  std::string param, err = ParseParams(req.params, {}, m_catalog, &p, &param);
  if (!err.empty()) return SendError(res, 400, param + ": " + err, param);
  CZKTime now;
  now.FillCurrentTime(false);
  std::string j = "{\"title\":" + JsonString(m_title);
  j += ",\"now\":" + JsonString(TimeText(now.Get()));
  j += ",\"timezone\":" + JsonString(TimeZoneText());
  j += ",\"live\":" + std::string(m_live ? "true" : "false");
  j += ",\"types\":[";
  const std::vector<zkrecord::CatalogType> none;
  const std::vector<zkrecord::CatalogType>& types = m_catalog ? m_catalog->types : none;
  for (size_t i = 0; i < types.size(); ++i) {
    if (i) j += ",";
    j += "{\"type\":" + std::to_string(types[i].type) + ",\"name\":" + JsonString(types[i].name) +
         ",\"group\":" + JsonString(types[i].group) + ",\"description\":" + JsonString(types[i].description) +
         ",\"severity\":" + std::to_string(types[i].severity) + "}";
  }
  j += "],\"catalog\":{\"path\":" + JsonString(m_catalog ? m_catalog->path : "") +
       ",\"warning\":" + JsonString(m_catalogWarning) + "}";
  j += ",\"summary\":" + SummaryJson() + "}";
  SendJson(res, 200, j);
}

// Serves one page. Without a cursor it opens a new session; with one it takes the stored session
// and reads on where that stopped. If more may follow, the session is stored again under a new
// cursor. A failed read returns before that, which ends the search.
void CZKViewer::OnRecords(const httplib::Request& req, httplib::Response& res) {
  Params p;
  std::string param, err = ParseParams(req.params, With(kFilterParams, {"limit", "cursor"}), m_catalog, &p, &param);
  if (!err.empty()) return SendError(res, 400, param + ": " + err, param);
  const std::string client = ClientKey(req, res);
  std::shared_ptr<Session> s;
  if (!p.cursor.empty()) {
    s = TakeSession(client, p.cursor);
    if (!s) return SendError(res, 400, "cursor: unknown or expired; start the search again", "cursor");
    // TakeSession has already removed the session, so a request with other filters also uses up
    // the cursor.
    if (s->filter.Key() != p.filter.Key())
      return SendError(res, 400, "cursor: belongs to a search with other filters", "cursor");
  } else {
    s = std::make_shared<Session>();
    s->filter = p.filter;
    int32_t r;
    {
      CZKGuard g(s->lock);
      r = OpenSession(*s);
    }
    if (r != 0) return SendError(res, 500, "the log cannot be read: " + std::to_string(r) + " (" + ZKLogResultText(r) + ")");
  }
  std::vector<LogItem> items;
  int32_t r;
  bool more;
  {
    CZKGuard g(s->lock);
    r = Fetch(*s, p.limit, kBudgetPerPage, &items);
    // True as long as the end has not been reached or matches are waiting, so the last page can
    // turn out to be empty.
    more = !(s->end && s->pending.empty());
  }
  if (r != 0) return SendError(res, 500, "the log cannot be read: " + std::to_string(r) + " (" + ZKLogResultText(r) + ")");
  std::string j = "{\"records\":[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) j += ",";
    j += RecordJson(items[i], m_catalog.get());
  }
  j += "],\"next\":" + (more ? JsonString(KeepSession(client, s)) : std::string("null"));
  // False tells the client that the budget ran out first: with 65,536 records examined and 12
  // matches for a limit of 100, it gets those 12 and a cursor to go on with.
  j += ",\"complete\":" + std::string(items.size() == p.limit || !more ? "true" : "false") + "}";
  SendJson(res, 200, j);
}

void CZKViewer::OnExport(const httplib::Request& req, httplib::Response& res) {
  Params p;
  std::string param, err = ParseParams(req.params, With(kFilterParams, {"format", "guard", "labels"}), m_catalog, &p, &param);
  if (!err.empty()) return SendError(res, 400, param + ": " + err, param);
  if (p.format.empty()) return SendError(res, 400, "format: give csv or jsonl", "format");
  auto s = std::make_shared<Session>();
  s->filter = p.filter;
  int32_t r;
  {
    CZKGuard g(s->lock);
    // Opened before any output, while a failure can still be answered with status 500. Once the
    // streaming has begun, breaking it off is the sole way to report one.
    r = OpenSession(*s);
  }
  if (r != 0) return SendError(res, 500, "the log cannot be read: " + std::to_string(r) + " (" + ZKLogResultText(r) + ")");
  const bool csv = p.format == "csv";
  res.set_header("Content-Disposition", std::string("attachment; filename=\"zklog-export.") + p.format + "\"");
  // Shared, because the provider is called many times and the flag must outlive this method. An
  // export without a single match still gets its CSV header line.
  auto headerSent = std::make_shared<bool>(false);
  // Streamed: one batch of the reader per call, never the whole export in memory.
  res.set_chunked_content_provider(csv ? "text/csv; charset=utf-8" : "application/x-ndjson",
                                   [this, s, csv, headerSent, p](size_t, httplib::DataSink& sink) {
                                     std::string out;
                                     if (csv && !*headerSent) out = CsvHeader(p.labels);
                                     *headerSent = true;
                                     std::vector<LogItem> items;
                                     int32_t r;
                                     bool done;
                                     {
                                       CZKGuard g(s->lock);
                                       // Asking for a full batch with a budget of one read bounds
                                       // the memory of each call. A batch without a match writes
                                       // nothing and returns true, which makes httplib call again.
                                       r = Fetch(*s, kBatch, 1, &items);
                                       done = s->end && s->pending.empty();
                                     }
                                     for (const LogItem& item : items)
                                       out += csv ? CsvLine(item, m_catalog.get(), p.guard, p.labels)
                                                  : JsonLine(item, m_catalog.get(), p.labels);
                                     if (!out.empty() && !sink.write(out.data(), out.size())) return false;
                                     if (r != 0) return false;  // the client sees a cut-off export
                                     if (done) sink.done();
                                     return true;
                                   });
}

void CZKViewer::OnEvents(const httplib::Request& req, httplib::Response& res) {
  Params p;
  std::string param, err = ParseParams(req.params, kFilterParams, m_catalog, &p, &param);
  if (!err.empty()) return SendError(res, 400, param + ": " + err, param);
  if (!m_live) return SendError(res, 404, "live updates are off for this log: nothing writes it");
  uint64_t from;
  {
    CZKGuard g(m_livelock);
    if (m_streams >= kMaxStreams) return SendError(res, 503, "too many live streams are open");
    ++m_streams;
    // The stream begins with the next number to be given, so it carries what arrives after the
    // connection; older records come from /api/records.
    from = m_nextSeq;
  }
  struct Stream {
    uint64_t next;
    uint64_t lastWrite;
    bool started = false;
  };
  auto st = std::make_shared<Stream>(Stream{from, NowUs()});
  Filter filter = p.filter;
  res.set_header("X-Accel-Buffering", "no");
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, st, filter](size_t, httplib::DataSink& sink) {
        std::string out;
        // Sent on the first call without waiting for a record, so the browser sees the stream open
        // at once. "retry" asks it to reconnect after 2 seconds.
        if (!st->started) {
          out = "retry: 2000\n: live\n\n";
          st->started = true;
        }
        std::vector<std::pair<uint64_t, LogItem>> fresh;
        bool reset = false;
        {
          CZKGuard g(m_livelock);
          // Waits a quarter of a second at most, so that the thread returns to httplib regularly
          // even on a quiet log. The loop tests again after each wake-up, because signals also
          // come when nothing is new.
          const CZKCondition::Clock::time_point until = CZKCondition::After(250);
          while (!m_stopping && m_nextSeq <= st->next)
            if (!m_livechanged.WaitUntil(m_livelock, until)) break;
          if (m_stopping) return false;
          // A reset takes a sequence number of its own, so one at or past `next` has happened
          // since this stream last looked.
          reset = m_resetSeq >= st->next;
          for (const auto& e : m_ring)
            if (e.first >= st->next) fresh.push_back(e);
          if (!m_ring.empty() && m_ring.front().first > st->next) reset = true;  // fell behind the ring
          // Moved on under the same lock that copied the ring, so no record is skipped or sent
          // twice. Filtering, formatting and sending then run without the lock.
          st->next = m_nextSeq;
        }
        if (reset) out += "event: reset\ndata: {}\n\n";
        for (const auto& e : fresh)
          if (filter.Matches(e.second))
            out += "id: " + std::to_string(e.first) + "\nevent: record\ndata: " + RecordJson(e.second, m_catalog.get()) + "\n\n";
        // After ten seconds without output an SSE comment line is sent. Browsers ignore it, but
        // the write keeps the connection in use and fails once the client is gone.
        if (out.empty() && NowUs() - st->lastWrite > 10ull * 1000 * 1000) out = ": ping\n\n";
        if (out.empty()) return true;
        st->lastWrite = NowUs();
        return sink.write(out.data(), out.size());
      },
      [this](bool) {
        // httplib calls this when the stream ends, for whatever reason. It returns the place taken
        // above, without which four ended streams would block all later ones.
        CZKGuard g(m_livelock);
        --m_streams;
      });
}

// --- Threads --------------------------------------------------------------

void CZKViewer::OnWatch() {
  ZKLOGHANDLE h = 0;
  if (OpenLog(&h) != 0) return;
  std::vector<LogItem> top;  // the newest records as of the last look, newest first
  bool first = true;
  for (;;) {
    if (!first) {
      CZKGuard g(m_livelock);
      const CZKCondition::Clock::time_point until = CZKCondition::After(m_pollMs);
      while (!m_stopping)
        if (!m_livechanged.WaitUntil(m_livelock, until)) break;
      if (m_stopping) break;
    }
    // Read newest first until the old top is found again.
    std::vector<LogItem> fresh;
    size_t found = std::string::npos;
    bool end = ZKLogSetup(h, 0, 0, 0xFFFFFFFFu) != 0;
    // On a quiet log the old top lies within the first few records, so each look starts with a
    // small read; larger batches follow if 64 records do not reach it.
    uint32_t want = 64;
    while (!end && found == std::string::npos && fresh.size() < kWatchWindow + kTopRecords) {
      IZKFSLogList list;
      int32_t r = ZKLogRead(h, &list, want);
      want = kBatch;
      for (ZKLISTNODE* n = list.GetHead(); n; n = n->next) fresh.push_back(*static_cast<const LogItem*>(n->data));
      end = r != 0;
      if (top.empty()) continue;
      // Looks for the whole remembered run, not a single record, since identical records could
      // otherwise match too early. If the top was R9 R8 R7 and the log now begins R11 R10 R9 R8
      // R7, `found` is 2 and the two records before it are new.
      for (size_t i = 0; i + top.size() <= fresh.size() && found == std::string::npos; ++i) {
        bool same = true;
        for (size_t k = 0; k < top.size() && same; ++k) same = memcmp(&fresh[i + k], &top[k], sizeof(LogItem)) == 0;
        if (same) found = i;
      }
    }
    if (top.empty() && end) found = fresh.size();  // every record is new
    if (first) found = 0;                          // what is there at start is not new
    // Replaced even when the old top was not found, so that the next look starts from the present
    // state instead of resetting again.
    top.assign(fresh.begin(), fresh.begin() + std::min(fresh.size(), kTopRecords));
    {
      CZKGuard g(m_livelock);
      if (found == std::string::npos) {
        m_resetSeq = m_nextSeq++;  // more new records than one look finds, or a cleared log
      } else {
        // `fresh` is newest first while the ring and its numbers run oldest first, so the new
        // records are added from the back: with `found` 2, fresh[1] gets its number before
        // fresh[0].
        for (size_t i = found; i-- > 0;) {
          m_ring.push_back({m_nextSeq++, fresh[i]});
          if (m_ring.size() > kRingSize) m_ring.pop_front();
          if (m_counted) {
            ++m_records;
            if (TimeValid(fresh[i].time) && fresh[i].time > m_newest) m_newest = fresh[i].time;
          }
        }
      }
    }
    if (!first) m_livechanged.SignalAll();
    first = false;
  }
  ZKLogClose(h);
}

// Reads the whole log once in the background for the totals SummaryJson shows, keeping its results
// in locals until the end. If the setup already reports ZK_ERR_EOF the loop is skipped and a count
// of zero is published.
void CZKViewer::OnCount() {
  ZKLOGHANDLE h = 0;
  if (OpenLog(&h) != 0) return;
  uint64_t n = 0;
  uint32_t oldest = 0, newest = 0;
  int32_t r = ZKLogSetup(h, 0, 0, 0xFFFFFFFFu);
  while (r == 0) {
    IZKFSLogList list;
    r = ZKLogRead(h, &list, kBatch);
    for (ZKLISTNODE* node = list.GetHead(); node; node = node->next) {
      const LogItem* item = static_cast<const LogItem*>(node->data);
      ++n;
      // A record with an invalid time counts towards the total but must not stretch the range from
      // oldest to newest.
      if (!TimeValid(item->time)) continue;
      if (!oldest || item->time < oldest) oldest = item->time;
      if (item->time > newest) newest = item->time;
    }
    // Taken once per batch, so that Stop waits for one read at most and not for the rest of the
    // log.
    CZKGuard g(m_livelock);
    if (m_stopping) break;
  }
  ZKLogClose(h);
  CZKGuard g(m_livelock);
  // Anything but a pass that reached the end, be it a failed read or a stop, leaves the totals
  // unpublished rather than showing a partial count.
  if (r != ZK_ERR_EOF) return;
  m_records = n;
  m_oldest = oldest;
  m_newest = std::max(m_newest, newest);
  m_counted = true;
}

}  // namespace zkviewer
