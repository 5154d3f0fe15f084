// One call is a chain of hops (the request and the redirects it follows);
// each hop is one easy handle run on a multi handle borrowed from a pool.
//
// Why a pool of multi handles instead of one CURLSH sharing the connection
// cache: libcurl 7.88 does not support sharing connections between threads
// that run transfers at the same time. A multi handle owns its connection
// cache; handing whole multi handles from call to call (one call at a time
// each) lets sequential requests of short-lived clients reuse connections
// while concurrent calls never touch the same cache. DNS answers and TLS
// sessions, which libcurl does share safely under locks, live in one CURLSH.
#include "net/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/gofmt.h"
#include "core/strings.h"
#include "net/ip.h"
#include "net/proxy.h"
#include "platform/curl_library.h"

namespace velmor::net {

namespace {

using core::Context;
using core::Error;
using core::Fail;
using core::Result;
using core::Status;
using core::URL;
using Clock = std::chrono::steady_clock;

// libcurl's receive buffer for requests that read a whole body (libcurl
// allows up to 512 KB; curl's own tool uses 100 KB).
constexpr long kWholeBodyBuffer = 128 << 10;

// ---- Process-wide libcurl state -------------------------------------------

std::once_flag g_init_once;
// Set by GlobalInit once libcurl is loaded; every use comes after a
// request's call to it (or from a handle that such a request made).
const platform::CurlLibrary* g_curl = nullptr;
std::string g_curl_failure;
CURLSH* g_share = nullptr;
std::array<std::mutex, CURL_LOCK_DATA_LAST> g_share_locks;

void ShareLock(CURL*, curl_lock_data data, curl_lock_access, void*) {
  g_share_locks[static_cast<size_t>(data)].lock();
}
void ShareUnlock(CURL*, curl_lock_data data, void*) {
  g_share_locks[static_cast<size_t>(data)].unlock();
}

// Idle multi handles, most recently used last, so that sequential calls get
// the handle whose cache holds the connection they just used.
class MultiPool {
 public:
  MultiPool() = default;
  MultiPool(const MultiPool&) = delete;
  MultiPool& operator=(const MultiPool&) = delete;
  ~MultiPool() {
    for (CURLM* m : idle_) g_curl->multi_cleanup(m);
  }

  CURLM* Acquire() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURLM* m = idle_.back();
        idle_.pop_back();
        return m;
      }
    }
    CURLM* m = g_curl->multi_init();
    if (m != nullptr) g_curl->multi_setopt(m, CURLMOPT_MAXCONNECTS, 10L);
    return m;
  }

  void Release(CURLM* m) {
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(m);
        return;
      }
    }
    g_curl->multi_cleanup(m);
  }

 private:
  static constexpr size_t kMaxIdle = 8;
  std::mutex mu_;
  std::vector<CURLM*> idle_;
};

// The pool of clients without an address hook; never destroyed, so no
// thread still finishing a call at exit meets a dead pool.
MultiPool& SharedPool() {
  static MultiPool* pool = new MultiPool;
  return *pool;
}

class MultiLease {
 public:
  explicit MultiLease(MultiPool& pool) : pool_(pool), multi_(pool.Acquire()) {}
  ~MultiLease() {
    if (multi_ != nullptr) pool_.Release(multi_);
  }
  MultiLease(const MultiLease&) = delete;
  MultiLease& operator=(const MultiLease&) = delete;
  CURLM* get() const { return multi_; }

 private:
  MultiPool& pool_;
  CURLM* multi_;
};

struct EasyDeleter {
  void operator()(CURL* e) const { g_curl->easy_cleanup(e); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { g_curl->slist_free_all(l); }
};

// ---- Small text helpers ------------------------------------------------------

using core::EqualFold;

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Go's urlErrorOp: "POST" -> "Post".
std::string GoOp(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op(1, method[0]);
  if (op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
  op += core::AsciiLower(method.substr(1));
  return op;
}

// The address as error texts show it: a password becomes ***.
std::string DisplayURL(const URL& u) {
  if (!u.has_password) return u.String();
  URL copy = u;
  copy.password.clear();
  std::string s = copy.String();
  size_t start = s.find("//");
  size_t at = start == std::string::npos ? std::string::npos : s.find('@', start + 2);
  if (at != std::string::npos && at > 0 && s[at - 1] == ':') s.insert(at, "***");
  return s;
}

// The address handed to libcurl: no fragment, and the bytes libcurl's
// stricter parser refuses (blanks, controls, non-ASCII), which Go's lenient
// reading lets through, percent-encoded.
std::string WireURL(const URL& u) {
  URL copy = u;
  copy.fragment.clear();
  copy.raw_fragment.clear();
  std::string s = copy.String();
  std::string out;
  out.reserve(s.size());
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string ErrnoText(int err) {
  std::string text = std::error_code(err, std::generic_category()).message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] += 'a' - 'A';
  return text;
}

// Go's url.Error: `Op "URL": reason`, keeping reason as the cause.
Error URLError(std::string_view op, std::string_view url, const Error& reason) {
  std::string msg(op);
  msg += ' ';
  msg += core::Quote(url);
  msg += ": ";
  msg += reason.Message();
  return Error::Wrap(std::move(msg), reason);
}

bool IsDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) return true;
  return sub.size() > parent.size() && sub.ends_with(parent) &&
         sub[sub.size() - parent.size() - 1] == '.';
}

