// The texts of a call's errors: `Op "URL": reason`, with the reasons
// client.h lists.
#include <curl/curl.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "core/gofmt.h"
#include "core/strings.h"
#include "net/client_internal.h"

namespace velmor::net::detail {

using core::Error;
using core::URL;

namespace {

std::string ErrnoText(int err) {
  std::string text = std::error_code(err, std::generic_category()).message();
  // Only the first letter is lowered, so the generic text "Connection refused" reads "connection
  // refused", as in the reasons client.h lists.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] += 'a' - 'A';
  return text;
}

}  // namespace

// Builds the op word of the error text: "POST" gives "Post" and "delete" gives "Delete"; an empty
// method counts as "Get".
std::string GoOp(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op(1, method[0]);
  if (op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
  op += core::AsciiLower(method.substr(1));
  return op;
}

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

Error URLError(std::string_view op, std::string_view url, const Error& reason) {
  std::string msg(op);
  msg += ' ';
  msg += core::Quote(url);
  msg += ": ";
  msg += reason.Message();
  return Error::Wrap(std::move(msg), reason);
}

CurlFailure CurlReason(CURLcode code, const Hop& hop, CURL* easy, const char* errbuf) {
  long os_errno = 0;
  g_curl->easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  // libcurl's error buffer, when filled, is more specific than the generic text for the code, so
  // it wins.
  std::string curl_text = errbuf[0] != '\0' ? std::string(errbuf) : g_curl->easy_strerror(code);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      // Through a proxy the name is the proxy's to look up: this is ours.
      return {Error::Wrap("dial tcp: lookup " + hop.url->host + ": no such host", ErrNoSuchHost)};
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {Error::Wrap("dial tcp: lookup " + hop.proxy_host + ": no such host", ErrNoSuchHost),
              true};
    case CURLE_COULDNT_CONNECT: {
      // Every address the socket callback saw was refused by the plan or by vet_address and none
      // was let through. The hook's own error then becomes the reason, keeping its identity.
      if (hop.vet_refused > 0 && hop.vet_allowed == 0 && hop.vet_error) {
        return {*hop.vet_error, true};
      }
      // Without an OS errno or a recorded address, "dial tcp <addr>: connect: ..." cannot be
      // written, so libcurl's text is used.
      if (os_errno == 0 || hop.last_addr.empty()) return {Error::New(curl_text), true};
      std::string text = "dial tcp " + hop.last_addr + ": connect: " +
                         ErrnoText(static_cast<int>(os_errno));
      if (os_errno == ECONNREFUSED) {
        return {Error::Wrap(std::move(text), ErrConnectionRefused), true};
      }
      if (os_errno == ETIMEDOUT) return {Error::Wrap(std::move(text), ErrTimeout), true};
      return {Error::New(std::move(text)), true};
    }
    case CURLE_OPERATION_TIMEDOUT: {
      // Only the connect limit is given to libcurl, so this is set-up time.
      curl_off_t connected = 0;
      g_curl->easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
      // A connect time of zero means TCP never connected, so the timeout is a dial timeout.
      // Otherwise the socket was up and the time ran out during TLS set-up.
      if (connected == 0) {
        std::string addr = hop.last_addr.empty() ? "" : " " + hop.last_addr;
        return {Error::Wrap("dial tcp" + addr + ": i/o timeout", ErrTimeout), true};
      }
      return {Error::Wrap("net/http: TLS handshake timeout", ErrTimeout)};
    }
    case CURLE_GOT_NOTHING:
      return {Error::New("EOF")};
    case CURLE_PARTIAL_FILE:
      return {Error::New("unexpected EOF")};
    case CURLE_RECV_ERROR:
      if (os_errno != 0) return {Error::New("read: " + ErrnoText(static_cast<int>(os_errno)))};
      return {Error::New(curl_text)};
    case CURLE_SEND_ERROR:
      if (os_errno != 0) return {Error::New("write: " + ErrnoText(static_cast<int>(os_errno)))};
      return {Error::New(curl_text)};
    default:
      return {Error::New(curl_text)};
  }
}

}  // namespace velmor::net::detail
