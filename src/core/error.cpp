/*
 * Errors are handles to shared immutable nodes, and an error's identity is its node pointer, so
 * copies compare equal and Is finds a sentinel anywhere along the chain of causes. Wrap and Prefix
 * keep the cause as a copy that shares its node, and FromErrno records errno for Errno and
 * IsNotExist to find.
 */
#include "core/error.h"

#include <cerrno>
#include <system_error>

namespace velmor::core {

struct Error::Node {
  std::string message;
  std::shared_ptr<const Error> cause;
  int sys_errno = 0;
};

// node must not be null; cause_ mirrors node_->cause so Cause can return a pointer owned by this
// error.
Error::Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {
  cause_ = node_->cause;
}

namespace {
// What a moved-from error reads as: an empty message, no cause.
const std::string& emptyMessage() {
  static const std::string empty;
  return empty;
}
}  // namespace

Error Error::New(std::string message) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  return Error(std::move(node));
}

Error Error::Wrap(std::string message, const Error& cause) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  // The copy shares the cause's node, so the result still satisfies Is(cause).
  node->cause = std::make_shared<const Error>(cause);
  return Error(std::move(node));
}

Error Error::Prefix(std::string_view prefix, const Error& cause) {
  std::string message(prefix);
  message += cause.Message();
  return Wrap(std::move(message), cause);
}

// FromErrno(ENOENT, "open", "/x") gives "open /x: no such file or directory"; with only op, "open
// " loses its space and becomes "open: ..."; with neither, just the system text.
Error Error::FromErrno(int errnum, std::string_view op, std::string_view path) {
  std::string message;
  if (!op.empty()) {
    message += op;
    message += ' ';
  }
  if (!path.empty()) {
    message += path;
  }
  if (!message.empty()) {
    if (message.back() == ' ') message.pop_back();
    message += ": ";
  }
  // System texts are written with a lower-case first letter ("no such file
  // or directory"), the form other code and the logs match on.
  std::string text = std::error_code(errnum, std::generic_category()).message();
  // Only an ASCII capital first letter is lowered.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] += 'a' - 'A';
  message += text;
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->sys_errno = errnum;
  return Error(std::move(node));
}

// A moved-from error has a null node and reads as an empty message.
const std::string& Error::Message() const { return node_ ? node_->message : emptyMessage(); }

const Error* Error::Cause() const { return cause_.get(); }

// This error is checked first, then each cause in turn, so an outer errno shadows one deeper down.
int Error::Errno() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node_ && e->node_->sys_errno != 0) return e->node_->sys_errno;
  }
  return 0;
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // A null node never matches, so a moved-from error is never treated as a sentinel.
    if (e->node_ && e->node_ == target.node_) return true;
  }
  return false;
}

bool IsNotExist(const Error& err) { return err.Errno() == ENOENT; }

}  // namespace velmor::core
