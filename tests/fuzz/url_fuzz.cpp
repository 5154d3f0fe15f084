// The URL reader of core/url. A URL it takes is written in a form that
// reads back and is written the same way again; escaping and unescaping
// give back any text; a reference resolved against a base (the input cut
// at its first line break) is a URL of the same kind. Where Go's
// own writer gives text its reader refuses, this one follows Go, and the
// check leaves those URLs out.
#include "core/url.h"
#include "fuzz_util.h"

namespace {

using velmor::core::ParseURL;
using velmor::core::URL;
using velmor::fuzz::Disagree;

// An IPv6 zone with a byte past ASCII ("[fe80::1%25\x96n0]"): read as Go
// reads it, and written as Go writes it, escaped, which Go's reader (and
// this one) refuses in a zone. Such a URL does not read back, in Go either.
bool ZoneBeyondASCII(const URL& u) {
  const size_t zone = u.host.find('%');
  if (zone == std::string::npos || u.host.find(':') == std::string::npos) return false;
  for (char c : std::string_view(u.host).substr(zone)) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// The written form reads back and is written unchanged.
void CheckWritten(std::string_view what, std::string_view input, const URL& u) {
  const std::string written = u.String();
  if (ZoneBeyondASCII(u)) return;
  auto again = ParseURL(written);
  if (!again) Disagree(what, input, written, again.error().Message());
  if (again->String() != written) Disagree(what, input, written, again->String());
  (void)u.RequestURI();
  (void)u.HostPort();
  (void)u.EscapedFragment();
  (void)velmor::core::ParseQuery(u.raw_query);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = velmor::fuzz::AsText(data, size);
  auto u = ParseURL(text);
  if (u) CheckWritten("a URL written and read again is written differently", text, *u);

  const std::string query = velmor::core::QueryEscape(text);
  auto query_back = velmor::core::QueryUnescape(query);
  if (!query_back || *query_back != text) {
    Disagree("query escaping does not give the text back", text, query,
             query_back ? *query_back : query_back.error().Message());
  }
  const std::string path = velmor::core::PathEscape(text);
  auto path_back = velmor::core::PathUnescape(path);
  if (!path_back || *path_back != text) {
    Disagree("path escaping does not give the text back", text, path,
             path_back ? *path_back : path_back.error().Message());
  }
  (void)velmor::core::QueryUnescape(text);
  (void)velmor::core::PathUnescape(text);

  if (const size_t nl = text.find('\n'); nl != std::string_view::npos) {
    auto base = ParseURL(text.substr(0, nl));
    auto ref = ParseURL(text.substr(nl + 1));
    if (base && ref) {
      const URL resolved = velmor::core::ResolveReference(*base, *ref);
      CheckWritten("a resolved reference written and read again is written differently", text,
                   resolved);
    }
  }
  return 0;
}
