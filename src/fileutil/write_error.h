// Why a file could not be written, in the words shown to the person.
#pragma once

#include <string>

#include "core/error.h"

namespace velmor::fileutil {

// The cause of a failed write, decided by the system error along err's
// chain: a full disk, a quota, a file-size limit, a read-only disk, no
// permission, a folder that is missing or is not a folder, an input/output
// error; anything else reads as a write error. Russian, lower case, no
// final period, to follow "Не удалось сохранить …: ".
std::string WriteErrorReason(const core::Error& err);

}  // namespace velmor::fileutil
