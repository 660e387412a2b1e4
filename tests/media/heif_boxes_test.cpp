// The HEIF box and item reader: the walk's edge cases, every table read
// against hand-written boxes, a heif-enc file compared with heif-info -d,
// and damaged files that must fail cleanly.
#include "media/heif_boxes.h"

#include <gtest/gtest.h>

#include <random>

#include "frame/errcode.h"
#include "heif_writer.h"
#include "media/heicmain.h"
#include "media_fixtures.h"

namespace lumen {
namespace {

using namespace lumen::testing;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) append(out, p);
  return out;
}

// The box functions take signed 64-bit positions, so converting here keeps expressions such as
// len(head) + 1 signed and free of mixed-sign comparisons.
int64_t len(const Bytes& b) { return static_cast<int64_t>(b.size()); }

TEST(HeifBoxes, WalkEdgeCases) {
  Bytes a = box("ftyp", Bytes(4, 0));
  // A size of 0 covers everything to the end of the walk.
  Bytes toEnd = cat({a, Bytes{0, 0, 0, 0}});
  putText(toEnd, "mdat");
  // Twenty payload bytes follow the eight of size and type, so the open-ended box spans 28 bytes.
  // The walk must report that resolved size, not the 0 stored in the file.
  toEnd.resize(toEnd.size() + 20, 7);
  auto boxes = heifBoxes(toEnd, 0, len(toEnd));
  ASSERT_TRUE(boxes);
  ASSERT_EQ(boxes->size(), 2u);
  EXPECT_EQ((*boxes)[1].typ, "mdat");
  EXPECT_EQ((*boxes)[1].size, 28);

  // A 64-bit size cut off by the end stops the walk with the boxes before it.
  Bytes cut = cat({a, Bytes{0, 0, 0, 1}});
  putText(cut, "mdat");
  // A stored size of 1 says that the real size is in the eight bytes after the type. Only three of
  // them are here, so the second box cannot be measured.
  cut.insert(cut.end(), {0, 0, 0});
  boxes = heifBoxes(cut, 0, len(cut));
  ASSERT_TRUE(boxes);
  EXPECT_EQ(boxes->size(), 1u);

  // A last box running past the buffer (a head read) keeps the complete ones.
  Bytes head = cat({a, box("meta", Bytes(10, 0))});
  Bytes big;
  // The box claims a million bytes but only its 8-byte header is present. The walk drops it
  // without an error, and "ftyp" and "meta" remain.
  put32(big, 1000000);
  putText(big, "mdat");
  append(head, big);
  boxes = heifBoxes(head, 0, len(head));
  ASSERT_TRUE(boxes);
  EXPECT_EQ(boxes->size(), 2u);

  // The range itself must lie inside the buffer and must not run backwards. A bad range is an
  // error, unlike a truncated box, which only ends the walk early.
  EXPECT_FALSE(heifBoxes(head, -1, len(head)));
  EXPECT_FALSE(heifBoxes(head, 0, len(head) + 1));
  EXPECT_FALSE(heifBoxes(head, 5, 4));
}

// Takes the first box without checking the walk's result, so the file must start with one complete
// box. The box holds positions into this same buffer, so pass the two to a reader together.
heifBox only(const Bytes& file) { return (*heifBoxes(file, 0, len(file)))[0]; }

