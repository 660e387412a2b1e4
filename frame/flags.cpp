// The option parser and the program's option table. The parser's messages,
// its number and switch syntax and the layout of the usage text are the ones
// users of single-dash command lines know, so they are kept exactly.
#include "frame/flags.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <ostream>
#include <sstream>

#include <fmt/format.h>

#include "frame/format.h"
#include "frame/version.h"

namespace lumen {
namespace {

const Error& errParse() {
  static const Error e = fixedError("parse error");
  return e;
}

const Error& errRange() {
  static const Error e = fixedError("value out of range");
  return e;
}

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores may only separate digits (or follow a base prefix), as in the
// numeric literals the parser accepts.
bool underscoreOK(std::string_view s) {
  // The kind of the previous character: '^' for the start, '0' for a digit or base prefix, '_' for
  // an underscore, '!' for anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char b = lowerASCII(s[1]);
    if (b == 'b' || b == 'o' || b == 'x') {
      i = 2;
      // The prefix counts as a digit, which lets 0x_1f through.
      saw = '0';
      hex = b == 'x';
    }
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lowerASCII(c) >= 'a' && lowerASCII(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // Refuses a leading underscore and a doubled one: _1 and 1__0.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// An unsigned number with an optional base prefix (0b, 0o, 0x, or a leading
// 0 for octal) and digit-separating underscores.
Result<uint64_t> parseUnsigned(std::string_view s0) {
  if (s0.empty()) return fail(errParse());
  std::string_view s = s0;
  int base = 10;
  if (s[0] == '0') {
    // A prefix needs a digit after it. A bare 0x takes the octal branch instead, where x counts as
    // 33 and is refused.
    char b = s.size() >= 3 ? lowerASCII(s[1]) : 0;
    if (b == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (b == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (b == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      // A lone 0 leaves nothing for the loop and gives 0; 010 gives 8, and 08 is a parse error.
      s.remove_prefix(1);
    }
  }
  constexpr uint64_t maxVal = std::numeric_limits<uint64_t>::max();
  // The smallest n for which n * base no longer fits in 64 bits. For base 10 it is
  // 1844674407370955162, and ten times that is 18446744073709551620, five above the maximum.
  const uint64_t cutoff = maxVal / static_cast<uint64_t>(base) + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    int d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (lowerASCII(c) >= 'a' && lowerASCII(c) <= 'z') {
      d = lowerASCII(c) - 'a' + 10;
    } else {
      return fail(errParse());
    }
    if (d >= base) return fail(errParse());
    if (n >= cutoff) return fail(errRange());
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + static_cast<uint64_t>(d);
    // The product fitted, but adding the digit can still wrap: 18446744073709551610 + 6 becomes 0,
    // which is below n.
    if (n1 < n) return fail(errRange());
    n = n1;
  }
  if (underscores && !underscoreOK(s0)) return fail(errParse());
  return n;
}

Result<long long> parseSigned(std::string_view s) {
  if (s.empty()) return fail(errParse());
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    // One sign is removed, so --5 fails on its second minus and a lone - fails as empty.
    s.remove_prefix(1);
  }
  uint64_t un = TRY(parseUnsigned(s));
  constexpr uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && un >= cutoff) return fail(errRange());
  if (neg && un > cutoff) return fail(errRange());
  // 2^63 is in range for a negative number only, and as a long long it has no positive form to
  // negate, so the minimum is returned directly.
  if (neg) return un == cutoff ? std::numeric_limits<long long>::min() : -static_cast<long long>(un);
  return static_cast<long long>(un);
}

// Exact spellings only: yes, on and tRUE are parse errors.
Result<bool> parseBool(std::string_view s) {
  static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(yes), std::end(yes), s) != std::end(yes)) return true;
  if (std::find(std::begin(no), std::end(no), s) != std::end(no)) return false;
  return fail(errParse());
}

}  // namespace

const Error& errHelp() {
  static const Error e = fixedError("flag: help requested");
  return e;
}

flagSet::flagSet(std::string name, std::ostream& out) : name_(std::move(name)), out_(out) {}

