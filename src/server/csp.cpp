#include "server/csp.h"

namespace velmor::server {

std::string ContentSecurityPolicy(std::uint16_t port) {
  const std::string p = std::to_string(port);
  return "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
         "connect-src 'self' ws://127.0.0.1:" + p + " ws://localhost:" + p +
         "; object-src 'none'; frame-ancestors 'none'; form-action 'none'; base-uri 'none'";
}

}  // namespace velmor::server
