/*
 * Returns the version string compiled in from the build header.
 */
#include "buildinfo/version.h"

#include "buildinfo/build_info.h"

namespace velmor::buildinfo {

const char* ProgramVersion() { return kVersion; }

}  // namespace velmor::buildinfo
