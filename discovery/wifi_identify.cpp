// Identification of network phones: MAC path, tag-narrowed parallel trials,
// the checked session each path ends in, and the small MAC/tag helpers.
#include "discovery/wifi_identify.h"

#include <dirent.h>
#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "frame/backend_hooks.h"
#include "frame/clock.h"
#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "frame/format.h"
#include "frame/task.h"
#include "protocol/pairing.h"
#include "protocol/usbmux.h"

namespace lumen {
namespace {

// Finds out which phone stands behind a network broadcast by opening lockdown sessions with the
// stored pair records. identifyWifi first matches the MAC in the instance name to one record and
// uses the connection it was given. If that yields nothing, the identifier and tags from the TXT
// strings narrow the records, and the remaining ones are tried over fresh connections.
// confirmClaimedUDID instead checks one claimed UDID against its own record. On each path the UDID
// is asked only after the peer wanted TLS and enableTLS succeeded.
bool equalFold(std::string_view a, std::string_view b) { return toLower(a) == toLower(b); }

std::string lastSix(const std::string& s) {
  std::string t = trimSpace(s);
  return t.size() <= 6 ? t : t.substr(t.size() - 6);
}

pairRecordReader hookReader() {
  auto& h = hooks();
  return h.readUsbmuxPairRecord ? h.readUsbmuxPairRecord : defaultPairRecordReader();
}

// Session, TLS with the record's pinned device certificate, then the UDID
// asked inside the session. A peer that does not ask for TLS is refused:
// without the handshake nothing ties its answers to the record.
Result<std::string> checkedSessionUDID(lockdownClient& c, const pairRecord& rec) {
  auto ssl = c.startSession(rec);
  if (!ssl) return fail(ssl.error());
  if (!*ssl) return fail(errWifiNoTLS());
  TRY(c.enableTLS(rec));
  plistPtr v = TRY(c.getValue("", "UniqueDeviceID"));
  auto udid = plistString(v.get());
  if (!udid || trimSpace(*udid).empty()) return fail(errNoPairRecord());
  return trimSpace(*udid);
}

}  // namespace

const Error& errWifiNoTLS() {
  static const Error e = fixedError(
      "the device opened a session without TLS, so its identity cannot be checked against the pair record");
  return e;
}

// Strict decoding of padded base64. EVP_DecodeBlock counts padding as zero bytes, so they are cut
// off afterwards: "QUI=" has one pad, decodes to 3 bytes and returns the 2 bytes "AB".
std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0 || text.size() > 4096) return std::nullopt;
  size_t pad = 0;
  if (text.back() == '=') pad++;
  if (text.size() >= 2 && text[text.size() - 2] == '=') pad++;
  // EVP_DecodeBlock tolerates surrounding white space, so the alphabet is checked here. The loop
  // also meets a "=" that is not at the end, as in "ab=c", and refuses it.
  for (size_t i = 0; i < text.size() - pad; i++) {
    char c = text[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0 || static_cast<size_t>(n) < pad) return std::nullopt;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string parseMAC(std::string_view text) {
  // aa:bb:cc:dd:ee:ff, aa-bb-cc-dd-ee-ff or aabb.ccdd.eeff
  if (text.size() != 17 && text.size() != 14) return "";
  // Seventeen characters are 12 digits with 5 separators, fourteen are 12 digits with 2 dots. The
  // third character picks the separator of the long form, and the loop then insists on that same
  // one throughout.
  char sep = text.size() == 17 ? text[2] : '.';
  if (sep != ':' && sep != '-' && sep != '.') return "";
  size_t groupLen = sep == '.' ? 4 : 2;
  std::string hex;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    // Separators sit at indexes 2, 5, 8, 11 and 14 for pairs, and at 4 and 9 for groups of four.
    if ((i + 1) % (groupLen + 1) == 0) {
      if (c != sep) return "";
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
    hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (hex.size() != 12) return "";
  std::string out;
  for (size_t i = 0; i < 12; i += 2) {
    if (!out.empty()) out.push_back(':');
    out.append(hex, i, 2);
  }
  return out;
}

std::string wifiMACFromInstance(const std::string& instance) {
  std::string name = trimSpace(instance);
  // Without an "@" find gives npos and the whole name is taken. "AA-BB-CC-00-11-22@x" ends up as
  // "aa:bb:cc:00:11:22".
  std::string part = name.substr(0, name.find('@'));
  return parseMAC(trimSpace(part));
}

// Stricter than wifiMACFromInstance: a blank between the MAC and the "@" is not trimmed, so the
// length check in parseMAC fails and the result is empty.
std::string bonjourServiceMAC(const std::string& instance) {
  std::string name = trimSpace(instance);
  return parseMAC(name.substr(0, name.find('@')));
}

std::string pairRecordWiFiMAC(const pairRecord& rec) {
  const std::string& v = rec.WiFiMACAddress;
  if (v.empty()) return "";
  // Six bytes can only be the raw address, since the text forms have 14 or 17 characters.
  if (v.size() == 6) return formatMAC(v);
  return parseMAC(v);
}

bool wifiPrivateAddressInUse(const std::string& instance, const std::string& udid, const std::string& pairMAC) {
  std::string live = wifiMACFromInstance(instance);
  std::string rec = trimSpace(pairMAC);
  // A missing address on either side is no evidence, so the answer is false. The two are compared
  // as text, so pairMAC must be in the colon form, as pairRecordWiFiMAC returns it; the same
  // address with hyphens would count as different.
  if (live.empty() || rec.empty() || equalFold(live, rec)) return false;
  Debugf("wifi: {} broadcasts {} but its pair record says {} — Private Wi-Fi Address is on (Apple's Wi-Fi bridge will "
         "not recognise this computer there, so file access gets refused)",
         udid, live, rec);
  return true;
}

std::pair<std::string, std::vector<std::string>> mobdev2TXT(const std::vector<std::string>& txt) {
  std::string identifier;
  std::vector<std::string> tags;
  for (const auto& entry : txt) {
    // Splits at the first "=", which leaves the base64 padding at the end of a tag in the value.
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string key = entry.substr(0, eq);
    std::string value = entry.substr(eq + 1);
    if (key == "identifier") {
      identifier = trimSpace(value);
    } else if (key == "authTag" || key.starts_with("authTag#")) {
      auto raw = decodeBase64(value);
      // Eight bytes is the length mobdev2AuthTag produces, so a tag of another size could not
      // match and is dropped.
      if (raw && raw->size() == 8) tags.push_back(*raw);
    }
  }
  return {identifier, tags};
}

// Derives a 32-byte key from the HostID with HKDF-SHA512, given no salt or info, and returns the
// first 8 bytes of the HMAC-SHA256 of the identifier under it. The result is raw bytes, like the
// tags mobdev2TXT decodes. A failing OpenSSL call gives an empty string, which
// pairRecordSpeaksForDevice takes as no match.
std::string mobdev2AuthTag(const std::string& hostID, const std::string& identifier) {
  unsigned char key[32];
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return "";
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so ours can go at once.
  EVP_KDF_free(kdf);
  if (!kctx) return "";
  char digest[] = "SHA512";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string("digest", digest, 0),
      OSSL_PARAM_construct_octet_string("key", const_cast<char*>(hostID.data()), hostID.size()),
      OSSL_PARAM_construct_end(),
  };
  int ok = EVP_KDF_derive(kctx, key, sizeof key, params);
  EVP_KDF_CTX_free(kctx);
  if (ok != 1) return "";
  unsigned char mac[32];
  size_t macLen = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key, sizeof key,
                 reinterpret_cast<const unsigned char*>(identifier.data()), identifier.size(), mac, sizeof mac, &macLen) ||
      macLen < 8) {
    return "";
  }
  return std::string(reinterpret_cast<const char*>(mac), 8);
}

