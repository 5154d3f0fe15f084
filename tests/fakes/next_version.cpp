// Linked into velmor-next ahead of the version library: the same program,
// one release later, for the update tests to install.
#include "buildinfo/version.h"

namespace velmor::buildinfo {

const char* ProgramVersion() { return VELMOR_NEXT_VERSION; }

}  // namespace velmor::buildinfo
