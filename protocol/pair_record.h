// The pair record (the trust record a phone and this computer share after
// the user tapped Trust), its file form, the record folders, judging one
// record file, saving the records the program makes, and looking a record up
// for a device: the folders first, then the multiplexer's copy.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "frame/error.h"
#include "protocol/plist.h"
#include "protocol/tls_keys.h"
#include "protocol/usbmux.h"

namespace lumen {

struct pairRecord {
  std::string HostID;
  std::string SystemBUID;
  std::string HostCertificate;    // PEM or DER bytes
  std::string HostPrivateKey;     // PEM or DER bytes
  std::string DeviceCertificate;  // PEM or DER bytes
  std::string RootCertificate;
  std::string RootPrivateKey;     // left out of the file when empty
  std::string WiFiMACAddress;     // left out when empty
  std::string EscrowBag;          // left out when empty
  std::string sourceHash;         // fingerprint of the bytes it came from; never stored
};

// The outcome of judging one record file.
struct pairRecordFile {
  std::string path;
  std::optional<pairRecord> rec;
  std::string why;  // why it is not usable; empty when rec is set
};

// Checks an identifier (UDID, serial, a phone's answer) before it becomes a
// file name: letters, digits and '-', 1 to 64 characters.
Result<> checkDeviceIDForPath(const std::string& id);

// The system folder (read only) and the program's own folder, in search order.
std::vector<std::string> pairRecordDirs();
std::string pairRecordOwnDir();  // "" when the configuration folder is unknown
std::string systemPairRecordDir();
// Tests point the system folder elsewhere; "" restores the default.
void setSystemPairRecordDir(const std::string& dir);
// One path per folder; empty when the identifier is not usable as a file name.
std::vector<std::string> pairRecordPaths(const std::string& id);

Result<pairRecord> pairRecordFromPlist(std::string_view bytes);
// The XML file form of a record (optional keys left out when empty).
std::string pairRecordToPlist(const pairRecord& rec);
// True when a file operation failed for lack of rights (EACCES or EPERM).
bool isPermissionDenied(const Error& err);
// A HostID as logs may show it: its first 8 characters and "…" (the full
// identifier is what a phone trusts, so it stays out of logs).
std::string shortHostID(const std::string& hostID);
// The record's host certificate and key as a TLS client certificate.
Result<clientCertificate> hostCertificate(const pairRecord& rec);

pairRecordFile readPairRecordFile(const std::string& path);
std::vector<pairRecordFile> scanPairRecordFiles(const std::string& id);
std::string pairRecordFingerprint(std::string_view bytes);
// Writes the record to the own folder (0700 folder, 0600 file); returns the path.
Result<std::string> savePairRecord(const std::string& udid, const pairRecord& rec);

// Folders only.
Result<pairRecord> loadPairRecord(const std::string& id);

// The multiplexer's copy of a record (the `readUsbmuxPairRecord` hook).
using pairRecordReader = std::function<Result<usbmuxPairRecordReply>(const std::string& id)>;
// The default reader: usbmuxReadPairRecord.
pairRecordReader defaultPairRecordReader();

// Folders, then the multiplexer (through `reader`, the default when empty).
Result<pairRecord> loadPairRecordForID(const std::string& id, const pairRecordReader& reader = nullptr);
void cachePairRecordCopy(const std::string& id, std::string_view bytes, const std::optional<pairRecord>& rec);

}  // namespace lumen