TEST(HeifBoxes, ItemTypesRefuseOldOrForeignEntries) {
  // A version 2 entry is a 16-bit id, a 16-bit protection index, the four-character type and a
  // zero that ends an empty name.
  Bytes v2;
  put16(v2, 5);
  put16(v2, 0);
  putText(v2, "hvc1");
  v2.push_back(0);
  Bytes v3;
  // Version 3 widens the id to 32 bits. The value 70000 does not fit in 16 bits: a reader that
  // kept the low half would file the item under 4464.
  put32(v3, 70000);
  put16(v3, 0);
  putText(v3, "grid");
  v3.push_back(0);
  Bytes good = fullBox("iinf", 0, 0, cat({Bytes{0, 2}, fullBox("infe", 2, 0, v2), fullBox("infe", 3, 0, v3)}));
  auto types = heifItemTypes(good, only(good));
  ASSERT_TRUE(types);
  EXPECT_EQ(types->at(5), "hvc1");
  EXPECT_EQ(types->at(70000), "grid");

  // The body is the one accepted above as version 2, so only the version number can cause the
  // refusal.
  for (uint8_t oldVersion : {0, 1}) {
    Bytes bad = fullBox("iinf", 0, 0, cat({Bytes{0, 1}, fullBox("infe", oldVersion, 0, v2)}));
    EXPECT_FALSE(heifItemTypes(bad, only(bad))) << int(oldVersion);
  }
  // Body and version are good here too; only the box type differs from "infe".
  Bytes foreign = fullBox("iinf", 0, 0, cat({Bytes{0, 1}, fullBox("free", 2, 0, v2)}));
  EXPECT_FALSE(heifItemTypes(foreign, only(foreign)));
  // The count promises two entries and one is present. The caller gets an error rather than a
  // table that silently lacks an item.
  Bytes truncated = fullBox("iinf", 0, 0, cat({Bytes{0, 2}, fullBox("infe", 2, 0, v2)}));
  EXPECT_FALSE(heifItemTypes(truncated, only(truncated)));
}

TEST(HeifBoxes, LocationsReadEveryFieldWidth) {
  // Version 1, offset 4 bytes, length 4, base 4, index 4; method 1.
  Bytes v1{0x44, 0x44};
  put16(v1, 1);   // items
  put16(v1, 3);   // id
  put16(v1, 1);   // construction method 1
  put16(v1, 0);   // data reference
  put32(v1, 100); // base
  put16(v1, 2);   // extents
  // The loop writes extent offsets 0 and 70. With the base of 100 the reader must report 100 and
  // 170, so callers get absolute positions and must not add the base again.
  for (uint32_t e : {0u, 7u}) {
    put32(v1, 0xDEADBEEF);  // extent index, skipped
    put32(v1, 10 * e);
    put32(v1, 5);
  }
  Bytes f1 = fullBox("iloc", 1, 0, v1);
  auto locs = heifItemLocations(f1, only(f1));
  ASSERT_TRUE(locs);
  auto& l = locs->at(3);
  EXPECT_EQ(l.method, 1);
  ASSERT_EQ(l.extents.size(), 2u);
  EXPECT_EQ(l.extents[0].off, 100);
  EXPECT_EQ(l.extents[1].off, 170);
  EXPECT_EQ(l.extents[1].length, 5);

  // Version 0 with no offset field: every extent is the base offset alone.
  Bytes v0{0x04, 0x40};
  put16(v0, 1);
  put16(v0, 9);
  // Version 0 has no construction method field: the data reference comes straight after the id,
  // and the method is reported as 0.
  put16(v0, 0);
  put32(v0, 4242);
  put16(v0, 1);
  put32(v0, 77);
  Bytes f0 = fullBox("iloc", 0, 0, v0);
  locs = heifItemLocations(f0, only(f0));
  ASSERT_TRUE(locs);
  EXPECT_EQ(locs->at(9).method, 0);
  EXPECT_EQ(locs->at(9).extents[0].off, 4242);
  EXPECT_EQ(locs->at(9).extents[0].length, 77);

  // Cut short: no table at all.
  Bytes cut = f0;
  cut.resize(cut.size() - 2);
  // The size byte is lowered to match, from 30 to 28, so the box is still complete and the failure
  // comes from the item's length field losing two bytes. With the old size the walk would drop the
  // box and only() would index an empty list. Patching one byte works because the box is shorter
  // than 256 bytes.
  cut[3] = static_cast<uint8_t>(cut.size());
  EXPECT_FALSE(heifItemLocations(cut, only(cut)));
}

