// classifyError and the error chain: codes, identity through wrapping and
// the not-enough-space arguments.
#include "frame/errcode.h"

#include <gtest/gtest.h>

#include "frame/context.h"

namespace lumen {
namespace {

// Builds error chains with wrap, withCode and withCodeArgs, then checks what can be read back: the
// joined text, identity through is, a typed error through as, and the code and arguments through
// classifyError. Wrapping puts context in front of the text but keeps the inner error findable, so
// a caller can add context without changing the classification. A code set by withCode outranks
// the one derived from a fixed error, and an error with neither gives an empty code.
TEST(ErrorChain, WrapTextAndIdentity) {
  Error e = wrap(wrap(errSessionDown(), "read /DCIM"), "copy IMG_0001.JPG");
  EXPECT_EQ(e.text(), "copy IMG_0001.JPG: read /DCIM: the device session is down");
  EXPECT_TRUE(is(e, errSessionDown()));
  EXPECT_FALSE(is(e, errServiceStopped()));
  // A fixed value is compared by identity, not by text.
  EXPECT_FALSE(is(newError("the device session is down"), errSessionDown()));
}

TEST(ErrorChain, TryPropagatesAndYieldsValues) {
  auto inner = [](bool bad) -> Result<int> {
    if (bad) return fail(errEndOfFile());
    return 7;
  };
  auto outer = [&](bool bad) -> Result<int> {
    // TRY yields the value or returns the error from the enclosing lambda: outer(false) gets 7 and
    // returns 8, while outer(true) never reaches the addition.
    int v = TRY(inner(bad));
    return v + 1;
  };
  EXPECT_EQ(*outer(false), 8);
  EXPECT_TRUE(is(outer(true).error(), errEndOfFile()));
  auto voidFn = [](bool bad) -> Result<> { return bad ? fail(newError("x")) : ok(); };
  auto outerVoid = [&](bool bad) -> Result<int> {
    // The failing call and the enclosing lambda have different result types; only the error
    // crosses over, with "step: " put in front.
    TRY_WRAP(voidFn(bad), "step");
    return 1;
  };
  EXPECT_EQ(outerVoid(true).error().text(), "step: x");
}

TEST(ClassifyError, Table) {
  Context cancelled = Context::withCancel(Context::background());
  // The cancel must come before the table is built, because the "cancelled" row reads
  // cancelled.err() while the array is initialised.
  cancelled.cancel();
  struct tc {
    const char* name;
    Error err;
    std::string code;
  };
  const tc cases[] = {
      {"none", Error(), ""},
      {"plain", newError("boom"), ""},
      {"session down wrapped", wrap(errSessionDown(), "read"), "session_down"},
      {"coded beats fixed", withCode("device_locked", errSessionDown()), "device_locked"},
      {"wifi cable", withCode("wifi_cable", errWifiCableFirstPair()), "wifi_cable"},
      {"unknown host", wrap(errUnknownHost(), "start session"), "pairing_unknown_host"},
      {"rejected", errPairRecordRejected(), "pairing_rejected"},
      {"no record", wrap(errNoPairRecord(), "x"), "pairing_required"},
      {"no device", errNoDevice(), "no_device"},
      {"cancelled", wrap(cancelled.err(), "read"), "read_interrupted"},
      {"deadline", errDeadlineExceeded(), "read_interrupted"},
      {"outermost coded wins", withCode("a", wrap(withCode("b", newError("x")), "y")), "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyError(c.err).code, c.code) << c.name;
  }
}

TEST(ClassifyError, CodedKeepsFixedIdentity) {
  Error e = withCode("wifi_cable", errWifiCableFirstPair());
  EXPECT_TRUE(is(e, errWifiCableFirstPair()));
  // A code adds nothing to the text, unlike wrap, so people see the same message with or without
  // it.
  EXPECT_EQ(e.text(), errWifiCableFirstPair().text());
}

TEST(ClassifyError, DiskFullArgs) {
  // Sizes count in steps of 1024: 3221225472 is 3 * 1024^3, shown as 3.00 GB, and 1536 / 1024
  // gives 1.50 KB.
  Error e = wrap(wrap(newDiskFullError(3221225472LL, 1536, "/mnt/backup"), "plan"), "backup");
  auto c = classifyError(e);
  EXPECT_EQ(c.code, "disk_full");
  EXPECT_EQ(c.args["need"], "3.00 GB");
  EXPECT_EQ(c.args["free"], "1.50 KB");
  EXPECT_EQ(c.args["dest"], "/mnt/backup");
  // The typed lookup passes through both wraps and returns the inner error, so its text lacks the
  // "backup: plan: " prefix.
  EXPECT_EQ(as<diskFullError>(e)->text(),
            "not enough space on the destination disk: this run needs about 3.00 GB, but only 1.50 KB is free on "
            "/mnt/backup. Pick a folder with more room, or free up space and retry");
}

TEST(CodeArgString, NamedArgumentOrEmpty) {
  Error e = withCodeArgs("wifi_link_dropped", {{"udid", "00008101"}, {"n", "3"}}, newError("x"));
  EXPECT_EQ(codeArgString(wrap(e, "outer"), "udid"), "00008101");
  EXPECT_EQ(codeArgString(e, "n"), "3");
  // An argument that is not there and an error without arguments both give "", so a caller cannot
  // tell the two apart.
  EXPECT_EQ(codeArgString(e, "missing"), "");
  EXPECT_EQ(codeArgString(newError("plain"), "udid"), "");
}

// An empty Error means success, and attaching a code must not turn it into a failure.
TEST(WithCode, NoErrorStaysNone) { EXPECT_FALSE(withCode("x", Error())); }

}  // namespace
}  // namespace lumen
