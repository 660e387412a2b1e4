// Pair records: the file form, the record folders, judging and saving
// record files, and the lookup (folders first, then the multiplexer's copy,
// which is kept in the program's own folder).
#include "protocol/pair_record.h"

#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "frame/folders.h"
#include "frame/format.h"
#include "frame/hex.h"
#include "frame/statefile.h"

namespace lumen {

namespace {

// A pair record is a few KiB; anything far larger is not one.
constexpr size_t kPairRecordMaxBytes = 1u << 20;

// Guards the override string, which the getter and setter below may touch from different threads.
std::mutex sysDirMu;
std::string& sysDirOverride() {
  static std::string d;
  return d;
}

}  // namespace

// The identifier becomes a file name, so '/' and '.' are excluded: something like "../x" could
// otherwise lead out of the record folder.
Result<> checkDeviceIDForPath(const std::string& id) {
  bool okChars = !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
                   return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
                 });
  if (okChars) return ok();
  return fail(errorf("not a usable device identifier: {} (only letters, digits and '-', at most 64 characters)",
                     quote(id.size() > 80 ? id.substr(0, 80) + "…" : id)));
}

std::string systemPairRecordDir() {
  std::lock_guard lk(sysDirMu);
  // Returned by value, so the caller's copy is made under the lock and a later override cannot
  // change it. An empty override restores the default folder.
  return sysDirOverride().empty() ? "/var/lib/lockdown" : sysDirOverride();
}

void setSystemPairRecordDir(const std::string& dir) {
  std::lock_guard lk(sysDirMu);
  sysDirOverride() = dir;
}

std::string pairRecordOwnDir() {
  std::string cfg = appConfigDir();
  // Stays empty when there is no configuration folder; joining anyway would give a path outside
  // it. Callers test for the empty result.
  return cfg.empty() ? "" : joinPath(cfg, "lockdown");
}

std::vector<std::string> pairRecordDirs() {
  // The order sets the priority: loadPairRecord takes the first usable record, so the system
  // folder wins over our own copy.
  std::vector<std::string> dirs{systemPairRecordDir()};
  if (auto own = pairRecordOwnDir(); !own.empty()) dirs.push_back(own);
  return dirs;
}

std::vector<std::string> pairRecordPaths(const std::string& id) {
  std::vector<std::string> out;
  // An unfit identifier gives no paths at all, so a scan with it touches no file.
  if (!checkDeviceIDForPath(id)) return out;
  for (const auto& d : pairRecordDirs()) out.push_back(joinPath(d, id + ".plist"));
  return out;
}

Result<pairRecord> pairRecordFromPlist(std::string_view bytes) {
  plistPtr d = TRY(parsePlistDict(bytes, kPairRecordMaxBytes));
  plist_t dict = d.get();
  if (plist_dict_get_size(dict) == 0) return fail(newError("the pair record is empty"));
  if (debugLogOn()) {
    std::vector<std::string> fields;
    forEachDictItem(dict, [&](const std::string& k, plist_t val) {
      // Private keys and the escrow bag are replaced by a placeholder and HostID is shortened, so
      // the debug log does not hold them in full. A new secret field must be added to this list.
      bool secret = k == "HostPrivateKey" || k == "RootPrivateKey" || k == "EscrowBag";
      std::string shown = secret ? std::string("<data>") : plistScalarText(val);
      if (k == "HostID") shown = shortHostID(shown);
      fields.push_back(k + "=" + shown);
    });
    // Sorted so that two records can be compared line by line, whatever order their dictionaries
    // use.
    std::sort(fields.begin(), fields.end());
    std::string joined;
    for (const auto& f : fields) joined += (joined.empty() ? "" : " ") + f;
    Debugf("pair record fields: {}", joined);
  }
  pairRecord r;
  // A missing or wrongly typed field becomes an empty string instead of an error. Only the host
  // certificate and its key are required below; readPairRecordFile adds the test for HostID.
  r.HostID = dictString(dict, "HostID").value_or("");
  r.SystemBUID = dictString(dict, "SystemBUID").value_or("");
  r.HostCertificate = dictBytes(dict, "HostCertificate").value_or("");
  r.HostPrivateKey = dictBytes(dict, "HostPrivateKey").value_or("");
  r.DeviceCertificate = dictBytes(dict, "DeviceCertificate").value_or("");
  r.RootCertificate = dictBytes(dict, "RootCertificate").value_or("");
  r.RootPrivateKey = dictBytes(dict, "RootPrivateKey").value_or("");
  r.WiFiMACAddress = dictBytes(dict, "WiFiMACAddress").value_or("");
  r.EscrowBag = dictBytes(dict, "EscrowBag").value_or("");
  if (r.HostCertificate.empty() || r.HostPrivateKey.empty()) {
    return fail(newError("the pair record is missing the host certificate or private key"));
  }
  return r;
}