bool SendsBody(std::string_view method, const std::string& body) {
  return !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
}

// ---- One hop -----------------------------------------------------------------

// What a hop learned; filled by libcurl's callbacks on the calling thread.
struct Hop {
  // Set up by the caller.
  const ClientOptions* opts = nullptr;
  const URL* url = nullptr;
  const Context* ctx = nullptr;
  std::string method;
  bool via_proxy = false;
  std::string proxy_host;
  bool streaming = false;
  const BodyFunc* on_body = nullptr;
  const HeadFunc* on_head = nullptr;
  int64_t limit = -1;
  int requests = 0;  // requests made in the chain, this one included
  bool gzip_requested = false;

  // The response.
  int status = 0;
  Headers headers;
  bool head_done = false;
  enum class Mode { kUndecided, kFinal, kRedirect } mode = Mode::kUndecided;
  std::string body;
  bool truncated = false;
  bool stopped_by_caller = false;
  size_t discarded = 0;
  bool discard_abort = false;

  // Redirect decided in the header callback.
  std::optional<URL> next;
  std::string next_method;
  bool next_keeps_body = false;
  std::optional<Error> redirect_error;

  // Dialing.
  const std::vector<std::string>* planned = nullptr;  // the only addresses allowed, when set
  std::string last_addr;  // "ip:port" / "[ip]:port" of the last connect attempt
  int vet_refused = 0;
  int vet_allowed = 0;
  std::optional<Error> vet_error;

  Clock::time_point last_data;
  std::exception_ptr exception;

  Response Head() const {
    Response r;
    r.status = status;
    r.headers = headers;
    r.url = url->String();
    return r;
  }
};

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Decides what the hop's response is once its header block is complete.
// Returns false to abort the transfer.
bool FinishHead(Hop& hop) {
  const ClientOptions& o = *hop.opts;
  std::string loc = hop.headers.Value("Location");
  if (o.follow_redirects && IsRedirectStatus(hop.status) && !loc.empty()) {
    auto ref = core::ParseURL(loc);
    if (!ref) {
      hop.redirect_error = Error::Wrap(
          "failed to parse Location header " + core::Quote(loc) + ": " + ref.error().Message(),
          ref.error());
      return false;
    }
    URL next = core::ResolveReference(*hop.url, *ref);
    std::string method = hop.method;
    bool keep_body = true;
    if (hop.status == 301 || hop.status == 302 || hop.status == 303) {
      keep_body = false;
      if (method != "GET" && method != "HEAD") method = "GET";
    }
    int max = o.max_redirects < 1 ? 10 : o.max_redirects;
    std::optional<Error> refusal;
    if (hop.requests >= max) {
      refusal = Error::New("stopped after " + std::to_string(max) + " redirects");
    } else if (o.on_redirect) {
      RedirectInfo info{next, next.String(), method, hop.status, hop.requests, hop.ctx};
      Status s = o.on_redirect(info);
      if (!s) refusal = s.error();
    }
    if (!refusal) {
      hop.mode = Hop::Mode::kRedirect;
      hop.next = std::move(next);
      hop.next_method = std::move(method);
      hop.next_keeps_body = keep_body;
      return true;
    }
    if (!core::Is(*refusal, ErrUseLastResponse)) {
      hop.redirect_error = std::move(refusal);
      return false;
    }
  }
  hop.mode = Hop::Mode::kFinal;
  if (hop.gzip_requested && EqualFold(hop.headers.Value("Content-Encoding"), "gzip")) {
    // libcurl hands over the decoded body; the headers describe the
    // encoded one.
    hop.headers.Remove("Content-Encoding");
    hop.headers.Remove("Content-Length");
  }
  if (!hop.streaming) {
    // Room for the announced body at once (within the caller's limit):
    // growing a large body step by step copies it over and over.
    constexpr uint64_t kReserveAtMost = 64 << 20;
    const std::string length = hop.headers.Value("Content-Length");
    const char* end = length.data() + length.size();
    uint64_t n = 0;
    if (auto [at, ec] = std::from_chars(length.data(), end, n); ec == std::errc() && at == end) {
      if (hop.limit >= 0) n = std::min(n, static_cast<uint64_t>(hop.limit));
      hop.body.reserve(static_cast<size_t>(std::min(n, kReserveAtMost)));
    }
  }
  if (hop.streaming && hop.on_head != nullptr && *hop.on_head) {
    if (!(*hop.on_head)(hop.Head())) {
      hop.stopped_by_caller = true;
      return false;
    }
  }
  return true;
}

