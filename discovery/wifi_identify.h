// Identification of a phone found on the network through the pair records of
// this computer: by the Wi-Fi MAC in its Bonjour instance name, or by trying
// the candidate records (narrowed by the advertised authentication tags) in
// parallel on fresh connections. A UDID is believed only after a lockdown
// session that ran TLS and whose peer check passed against the record used:
// a peer that declines TLS or presents another certificate is never taken
// for that phone.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frame/error.h"
#include "protocol/lockdown.h"
#include "protocol/pair_record.h"

namespace lumen {

// One candidate record with the identifier it was found under.
struct wifiPairRecord {
  std::string id;
  pairRecord rec;
};

// A fresh lockdown connection to the same address, past QueryType.
using wifiReopenFn = std::function<Result<std::shared_ptr<lockdownClient>>()>;

struct wifiIdentity {
  std::string udid;
  std::string pairMAC;  // the Wi-Fi MAC stored in the record used (may be empty)
};

// The peer answered StartSession without asking for TLS: nothing it says
// afterwards can be tied to the pair record's device certificate.
const Error& errWifiNoTLS();

Result<wifiIdentity> identifyWifi(lockdownClient& conn, const std::string& instance, const std::vector<std::string>& txt,
                                  const wifiReopenFn& reopen);
std::optional<wifiIdentity> identifyWifiByMAC(lockdownClient& conn, const std::string& instance);
Result<wifiIdentity> identifyWifiByTrial(const wifiReopenFn& reopen, const std::string& identifier,
                                         const std::vector<std::string>& tags);
Result<std::string> tryPairRecord(const wifiReopenFn& reopen, const std::string& id, const pairRecord& rec);
// A peer that told its UDID before any session: confirmed on the same
// connection with that phone's own pair record (session, TLS, peer check,
// the UDID asked again inside).
Result<wifiIdentity> confirmClaimedUDID(lockdownClient& conn, const std::string& claimed);

std::vector<wifiPairRecord> wifiTrialCandidates(const std::string& identifier, const std::vector<std::string>& tags);
std::vector<std::string> pairRecordIDsForWifi();
std::optional<wifiPairRecord> findPairRecordByWiFiMAC(const std::string& mac);

// The identifier and the valid 8-byte tags of the service's text record.
std::pair<std::string, std::vector<std::string>> mobdev2TXT(const std::vector<std::string>& txt);
// HMAC-SHA-256 (first 8 bytes) keyed with HKDF-SHA-512 of the HostID, over the identifier.
std::string mobdev2AuthTag(const std::string& hostID, const std::string& identifier);
bool pairRecordSpeaksForDevice(const pairRecord* rec, const std::string& identifier,
                               const std::vector<std::string>& tags);

// "aa:bb:cc:dd:ee:ff" from the usual notations of a 6-byte address; "" otherwise.
std::string parseMAC(std::string_view text);
std::string wifiMACFromInstance(const std::string& instance);
std::string bonjourServiceMAC(const std::string& instance);
std::string pairRecordWiFiMAC(const pairRecord& rec);
bool wifiPrivateAddressInUse(const std::string& instance, const std::string& udid, const std::string& pairMAC);

// A refused session as the fixed error of the phone's lockdown code (a
// rejected pair record, an unknown host); any other error as it is.
Error classifyWifiSessionErr(const Error& err);
Error classifyWifiFailures(const std::vector<Error>& errs);

// Standard Base64 with padding; nullopt for anything else.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace lumen
