#pragma once
// The Content-Security-Policy of the web interface's pages.
#include <cstdint>
#include <string>

namespace velmor::server {

// Scripts, styles and connections from this backend only (its chat socket
// on `port`, under both loopback names), images also from data: addresses,
// nothing embedded, no framing, no form targets and no <base>. A style or
// script smuggled into a page as markup does not run.
std::string ContentSecurityPolicy(std::uint16_t port);

}  // namespace velmor::server
