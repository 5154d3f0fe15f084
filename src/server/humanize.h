// Model and connection errors as short Russian texts for the user; used by
// the settings connection test and the chat connection.
#pragma once

#include <string>

#include "core/error.h"

namespace velmor::server {

// The user's text for err, decided by fragments of its lower-cased message
// (the first matching row wins): service address, key refused, request
// refused, funds or quota, rate limit, model missing, conversation too
// long, no connection, anything else.
std::string humanizeLLMError(const core::Error& err);
// The same for a status: empty when it holds no error.
std::string humanizeLLMError(const core::Status& status);

}  // namespace velmor::server
