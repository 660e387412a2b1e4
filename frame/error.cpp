// Plain, wrapping, fixed and system-call error nodes, and the identity search.
#include "frame/error.h"

#include "frame/format.h"

namespace lumen {
namespace {

class textError final : public errorNode {
 public:
  explicit textError(std::string t) : text_(std::move(t)) {}
  std::string text() const override { return text_; }

 private:
  std::string text_;
};

class wrapError final : public errorNode {
 public:
  wrapError(Error cause, std::string t) : cause_(std::move(cause)), text_(std::move(t)) {}
  std::string text() const override { return text_; }
  const Error* cause() const override { return &cause_; }

 private:
  Error cause_;
  std::string text_;
};

}  // namespace

Error newError(std::string text) { return Error(std::make_shared<textError>(std::move(text))); }

Error wrap(const Error& cause, std::string_view context) {
  if (!cause) return cause;
  // wrap(newError("timeout"), "open") reads "open: timeout".
  return Error(std::make_shared<wrapError>(cause, std::string(context) + ": " + cause.text()));
}

Error wrapText(const Error& cause, std::string text) {
  // Unlike wrap, an empty cause still gives an error here, a plain one with the given text.
  if (!cause) return newError(std::move(text));
  return Error(std::make_shared<wrapError>(cause, std::move(text)));
}

// Each call makes a new node, so the caller has to keep the result, as LUMEN_FIXED does in a
// static, for is() to match it.
Error fixedError(std::string text) { return newError(std::move(text)); }

Error sysErrorf(int code, std::string_view what) {
  return Error(std::make_shared<sysError>(code, std::string(what) + ": " + errnoText(code)));
}

int sysErrno(const Error& err) {
  const sysError* e = as<sysError>(err);
  return e ? e->code : 0;
}

bool is(const Error& err, const Error& target) {
  // Without this the loop could not match an empty target, even against an empty err.
  if (!target) return !err;
  for (const Error* e = &err; e && *e; e = e->cause()) {
    // equals lets a link match a second value: a markedError answers to its kind as well as to its
    // own node.
    if (e->node() == target.node() || e->node()->equals(target.node())) return true;
  }
  return false;
}

}  // namespace lumen
