// Coded errors, the not-enough-space error, the program's fixed error values
// and classifyError, which turns any error into the short code that the HTTP
// API, the window and the guide boards key on.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "frame/error.h"

namespace lumen {

// The named arguments of a coded error: texts the window and the API put into
// their messages.
using codeArgs = std::map<std::string, std::string>;

// An error that carries a machine code. Its text is the cause's text, and
// identity searches see through it to the cause.
class codedError final : public errorNode {
 public:
  codedError(std::string code, codeArgs args, Error err)
      : code(std::move(code)), args(std::move(args)), err(std::move(err)) {}
  std::string text() const override { return err.text(); }
  const Error* cause() const override { return &err; }

  const std::string code;
  const codeArgs args;
  const Error err;
};

// The destination has too little room for a run.
class diskFullError final : public errorNode {
 public:
  diskFullError(int64_t need, int64_t free, std::string dest)
      : need(need), free(free), dest(std::move(dest)) {}
  std::string text() const override;

  const int64_t need;
  const int64_t free;
  const std::string dest;
};

// Wraps `err` in a codedError with `code` and no arguments; no error stays none.
Error withCode(std::string code, const Error& err);
Error withCodeArgs(std::string code, codeArgs args, const Error& err);
Error newDiskFullError(int64_t need, int64_t free, std::string dest);

struct classified {
  std::string code;
  codeArgs args;
};
classified classifyError(const Error& err);

// The text argument `name` of the outermost codedError, or "".
std::string codeArgString(const Error& err, const std::string& name);

// Fixed error values, compared by identity through any wrapping.
const Error& errSessionDown();         // "the device session is down"
const Error& errServiceStopped();      // "the service has stopped"
const Error& errNoPairRecord();        // no pair record for this device
const Error& errPairRecordRejected();  // InvalidPairRecord
const Error& errUnknownHost();         // InvalidHostID
const Error& errNoDevice();            // No usable iPhone found
const Error& errWifiNoAnswer();        // the wireless address does not answer
const Error& errLockdownClosed();      // the lockdown connection was closed mid-request
const Error& errWriterAborted();       // the writer side aborted
const Error& errNoThumbnail();         // the device has no thumbnail
const Error& errNoFastThumb();
const Error& errNoPartialPoster();
const Error& errNoVideoPreview();
const Error& errNoParallelLanes();     // this device has no parallel download lanes
const Error& errPoolFull();            // download pool is full
const Error& errEndOfFile();           // end of file
const Error& errReadEnough();          // read enough bytes
const Error& errWifiDataRefused();
const Error& errWifiLinkDropped();
const Error& errWifiCableFirstPair();
const Error& errWifiCableSwitch();
const Error& errNotAnAddress();
const Error& errListingSuperseded();
const Error& errNotHEICThumb();
const Error& errHEIFMainUndecodable();
const Error& errNoPosterFrame();
const Error& errNotHEVC();
const Error& errHEVCProfile();
const Error& errAdminDeclined();
const Error& errWindowsOnly();  // autostart and -hold-mux-event are only supported on Windows

}  // namespace lumen
