// The Pair request and the -pair mode: ask the phone who it is and for its
// public key, sign a certificate for it with the host identity, send Pair
// (again every second while the phone shows Trust This Computer, up to
// 90 s), and save the pair record the exchange produced.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "frame/context.h"
#include "frame/error.h"
#include "frame/options.h"
#include "frame/stream.h"
#include "protocol/pair_record.h"
#include "protocol/usbmux.h"

namespace lumen {

// The result of a successful pairing.
struct pairOutcome {
  std::string UDID;
  std::string Path;
  pairRecord Record;
};

// Called once when the phone starts showing its Trust dialog; may be empty.
using pairDialogFn = std::function<void()>;

// How long the phone may show its dialog before we give up.
inline constexpr Duration kPairDialogLimit = std::chrono::seconds(90);
// The whole -pair mode's budget.
inline constexpr Duration kPairModeBudget = std::chrono::seconds(210);

// Pairs one listed phone over a tunnel to its lockdown port. Waits and the
// 90 s limit run on the context's clock.
// Every refusal of the Pair request ("the device refused pairing: ..."),
// whatever else it is (a rejected pair record, a coded denial).
const Error& errPairingRefused();
// The Trust dialog stayed unanswered past its limit ("timed out waiting for
// the phone ...").
const Error& errPairingTimedOut();

Result<pairOutcome> pairDevice(const Context& ctx, const pairDialogFn& onDialog, const usbmuxDevice& dev);
// The exchange itself over an open lockdown stream.
Result<pairOutcome> pairOverConn(const Context& ctx, std::shared_ptr<Stream> conn, const pairDialogFn& onDialog);

// The -pair mode: lists the phones, picks one with opts.device, pairs, and
// reports on `out` (standard output by default).
Result<> runPair(const Context& ctx, const options& opts, std::ostream& out);

// What the debug log shows of a Pair exchange: private keys never appear.
std::string dumpRedacted(void* request);
void debugPairExchange(void* request, void* reply);
// "0a:1b:2c:3d:4e:5f".
std::string formatMAC(std::string_view bytes);

}  // namespace lumen