size_t HeaderCallback(char* data, size_t size, size_t n, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  size_t total = size * n;
  hop.last_data = Clock::now();
  try {
    std::string_view line(data, total);
    if (line.starts_with("HTTP/")) {
      // A new header block: a 1xx answer before the real one, or the first.
      hop.headers = Headers();
      hop.status = 0;
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        int code = 0;
        for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
          code = code * 10 + (line[i] - '0');
        }
        hop.status = code;
      }
      return total;
    }
    std::string_view trimmed = TrimSpace(line);
    if (trimmed.empty()) {
      if (hop.status >= 100 && hop.status < 200) return total;  // wait for the final answer
      hop.head_done = true;
      return FinishHead(hop) ? total : 0;
    }
    if ((line[0] == ' ' || line[0] == '\t') && !hop.headers.Empty()) {
      // An obsolete folded continuation of the previous field.
      std::vector<Headers::Field> fields = hop.headers.Fields();
      fields.back().value += ' ';
      fields.back().value += trimmed;
      hop.headers = Headers();
      for (auto& f : fields) hop.headers.Add(std::move(f.name), std::move(f.value));
      return total;
    }
    size_t colon = trimmed.find(':');
    if (colon == std::string_view::npos) return total;
    hop.headers.Add(std::string(TrimSpace(trimmed.substr(0, colon))),
                    std::string(TrimSpace(trimmed.substr(colon + 1))));
    return total;
  } catch (...) {
    hop.exception = std::current_exception();
    return 0;
  }
}

size_t WriteCallback(char* data, size_t size, size_t n, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  size_t total = size * n;
  hop.last_data = Clock::now();
  try {
    if (hop.mode == Hop::Mode::kRedirect) {
      // Read a small redirect body to the end so the connection can be
      // reused; give up on a large one.
      constexpr size_t kSlurp = 2048;
      hop.discarded += total;
      if (hop.discarded > kSlurp) {
        hop.discard_abort = true;
        return 0;
      }
      return total;
    }
    std::string_view chunk(data, total);
    if (hop.streaming) {
      if (*hop.on_body && !(*hop.on_body)(chunk)) {
        hop.stopped_by_caller = true;
        return 0;
      }
      return total;
    }
    if (hop.limit >= 0) {
      auto room = static_cast<size_t>(hop.limit) -
                  std::min(hop.body.size(), static_cast<size_t>(hop.limit));
      if (chunk.size() > room) {
        hop.body.append(chunk.substr(0, room));
        hop.truncated = true;
        return 0;
      }
    }
    hop.body.append(chunk);
    return total;
  } catch (...) {
    hop.exception = std::current_exception();
    return 0;
  }
}

