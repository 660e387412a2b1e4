// The CSV manifest of a command-line backup: one record per planned file
// with its outcome (copied, skipped or failed).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backup/plan.h"
#include "frame/error.h"

namespace lumen {

// One CSV record as the standard CSV writer writes it: fields quoted only
// when they need it (comma, quote, CR, LF, a leading blank, or exactly "\."),
// quotes doubled, a line feed at the end.
std::string csvRecord(const std::vector<std::string>& fields);

class manifestWriter {
 public:
  ~manifestWriter();
  manifestWriter(const manifestWriter&) = delete;
  manifestWriter& operator=(const manifestWriter&) = delete;

  // Appends one record for `item` and flushes; write errors are ignored (the
  // backup itself matters more than its report).
  void Write(std::string_view status, std::string_view errText, const planItem& item);
  void Close();

 private:
  friend Result<std::unique_ptr<manifestWriter>> newManifestWriter(const std::string& path);
  explicit manifestWriter(int fd) : fd_(fd) {}
  int fd_;
};

// Creates (or truncates) the manifest, its folder too, and writes the header.
Result<std::unique_ptr<manifestWriter>> newManifestWriter(const std::string& path);

}  // namespace lumen
