// Error values: a full message, an optional cause and an identity that
// survives wrapping, so callers can test for a sentinel at any depth.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace velmor::core {

class Error {
 public:
  // A new error with its own identity. Declare sentinels with this:
  //   inline const Error ErrRateLimited = Error::New("rate limited");
  static Error New(std::string message);

  // An error whose message is `message` (which should already contain the
  // cause's text) and whose cause stays testable through Is.
  static Error Wrap(std::string message, const Error& cause);

  // prefix + cause.Message(), keeping the cause: the "prefix: %w" form.
  static Error Prefix(std::string_view prefix, const Error& cause);

  // An operating-system error: "<op> <path>: <strerror>" (op and path may be
  // empty), carrying errno so IsNotExist and friends work through wrapping.
  static Error FromErrno(int errnum, std::string_view op = {},
                         std::string_view path = {});

  const std::string& Message() const;
  // The wrapped cause, or nullptr.
  const Error* Cause() const;
  // The first non-zero errno along the chain, 0 when none.
  int Errno() const;

  // True when this error or any cause along the chain has target's identity.
  bool Is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) {
    return a.node_ == b.node_;
  }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node);
  std::shared_ptr<const Node> node_;
  // Cached view of node_->cause so Cause() can hand out a pointer.
  std::shared_ptr<const Error> cause_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// The file or folder does not exist (ENOENT anywhere in the chain).
bool IsNotExist(const Error& err);

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error::New(std::move(message)));
}

}  // namespace velmor::core