// Writes the default to the target at once, so the target is valid even when the option is not
// given. The raw pointer p is kept and written again by set, so the target must stay in place
// until parsing ends. The other two Var methods follow the same rule.
void flagSet::stringVar(std::string* p, std::string name, std::string value, std::string usage) {
  *p = value;
  flags_.push_back({std::move(name), std::move(usage), kind::text, std::move(value), p});
}

void flagSet::intVar(long long* p, std::string name, long long value, std::string usage) {
  *p = value;
  flags_.push_back({std::move(name), std::move(usage), kind::integer, std::to_string(value), p});
}

void flagSet::boolVar(bool* p, std::string name, bool value, std::string usage) {
  *p = value;
  flags_.push_back({std::move(name), std::move(usage), kind::boolean, value ? "true" : "false", p});
}

// The first flag registered under a name wins. The result points into flags_, so registering
// another flag may invalidate it.
const flagSet::flag* flagSet::find(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Result<> flagSet::set(const flag& f, const std::string& value) const {
  switch (f.k) {
    case kind::text:
      *static_cast<std::string*>(f.target) = value;
      return ok();
    // TRY returns before the assignment when the text is bad, so the target keeps its earlier
    // value.
    case kind::integer:
      *static_cast<long long*>(f.target) = TRY(parseSigned(value));
      return ok();
    case kind::boolean:
      *static_cast<bool*>(f.target) = TRY(parseBool(value));
      return ok();
  }
  return ok();
}

// Prints the message and the usage before returning the message as an Error, so a caller that
// prints the error again shows it twice.
Error flagSet::failf(std::string msg) const {
  out_ << msg << '\n';
  if (usage_) {
    usage_();
  } else {
    printDefaults();
  }
  out_.flush();
  return newError(std::move(msg));
}

// Handles one option from the front of rest_. True means it was stored and there may be more;
// false means the options have ended.
Result<bool> flagSet::parseOne() {
  if (rest_.empty()) return false;
  // A copy, since the erase below would leave a reference to the front invalid.
  const std::string s = rest_.front();
  // A lone - or a plain word ends the options and stays in rest_. In "-list foo -quiet", list is
  // set and quiet is not.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the options
      rest_.erase(rest_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') return fail(failf("bad flag syntax: " + s));

  rest_.erase(rest_.begin());
  bool hasValue = false;
  std::string value;
  // The name is at least one character, so "=" at index 0 was refused above.
  if (auto eq = name.find('=', 1); eq != std::string::npos) {
    // Splits at the first "=": -ext=a=b stores a=b. -dest= gives an empty value but still counts
    // as having one, so the next argument is left alone.
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }

  const flag* f = find(name);
  if (!f) {
    if (name == "help" || name == "h") {
      if (usage_) {
        usage_();
      } else {
        printDefaults();
      }
      out_.flush();
      return fail(errHelp());
    }
    return fail(failf("flag provided but not defined: -" + name));
  }

  // A switch does not look at the next argument: -list false sets list to true and then stops
  // parsing at the word false.
  if (f->k == kind::boolean) {
    // A switch needs no value; an explicit one must follow "=".
    if (!hasValue) value = "true";
    if (auto r = set(*f, value); !r) {
      return fail(failf(fmt::format("invalid boolean value {} for -{}: {}", quote(value), name, r.error())));
    }
    return true;
  }
  if (!hasValue && !rest_.empty()) {
    // Taken even when it starts with a minus: -retry -1 stores -1, and -dest -list makes the
    // destination "-list".
    value = rest_.front();
    rest_.erase(rest_.begin());
    hasValue = true;
  }
  if (!hasValue) return fail(failf("flag needs an argument: -" + name));
  if (auto r = set(*f, value); !r) {
    return fail(failf(fmt::format("invalid value {} for flag -{}: {}", quote(value), name, r.error())));
  }
  return true;
}

// Options are applied from left to right, so in -retry 1 -retry 5 the 5 stands. Values stored
// before a failing option are not rolled back.
Result<> flagSet::parse(const std::vector<std::string>& args) {
  rest_ = args;
  for (;;) {
    bool more = TRY(parseOne());
    if (!more) return ok();
  }
}

std::string flagSet::defaultsText() const {
  std::vector<const flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const flag* a, const flag* b) { return a->name < b->name; });
  std::string out;
  for (const flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (f->k == kind::text) line += " string";
    if (f->k == kind::integer) line += " int";
    // One-letter switches keep their help on the same line.
    if (line.size() <= 4) {
      // Two spaces, a dash and one letter make 4 characters; the type word of a text or integer
      // option already pushes the line past that.
      line += "\t";
    } else {
      line += "\n    \t";
    }
    std::string usage = f->usage;
    // The replacement is 6 characters long and itself contains a newline. Stepping past it keeps
    // find from meeting that newline again and looping forever.
    for (size_t i = 0; (i = usage.find('\n', i)) != std::string::npos; i += 6) usage.replace(i, 1, "\n    \t");
    line += usage;
    // Defaults that equal the empty value are not printed: dest shows none, while retry shows
    // (default 3).
    bool zero = f->defValue.empty() || f->defValue == "0" || f->defValue == "false";
    if (!zero) {
      line += f->k == kind::text ? fmt::format(" (default {})", quote(f->defValue))
                                 : fmt::format(" (default {})", f->defValue);
    }
    out += line + "\n";
  }
  return out;
}