bool pairRecordSpeaksForDevice(const pairRecord* rec, const std::string& identifier,
                               const std::vector<std::string>& tags) {
  if (!rec || rec->HostID.empty() || identifier.empty() || tags.empty()) return false;
  std::string mine = mobdev2AuthTag(rec->HostID, identifier);
  if (mine.empty()) return false;
  for (const auto& t : tags) {
    if (t.size() != mine.size()) continue;
    // diff collects the differing bits of all bytes and is zero only for equal tags. The loop runs
    // to the end wherever the first difference lies.
    unsigned char diff = 0;
    for (size_t i = 0; i < t.size(); i++) diff |= static_cast<unsigned char>(t[i] ^ mine[i]);
    if (diff == 0) return true;
  }
  return false;
}

// Gathers ids without duplicates, connected devices first and then the record folders. Either
// source may fail without ending the search, so the result can be partial or empty.
std::vector<std::string> pairRecordIDsForWifi() {
  std::vector<std::string> ids;
  auto add = [&](const std::string& raw) {
    std::string id = trimSpace(raw);
    if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  if (auto list = usbmuxDeviceList(); list) {
    for (const auto& d : *list) {
      add(d.UDID);
      add(d.Serial);
    }
  } else {
    Debugf("wifi: cannot list devices to look for pair records ({}); falling back to the local folders", list.error());
  }
  for (const auto& dir : pairRecordDirs()) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
      Debugf("wifi: cannot list {} ({})", dir, errnoText(errno));
      continue;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (!n.ends_with(".plist")) continue;
      struct stat st{};
      // stat follows symbolic links, so a link to a record counts and a dangling one is skipped.
      if (::stat((dir + "/" + n).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      names.push_back(n.substr(0, n.size() - 6));
    }
    ::closedir(d);
    // readdir gives no fixed order; sorting makes the order of candidates repeatable.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) add(n);
  }
  return ids;
}

std::optional<wifiPairRecord> findPairRecordByWiFiMAC(const std::string& macIn) {
  std::string mac = toLower(trimSpace(macIn));
  if (mac.empty()) return std::nullopt;
  auto reader = hookReader();
  for (const auto& id : pairRecordIDsForWifi()) {
    auto rec = loadPairRecordForID(id, reader);
    // One unreadable record must not hide the others.
    if (!rec) continue;
    std::string m = pairRecordWiFiMAC(*rec);
    if (!m.empty() && equalFold(m, mac)) {
      Debugf("wifi: the Wi-Fi MAC {} matches the pair record {}", mac, id);
      return wifiPairRecord{id, std::move(*rec)};
    }
  }
  return std::nullopt;
}

std::vector<wifiPairRecord> wifiTrialCandidates(const std::string& identifier, const std::vector<std::string>& tags) {
  auto reader = hookReader();
  std::vector<wifiPairRecord> all;
  for (const auto& id : pairRecordIDsForWifi()) {
    auto rec = loadPairRecordForID(id, reader);
    if (rec) all.push_back({id, std::move(*rec)});
  }
  // With no identifier or tags there is nothing to narrow by, so every readable record stays a
  // candidate. Tags that match no record give an empty list instead, and identifyWifiByTrial then
  // fails without connecting.
  if (identifier.empty() || tags.empty()) return all;
  std::vector<wifiPairRecord> kept;
  for (auto& c : all) {
    if (pairRecordSpeaksForDevice(&c.rec, identifier, tags)) kept.push_back(std::move(c));
  }
  // Moving records out leaves the size of all unchanged, so the count below is still right.
  if (kept.size() < all.size()) {
    Debugf("wifi: skipped {} pair record(s) the device does not list in its authTag ({} left)", all.size() - kept.size(),
           kept.size());
  }
  return kept;
}

// Turns the device's refusal codes into the errors classifyWifiFailures looks for. Other errors
// pass through unchanged.
Error classifyWifiSessionErr(const Error& err) {
  if (is(err, errPairRecordRejected())) return errPairRecordRejected();
  const std::string code = lockdownErrorCode(err);
  if (code == "InvalidPairRecord") return errPairRecordRejected();
  if (code == "InvalidHostID" || code == "InvalidHostId") return errUnknownHost();
  return err;
}

// A refusal by the device says more than a lost connection, so the first such error wins over
// earlier ones of other kinds. Without one, the first failure is reported.
Error classifyWifiFailures(const std::vector<Error>& errs) {
  for (const auto& e : errs) {
    if (is(e, errPairRecordRejected()) || is(e, errUnknownHost())) return e;
  }
  return errs.empty() ? errNoPairRecord() : errs.front();
}

// Gives nullopt for each failure, which sends identifyWifi on to the trials. By then conn may
// carry a half-opened session, so the trials use reopen instead of it.
std::optional<wifiIdentity> identifyWifiByMAC(lockdownClient& conn, const std::string& instance) {
  std::string mac = wifiMACFromInstance(instance);
  if (mac.empty()) {
    Debugf("wifi: cannot read a Wi-Fi MAC out of the broadcast name {}", quote(instance));
    return std::nullopt;
  }
  auto cand = findPairRecordByWiFiMAC(mac);
  if (!cand) {
    Debugf("wifi: no pair record on this machine carries the Wi-Fi MAC {}", mac);
    return std::nullopt;
  }
  auto ssl = conn.startSession(cand->rec);
  if (!ssl) {
    Debugf("wifi: the pair record {} (Wi-Fi MAC {}) did not get us a session: {}", cand->id, mac, ssl.error());
    return std::nullopt;
  }
  if (!*ssl) {
    Debugf("wifi: TLS upgrade with the pair record {} failed: {}", cand->id, errWifiNoTLS());
    return std::nullopt;
  }
  if (auto t = conn.enableTLS(cand->rec); !t) {
    Debugf("wifi: TLS upgrade with the pair record {} failed: {}", cand->id, t.error());
    return std::nullopt;
  }
  auto v = conn.getValue("", "UniqueDeviceID");
  if (!v) {
    Debugf("wifi: the device still refuses to report its UDID after the session was opened: {}", v.error());
    return std::nullopt;
  }
  auto udid = plistString(v->get());
  if (!udid || trimSpace(*udid).empty()) return std::nullopt;
  Debugf("wifi: identified {} through the pair record {} (Wi-Fi MAC {})", trimSpace(*udid), cand->id, mac);
  return wifiIdentity{trimSpace(*udid), pairRecordWiFiMAC(cand->rec)};
}

// Runs one record on a connection of its own and closes it on each way out once reopen has
// succeeded.
Result<std::string> tryPairRecord(const wifiReopenFn& reopen, const std::string& id, const pairRecord& rec) {
  auto conn = reopen();
  if (!conn) {
    Debugf("wifi: cannot reopen the connection to try the pair record {}: {}", id, conn.error());
    return fail(conn.error());
  }
  lockdownClient& c = **conn;
  auto ssl = c.startSession(rec);
  if (!ssl) {
    Debugf("wifi: the pair record {} was not accepted (that is expected for another phone): {}", id, ssl.error());
    c.close();
    // Only the session request is classified, since that is where the device refuses a record by
    // code.
    return fail(classifyWifiSessionErr(ssl.error()));
  }
  // A session without TLS becomes an error too, so both cases share the closing branch below.
  Result<> tls = *ssl ? c.enableTLS(rec) : Result<>(fail(errWifiNoTLS()));
  if (!tls) {
    Debugf("wifi: TLS upgrade with the pair record {} failed: {}", id, tls.error());
    c.close();
    return fail(tls.error());
  }
  auto v = c.getValue("", "UniqueDeviceID");
  c.close();
  if (!v) return fail(v.error());
  auto udid = plistString(v->get());
  if (!udid || trimSpace(*udid).empty()) return fail(errNoPairRecord());
  return trimSpace(*udid);
}

Result<wifiIdentity> identifyWifiByTrial(const wifiReopenFn& reopen, const std::string& identifier,
                                         const std::vector<std::string>& tags) {
  auto cands = wifiTrialCandidates(identifier, tags);
  if (cands.empty()) return fail(errNoPairRecord());
  // A single candidate needs no threads, and its own error goes back directly.
  if (cands.size() == 1) {
    auto r = tryPairRecord(reopen, cands[0].id, cands[0].rec);
    if (!r) {
      Debugf("wifi: the only pair record on this machine ({}) does not belong to this device: {}", cands[0].id,
             r.error());
      return fail(r.error());
    }
    return wifiIdentity{*r, pairRecordWiFiMAC(cands[0].rec)};
  }

  // All candidates at once, each on its own connection. The first success
  // wins; the trials still running are cut by closing their connections and
  // joined before returning, so no task outlives this call.
  struct shared {
    std::mutex mu;
    std::condition_variable cv;
    bool found = false;
    size_t ended = 0;
    std::optional<std::pair<std::string, size_t>> winner;  // UDID, candidate index
    std::vector<Error> failures;                           // in arrival order
    // The plain sockets of running trials: closing one (a shutdown, safe from
    // any thread) ends that trial's exchange, also once TLS runs over it.
    std::vector<std::shared_ptr<Stream>> live;
  };
  // Tasks hold the state by shared_ptr but cands by reference. That works because cands is not
  // changed while they run and they are joined before it goes away.
  auto st = std::make_shared<shared>();
  st->live.resize(cands.size());
  // Each trial's reopen registers its connection so the winner can cut it.
  std::vector<std::jthread> tasks;
  tasks.reserve(cands.size());
  for (size_t i = 0; i < cands.size(); i++) {
    tasks.push_back(spawnTask("wifi trial", [st, i, &cands, reopen] {
      {
        std::lock_guard lk(st->mu);
        if (st->found) {
          st->ended++;
          st->cv.notify_all();
          return;
        }
      }
      // Wraps reopen so that the stream is registered before tryPairRecord starts the session on
      // it. From then on a winner can interrupt the exchange.
      wifiReopenFn tracked = [st, i, reopen]() -> Result<std::shared_ptr<lockdownClient>> {
        auto c = reopen();
        if (c) {
          std::lock_guard lk(st->mu);
          st->live[i] = (*c)->stream();
          // Another trial may have won while this one was connecting. The winner's loop found this
          // slot empty, so the trial has to close its own stream.
          if (st->found) st->live[i]->close();
        }
        return c;
      };
      auto r = tryPairRecord(tracked, cands[i].id, cands[i].rec);
      std::lock_guard lk(st->mu);
      // Emptied before the loop below, so that a winner closes only the other trials' streams.
      st->live[i].reset();
      // A second success that arrives late is neither a winner nor a failure, and is only counted
      // as ended.
      if (r && !st->found) {
        st->found = true;
        st->winner = {*r, i};
        // Closing makes the others' pending calls fail, which keeps the joins short. A trial still
        // inside reopen has no stream here, so the join waits until its reopen returns.
        for (auto& c : st->live) {
          if (c) c->close();
        }
      } else if (!r) {
        st->failures.push_back(r.error());
      }
      st->ended++;
      st->cv.notify_all();
    }));
  }
  {
    std::unique_lock lk(st->mu);
    // Wakes early for a winner; otherwise each trial has to be counted in ended, whatever its
    // outcome.
    st->cv.wait(lk, [&] { return st->winner || st->ended == cands.size(); });
  }
  // After the joins no other thread touches st, so it is read below without the lock.
  for (auto& t : tasks) t.join();
  if (st->winner) {
    const auto& c = cands[st->winner->second];
    Debugf("wifi: identified {} through the pair record {} (its stored Wi-Fi MAC is stale)", st->winner->first, c.id);
    return wifiIdentity{st->winner->first, pairRecordWiFiMAC(c.rec)};
  }
  Debugf("wifi: none of the {} pair records on this machine belongs to this device", cands.size());
  return fail(classifyWifiFailures(st->failures));
}

Result<wifiIdentity> identifyWifi(lockdownClient& conn, const std::string& instance, const std::vector<std::string>& txt,
                                  const wifiReopenFn& reopen) {
  auto start = std::chrono::steady_clock::now();
  Result<wifiIdentity> out = fail(errNoPairRecord());
  // The MAC path comes first because it needs only the connection already open and one record,
  // whereas trials open a connection for each candidate.
  if (auto byMac = identifyWifiByMAC(conn, instance)) {
    out = *byMac;
  } else {
    auto [identifier, tags] = mobdev2TXT(txt);
    if (!tags.empty()) {
      Debugf("wifi: the broadcast carries {} authTag(s) for this identifier; using them to narrow the pair records",
             tags.size());
    }
    out = identifyWifiByTrial(reopen, identifier, tags);
  }
  auto took = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  Debugf("wifi: identifying {} took {} (udid={} err={})", quote(instance), formatDuration(took),
         quote(out ? lastSix(out->udid) : ""), out ? Error() : out.error());
  return out;
}

Result<wifiIdentity> confirmClaimedUDID(lockdownClient& conn, const std::string& claimed) {
  auto rec = loadPairRecordForID(claimed, hookReader());
  if (!rec) return fail(rec.error());
  auto udid = checkedSessionUDID(conn, *rec);
  // Maps a refused session to the same errors as a trial does, so callers can handle both alike.
  if (!udid) return fail(classifyWifiSessionErr(udid.error()));
  // The record was picked by the claim alone, so the UDID given inside the session must agree with
  // it. Case is ignored, and the device's own spelling is returned.
  if (!equalFold(*udid, claimed)) {
    return fail(errorf("the device answered as {} inside the session, not the {} it claimed before", *udid, claimed));
  }
  return wifiIdentity{*udid, pairRecordWiFiMAC(*rec)};
}

}  // namespace lumen