std::string pairRecordToPlist(const pairRecord& rec) {
  plistPtr d = newDict();
  dictSetString(d.get(), "HostID", rec.HostID);
  dictSetString(d.get(), "SystemBUID", rec.SystemBUID);
  dictSetData(d.get(), "HostCertificate", rec.HostCertificate);
  dictSetData(d.get(), "HostPrivateKey", rec.HostPrivateKey);
  dictSetData(d.get(), "DeviceCertificate", rec.DeviceCertificate);
  dictSetData(d.get(), "RootCertificate", rec.RootCertificate);
  // The last three fields are left out when empty. Reading the result back gives empty strings
  // again, so the round trip loses nothing.
  if (!rec.RootPrivateKey.empty()) dictSetData(d.get(), "RootPrivateKey", rec.RootPrivateKey);
  if (!rec.WiFiMACAddress.empty()) dictSetData(d.get(), "WiFiMACAddress", rec.WiFiMACAddress);
  if (!rec.EscrowBag.empty()) dictSetData(d.get(), "EscrowBag", rec.EscrowBag);
  return plistToXML(d.get());
}

Result<clientCertificate> hostCertificate(const pairRecord& rec) {
  return makeClientCertificate(rec.HostCertificate, rec.HostPrivateKey);
}

std::string shortHostID(const std::string& hostID) {
  // Nine characters or more are cut to eight plus an ellipsis; an identifier of exactly eight is
  // shown whole.
  return hostID.size() > 8 ? hostID.substr(0, 8) + "…" : hostID;
}

bool isPermissionDenied(const Error& err) {
  const int e = sysErrno(err);
  return e == EACCES || e == EPERM;
}

std::string pairRecordFingerprint(std::string_view bytes) {
  // No bytes gives no fingerprint, so that an absent source cannot pass for a real hash. Otherwise
  // the result is 64 hex digits.
  if (bytes.empty()) return "";
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  return hexLower(md, sizeof md);
}

// Does not return an error: a file that cannot be used comes back with rec unset and the reason in
// why, so that loadPairRecord can list each place it tried. The checks run from cheap to costly,
// and the first that fails names the reason.
pairRecordFile readPairRecordFile(const std::string& path) {
  pairRecordFile f;
  f.path = path;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // loadPairRecord compares this exact text to choose its message, so the wording here and there
    // must change together.
    f.why = (errno == EACCES || errno == EPERM) ? "permission denied" : "file does not exist";
    return f;
  }
  auto bytes = readFileLimited(path, kPairRecordMaxBytes);
  if (!bytes) {
    f.why = isPermissionDenied(bytes.error()) ? "permission denied" : "cannot read the file";
    return f;
  }
  auto rec = pairRecordFromPlist(*bytes);
  if (!rec) {
    Debugf("cannot parse the pair record: {}: {}", path, rec.error());
    f.why = "cannot parse the contents";
    return f;
  }
  if (rec->HostID.empty() || rec->HostCertificate.empty()) {
    Debugf("pair record is incomplete: {}", path);
    f.why = "incomplete";
    return f;
  }
  // Building the client certificate shows that the key belongs to the certificate; a mismatch is
  // found now and not in the middle of a TLS handshake.
  if (auto cc = hostCertificate(*rec); !cc) {
    Debugf("pair record cannot be used: {}: {}", path, cc.error());
    f.why = "the host certificate and private key are not a pair";
    return f;
  }
  // Hashed over the file's bytes as read, not over a rewritten form, so two files with equal
  // fields but different layout get different fingerprints.
  rec->sourceHash = pairRecordFingerprint(*bytes);
  f.rec = std::move(*rec);
  return f;
}

std::vector<pairRecordFile> scanPairRecordFiles(const std::string& id) {
  std::vector<pairRecordFile> out;
  for (const auto& p : pairRecordPaths(id)) out.push_back(readPairRecordFile(p));
  return out;
}

Result<std::string> savePairRecord(const std::string& udid, const pairRecord& rec) {
  // Checked before the path is built, because the identifier goes straight into the file name.
  TRY(checkDeviceIDForPath(udid));
  std::string dir = pairRecordOwnDir();
  if (dir.empty()) return fail(newError("no writable location for the pair record"));
  std::string path = joinPath(dir, udid + ".plist");
  // Mode 0700 keeps other users out of the folder, on top of the file's own mode.
  if (auto m = makeDirs(dir, 0700); !m) return fail(wrap(m.error(), "creating the pair record directory failed"));
  // The private key is in there: the file is created 0600, never chmod-ed later.
  if (auto w = writeFileAtomic(path, pairRecordToPlist(rec), 0600); !w) {
    return fail(wrap(w.error(), "writing the pair record failed"));
  }
  return path;
}

