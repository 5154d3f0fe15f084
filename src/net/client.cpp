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

#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include "core/gofmt.h"
#include "core/strings.h"
#include "net/client_internal.h"
#include "net/ip.h"
#include "net/proxy.h"
#include "platform/curl_library.h"

namespace velmor::net {

using namespace detail;

namespace {

using core::Context;
using core::Error;
using core::Fail;
using core::Result;
using core::Status;
using core::URL;

// libcurl's receive buffer for requests that read a whole body (libcurl
// allows up to 512 KB; curl's own tool uses 100 KB).
constexpr long kWholeBodyBuffer = 128 << 10;

// The address handed to libcurl: no fragment, and the bytes libcurl's
// stricter parser refuses (blanks, controls, non-ASCII), which the lenient
// reading of core::ParseURL lets through, percent-encoded.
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

bool IsDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) return true;
  return sub.size() > parent.size() && sub.ends_with(parent) &&
         sub[sub.size() - parent.size() - 1] == '.';
}

bool SendsBody(std::string_view method, const std::string& body) {
  return !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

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
  // The Referer of a redirect: the previous address without user info and
  // fragment ("https://u:p@h/a#f" -> "https://h/a"), none when going from
  // https to http.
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
      // The port written out: 80 for an http:// proxy, 443 for https://,
      // 1080 for socks5:// and socks5h:// (libcurl would take 1080 for
      // every proxy kind).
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
    // A failed proxy connection reads "proxyconnect tcp: <dial reason>".
    auto reason = [&](const Error& err) {
      return hop.via_proxy ? Error::Prefix(kProxyConnectPrefix, err) : err;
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
    std::optional<Error> last_reason;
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
      // Through a proxy the prefix is said once, in front of the whole
      // reason: the attempt's own reason goes in without it.
      last_reason = hop.proxy_dial_reason.value_or(ran.error());
      if (ctx_.Err() || (deadline_ && Clock::now() >= *deadline_)) break;
    }
    if (opts_.dial_failed && last) return Fail(reason(opts_.dial_failed(target, *last_reason)));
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
    CurlFailure failure = CurlReason(result, hop, e, errbuf);
    if (hop.via_proxy && failure.dialing) {
      hop.proxy_dial_reason = failure.reason;
      return Fail(Error::Prefix(kProxyConnectPrefix, failure.reason));
    }
    return Fail(std::move(failure.reason));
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