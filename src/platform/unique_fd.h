// Ownership of one open descriptor.
#pragma once

#include <utility>

namespace velmor::platform {

// Closes a descriptor; a failed close is ignored, as the descriptor is
// gone either way.
void CloseFd(int fd);

// Owns a descriptor (-1 for none) and closes it when destroyed, reset or
// assigned another. Moving hands the descriptor over.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and holds fd instead.
  void Reset(int fd = -1) {
    if (int old = std::exchange(fd_, fd); old >= 0) CloseFd(old);
  }

 private:
  int fd_ = -1;
};

}  // namespace velmor::platform