TEST(HeifBoxes, LocationsWhoseOffsetsOverflowAreRefused) {
  // Base and extent offsets of 8 bytes each that add up past 2^63.
  Bytes p{0x88, 0x80};
  put16(p, 1);
  put16(p, 1);
  put16(p, 0);
  // Each pair of 32-bit writes makes one 64-bit field. Base and extent offset are both 2^63 - 1,
  // so each is valid alone and only their sum leaves the signed range.
  put32(p, 0x7FFFFFFF);
  put32(p, 0xFFFFFFFF);
  put16(p, 1);
  put32(p, 0x7FFFFFFF);
  put32(p, 0xFFFFFFFF);
  put32(p, 0);
  put32(p, 10);
  Bytes f = fullBox("iloc", 0, 0, p);
  EXPECT_FALSE(heifItemLocations(f, only(f)));

  // Zero-width extents take no room: a count the box could never hold is refused.
  Bytes z{0x00, 0x00};
  put16(z, 1);
  put16(z, 1);
  put16(z, 0);
  // With every width 0, an extent consumes no bytes, so running out of data can never end a loop
  // over these 65,535 extents. The count needs a check of its own.
  put16(z, 0xFFFF);
  Bytes fz = fullBox("iloc", 0, 0, z);
  EXPECT_FALSE(heifItemLocations(fz, only(fz)));
}

TEST(HeifBoxes, PrimaryIdWidthFollowsTheVersionsLowBits) {
  // Version 0x10 is not 0, but its low four bits are, so the id is two bytes wide. A reader that
  // tested the whole version byte would look for four bytes and find two.
  Bytes v10 = fullBox("pitm", 0x10, 0, Bytes{0x12, 0x34});
  EXPECT_EQ(heifPrimaryID(v10, only(v10)), 0x1234u);
  Bytes v1 = fullBox("pitm", 1, 0, Bytes{0, 1, 0, 2});
  EXPECT_EQ(heifPrimaryID(v1, only(v1)), 0x10002u);
  // Version 1 needs a four-byte id, and two bytes are not accepted as a shorter one.
  Bytes shortBox = fullBox("pitm", 1, 0, Bytes{0, 1});
  EXPECT_FALSE(heifPrimaryID(shortBox, only(shortBox)));
}

TEST(HeifBoxes, AssociationsDropTheEssentialBit) {
  Bytes wide;
  put32(wide, 2);
  put16(wide, 1);
  // One association of two bytes: 0x8003 is the essential bit plus index 3. Flag 1 on the box
  // below selects this wide form.
  wide.insert(wide.end(), {1, 0x80, 0x03});
  put16(wide, 1);  // the same id again: the first entry is the one looked up
  wide.insert(wide.end(), {1, 0x00, 0x05});
  Bytes fw = fullBox("ipma", 0, 1, wide);
  EXPECT_EQ(heifItemPropertyIndices(fw, only(fw), 1), std::vector<uint16_t>{3});
  // The two readers treat a repeated id differently. The single lookup gives the first entry, {3},
  // while the table keeps the last, {5}, so one cannot replace the other on such a file.
  EXPECT_EQ(heifAllPropertyIndices(fw, only(fw))->at(1), std::vector<uint16_t>{5});

  Bytes narrow;
  put32(narrow, 1);
  put16(narrow, 4);
  // In the narrow form the essential bit is the top bit of a single byte: 0x83 becomes 3, and 0x01
  // stays 1.
  narrow.insert(narrow.end(), {2, 0x83, 0x01});
  Bytes fn = fullBox("ipma", 0, 0, narrow);
  EXPECT_EQ(heifItemPropertyIndices(fn, only(fn), 4), (std::vector<uint16_t>{3, 1}));
  EXPECT_FALSE(heifItemPropertyIndices(fn, only(fn), 5));

  Bytes cut = narrow;
  // The count still says two associations but one byte is left, which fails the whole table.
  cut.pop_back();
  Bytes fc = fullBox("ipma", 0, 0, cut);
  EXPECT_FALSE(heifAllPropertyIndices(fc, only(fc)));
}

TEST(HeifBoxes, ReferencesKeepFileOrderAndStopAtTheBoxEnd) {
  Bytes thmb;
  put16(thmb, 2);
  put16(thmb, 3);  // three ids claimed, two present
  put16(thmb, 1);
  put16(thmb, 5);
  // The "dimg" reference from item 9 lists no targets. It is still recorded, with an empty list.
  Bytes f = fullBox("iref", 0, 0, cat({box("thmb", thmb), box("dimg", Bytes{0, 9, 0, 0})}));
  auto refs = heifReferences(f, only(f));
  ASSERT_TRUE(refs);
  EXPECT_EQ(refs->at("thmb")[0].from, 2u);
  EXPECT_EQ(refs->at("thmb")[0].tos, (std::vector<uint32_t>{1, 5}));
  EXPECT_TRUE(refs->at("dimg")[0].tos.empty());
  // A list of ids may be cut short, as above, but one byte cannot hold even the source id, and
  // that is an error.
  Bytes tooSmall = fullBox("iref", 0, 0, box("thmb", Bytes{0}));
  EXPECT_FALSE(heifReferences(tooSmall, only(tooSmall)));
}

