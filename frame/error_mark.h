// Marking an error with a kind: the error keeps its text and its cause, and
// also counts as a fixed value for identity searches. For a failure that
// belongs to a kind and still carries the cause that says why (a refused
// pairing whose cause is a rejected pair record is both).
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "frame/error.h"

namespace lumen {

class markedError final : public errorNode {
 public:
  markedError(Error err, Error kind) : err_(std::move(err)), kind_(std::move(kind)) {}
  std::string text() const override { return err_.text(); }
  const Error* cause() const override { return &err_; }
  bool equals(const errorNode* fixed) const override { return this == fixed || fixed == kind_.node(); }

 private:
  Error err_;
  Error kind_;
};

// `err` that also is `kind`; no error stays none.
inline Error markAs(const Error& err, const Error& kind) {
  if (!err) return err;
  return Error(std::make_shared<markedError>(err, kind));
}

}  // namespace lumen