curl_socket_t OpenSocketCallback(void* user, curlsocktype purpose, curl_sockaddr* addr) {
  auto& hop = *static_cast<Hop*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  try {
    DialTarget target;
    target.host = hop.via_proxy ? hop.proxy_host : hop.url->host;
    target.via_proxy = hop.via_proxy;
    char buf[INET6_ADDRSTRLEN] = {};
    if (addr->family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(&addr->addr);
      inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
      target.ip = buf;
      target.port = ntohs(sin->sin_port);
      hop.last_addr = target.ip + ":" + std::to_string(target.port);
    } else if (addr->family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
      if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
        inet_ntop(AF_INET, sin6->sin6_addr.s6_addr + 12, buf, sizeof buf);
        target.ip = buf;
        target.port = ntohs(sin6->sin6_port);
        hop.last_addr = target.ip + ":" + std::to_string(target.port);
      } else {
        inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
        target.ip = buf;
        target.port = ntohs(sin6->sin6_port);
        hop.last_addr = "[" + target.ip + "]:" + std::to_string(target.port);
      }
    } else {
      return CURL_SOCKET_BAD;
    }
    if (hop.planned != nullptr &&
        std::find(hop.planned->begin(), hop.planned->end(), target.ip) == hop.planned->end()) {
      ++hop.vet_refused;
      hop.vet_error = Error::New("connection to " + target.ip + " was not planned");
      return CURL_SOCKET_BAD;
    }
    if (hop.opts->vet_address) {
      Status s = hop.opts->vet_address(target);
      if (!s) {
        ++hop.vet_refused;
        hop.vet_error = s.error();
        return CURL_SOCKET_BAD;
      }
    }
    ++hop.vet_allowed;
  } catch (...) {
    hop.exception = std::current_exception();
    return CURL_SOCKET_BAD;
  }
  // Close-on-exec, so commands the program starts never inherit it.
  int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// The reason for a transfer that libcurl ended with an error.
Error CurlReason(CURLcode code, const Hop& hop, CURL* easy, const char* errbuf) {
  std::string proxy_prefix = hop.via_proxy ? "proxyconnect tcp: " : "";
  long os_errno = 0;
  g_curl->easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  std::string curl_text = errbuf[0] != '\0' ? std::string(errbuf) : g_curl->easy_strerror(code);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return Error::Wrap("dial tcp: lookup " + hop.url->host + ": no such host", ErrNoSuchHost);
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Error::Wrap("proxyconnect tcp: dial tcp: lookup " + hop.proxy_host + ": no such host",
                         ErrNoSuchHost);
    case CURLE_COULDNT_CONNECT: {
      if (hop.vet_refused > 0 && hop.vet_allowed == 0 && hop.vet_error) {
        return proxy_prefix.empty() ? *hop.vet_error : Error::Prefix(proxy_prefix, *hop.vet_error);
      }
      if (os_errno == 0 || hop.last_addr.empty()) return Error::New(proxy_prefix + curl_text);
      std::string text = proxy_prefix + "dial tcp " + hop.last_addr +
                         ": connect: " + ErrnoText(static_cast<int>(os_errno));
      if (os_errno == ECONNREFUSED) return Error::Wrap(std::move(text), ErrConnectionRefused);
      if (os_errno == ETIMEDOUT) return Error::Wrap(std::move(text), ErrTimeout);
      return Error::New(std::move(text));
    }
    case CURLE_OPERATION_TIMEDOUT: {
      // Only the connect limit is given to libcurl, so this is set-up time.
      curl_off_t connected = 0;
      g_curl->easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
      if (connected == 0) {
        std::string addr = hop.last_addr.empty() ? "" : " " + hop.last_addr;
        return Error::Wrap(proxy_prefix + "dial tcp" + addr + ": i/o timeout", ErrTimeout);
      }
      return Error::Wrap("net/http: TLS handshake timeout", ErrTimeout);
    }
    case CURLE_GOT_NOTHING:
      return Error::New("EOF");
    case CURLE_PARTIAL_FILE:
      return Error::New("unexpected EOF");
    case CURLE_RECV_ERROR:
      if (os_errno != 0) return Error::New("read: " + ErrnoText(static_cast<int>(os_errno)));
      return Error::New(curl_text);
    case CURLE_SEND_ERROR:
      if (os_errno != 0) return Error::New("write: " + ErrnoText(static_cast<int>(os_errno)));
      return Error::New(curl_text);
    default:
      return Error::New(curl_text);
  }
}

}  // namespace

bool GlobalInit() {
  std::call_once(g_init_once, [] {
    const platform::CurlLibrary* curl = platform::LoadCurl(g_curl_failure);
    if (curl == nullptr) return;
    curl->global_init(CURL_GLOBAL_DEFAULT);
    g_share = curl->share_init();
    if (g_share != nullptr) {
      curl->share_setopt(g_share, CURLSHOPT_LOCKFUNC, ShareLock);
      curl->share_setopt(g_share, CURLSHOPT_UNLOCKFUNC, ShareUnlock);
      curl->share_setopt(g_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl->share_setopt(g_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    g_curl = curl;
  });
  return g_curl != nullptr;
}

// ---- Headers -----------------------------------------------------------------

void Headers::Add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

void Headers::Set(std::string name, std::string value) {
  Remove(name);
  Add(std::move(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.name, name); });
}

std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.name, name)) return f.value;
  }
  return std::nullopt;
}