TEST(HeifBoxes, ItemDataChecksEveryExtentBeforeCopying) {
  Bytes buf(100);
  // Each byte equals its own index, so the expected bytes below can be read directly as file
  // positions.
  for (size_t i = 0; i < buf.size(); i++) buf[i] = static_cast<uint8_t>(i);
  auto two = heifItemData(buf, 0, {{10, 2}, {50, 3}}, -1);
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (Bytes{10, 11, 50, 51, 52}));
  // Method 1 counts from the start of "idat", here 40, so offset 1 reads bytes 41 and 42. A start
  // of -1 means there is no such box.
  auto inIdat = heifItemData(buf, 1, {{1, 2}}, 40);
  ASSERT_TRUE(inIdat);
  EXPECT_EQ(*inIdat, (Bytes{41, 42}));
  // Extents of 90 + 11 reach 101 in a 100-byte buffer. The two 60-byte extents each fit, but their
  // total of 120 exceeds the buffer, a limit that keeps repeated extents from growing the copy. In
  // the overflow row, adding 40 to INT64_MAX before comparing would itself overflow.
  struct {
    const char* name;
    uint8_t method;
    std::vector<heifExtent> extents;
    int64_t idat;
  } bad[] = {
      {"no extents", 0, {}, -1},
      {"method 1 without idat", 1, {{0, 1}}, -1},
      {"method 2", 2, {{0, 1}}, -1},
      {"length 0", 0, {{0, 0}}, -1},
      {"past the end", 0, {{90, 11}}, -1},
      {"negative offset", 0, {{-1, 2}}, -1},
      {"idat offset overflows", 1, {{INT64_MAX, 1}}, 40},
      {"more than the buffer in total", 0, {{0, 60}, {0, 60}}, -1},
  };
  for (auto& c : bad) {
    auto r = heifItemData(buf, c.method, c.extents, c.idat);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(is(r.error(), errHEIFMainUndecodable())) << c.name;
  }
}

TEST(HeifBoxes, PrimaryItemBytesNeedOneExtent) {
  // The writer gives every item exactly one extent, which makes this the accepted case.
  Bytes one = writeHEIF({box("hvcC", Bytes(23, 0))}, {{1, "hvc1", {9, 8, 7}, {1}}}, 1, {});
  auto item = heifPrimaryItemBytes(one);
  ASSERT_TRUE(item);
  EXPECT_EQ(Bytes(item->begin(), item->end()), (Bytes{9, 8, 7}));
  // Split the primary item's one extent in two by rewriting iloc by hand.
  auto meta = heifLastMetaChildren(one);
  const heifBox* iloc = heifFind(meta->children, "iloc");
  Bytes p{0x44, 0x00};
  put16(p, 1);
  put16(p, 1);
  put16(p, 0);
  put16(p, 2);
  put32(p, 0);
  put32(p, 1);
  put32(p, 1);
  put32(p, 1);
  Bytes split(one.begin(), one.begin() + iloc->start);
  append(split, fullBox("iloc", 0, 0, p));
  EXPECT_FALSE(heifPrimaryItemBytes(split));
}

TEST(HeifBoxes, CleanApertureNeedsEightFields) {
  Bytes c = clapBox(300, 1, 200, 1, -3, 2, 5, 1);
  // The parser takes the payload, so the size and type are skipped. Starting one byte later leaves
  // 31 of the 32 bytes that eight fields need. The offset -3 is written as its unsigned bit
  // pattern and must come back signed.
  auto clap = parseHeifClap(std::span<const uint8_t>(c).subspan(8));
  ASSERT_TRUE(clap);
  EXPECT_EQ(clap->wn, 300u);
  EXPECT_EQ(clap->hon, -3);
  EXPECT_EQ(clap->hod, 2);
  EXPECT_FALSE(parseHeifClap(std::span<const uint8_t>(c).subspan(9)));
}

