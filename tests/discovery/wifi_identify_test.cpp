// The pieces of identification and of the Wi-Fi sync state that need no
// phone: the authentication tag against the openssl command's own HKDF and
// HMAC, the text record, MAC notations, private-address detection, error
// classification, toBool, and the browse decision over a multiplexer list.
#include <openssl/evp.h>

#include <algorithm>

#include <gtest/gtest.h>
#include <plist/plist.h>

#include "discovery/wifi_identify.h"
#include "discovery/wifidiscover.h"
#include "discovery/wifisync.h"
#include "frame/errcode.h"
#include "frame/format.h"
#include "protocol/plist.h"
#include "tests/support/process.h"

namespace lumen {
namespace {

// Standard output of a tool, trailing blanks cut.
std::string run(std::vector<std::string> argv, std::string input = {}) {
  // Only standard output is looked at, not the exit status, so a tool that fails shows up as empty
  // or unexpected text. opensslTag relies on this when it checks the length of the key.
  std::string out = testing::runProcess(std::move(argv), {.input = std::move(input)}).out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string hex(const std::string& bytes) {
  std::string out;
  // The loop variable is unsigned on purpose. Where char is signed, the byte 0xAA would be -86 and
  // print as "-56" instead of "aa".
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

std::string b64(const std::string& bytes) {
  // Base64 gives 4 characters for every started group of 3 bytes, and EVP_EncodeBlock also writes
  // a terminating NUL. For an 8-byte tag that is 4 * 3 + 1 = 13 bytes of room. The call returns
  // 12, the length without the NUL, and the resize below cuts to it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The tag computed by the openssl command: HKDF-SHA-512 of the HostID (no
// salt, no info, 32 bytes), then HMAC-SHA-256 over the identifier, first 8 bytes.
std::string opensslTag(const std::string& hostID, const std::string& identifier) {
  std::string key = run({"openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA512", "-kdfopt", "key:" + hostID,
                         "-kdfopt", "salt:", "-kdfopt", "info:", "HKDF"});
  // The command prints the key as hex pairs joined by colons. Without them, 32 bytes are exactly
  // 64 digits. Other lengths mean the command did not deliver a key, and the empty result tells
  // the caller to skip.
  key.erase(std::remove(key.begin(), key.end(), ':'), key.end());
  if (key.size() != 64) return "";
  // The identifier goes in through standard input. With -r the digest comes first on the line, so
  // the first 16 hex digits are the first 8 bytes of the HMAC, lowered to match what hex() prints.
  std::string mac = run({"openssl", "dgst", "-sha256", "-mac", "HMAC", "-macopt", "hexkey:" + key, "-r"}, identifier);
  return toLower(mac.substr(0, 16));
}

TEST(AuthTag, MatchesTheOpensslCommand) {
  struct tagCase {
    const char* hostID;
    const char* identifier;
  };
  for (const auto& c : {tagCase{"5C1D3E6E-1234-4000-8000-00000000ABCD", "00008110-000A0A0A0A0A0A0A"},
                        tagCase{"A", "B"}, tagCase{"2D3B7F8A-0000-4000-8000-000000000001", "some identifier"}}) {
    std::string want = opensslTag(c.hostID, c.identifier);
    // An openssl without the subcommand leaves nothing to compare with, so the test is skipped and
    // not failed.
    if (want.empty()) GTEST_SKIP() << "this openssl command has no kdf subcommand";
    std::string got = mobdev2AuthTag(c.hostID, c.identifier);
    EXPECT_EQ(got.size(), 8u);
    EXPECT_EQ(hex(got), want) << c.hostID << " / " << c.identifier;
  }
}

TEST(AuthTag, TextRecordAndTheRecordThatSpeaksForThePhone) {
  pairRecord a, b;
  a.HostID = "HOST-A";
  b.HostID = "HOST-B";
  std::string tagA = mobdev2AuthTag(a.HostID, "ID-1");
  // Of the two identifier entries the later one wins. Only authTag#2 carries a well-formed tag of
  // 8 bytes: "1234567" decodes to 7 and "123456789" to 9, and authTagX is a different key even
  // though its value is good.
  auto [identifier, tags] = mobdev2TXT({"identifier= ID-0 ", "identifier=ID-1", "authTag#1=" + b64("1234567"),
                                        "authTag#2=" + b64(tagA), "authTag=" + b64("123456789"), "authTagX=" + b64(tagA),
                                        "noequals", "authTag=not base64!"});
  EXPECT_EQ(identifier, "ID-1");
  ASSERT_EQ(tags.size(), 1u) << "7- and 9-byte tags, bad Base64 and other keys are ignored";
  EXPECT_EQ(tags[0], tagA);
  // A record speaks for the phone when the tag computed from its HostID and the identifier is
  // among the announced ones. The same identifier with HOST-B gives another tag, and a missing
  // identifier, tag list or record is a plain no.
  EXPECT_TRUE(pairRecordSpeaksForDevice(&a, identifier, tags));
  EXPECT_FALSE(pairRecordSpeaksForDevice(&b, identifier, tags));
  EXPECT_FALSE(pairRecordSpeaksForDevice(&a, "", tags));
  EXPECT_FALSE(pairRecordSpeaksForDevice(&a, identifier, {}));
  EXPECT_FALSE(pairRecordSpeaksForDevice(nullptr, identifier, tags));
  // Several numbered tags are all kept, and they are collected even when the text record has no
  // identifier.
  auto [id2, numbered] = mobdev2TXT({"authTag#1=" + b64(tagA), "authTag#2=" + b64(mobdev2AuthTag("HOST-B", "ID-1"))});
  EXPECT_EQ(numbered.size(), 2u);
  EXPECT_TRUE(id2.empty());
}

TEST(MacAddresses, NotationsAndSources) {
  EXPECT_EQ(parseMAC("AA:BB:CC:00:11:22"), "aa:bb:cc:00:11:22");
  EXPECT_EQ(parseMAC("aa-bb-cc-00-11-22"), "aa:bb:cc:00:11:22");
  EXPECT_EQ(parseMAC("aabb.cc00.1122"), "aa:bb:cc:00:11:22");
  // Refused in turn: five bytes, the eight-byte form, mixed separators and a digit that is not
  // hexadecimal.
  EXPECT_EQ(parseMAC("aa:bb:cc:00:11"), "");
  EXPECT_EQ(parseMAC("aa:bb:cc:00:11:22:33:44"), "");
  EXPECT_EQ(parseMAC("aa:bb-cc:00:11:22"), "");
  EXPECT_EQ(parseMAC("zz:bb:cc:00:11:22"), "");
  EXPECT_EQ(wifiMACFromInstance(" AA:BB:CC:00:11:22 @fe80::1"), "aa:bb:cc:00:11:22");
  EXPECT_EQ(bonjourServiceMAC(" AA:BB:CC:00:11:22 @fe80::1"), "") << "the part before @ is not trimmed again";
  EXPECT_EQ(wifiMACFromInstance("Kitchen iPhone"), "");
  pairRecord raw, text, none;
  // The length is given because the third-from-last byte is zero. Built from the bare literal, the
  // string would stop after AA BB CC. A record may hold the address as six raw bytes or as text,
  // and both must give the same notation.
  raw.WiFiMACAddress = std::string("\xAA\xBB\xCC\x00\x11\x22", 6);
  text.WiFiMACAddress = "AA:BB:CC:00:11:22";
  EXPECT_EQ(pairRecordWiFiMAC(raw), "aa:bb:cc:00:11:22");
  EXPECT_EQ(pairRecordWiFiMAC(text), "aa:bb:cc:00:11:22");
  EXPECT_EQ(pairRecordWiFiMAC(none), "");
}

TEST(MacAddresses, PrivateAddressInUse) {
  // Both 0a and aa have the locally administered bit (0x02) set, so that bit alone could not
  // separate this case from the next. What differs is whether the announced address equals the one
  // in the record.
  EXPECT_TRUE(wifiPrivateAddressInUse("0a:bb:cc:00:11:22@x", "U", "aa:bb:cc:00:11:22"));
  EXPECT_FALSE(wifiPrivateAddressInUse("AA:BB:CC:00:11:22@x", "U", "aa:bb:cc:00:11:22"));
  // With one of the two addresses unknown there is nothing to compare, and the answer is false.
  EXPECT_FALSE(wifiPrivateAddressInUse("0a:bb:cc:00:11:22@x", "U", ""));
  EXPECT_FALSE(wifiPrivateAddressInUse("no mac here", "U", "aa:bb:cc:00:11:22"));
}

TEST(WifiErrors, SessionRefusalsAndFailureLists) {
  // The lockdown client's refusals, classified by the phone's code.
  EXPECT_TRUE(is(classifyWifiSessionErr(wrap(lockdownRefused("InvalidPairRecord"), "StartSession")),
                 errPairRecordRejected()));
  // Both spellings of the host code must lead to the same error.
  EXPECT_TRUE(is(classifyWifiSessionErr(lockdownRefused("InvalidHostId")), errUnknownHost()));
  EXPECT_TRUE(is(classifyWifiSessionErr(lockdownRefused("InvalidHostID")), errUnknownHost()));
  // A refusal with a code that has no class of its own comes back unchanged.
  Error plain = lockdownRefused("SessionInactive");
  EXPECT_EQ(classifyWifiSessionErr(plain), plain);
  // A text that only mentions a code is no refusal by the phone.
  Error mention = newError("the device refused the request: InvalidPairRecord");
  EXPECT_EQ(classifyWifiSessionErr(mention), mention);
  EXPECT_TRUE(is(classifyWifiFailures({}), errNoPairRecord()));
  EXPECT_EQ(classifyWifiFailures({plain}), plain);
  // The list starts with an unclassified failure and ends with an unknown host, yet the rejected
  // pair record is the one reported, with its wrapping intact. An empty list means that no record
  // was there to try.
  Error rejected = wrap(errPairRecordRejected(), "trial");
  EXPECT_EQ(classifyWifiFailures({plain, rejected, wrap(errUnknownHost(), "x")}), rejected);
}

TEST(WifiSyncState, ToBoolTable) {
  // The smart pointer owns the new node. In the calls below it is a temporary that lives until the
  // end of the full expression, so the node is still there while toBool reads it.
  auto str = [](const char* s) { return plistPtr(plist_new_string(s)); };
  EXPECT_FALSE(toBool(nullptr));
  EXPECT_TRUE(toBool(str(" Yes ").get()));
  EXPECT_TRUE(toBool(str("ON").get()));
  EXPECT_TRUE(toBool(str("1").get()));
  // Strings are matched against words for yes, so "2" is false, whereas the integer 2 further down
  // is true because numbers count as true when they are not zero.
  EXPECT_FALSE(toBool(str("2").get()));
  EXPECT_FALSE(toBool(str("").get()));
  EXPECT_TRUE(toBool(plistPtr(plist_new_uint(2)).get()));
  EXPECT_FALSE(toBool(plistPtr(plist_new_uint(0)).get()));
  EXPECT_FALSE(toBool(plistPtr(plist_new_real(0.0)).get()));
  EXPECT_TRUE(toBool(plistPtr(plist_new_real(0.5)).get()));
  EXPECT_TRUE(toBool(plistPtr(plist_new_bool(1)).get()));
  EXPECT_FALSE(toBool(plistPtr(plist_new_dict()).get()));
}

// Serial and UDID get the same value, so one argument identifies the phone whichever of the two is
// compared.
usbmuxDevice entry(const std::string& serial, const std::string& conn, bool syncOn = false) {
  usbmuxDevice d;
  d.Serial = serial;
  d.UDID = serial;
  d.Connection = conn;
  d.WifiSyncOn = syncOn;
  return d;
}

TEST(BrowseDecision, Table) {
  // The time of the last browse is shared by the whole process and may be left over from another
  // test, so it is cleared before the first decision.
  clearWifiLastBrowse();
  // Nothing reported on the network: browse, quickly.
  EXPECT_EQ(wifiBrowseBudget({entry("A", "USB")}), std::make_pair(Duration(kWifiBudgetQuick), true));
  // A cabled phone with Wi-Fi sync on that the multiplexer does not bridge: the longer budget.
  EXPECT_EQ(wifiBrowseBudget({entry("A", "USB", true), entry("B", "Network")}),
            std::make_pair(Duration(kWifiBudgetUnbridged), true));
  // Bridged, and a browse less than 20 s ago: skip.
  noteWifiBrowseNow();
  // "A" and "a" are taken as the same phone, so nothing is unbridged and the recent browse is
  // enough.
  EXPECT_FALSE(wifiBrowseNeeded({entry("A", "USB", true), entry("a", "Network")}));
  // Bridged but never browsed: refresh.
  clearWifiLastBrowse();
  // Again a bridged list, now without a noted browse, so the missing time alone turns the answer
  // to yes.
  EXPECT_TRUE(wifiBrowseNeeded({entry("A", "USB", true), entry("A", "Network")}));
}

}  // namespace
}  // namespace lumen
