// The host's registered media type of a file extension.
#pragma once

#include <string>
#include <string_view>

namespace velmor::platform {

// The type registered for an extension such as ".png" (with its dot,
// compared without regard to letter case), or empty text when the host
// has none. Here the registry is /etc/mime.types.
std::string MimeTypeByExtension(std::string_view ext);

}  // namespace velmor::platform
