// Looking a host name up with the system's resolver (hosts file, DNS, as
// the system is configured).
#pragma once

#include <array>
#include <string>
#include <vector>

#include "core/error.h"

namespace velmor::platform {

// The name has no address (or does not exist).
inline const core::Error ErrHostNotFound = core::Error::New("no such host");

// An address in 16-byte form; an IPv4 address is given IPv4-mapped
// (::ffff:a.b.c.d).
using HostAddress = std::array<unsigned char, 16>;

// The addresses of host for stream connections, in the resolver's order,
// each once. Fails with ErrHostNotFound when there is none, otherwise with
// the resolver's own text. Blocks until the resolver answers.
core::Result<std::vector<HostAddress>> ResolveHost(const std::string& host);

}  // namespace velmor::platform
