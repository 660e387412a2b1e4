// Errors as values: an immutable chain of nodes, each with its text and an
// optional wrapped cause. Fixed errors are process-wide constants compared by
// identity through the chain (`is`), and typed nodes are found with `as<T>`.
// Exceptions are kept for programming faults; everything a peer, a file or a
// user can cause travels as an Error inside a Result.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace lumen {

class Error;

// One link of an error chain. Subclasses add typed payloads (codes, sizes).
class errorNode {
 public:
  virtual ~errorNode() = default;
  // The whole text of this link, including its cause's text where it wraps one.
  virtual std::string text() const = 0;
  // The wrapped cause, or nullptr.
  virtual const Error* cause() const { return nullptr; }
  // A link may declare itself equal to a fixed value (a lost link equals
  // "the lockdown connection was closed mid-request").
  virtual bool equals(const errorNode* fixed) const { return this == fixed; }
};

// A cheap, copyable handle to an error chain. A default-constructed Error is
// "no error"; a Result's error is never empty.
class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const errorNode> node) : node_(std::move(node)) {}

  explicit operator bool() const { return node_ != nullptr; }
  std::string text() const { return node_ ? node_->text() : std::string(); }
  const errorNode* node() const { return node_.get(); }
  const Error* cause() const { return node_ ? node_->cause() : nullptr; }

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const errorNode> node_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

// A plain text error.
Error newError(std::string text);

// Builds the error text with fmt and makes a plain error.
template <typename... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return newError(fmt::format(f, std::forward<Args>(args)...));
}

// "context: cause". An empty cause stays empty.
Error wrap(const Error& cause, std::string_view context);

// An error whose whole text is given (the cause's text already inside it,
// somewhere other than at the end) but that still wraps the cause for
// identity searches.
Error wrapText(const Error& cause, std::string text);

// A fixed error value: one process-wide constant whose text never changes.
Error fixedError(std::string text);

// A failed system call with its errno, so callers classify it by the number
// (EACCES, ENOENT, ...) and never by its text.
class sysError final : public errorNode {
 public:
  sysError(int code, std::string text) : code(code), text_(std::move(text)) {}
  std::string text() const override { return text_; }

  const int code;

 private:
  std::string text_;
};

// "<what>: <errno's text>" as a sysError, e.g. "open /x: permission denied".
Error sysErrorf(int code, std::string_view what);
// The errno of the outermost sysError in the chain; 0 when there is none.
int sysErrno(const Error& err);

// Walks the chain from the outermost link inward, comparing identities.
bool is(const Error& err, const Error& target);

// The outermost link of kind T, or nullptr.
template <typename T>
const T* as(const Error& err) {
  for (const Error* e = &err; e && *e; e = e->cause()) {
    if (auto* t = dynamic_cast<const T*>(e->node())) return t;
  }
  return nullptr;
}

// The unexpected value for returning an error from a Result function.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Result<void> success, for readability at return sites.
inline Result<> ok() { return {}; }

namespace detail {
template <typename T>
T takeValue(std::expected<T, Error>& r) { return std::move(*r); }
inline void takeValue(std::expected<void, Error>&) {}
}  // namespace detail

}  // namespace lumen

// Evaluates a Result expression; on error returns it from the enclosing
// function, otherwise yields the value (void for Result<void>).
#define TRY(expr)                                                  \
  ({                                                               \
    auto&& lumen_try_r_ = (expr);                                  \
    if (!lumen_try_r_) return ::lumen::fail(lumen_try_r_.error()); \
    ::lumen::detail::takeValue(lumen_try_r_);                      \
  })

// Like TRY, but wraps the error with a context text first.
#define TRY_WRAP(expr, context)                                                       \
  ({                                                                                  \
    auto&& lumen_try_r_ = (expr);                                                     \
    if (!lumen_try_r_) return ::lumen::fail(::lumen::wrap(lumen_try_r_.error(), (context))); \
    ::lumen::detail::takeValue(lumen_try_r_);                                         \
  })

template <>
struct fmt::formatter<lumen::Error> : fmt::formatter<std::string> {
  auto format(const lumen::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.text(), ctx);
  }
};
