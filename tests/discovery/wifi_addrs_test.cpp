// Remembered Wi-Fi addresses: the input check, normalising a stored list,
// and the settings-backed list (unchanged entries store nothing, a ninth
// phone evicts the oldest, refused addresses are reported as refused).
#include <gtest/gtest.h>

#include "discovery/wifi_addrs.h"
#include "discovery/wifidiscover.h"
#include "frame/errcode.h"

namespace lumen {
namespace {

// Each row feeds one typed input to normalizeWifiAddrInput. An empty expected value means the
// input must come back as errNotAnAddress, so one table covers both outcomes.
TEST(WifiAddrInput, Table) {
  struct inputCase {
    std::string in;
    std::string out;  // "" = refused
  };
  // The rows sit on the edges of the rules. One or two trailing dots are dropped but three are
  // refused, a label of 63 characters passes and one of 64 does not, and an IPv6 address loses its
  // brackets and port but is refused with a zone such as %en0.
  std::vector<inputCase> cases = {
      {"192.168.31.27", "192.168.31.27"},
      {"  http://192.168.1.5:62078/some/path?x#y ", "192.168.1.5"},
      {"[fe80::1%en0]:62078", ""},
      {"[2001:db8::1]:80", "2001:db8::1"},
      {"2001:db8::1", "2001:db8::1"},
      {"annas-iphone.local.", "annas-iphone.local"},
      {"annas-iphone.local..", "annas-iphone.local"},
      {"annas-iphone.local...", ""},
      {"anna iphone", ""},
      {"host:port", ""},
      {"-bad.example", ""},
      {"bad-.example", ""},
      {std::string(64, 'a') + ".example", ""},
      {std::string(63, 'a') + ".example", std::string(63, 'a') + ".example"},
      {"", ""},
      {"   ", ""},
      {"http://", ""},
  };
  for (const auto& c : cases) {
    auto r = normalizeWifiAddrInput(c.in);
    if (c.out.empty()) {
      // Reading *r here is valid because gtest evaluates the streamed message only when the
      // assertion fails, which is when r holds a value.
      ASSERT_FALSE(r) << c.in << " -> " << *r;
      EXPECT_TRUE(is(r.error(), errNotAnAddress()));
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().text();
      EXPECT_EQ(*r, c.out) << c.in;
    }
  }
}

// Five entries shrink to two. The blank UDID and the malformed address are dropped, and "aaa"
// merges into " AAA " because UDIDs are compared trimmed and without regard to case. The merged
// entry takes the later spelling and address, but keeps "Anna" because the later name is blank.
TEST(WifiAddrList, NormalisingDropsMergesAndCaps) {
  std::vector<wifiAddress> in = {
      {" AAA ", "10.0.0.1", " Anna "}, {"", "10.0.0.2", "x"},       {"BBB", "not an address!", "y"},
      {"aaa", "10.0.0.9", ""},         {"CCC", "10.0.0.3", "Cee"},
  };
  auto out = normalizeWifiAddrs(in);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (wifiAddress{"aaa", "10.0.0.9", "Anna"})) << "the later entry wins in the place of the first";
  EXPECT_EQ(out[1], (wifiAddress{"CCC", "10.0.0.3", "Cee"}));
  std::vector<wifiAddress> many;
  // Ten different UDIDs with ten valid addresses, so neither merging nor refusal can shorten the
  // list and only the cap does.
  for (int i = 0; i < 10; i++) many.push_back({"U" + std::to_string(i), "10.0.0." + std::to_string(i + 1), ""});
  EXPECT_EQ(normalizeWifiAddrs(many).size(), kMaxWifiAddrs);
}

// Members are built in the order of declaration, so settings, mu and the two save recorders exist
// before the book that is given them, and they outlive it on destruction. The callback counts the
// saves and keeps a copy of what was saved, which lets a test compare that with the live settings.
struct bookFixture : ::testing::Test {
  Settings settings;
  std::shared_mutex mu;
  int saves = 0;
  Settings saved;
  wifiAddrBook book{settings, mu, [this](const Settings& s) {
                      saves++;
                      saved = s;
                    }};
};

TEST_F(bookFixture, RememberingTheSameEntryAgainStoresNothing) {
  ASSERT_TRUE(book.rememberWifiAddr("UDID-1", "Anna", "10.0.0.1"));
  EXPECT_EQ(saves, 1);
  // Only blanks and letter case differ from the stored entry, so it counts as unchanged, and the
  // returned entry keeps the first spelling, "UDID-1".
  auto again = book.rememberWifiAddr(" udid-1 ", " Anna ", "10.0.0.1");
  ASSERT_TRUE(again);
  EXPECT_EQ(saves, 1) << "nothing changed, nothing saved";
  EXPECT_EQ(again->udid, "UDID-1");
  EXPECT_EQ(rememberedWifiAddrFor("udid-1"), "10.0.0.1");
}

TEST_F(bookFixture, NewAddressReplacesTheEntryAndMovesItLast) {
  book.rememberWifiAddr("U1", "One", "10.0.0.1");
  book.rememberWifiAddr("U2", "Two", "10.0.0.2");
  auto r = book.rememberWifiAddr("u1", "One", "http://10.0.0.11:62078/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->addr, "10.0.0.11");
  EXPECT_EQ(settings.WifiAddrs, (std::vector<wifiAddress>{{"U2", "10.0.0.2", "Two"}, {"u1", "10.0.0.11", "One"}}));
  EXPECT_EQ(saved.WifiAddrs, settings.WifiAddrs);
  EXPECT_EQ(saves, 3);
}

TEST_F(bookFixture, NinthPhoneEvictsTheOldest) {
  // Fills the list exactly to its cap of eight without evicting, so the ninth call is the first
  // that has to push out U1 and leave U2 in front.
  for (int i = 1; i <= 8; i++) {
    ASSERT_TRUE(book.rememberWifiAddr("U" + std::to_string(i), "", "10.0.0." + std::to_string(i)));
  }
  auto r = book.rememberWifiAddr("U9", "Nine", "10.0.0.9");
  ASSERT_TRUE(r);
  ASSERT_EQ(settings.WifiAddrs.size(), kMaxWifiAddrs);
  EXPECT_EQ(settings.WifiAddrs.front().udid, "U2");
  EXPECT_EQ(settings.WifiAddrs.back(), (wifiAddress{"U9", "10.0.0.9", "Nine"}));
  EXPECT_EQ(saved.WifiAddrs, settings.WifiAddrs);
}

TEST_F(bookFixture, RefusedAddressIsReportedAndNotStored) {
  // rememberedWifiAddrFor is not handed a book, so what it answers from is shared by the tests in
  // this process. A UDID used nowhere else here keeps the empty answer below meaningful.
  auto r = book.rememberWifiAddr("U-REFUSED", "One", "not an address");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errNotAnAddress()));
  EXPECT_TRUE(settings.WifiAddrs.empty());
  EXPECT_EQ(saves, 0);
  EXPECT_EQ(rememberedWifiAddrFor("U-REFUSED"), "");
  // A blank UDID is refused even when the address is good.
  EXPECT_FALSE(book.rememberWifiAddr(" ", "One", "10.0.0.1"));
}