Result<pairRecord> loadPairRecord(const std::string& id) {
  TRY(checkDeviceIDForPath(id));
  auto files = scanPairRecordFiles(id);
  // The first usable record ends the search. A damaged file in the system folder is passed over,
  // and a good copy in our own folder is still found.
  for (const auto& f : files) {
    if (f.rec) {
      Debugf("pair record found: {} (HostID {}, sha {})", f.path, shortHostID(f.rec->HostID), f.rec->sourceHash.substr(0, 12));
      return *f.rec;
    }
  }
  std::string lines;
  bool denied = false;
  for (const auto& f : files) {
    if (!lines.empty()) lines += "\n";
    lines += "  · " + f.path + " (" + f.why + ")";
    denied = denied || f.why == "permission denied";
  }
  if (denied) {
    return fail(newError(
        "cannot read the pair record: every location we look is blocked by the system (a permission problem, not a "
        "missing pairing)\n"
        "  · macOS: /var/db/lockdown belongs to _usbmuxd with mode 0711, so only root can read it —\n"
        "    Full Disk Access does NOT help there (measured 2026-10-22: TCC.db readable, this directory still EPERM)\n"
        "  · recommended: run drovelin -pair with the phone plugged in (tap Trust); the record then lives\n"
        "    in this app's own folder and needs no special permission\n"
        "  · or run this tool once with sudo\n"
        "  · Windows: make sure Apple Devices or iTunes is installed and its service is running\n"
        "  · tried:\n" +
        lines));
  }
  // Wrapping errNoPairRecord keeps its kind, so callers can recognise a missing pairing while the
  // text lists the paths tried.
  return fail(wrapText(errNoPairRecord(), errNoPairRecord().text() + "\n  · tried:\n" + lines));
}

pairRecordReader defaultPairRecordReader() { return usbmuxReadPairRecord; }

// Looks in the folders first and asks the multiplexer only when they yield nothing. The reader can
// be supplied by the caller; an empty one means the usbmuxd reader.
Result<pairRecord> loadPairRecordForID(const std::string& id, const pairRecordReader& reader) {
  auto local = loadPairRecord(id);
  if (local) return local;
  // An identifier unfit for a path is not asked of the multiplexer either.
  if (!checkDeviceIDForPath(id)) return local;
  pairRecordReader read = reader ? reader : defaultPairRecordReader();
  std::string note;
  auto got = read(id);
  // The branches run in order: the query failed, there is no record, it cannot be parsed, its key
  // does not match. Each leaves a note for the final error, and only a record that passes them all
  // reaches the last branch.
  if (!got) {
    Debugf("asking usbmuxd for the pair record failed ({}): {}", id, got.error());
    note = "usbmuxd was asked too and answered with an error: " + got.error().text();
  } else if (!got->found) {
    note = "usbmuxd was asked too (it serves the system copy of the record) and has no record for this device either";
  } else if (auto rec = pairRecordFromPlist(got->bytes); !rec) {
    Debugf("cannot parse the pair record from usbmuxd ({}): {}", id, rec.error());
    note = "usbmuxd returned a record but it cannot be parsed: " + rec.error().text();
  } else if (auto cc = hostCertificate(*rec); !cc) {
    Debugf("pair record from usbmuxd cannot be used ({}): {}", id, cc.error());
    note = "usbmuxd returned a record whose host certificate and private key are not a pair: " + cc.error().text();
  } else {
    rec->sourceHash = pairRecordFingerprint(got->bytes);
    Debugf("pair record fetched from usbmuxd: {} (HostID {}, sha {})", id, shortHostID(rec->HostID), rec->sourceHash.substr(0, 12));
    // The raw bytes are stored, so fields that pairRecord does not know are kept and a later read
    // from the folder gives the same fingerprint. That later lookup then needs no multiplexer.
    cachePairRecordCopy(id, got->bytes, *rec);
    return *rec;
  }
  // The folder search's error remains the base, so its kind survives and the multiplexer's outcome
  // is added as one more line.
  return fail(wrapText(local.error(), local.error().text() + "\n  · " + note));
}

void cachePairRecordCopy(const std::string& id, std::string_view bytes, const std::optional<pairRecord>& rec) {
  // This can be called with any bytes and record, so it repeats the checks for a matching key and
  // a usable file name before writing.
  if (!rec || bytes.empty() || !hostCertificate(*rec) || !checkDeviceIDForPath(id)) return;
  std::string dir = pairRecordOwnDir();
  if (dir.empty()) return;
  std::string path = joinPath(dir, id + ".plist");
  // An identical copy is left alone, which avoids rewriting the file for nothing.
  if (auto cur = readFileLimited(path, kPairRecordMaxBytes); cur && *cur == bytes) return;
  // Failures from here on are only logged: the caller already holds the record, and losing the
  // cache just means asking the multiplexer again.
  if (auto m = makeDirs(dir, 0700); !m) {
    Debugf("cannot create the pair record cache dir {}: {}", dir, m.error());
    return;
  }
  if (auto w = writeFileAtomic(path, bytes, 0600); !w) {
    Debugf("cannot cache the pair record at {}: {}", path, w.error());
    return;
  }
  Debugf("pair record cached at {}", path);
}

}  // namespace lumen