void flagSet::printDefaults() const { out_ << defaultsText(); }

namespace {

// Binds every option of the program to its field of `o`.
void defineOptions(flagSet& fs, options& o) {
  fs.stringVar(&o.dest, "dest", "", "Destination folder; when set, runs in command-line mode");
  fs.stringVar(&o.device, "device", "", "Device filter: index or a name keyword; defaults to the first iPhone");
  // Any text is stored as typed here, for mode as for layout, whose aliases ym and type reach
  // o.layout unconverted.
  fs.stringVar(&o.mode, "mode", "all", "What to back up: all | photo | video");
  fs.stringVar(&o.ext, "ext", "", "Extra extensions to back up, comma-separated, e.g. \"aae,dng\"");
  fs.stringVar(&o.layout, "layout", "month",
               "Folder layout: month (202601, default; alias ym) | flat (single folder) | media (Photos/Videos; alias "
               "type) | date (year/date)");
  fs.stringVar(&o.root, "root", "", "Start scanning from this device path; defaults to DCIM");
  fs.stringVar(&o.manifest, "manifest", "", "Write the backup result to a CSV manifest (optional)");
  fs.intVar(&o.retry, "retry", 3, "Retries per file after a failure");
  fs.boolVar(&o.dryRun, "dry-run", false, "Only scan and print the plan; copies nothing");
  // On by default, so -edited changes nothing and -edited=false is the form that has an effect.
  fs.boolVar(&o.edited, "edited", true,
             "Export edited photos too (default on, like Image Capture and the GUI): alongside the original, also "
             "write the device-rendered version (<name>_edited.jpg) and the edit data (<name>.AAE); pass "
             "-edited=false for originals only");
  fs.boolVar(&o.pair, "pair", false,
             "Pair with the device (tap Trust on the phone once); the pair record is kept in this program's own "
             "folder rather than the system one");
  fs.boolVar(&o.overwrite, "overwrite", false, "Copy files again even if they already exist");
  fs.boolVar(&o.list, "list", false, "List connected devices and exit");
  fs.boolVar(&o.quiet, "quiet", false, "In command-line mode, print only errors and the summary");
  fs.boolVar(&o.ui, "ui", false, "Force the GUI window");
  fs.boolVar(&o.debug, "debug", false,
             "Write a detailed debug log to a local file (it is on by default; -no-debug turns it off)");
  fs.boolVar(&o.noDebug, "no-debug", false,
             "Turn off the debug log (it is on by default, for diagnosing device-connection failures)");
  fs.stringVar(&o.logPath, "log", "", "Debug log path; defaults to drovelin-debug.log next to the program");
  fs.stringVar(&o.wifiSync, "wifi-sync", "",
               "Read or change the iPhone's Wi-Fi sync setting (on | off | status | repair) and exit; plug the cable "
               "in first — this is the switch behind 'Show this iPhone when on Wi-Fi', and it is what makes the phone "
               "visible over Wi-Fi. repair re-establishes the link for this computer (use it when the iPhone shows up "
               "on Wi-Fi but the file service is refused)");
  fs.boolVar(&o.muxd, "muxd", false,
             "Windows only: run our own usbmuxd on a local port and point the program at it, so the whole pipeline "
             "(list / pair / backup / GUI) works through Apple's USB driver alone — no AppleMobileDeviceService, no "
             "iTunes");
  fs.boolVar(&o.startAppleService, "start-apple-service", false,
             "Windows only: start \"Apple Mobile Device Service\" and exit (this is what the program re-launches "
             "itself with, as administrator, when you press the start button; you can also run it yourself from an "
             "elevated prompt)");
  fs.boolVar(&o.holdMuxEvent, "hold-mux-event", false,
             "Windows only: hold the QueryMuxReady event and stay running, so Apple's USB filter exposes the iPhone "
             "data interface (MI_01) without administrator rights; this is what the login autostart entry runs");
  fs.stringVar(&o.autostart, "autostart", "",
               "Windows only: on | off | status — register or remove this program's login autostart (a per-user HKCU "
               "Run entry, no administrator rights, no Windows service)");
  fs.stringVar(&o.syslog, "syslog", "",
               "Diagnostic: subscribe to the iPhone's syslog relay and write it here (\"-\" for stdout), press Ctrl-C "
               "to stop. Read-only — it changes nothing on the device; use it to see why the phone asks to trust "
               "this computer");
}

std::string usageExample(std::string_view command, std::string_view what) {
  // Pads the command to 35 columns. The -dest example is 28 characters long and gets 7 spaces; a
  // longer command is not cut.
  return fmt::format("{:<35}{}\n", command, what);
}

}  // namespace

