// The address readers of net/ip. The numeric IPv4 reader against the C
// library's inet_aton, the reader it stands in for, on what it is made to
// read (digits, dots and the letters of hexadecimal numbers, at most 64
// bytes; inet_aton also stops at a blank and takes what came before): both
// take the same texts and read the same address. Other text it refuses.
// An address in standard notation is written in a form that reads back as
// the same address, and a range contains its own network address.
#include <arpa/inet.h>

#include <cstring>

#include "fuzz_util.h"
#include "net/ip.h"

namespace {

using velmor::fuzz::Disagree;
using velmor::net::IP;

std::string Show(const std::optional<IP>& ip) {
  return ip ? velmor::net::FormatIP(*ip) : std::string("(refused)");
}

bool NumericAlphabet(std::string_view text) {
  for (char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                    c == 'x' || c == 'X' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = velmor::fuzz::AsText(data, size);
  const auto numeric = velmor::net::ParseNumericIPv4(text);
  if (text.size() <= 64 && NumericAlphabet(text)) {
    const std::string c_text(text);
    in_addr addr{};
    std::optional<IP> reference;
    if (::inet_aton(c_text.c_str(), &addr) != 0) {
      IP ip{};
      ip[10] = 0xff;
      ip[11] = 0xff;
      std::memcpy(ip.data() + 12, &addr, 4);
      reference = ip;
    }
    if (numeric != reference) {
      Disagree("ParseNumericIPv4 and inet_aton read differently", text, Show(numeric),
               Show(reference));
    }
  } else if (numeric) {
    Disagree("ParseNumericIPv4 takes text outside its alphabet", text, Show(numeric), "");
  }

  const auto ip = velmor::net::ParseIP(text);
  if (ip) {
    const std::string written = velmor::net::FormatIP(*ip);
    if (velmor::net::ParseIP(written) != ip) {
      Disagree("an address written and read again differs", text, written,
               Show(velmor::net::ParseIP(written)));
    }
  }
  const auto host = velmor::net::ParseHostIP(text);
  if (host != (ip ? ip : numeric)) {
    Disagree("ParseHostIP is not ParseIP, else ParseNumericIPv4", text, Show(host),
             Show(ip ? ip : numeric));
  }
  if (auto range = velmor::net::ParseCidr(text); range && !range->Contains(range->net)) {
    Disagree("a range without its own network address", text, velmor::net::FormatIP(range->net),
             std::to_string(range->bits));
  }
  return 0;
}
