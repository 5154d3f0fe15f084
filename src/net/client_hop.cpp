// One hop of a call as libcurl reports it: the header block, the body
// pieces and the sockets it opens, gathered into the Hop on the calling
// thread.
#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <system_error>
#include <utility>

#include "core/gofmt.h"
#include "core/strings.h"
#include "net/client_internal.h"
#include "platform/curl_library.h"
#include "platform/inet.h"

namespace velmor::net::detail {

namespace {

using core::EqualFold;
using core::TrimSpace;
using core::Error;
using core::Status;
using core::URL;

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Decides what the hop's response is once its header block is complete.
// Returns false to abort the transfer.
bool FinishHead(Hop& hop) {
  const ClientOptions& o = *hop.opts;
  std::string loc = hop.headers.Get("Location");
  // Only a redirect status that carries a Location is followed. Anything else, or any status when
  // following is off, falls through and becomes the final response.
  if (o.follow_redirects && IsRedirectStatus(hop.status) && !loc.empty()) {
    auto ref = core::ParseURL(loc);
    if (!ref) {
      hop.redirect_error = Error::Wrap(
          "failed to parse Location header " + core::Quote(loc) + ": " + ref.error().Message(),
          ref.error());
      return false;
    }
    // A relative Location such as "/b" is resolved against the hop's own address.
    URL next = core::ResolveReference(*hop.url, *ref);
    std::string method = hop.method;
    bool keep_body = true;
    if (hop.status == 301 || hop.status == 302 || hop.status == 303) {
      keep_body = false;
      if (method != "GET" && method != "HEAD") method = "GET";
    }
    // hop.requests counts the requests made so far. With max 10, the check refuses once ten
    // requests have been made, which is the tenth redirect.
    int max = o.max_redirects < 1 ? 10 : o.max_redirects;
    std::optional<Error> refusal;
    if (hop.requests >= max) {
      refusal = Error::New("stopped after " + std::to_string(max) + " redirects");
    } else if (o.on_redirect) {
      RedirectInfo info{next, next.String(), method, hop.status, hop.requests, hop.ctx};
      Status s = o.on_redirect(info);
      if (!s) refusal = s.error();
    }
    // Returning true lets libcurl read the redirect body, which WriteCallback discards in
    // kRedirect mode.
    if (!refusal) {
      hop.mode = Hop::Mode::kRedirect;
      hop.next = std::move(next);
      hop.next_method = std::move(method);
      hop.next_keeps_body = keep_body;
      return true;
    }
    // ErrUseLastResponse falls through to kFinal, so this redirect response is returned as the
    // result with its body.
    if (!core::Is(*refusal, ErrUseLastResponse)) {
      hop.redirect_error = std::move(refusal);
      return false;
    }
  }
  hop.mode = Hop::Mode::kFinal;
  if (hop.gzip_requested && EqualFold(hop.headers.Get("Content-Encoding"), "gzip")) {
    // libcurl hands over the decoded body; the headers describe the
    // encoded one.
    hop.headers.Remove("Content-Encoding");
    hop.headers.Remove("Content-Length");
  }
  // The reserve applies only to Do. Content-Length 100000000 with no limit reserves 64 MiB; with a
  // limit of 1000 it reserves 1000. A value that is not all digits, like "12 ", reserves nothing.
  if (!hop.streaming) {
    // Room for the announced body at once (within the caller's limit):
    // growing a large body step by step copies it over and over.
    constexpr uint64_t kReserveAtMost = 64 << 20;
    const std::string length = hop.headers.Get("Content-Length");
    const char* end = length.data() + length.size();
    uint64_t n = 0;
    if (auto [at, ec] = std::from_chars(length.data(), end, n); ec == std::errc() && at == end) {
      if (hop.limit >= 0) n = std::min(n, static_cast<uint64_t>(hop.limit));
      hop.body.reserve(static_cast<size_t>(std::min(n, kReserveAtMost)));
    }
  }
  // on_head runs once the final header block is in, so interim 1xx blocks and followed redirects
  // never reach it.
  if (hop.streaming && hop.on_head != nullptr && *hop.on_head) {
    if (!(*hop.on_head)(hop.Head())) {
      hop.stopped_by_caller = true;
      return false;
    }
  }
  return true;
}

}  // namespace

// libcurl calls this once per header line, including the status line and the blank line that ends
// the block. Returning anything but total aborts the transfer.
size_t HeaderCallback(char* data, size_t size, size_t n, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  size_t total = size * n;
  // Every header line counts as arriving data for the idle limit.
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
        // Reads the digits after the first space: "HTTP/1.1 200 OK" gives 200 and "HTTP/2 404"
        // gives 404.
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
    // Lines without a colon are ignored rather than failing the call.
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
      // A redirect body up to 2048 bytes is swallowed; one chunk past that sets discard_abort and
      // aborts the transfer.
      hop.discarded += total;
      if (hop.discarded > kSlurp) {
        hop.discard_abort = true;
        return 0;
      }
      return total;
    }
    std::string_view chunk(data, total);
    if (hop.streaming) {
      // An empty on_body still receives the body, but drops it.
      if (*hop.on_body && !(*hop.on_body)(chunk)) {
        hop.stopped_by_caller = true;
        return 0;
      }
      return total;
    }
    if (hop.limit >= 0) {
      // Room left under the limit. With limit 10, 6 bytes held and an 8-byte chunk, room is 4:
      // four bytes are kept, truncated is set, and returning 0 stops the transfer. A chunk of
      // exactly the room fits without truncation.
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
  // Only sockets for the connection itself are opened here; libcurl's other socket purposes are
  // refused.
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  try {
    DialTarget target;
    target.host = hop.via_proxy ? hop.proxy_host : hop.url->host;
    target.via_proxy = hop.via_proxy;
    std::optional<platform::SocketPeer> peer =
        platform::ReadSocketAddress(addr->family, &addr->addr);
    // An address family the platform helper cannot read is refused.
    if (!peer) return CURL_SOCKET_BAD;
    target.ip = std::move(peer->ip);
    target.port = peer->port;
    // Recorded for the error texts; an IPv6 peer is written bracketed, as "[2001:db8::1]:443".
    hop.last_addr =
        (peer->ipv6 ? "[" + target.ip + "]" : target.ip) + ":" + std::to_string(target.port);
    // With a plan from dial_plan, any IP outside it is refused and counted, so CurlReason can
    // report this error when nothing was allowed.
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
    // One allowed address is enough for CurlReason to report the connect failure itself rather
    // than a refusal.
    ++hop.vet_allowed;
  } catch (...) {
    hop.exception = std::current_exception();
    return CURL_SOCKET_BAD;
  }
  return platform::OpenCurlSocket(addr->family, addr->socktype, addr->protocol);
}


}  // namespace velmor::net::detail