std::string Headers::Value(std::string_view name) const { return Get(name).value_or(""); }

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.name, name)) out.push_back(f.value);
  }
  return out;
}

bool Headers::Has(std::string_view name) const { return Get(name).has_value(); }

// ---- Client ------------------------------------------------------------------

struct Client::Impl {
  ClientOptions opts;
  ProxySelector proxy;
  std::shared_ptr<MultiPool> own_pool;  // set when vet_address or dial_plan is

  MultiPool& Pool() const { return own_pool ? *own_pool : SharedPool(); }
};

Client::Client() : Client(ClientOptions()) {}

Client::Client(ClientOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->opts = std::move(options);
  if (!impl->opts.proxy.empty()) {
    impl->proxy = ProxySelector::Explicit(impl->opts.proxy);
  } else if (impl->opts.proxy_from_environment) {
    impl->proxy = ProxySelector::Environment(ProxyEnvironment::FromEnvironment());
  }
  if (impl->opts.vet_address || impl->opts.dial_plan) {
    impl->own_pool = std::make_shared<MultiPool>();
  }
  impl_ = std::move(impl);
}

const ClientOptions& Client::Options() const { return impl_->opts; }

Result<std::optional<URL>> Client::ProxyFor(const URL& target) const {
  return impl_->proxy.For(target);
}

namespace {

// Runs one request chain for a client.
class Call {
 public:
  Call(const ClientOptions& opts, const ProxySelector& proxy, MultiPool& pool, const Context& ctx)
      : opts_(opts), proxy_(proxy), pool_(pool), ctx_(ctx) {}

  Result<Response> Run(const Request& req, bool streaming, const BodyFunc* on_body,
                       const HeadFunc* on_head) {
    std::string method = req.method.empty() ? "GET" : req.method;
    std::string op = GoOp(method);
    if (!GlobalInit()) return Fail(g_curl_failure);
    auto parsed = core::ParseURL(req.url);
    if (!parsed) return Fail(parsed.error());
    URL url = std::move(*parsed);
    if (url.scheme != "http" && url.scheme != "https") {
      return Fail(URLError(op, DisplayURL(url),
                           Error::New("unsupported protocol scheme " + core::Quote(url.scheme))));
    }
    if (url.host.empty()) {
      return Fail(URLError(op, DisplayURL(url), Error::New("http: no Host in request URL")));
    }

    if (opts_.timeout.count() > 0) {
      deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(opts_.timeout);
    }
    const URL initial = url;
    Headers headers = req.headers;
    std::string body = req.body;
    int64_t limit = req.max_body_bytes.value_or(opts_.max_body_bytes);

    for (int requests = 1;; ++requests) {
      if (auto err = ctx_.Err()) return Fail(URLError(op, DisplayURL(url), *err));
      if (url.scheme != "http" && url.scheme != "https") {
        return Fail(URLError(op, DisplayURL(url),
                             Error::New("unsupported protocol scheme " + core::Quote(url.scheme))));
      }
      Hop hop;
      hop.opts = &opts_;
      hop.url = &url;
      hop.ctx = &ctx_;
      hop.method = method;
      hop.streaming = streaming;
      hop.on_body = on_body;
      hop.on_head = on_head;
      hop.limit = limit;
      hop.requests = requests;

      Status ran = RunHop(hop, headers, body);
      if (hop.exception) std::rethrow_exception(hop.exception);
      if (!ran) return Fail(URLError(op, DisplayURL(url), ran.error()));

      if (hop.mode != Hop::Mode::kRedirect) {
        Response resp = hop.Head();
        resp.body = std::move(hop.body);
        resp.truncated = hop.truncated;
        return resp;
      }

      // Follow the redirect.
      URL next = std::move(*hop.next);
      std::string referer = RefererFor(url, next);
      if (!hop.next_keeps_body) {
        body.clear();
        headers.Remove("Content-Type");
        headers.Remove("Content-Length");
      }
      method = hop.next_method;
      std::string ihost = core::AsciiLower(initial.host);
      std::string dhost = core::AsciiLower(next.host);
      if (!IsDomainOrSubdomain(dhost, ihost)) {
        for (const char* name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) {
          headers.Remove(name);
        }
      }
      if (!req.headers.Has("Referer")) {
        headers.Remove("Referer");
        if (!referer.empty()) headers.Add("Referer", referer);
      }
      url = std::move(next);
    }
  }