std::string usageHeader() {
  std::string h = fmt::format("LumenBox v{} — iPhone photo/video backup\n", kVersion);
  h += "\n";
  h += "Connect the iPhone with a USB cable and read photos and videos straight off the\n";
  h += "device, backing them up incrementally to this computer. On Windows you install\n";
  h += "Apple's device service once (Apple Devices or iTunes) and never open it; on\n";
  h += "macOS the system usbmuxd is already there. Every platform reads over\n";
  h += "usbmux + lockdown + AFC, and Wi-Fi sync reuses the same protocol.\n";
  h += "\n";
  h += "Without arguments it opens the GUI; pass -dest to run in command-line mode.\n";
  h += "\n";
  h += "Usage:\n";
  h += usageExample("  lumenbox", "open the GUI");
  h += usageExample("  lumenbox -dest D:\\Drovelin", "back up from the command line");
  h += usageExample("  lumenbox -list", "list connected devices");
  h += "\n";
  h += "Options:\n";
  return h;
}

std::string usageText() {
  // flagSet needs targets and a stream, so throwaway ones are supplied; nothing is parsed and the
  // text shows the defaults.
  options o;
  std::ostringstream sink;
  flagSet fs("lumenbox", sink);
  defineOptions(fs, o);
  return usageHeader() + fs.defaultsText();
}

Result<options> parseFlags(const std::vector<std::string>& args, std::ostream& out) {
  options o;
  flagSet fs("lumenbox", out);
  defineOptions(fs, o);
  // Runs inside fs.parse, while fs and out are still alive, as the captures by reference require.
  // It replaces the plain option list that failf and the help branch would print.
  fs.setUsage([&] { out << usageHeader() << fs.defaultsText(); });
  // A failure, errHelp included, leaves here with o discarded and the output already written to
  // out.
  TRY(fs.parse(args));
  // The parser accepts negative numbers, so -retry=-2 arrives here and becomes 0.
  if (o.retry < 0) o.retry = 0;
  return o;
}

}  // namespace lumen