TEST_F(bookFixture, ForgettingAndStartupLoad) {
  // Written straight into the settings, past the book, to stand for a list read from disk. X1 and
  // x1 merge into the later one, and X2 goes because its address is malformed.
  settings.WifiAddrs = {{"X1", "10.0.0.1", ""}, {"x1", "10.0.0.2", "Ex"}, {"X2", "bad host!", ""}};
  book.loadAtStart();
  EXPECT_EQ(saves, 0) << "the start-up normalising is saved only with the next change";
  EXPECT_EQ(settings.WifiAddrs, (std::vector<wifiAddress>{{"x1", "10.0.0.2", "Ex"}}));
  EXPECT_EQ(rememberedWifiAddrFor("X1"), "10.0.0.2");
  // Forgetting an unknown UDID reports false and stores nothing, so the single save counted below
  // belongs to the successful call that follows.
  EXPECT_FALSE(book.forgetWifiAddr("nobody"));
  EXPECT_TRUE(book.forgetWifiAddr(" X1 "));
  EXPECT_TRUE(settings.WifiAddrs.empty());
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(rememberedWifiAddrFor("X1"), "");
}

}  // namespace
}  // namespace lumen

namespace lumen {
namespace {

TEST_F(bookFixture, ForgettingTheNetworkIdentityForcesAFreshDiscovery) {
  ASSERT_TRUE(book.rememberWifiAddr("U-IDENT", "Id", "10.0.0.50"));
  // Sets a browse time first, so that the missing one below shows that forgetting cleared it and
  // not that no browse was ever noted.
  noteWifiBrowseNow();
  book.forgetWifiIdentity(" u-ident ", nullptr);
  EXPECT_TRUE(settings.WifiAddrs.empty());
  EXPECT_EQ(rememberedWifiAddrFor("U-IDENT"), "");
  EXPECT_FALSE(wifiLastBrowse().has_value()) << "the next scan browses again";
  book.forgetWifiIdentity("  ", nullptr);  // blank does nothing
}

}  // namespace
}  // namespace lumen
