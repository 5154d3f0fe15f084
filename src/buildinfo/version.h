// The running program's version. It lives in a library object of its own
// so a test build of the program can be linked with another version.
#pragma once

namespace velmor::buildinfo {

// "0.1.0": the build's VELMOR_VERSION.
const char* ProgramVersion();

}  // namespace velmor::buildinfo
