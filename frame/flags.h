// The command-line option parser: a small flag set that behaves like the
// conventional single-dash parser users of this program expect (one or two
// dashes, "=" values, switches with explicit values, parsing stops at the
// first non-option or "--"), the program's 24 options and its usage text.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "frame/error.h"
#include "frame/options.h"

namespace lumen {

// "flag: help requested": the help option was given; the usage is printed.
const Error& errHelp();

// A set of named options bound to variables. Parse errors are printed, with
// the usage, to the set's output stream, and returned.
class flagSet {
 public:
  enum class kind { text, integer, boolean };

  flagSet(std::string name, std::ostream& out);

  void stringVar(std::string* p, std::string name, std::string value, std::string usage);
  void intVar(long long* p, std::string name, long long value, std::string usage);
  void boolVar(bool* p, std::string name, bool value, std::string usage);

  // Called to print the usage (after an error, or for the help option);
  // printDefaults when unset.
  void setUsage(std::function<void()> usage) { usage_ = std::move(usage); }

  // Parses the arguments after the program name; the arguments left after
  // the first non-option (or "--") are available from args().
  Result<> parse(const std::vector<std::string>& args);
  const std::vector<std::string>& args() const { return rest_; }

  // The option list, sorted by name, two lines per option.
  std::string defaultsText() const;
  void printDefaults() const;
  std::ostream& output() const { return out_; }

 private:
  struct flag {
    std::string name;
    std::string usage;
    kind k;
    std::string defValue;  // the default as text ("3", "true", "month")
    void* target;
  };
  const flag* find(std::string_view name) const;
  // Sets the variable from text; the error is the reason ("parse error").
  Result<> set(const flag& f, const std::string& value) const;
  Error failf(std::string msg) const;
  // Parses one argument; false when parsing has ended.
  Result<bool> parseOne();

  std::string name_;
  std::ostream& out_;
  std::vector<flag> flags_;
  std::vector<std::string> rest_;
  std::function<void()> usage_;
};

// The usage header (title, description, examples) above the option list.
std::string usageHeader();
// The whole usage text: header and option list.
std::string usageText();

// Parses the program's options from the arguments after the program name.
// Parse errors (and the usage after them) are printed to `out`; the help
// option prints the usage and gives errHelp(). A negative retry count
// becomes 0.
Result<options> parseFlags(const std::vector<std::string>& args, std::ostream& out);

}  // namespace lumen