 private:
  // Go's refererForURL: the previous address without user info, none when
  // going from https to http.
  static std::string RefererFor(const URL& last, const URL& next) {
    if (last.scheme == "https" && next.scheme == "http") return {};
    URL copy = last;
    copy.user.clear();
    copy.password.clear();
    copy.has_user = false;
    copy.has_password = false;
    copy.fragment.clear();
    copy.raw_fragment.clear();
    return copy.String();
  }

  static std::string DefaultPort(std::string_view scheme) {
    if (scheme == "https") return "443";
    if (scheme == "socks5" || scheme == "socks5h") return "1080";
    return "80";
  }

  // One hop: its proxy, where its connection may go, and the attempts.
  Status RunHop(Hop& hop, const Headers& headers, const std::string& body) {
    auto proxy = proxy_.For(*hop.url);
    if (!proxy) return Fail(proxy.error());
    if (*proxy) {
      // The port written out, with the defaults Go uses (libcurl would
      // take 1080 for every proxy kind).
      if ((*proxy)->port.empty()) (*proxy)->port = DefaultPort((*proxy)->scheme);
      hop.via_proxy = true;
      hop.proxy_host = (*proxy)->host;
    }
    // The proxy's target, checked before the proxy hears of it (after the
    // proxy itself: a refused proxy needs no look-up of the target).
    std::vector<std::string> target_pins;
    auto check_target = [&]() -> Status {
      if (!hop.via_proxy || !opts_.proxy_target_plan) return {};
      DialTarget dest;
      dest.host = hop.url->host;
      std::string dest_port = hop.url->port.empty() ? DefaultPort(hop.url->scheme) : hop.url->port;
      dest.port = static_cast<uint16_t>(std::stoi(dest_port));
      auto checked = opts_.proxy_target_plan(ctx_, dest);
      if (!checked) return Fail(checked.error());
      // A socks5:// proxy is handed an address that libcurl looks up: the
      // checked ones, pinned like a direct connection's.
      if (!*checked || (*proxy)->scheme != "socks5" || ParseIP(dest.host)) return {};
      std::string pinned;
      for (const std::string& address : **checked) {
        if (!pinned.empty()) pinned += ",";
        pinned += address.find(':') != std::string::npos ? "[" + address + "]" : address;
      }
      if (pinned.empty()) return Fail(Error::New("no address to connect to for " + dest.host));
      std::string entry = dest.host + ":" + dest_port;
      target_pins = {"-" + entry, entry + ":" + pinned};
      return {};
    };
    auto with_target_pins = [&](std::vector<std::string> pins) {
      pins.insert(pins.end(), target_pins.begin(), target_pins.end());
      return pins;
    };
    if (!opts_.dial_plan) {
      if (Status st = check_target(); !st) return st;
      return RunAttempt(hop, headers, body, *proxy, target_pins);
    }

    DialTarget target;
    target.host = hop.via_proxy ? (*proxy)->host : hop.url->host;
    std::string port = hop.via_proxy ? (*proxy)->port : hop.url->port;
    if (port.empty()) port = DefaultPort(hop.url->scheme);
    target.port = static_cast<uint16_t>(std::stoi(port));
    target.via_proxy = hop.via_proxy;
    // Go's transport names a failed proxy connection this way.
    auto reason = [&](const Error& err) {
      return hop.via_proxy ? Error::Prefix("proxyconnect tcp: ", err) : err;
    };
    auto plan = opts_.dial_plan(ctx_, target);
    if (!plan) return Fail(reason(plan.error()));
    if (Status st = check_target(); !st) return st;
    // Any earlier pin of this host is dropped first; the plan's addresses
    // replace it.
    std::string entry = target.host + ":" + port;
    if (!*plan) return RunAttempt(hop, headers, body, *proxy, with_target_pins({"-" + entry}));
    const std::vector<std::string>& addresses = **plan;
    if (addresses.empty()) return Fail(Error::New("no address to connect to for " + target.host));

    const Hop initial = hop;
    std::optional<Error> last;
    for (const std::string& address : addresses) {
      hop = initial;
      std::vector<std::string> one{address};
      hop.planned = &one;
      std::string pinned = address.find(':') != std::string::npos ? "[" + address + "]" : address;
      bool connected = true;
      Status ran =
          RunAttempt(hop, headers, body, *proxy,
                     with_target_pins({"-" + entry, entry + ":" + pinned}), &connected);
      hop.planned = nullptr;
      if (ran || connected || hop.exception) return ran;
      last = ran.error();
      if (ctx_.Err() || (deadline_ && Clock::now() >= *deadline_)) break;
    }
    if (opts_.dial_failed && last) {
      Error failed = opts_.dial_failed(target, *last);
      // The attempt's reason already starts with "proxyconnect tcp: ";
      // say it once, in front.
      constexpr std::string_view kProxyPrefix = "proxyconnect tcp: ";
      std::string text = failed.Message();
      size_t at = text.find(kProxyPrefix);
      if (!hop.via_proxy || at == std::string::npos) return Fail(reason(failed));
      text.erase(at, kProxyPrefix.size());
      return Fail(Error::Wrap(std::string(kProxyPrefix) + text, failed));
    }
    return Fail(*last);
  }

