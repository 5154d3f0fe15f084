// A temporary file standing in for standard output or standard error, so a
// test can read back exactly what a log writer wrote.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "log/logger.h"
#include "log/plain.h"

namespace velmor::log::testing {

class CapturedOutput {
 public:
  CapturedOutput() : file_(std::tmpfile()) {
    if (file_ == nullptr) std::abort();
  }
  ~CapturedOutput() { std::fclose(file_); }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  std::FILE* file() const { return file_; }

  // Everything written so far; later writes keep appending.
  std::string Text() const {
    std::fflush(file_);
    std::rewind(file_);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text.append(buf, n);
    std::fseek(file_, 0, SEEK_END);
    return text;
  }

 private:
  std::FILE* file_;
};

}  // namespace velmor::log::testing

namespace velmor::testutil {

// Redirects one of the two logs into a temporary file while alive.
class LogCapture {
 public:
  enum Which { kStructured, kPlain };
  explicit LogCapture(Which which = kStructured) : which_(which) {
    if (which_ == kStructured) {
      log::SetOutputForTesting(out_.file());
    } else {
      log::SetPlainOutputForTesting(out_.file());
    }
  }
  ~LogCapture() {
    if (which_ == kStructured) {
      log::SetOutputForTesting(nullptr);
    } else {
      log::SetPlainOutputForTesting(nullptr);
    }
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const { return out_.Text(); }

 private:
  Which which_;
  log::testing::CapturedOutput out_;
};

}  // namespace velmor::testutil