TEST(HeifBoxes, HeifEncFileReadsAsHeifInfoShowsIt) {
  REQUIRE_TOOLS("convert", "heif-enc", "heif-info");
  tempDir dir;
  ASSERT_TRUE(makeSourcePNG(dir / "src.png", 320, 240));
  ASSERT_TRUE(makeHEIC(dir / "src.png", dir / "a.heic", 96));
  Bytes file = readBytes(dir / "a.heic");
  std::string dump = shOut("heif-info -d " + (dir / "a.heic"));
  auto meta = heifMetaChildren(file);
  ASSERT_TRUE(meta);
  auto types = heifItemTypes(file, *heifFind(meta->children, "iinf"));
  auto locs = heifItemLocations(file, *heifFind(meta->children, "iloc"));
  ASSERT_TRUE(types && locs);
  for (auto& [id, typ] : *types) {
    EXPECT_NE(dump.find("item_ID: " + std::to_string(id)), std::string::npos);
    EXPECT_NE(dump.find("item_type: " + typ), std::string::npos);
    auto& l = locs->at(id);
    ASSERT_EQ(l.extents.size(), 1u);
    // heif-info prints the base offset and then "extent offset,length".
    EXPECT_NE(dump.find("base_offset: " + std::to_string(l.extents[0].off)), std::string::npos) << id;
    // The leading 0 is the extent's own offset. The reader reports base plus extent offset, which
    // equals the printed base only because the extent adds nothing.
    EXPECT_NE(dump.find("0," + std::to_string(l.extents[0].length)), std::string::npos) << id;
  }
  auto props = parseHeifProps(file, meta->children);
  ASSERT_TRUE(props);
  auto refs = heifReferences(file, *heifFind(meta->children, "iref"));
  ASSERT_TRUE(refs);
  auto& thmb = refs->at("thmb")[0];
  EXPECT_NE(dump.find("reference with type 'thmb' from ID: " + std::to_string(thmb.from)), std::string::npos);
}

// Damaged and cut-off files of each kind give errors, never a crash (the
// test build runs with AddressSanitizer).
TEST(HeifBoxes, DamagedFilesFailCleanly) {
  REQUIRE_TOOLS("convert", "heif-enc");
  tempDir dir;
  ASSERT_TRUE(makeSourcePNG(dir / "src.png", 96, 64));
  ASSERT_TRUE(makeHEIC(dir / "src.png", dir / "a.heic", 32));
  Bytes file = readBytes(dir / "a.heic");
  auto meta = heifMetaChildren(file);
  ASSERT_TRUE(meta);
  int64_t metaEnd = meta->meta.end();
  // Results are dropped because a damaged file may still decode; only a crash or a sanitizer
  // report fails the test. The fake reader answers any range with n zero bytes, so the code after
  // the ranged read runs as well.
  auto tryAll = [](const Bytes& f) {
    (void)decodeHEIFMainWithHEVC(f, 64);
    (void)decodeHEIFThumbWithHEVC(f, 64);
    std::span<const uint8_t> head(f);
    (void)extractHEIFThumbnail(head.first(std::min<size_t>(f.size(), 600)), static_cast<int64_t>(f.size()),
                               [&](int64_t, int64_t n) -> Result<Bytes> { return Bytes(static_cast<size_t>(n)); });
  };
  // Cuts fall every 3 bytes inside the metadata, where the box structure is, and every 97 bytes in
  // the media data after it. The first cut leaves an empty file.
  for (size_t cut = 0; cut < file.size(); cut += (cut < static_cast<size_t>(metaEnd) ? 3 : 97)) {
    tryAll(Bytes(file.begin(), file.begin() + cut));
  }
  // A fixed seed repeats the same damage in each run on the same input, so a failing round can be
  // found again.
  std::mt19937 rng(16);
  for (int round = 0; round < 150; round++) {
    Bytes f = file;
    // Each round starts from an intact copy and overwrites at most four bytes, all before the end
    // of "meta", so most of the structure still parses and the damage reaches deeper code.
    for (int k = 0; k < 4; k++) f[rng() % static_cast<size_t>(metaEnd)] = static_cast<uint8_t>(rng());
    tryAll(f);
  }
}

}  // namespace
}  // namespace lumen