  // One attempt at a hop. pins go to CURLOPT_RESOLVE. connected, when
  // given, tells whether the failure came after a connection was made
  // (false: it failed while connecting, so another address may be tried).
  Status RunAttempt(Hop& hop, const Headers& headers, const std::string& body,
                    const std::optional<URL>& proxy, const std::vector<std::string>& pins,
                    bool* connected = nullptr) {

    std::unique_ptr<CURL, EasyDeleter> easy(g_curl->easy_init());
    if (!easy) return Fail("curl_easy_init failed");
    CURL* e = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {};

    std::string wire = WireURL(*hop.url);
    g_curl->easy_setopt(e, CURLOPT_URL, wire.c_str());
    g_curl->easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Planned connections pin their addresses in the DNS cache; that cache
    // stays with the client's own multi handles instead of the shared one.
    if (g_share != nullptr && !opts_.dial_plan) g_curl->easy_setopt(e, CURLOPT_SHARE, g_share);
    g_curl->easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    g_curl->easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    g_curl->easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    g_curl->easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    g_curl->easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    g_curl->easy_setopt(e, CURLOPT_HEADERFUNCTION, HeaderCallback);
    g_curl->easy_setopt(e, CURLOPT_HEADERDATA, &hop);
    g_curl->easy_setopt(e, CURLOPT_WRITEFUNCTION, WriteCallback);
    g_curl->easy_setopt(e, CURLOPT_WRITEDATA, &hop);
    // A whole body is read in larger pieces than libcurl's 16 KB: fewer
    // reads from the socket and calls of the write callback. Streams keep
    // the default (their pieces come as they arrive anyway).
    if (!hop.streaming) g_curl->easy_setopt(e, CURLOPT_BUFFERSIZE, kWholeBodyBuffer);
    g_curl->easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OpenSocketCallback);
    g_curl->easy_setopt(e, CURLOPT_OPENSOCKETDATA, &hop);
    g_curl->easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    g_curl->easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
    g_curl->easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
    g_curl->easy_setopt(e, CURLOPT_MAXAGE_CONN, 30L);
    if (opts_.connect_timeout.count() > 0) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(opts_.connect_timeout).count();
      g_curl->easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ms));
    }
    // An empty proxy text also keeps libcurl from reading the environment
    // itself; the environment's rules are applied above.
    std::string proxy_text = proxy ? proxy->String() : std::string();
    g_curl->easy_setopt(e, CURLOPT_PROXY, proxy_text.c_str());
    g_curl->easy_setopt(e, CURLOPT_NOPROXY, "");

    const std::string& method = hop.method;
    bool send_body = SendsBody(method, body) && method != "HEAD";
    if (method == "HEAD") {
      g_curl->easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method != "GET" || send_body) {
      g_curl->easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (send_body) {
      g_curl->easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      g_curl->easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    }

    std::unique_ptr<curl_slist, SlistDeleter> list;
    auto append = [&](const std::string& line) {
      curl_slist* next = g_curl->slist_append(list.get(), line.c_str());
      if (next != nullptr) {
        (void)list.release();
        list.reset(next);
      }
    };
    for (const auto& f : headers.Fields()) {
      // "Name;" is libcurl's way to send a field with an empty value.
      append(f.value.empty() ? f.name + ";" : f.name + ": " + f.value);
    }
    // Only what the caller asked for: no "Expect: 100-continue" wait, no
    // default Accept, no form Content-Type on bodies.
    if (!headers.Has("Expect")) append("Expect:");
    if (!headers.Has("Accept")) append("Accept:");
    if (send_body && !headers.Has("Content-Type")) append("Content-Type:");
    g_curl->easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
    std::unique_ptr<curl_slist, SlistDeleter> resolve;
    for (const std::string& pin : pins) {
      curl_slist* next = g_curl->slist_append(resolve.get(), pin.c_str());
      if (next != nullptr) {
        (void)resolve.release();
        resolve.reset(next);
      }
    }
    if (resolve) g_curl->easy_setopt(e, CURLOPT_RESOLVE, resolve.get());
    if (!headers.Has("Accept-Encoding") && !headers.Has("Range") && method != "HEAD") {
      g_curl->easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
      hop.gzip_requested = true;
    }

    MultiLease lease(pool_);
    CURLM* multi = lease.get();
    if (multi == nullptr) return Fail("curl_multi_init failed");
    if (g_curl->multi_add_handle(multi, e) != CURLM_OK) return Fail("curl_multi_add_handle failed");

    hop.last_data = Clock::now();
    std::optional<Error> stop;
    CURLcode result = CURLE_OK;
    bool finished = false;
    {
      core::DoneRegistration wake = ctx_.OnDone([multi] { g_curl->multi_wakeup(multi); });
      for (;;) {
        int running = 0;
        CURLMcode mc = g_curl->multi_perform(multi, &running);
        int queued = 0;
        while (CURLMsg* msg = g_curl->multi_info_read(multi, &queued)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
            result = msg->data.result;
            finished = true;
          }
        }
        if (finished) break;
        if (mc != CURLM_OK) {
          stop = Error::New(g_curl->multi_strerror(mc));
          break;
        }
        if (auto err = ctx_.Err()) {
          stop = *err;
          break;
        }
        auto now = Clock::now();
        if (deadline_ && now >= *deadline_) {
          stop = ClientTimeout(hop);
          break;
        }
        std::optional<Clock::time_point> idle_deadline;
        if (opts_.idle_timeout.count() > 0) {
          idle_deadline =
              hop.last_data + std::chrono::duration_cast<Clock::duration>(opts_.idle_timeout);
          if (now >= *idle_deadline) {
            stop =
                Error::Wrap("stream idle timeout after " + core::FormatDuration(opts_.idle_timeout),
                            ErrIdleTimeout);
            break;
          }
        }
        // Sleep until there is socket activity, a wake-up, libcurl's own
        // next timer or one of our limits, whichever is first.
        auto wait = std::chrono::milliseconds(1000);
        for (const auto& until : {deadline_, idle_deadline}) {
          if (until) {
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*until - now));
          }
        }
        g_curl->multi_poll(multi, nullptr, 0, static_cast<int>(std::max<int64_t>(wait.count(), 0)),
                        nullptr);
      }
    }
    g_curl->multi_remove_handle(multi, e);

    if (hop.exception) return {};
    if (stop) return Fail(*stop);
    if (result == CURLE_OK) return {};
    if (hop.redirect_error) return Fail(*hop.redirect_error);
    if (hop.stopped_by_caller || hop.truncated || hop.discard_abort) return {};
    if (connected != nullptr && !hop.head_done) {
      curl_off_t connect_time = 0;
      g_curl->easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connect_time);
      *connected = !(result == CURLE_COULDNT_CONNECT ||
                     (result == CURLE_OPERATION_TIMEDOUT && connect_time == 0));
    }
    return Fail(CurlReason(result, hop, e, errbuf));
  }

  Error ClientTimeout(const Hop& hop) const {
    if (hop.head_done && hop.mode == Hop::Mode::kFinal) {
      return Error::Wrap(
          "context deadline exceeded (Client.Timeout or context cancellation while reading body)",
          ErrTimeout);
    }
    return Error::Wrap("context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                       ErrTimeout);
  }

  const ClientOptions& opts_;
  const ProxySelector& proxy_;
  MultiPool& pool_;
  const Context& ctx_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace

Result<Response> Client::Do(const Context& ctx, const Request& req) const {
  Call call(impl_->opts, impl_->proxy, impl_->Pool(), ctx);
  return call.Run(req, false, nullptr, nullptr);
}

Result<Response> Client::Stream(const Context& ctx, const Request& req, const BodyFunc& on_body,
                                const HeadFunc& on_head) const {
  Call call(impl_->opts, impl_->proxy, impl_->Pool(), ctx);
  return call.Run(req, true, &on_body, &on_head);
}

}  // namespace velmor::net
