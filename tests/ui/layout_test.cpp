// The layout pass and hit-testing on element trees, without a display. Text
// is measured with fixed advances (size × 0.5 per glyph, 1.3 × size lines).
#include <gtest/gtest.h>

#include "ui/layout.h"

namespace lumen::ui {
namespace {

// Runs the layout pass on small element trees and compares the resulting boxes with positions
// worked out by hand. A tree goes through layoutFrame() together with a measurer and a map of
// scroll offsets, and comes back as a flat list of boxes that are looked up by key. The
// table-driven part covers sizing and alignment rules, and the single tests cover scrolled lists,
// hit-testing and modals. Expected values depend on the fixed text advances, so changing the
// measurer changes the numbers here.
struct placedBox {
  std::string key;
  uiRect rect;
};

// Each call starts with an empty scroll map, so nothing is scrolled and no offset carries over
// from another case. Tests that scroll call layoutFrame() themselves.
laidFrame lay(const elementNode& root, float w = 400, float h = 300) {
  static fixedMeasurer m;
  scrollMap s;
  return layoutFrame(root, uiRect{0, 0, w, h}, m, s);
}

// A missing key is recorded as a failure and gives an empty rectangle, so the list is not indexed
// with a negative number and the other boxes of the case are still compared.
uiRect rectOf(const laidFrame& f, const std::string& key) {
  int i = f.find(key);
  EXPECT_GE(i, 0) << key;
  return i < 0 ? uiRect{} : f.boxes[static_cast<std::size_t>(i)].rect;
}

elementNode boxKW(const std::string& k, float w, float h) {
  elementNode e = box(k);
  e.size(w, h);
  return e;
}

// The tree is kept as a function, so it is built inside the running test and not while the
// parameters are being registered.
struct layoutCase {
  const char* name;
  std::function<elementNode()> tree;
  std::vector<placedBox> want;
};

// GoogleTest finds this by its name and argument type, and then prints a case by its title instead
// of dumping the bytes of the struct.
void PrintTo(const layoutCase& c, std::ostream* os) { *os << c.name; }

class LayoutTable : public ::testing::TestWithParam<layoutCase> {};

TEST_P(LayoutTable, PlacesBoxes) {
  const auto& c = GetParam();
  elementNode root = c.tree();
  laidFrame f = lay(root);
  // Only the keys listed in the case are compared, so a box that is not listed may sit anywhere
  // without failing it.
  for (const auto& p : c.want) {
    uiRect r = rectOf(f, p.key);
    EXPECT_FLOAT_EQ(r.x, p.rect.x) << c.name << " " << p.key << " x";
    EXPECT_FLOAT_EQ(r.y, p.rect.y) << c.name << " " << p.key << " y";
    EXPECT_FLOAT_EQ(r.w, p.rect.w) << c.name << " " << p.key << " w";
    EXPECT_FLOAT_EQ(r.h, p.rect.h) << c.name << " " << p.key << " h";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, LayoutTable,
    ::testing::Values(
        layoutCase{"row of fixed boxes with gap and padding",
                   [] {
                     // Width is 10 + 50 + 5 + 30 + 10 = 105, and height is the taller child plus
                     // padding, 40 + 20 = 60. Box b starts at 10 + 50 + 5 = 65.
                     elementNode r = row({boxKW("a", 50, 20), boxKW("b", 30, 40)});
                     r.withKey("r").pad(10).spacing(5);
                     return box("root", {r});
                   },
                   {{"r", {0, 0, 105, 60}}, {"a", {10, 10, 50, 20}}, {"b", {65, 10, 30, 40}}}},
        layoutCase{"growing children share the rest by weight",
                   [] {
                     // The fixed box leaves 400 - 100 = 300. Weights 1 and 3 split that into 75
                     // and 225, so g3 starts at 100 + 75 = 175.
                     elementNode g1 = box("g1");
                     g1.growing(1).h(10);
                     elementNode g3 = box("g3");
                     g3.growing(3).h(10);
                     elementNode r = row({boxKW("f", 100, 10), g1, g3});
                     r.withKey("r").w(400);
                     return r;
                   },
                   {{"f", {0, 0, 100, 10}}, {"g1", {100, 0, 75, 10}}, {"g3", {175, 0, 225, 10}}}},
        layoutCase{"max width stops growth",
                   [] {
                     // There are 300 free, but g stops at its limit of 120. The next box follows
                     // directly at 120 and the remaining 180 stay empty at the end.
                     elementNode g = box("g");
                     g.growing().maxW(120).h(10);
                     elementNode r = row({g, boxKW("f", 100, 10)});
                     r.w(400);
                     return r;
                   },
                   {{"g", {0, 0, 120, 10}}, {"f", {120, 0, 100, 10}}}},
        layoutCase{"min width holds when the row is short",
                   [] {
                     // The fixed 380 and the minimum of 80 already need 460 of the 400 available.
                     // Nothing is left to grow into, so g ends at width 0 while m keeps its 80 and
                     // runs past the edge of the row.
                     elementNode g = box("g");
                     g.growing().maxW(120).h(10);
                     elementNode m = box("m");
                     m.growing().minW(80).h(10);
                     elementNode r = row({g, boxKW("big", 380, 10), m});
                     r.withKey("r");
                     return box("root", {r});
                   },
                   {{"g", {0, 0, 0, 10}}, {"big", {0, 0, 380, 10}}, {"m", {380, 0, 80, 10}}}},
        layoutCase{"percentage width of the parent's content",
                   [] {
                     // The percentage applies to the width inside the padding: 240 - 20 - 20 =
                     // 200, half of which is 100, starting at x 20.
                     elementNode p = box("p");
                     p.pct(50).h(10);
                     elementNode c = column({p});
                     c.withKey("c").pad(uiEdges{0, 20, 0, 20}).w(240);
                     return c;
                   },
                   {{"p", {20, 0, 100, 10}}}},
        layoutCase{"percentage capped by max width, centred both ways",
                   [] {
                     // The full 400 is capped at 120 first and the capped box is then centred: x
                     // is (400 - 120) / 2 = 140 and y is (300 - 50) / 2 = 125.
                     elementNode card = box("card");
                     card.pct(100).maxW(120).h(50);
                     elementNode outer = column({card});
                     outer.withKey("o").growing().items(uiAlign::center).justified(uiAlign::center);
                     elementNode root = column({outer});
                     root.h(300).w(400).items(uiAlign::stretch);
                     return root;
                   },
                   {{"o", {0, 0, 400, 300}}, {"card", {140, 125, 120, 50}}}},
        layoutCase{"stretch fills the cross axis, centre and end align",
                   [] {
                     // Box s has no height of its own and takes the row's 50. The centred box sits
                     // at (50 - 10) / 2 = 20 and the one aligned to the end at 50 - 10 = 40.
                     elementNode s = box("s");
                     s.w(10).self(uiAlign::stretch);
                     elementNode c = box("c");
                     c.size(10, 10).self(uiAlign::center);
                     elementNode e = box("e");
                     e.size(10, 10).self(uiAlign::end);
                     elementNode r = row({s, c, e});
                     r.withKey("r").h(50);
                     return box("root", {r});
                   },
                   {{"s", {0, 0, 10, 50}}, {"c", {10, 20, 10, 10}}, {"e", {20, 40, 10, 10}}}},
        layoutCase{"negative margins pull a box over its neighbour",
                   [] {
                     elementNode b = boxKW("b", 40, 10);
                     // Edges are given as top, right, bottom, left, so this is the left margin: b
                     // starts at 40 - 15 = 25 and covers the last 15 of a.
                     b.marg(uiEdges{0, 0, 0, -15});
                     elementNode r = row({boxKW("a", 40, 10), b});
                     return box("root", {r});
                   },
                   {{"a", {0, 0, 40, 10}}, {"b", {25, 0, 40, 10}}}},
        layoutCase{"absolute placement from each side",
                   [] {
                     elementNode tl = boxKW("tl", 20, 10);
                     tl.at(5, 6);
                     elementNode br = boxKW("br", 20, 10);
                     // Measured from the right and bottom edges: x is 400 - 20 - 7 = 373 and y is
                     // 300 - 10 - 8 = 282.
                     br.at(kAuto, kAuto, 7, 8);
                     elementNode strip = box("strip");
                     // With both left and right given and no width, the width is what lies between
                     // them: 400 - 216 - 30 = 154.
                     strip.at(216, 0, 30).h(26);
                     elementNode root = box("root", {tl, br, strip});
                     root.size(400, 300);
                     return root;
                   },
                   {{"tl", {5, 6, 20, 10}}, {"br", {373, 282, 20, 10}}, {"strip", {216, 0, 154, 26}}}},
        layoutCase{"text wraps at the column width and keeps its line limit",
                   [] {
                     elementNode t = text("abcdefghijklmnopqrst", 10);  // 20 glyphs of 5 points
                     t.withKey("t");
                     elementNode t2 = text("abcdefghijklmnopqrst", 10);
                     // The same text needs 100 points in a column of 50, so t above takes two
                     // lines of 13. This one is held to a single line and starts at 26, right
                     // below it.
                     t2.withKey("t2").lines(1);
                     elementNode c = column({t, t2});
                     c.w(50);
                     return c;
                   },
                   {{"t", {0, 0, 50, 26}}, {"t2", {0, 26, 50, 13}}}},
        layoutCase{"one-line text in a growing slot shrinks to minimum width 0",
                   [] {
                     elementNode t = text(std::string(200, 'x'), 10);
                     // The text would need 1000 points unwrapped. With the minimum width at 0 it
                     // gives way and takes 300 - 40 = 260, so the button stays inside the row.
                     t.withKey("t").growing().minW(0).oneLine();
                     elementNode r = row({t, boxKW("btn", 40, 20)});
                     r.w(300);
                     return r;
                   },
                   {{"t", {0, 0, 260, 13}}, {"btn", {260, 0, 40, 20}}}},
        layoutCase{"CJK text measures by characters, not bytes",
                   [] {
                     // Four characters at 15 × 0.5 make 30 points. Counting the twelve UTF-8 bytes
                     // would give 90.
                     elementNode t = text("我的相册", 15);
                     t.withKey("t");
                     return box("root", {t});
                   },
                   {{"t", {0, 0, 30, 19.5f}}}}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in a parameter name, so other
      // characters are replaced. Two titles that became equal this way would clash.
      std::string n = info.param.name;
      for (auto& ch : n) {
        // The cast matters because isalnum() is undefined for negative values, which a plain char
        // may hold.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

TEST(Layout, TableBuildsOnlyVisibleRows) {
  int built = 0;
  elementNode t = table("files", {{"name", "Name"}, {"size", "Size", 80}}, 150000, 28, [&](int i) {
    ++built;
    return row({text("row " + std::to_string(i)), text("1 KB")});
  });
  // Without the zero growth the table could stretch to the 400 of the column, and more than the
  // intended rows would be visible.
  t.h(28 + 28 * 10).growing(0);  // header plus ten rows
  static fixedMeasurer m;
  scrollMap s;
  s["files"].offset = 28 * 1000 + 14;  // half-way into row 1000
  elementNode root = column({t});
  laidFrame f = layoutFrame(root, uiRect{0, 0, 400, 400}, m, s);
  // The range is half open. The view of 280 reaches from 28014 to 28294, which is inside row 1010,
  // so the end is 1011 and eleven rows are built, with the first and last cut in half.
  EXPECT_EQ(f.visible["files"], std::make_pair(1000, 1011));
  EXPECT_EQ(built, 11);
  uiRect r = rectOf(f, "files/row/1000");
  // Row 1000 starts 14 above the top of the scrolled area, and that area begins below the header
  // of 28, so the row's y is 14.
  EXPECT_FLOAT_EQ(r.y, 28 - 14);
  // Column widths: the fixed one keeps 80, the other takes the rest.
  int row = f.find("files/row/1000");
  const auto& rowBox = f.boxes[static_cast<std::size_t>(row)];
  // A row's box carries the table's key and its own index, which ties a box that was hit back to
  // its row.
  EXPECT_EQ(rowBox.owner, "files");
  EXPECT_EQ(rowBox.cell, 1000);
  // Children follow their parent directly in the box list, so the two cells are at row + 1 and row
  // + 2. The open column gets 400 - 80 = 320.
  EXPECT_FLOAT_EQ(f.boxes[static_cast<std::size_t>(row + 1)].rect.w, 320);
  EXPECT_FLOAT_EQ(f.boxes[static_cast<std::size_t>(row + 2)].rect.w, 80);
  // The offset is clamped to the content.
  s["files"].offset = 1e9;
  f = layoutFrame(root, uiRect{0, 0, 400, 400}, m, s);
  // The clamped value is written back into the caller's map. The header does not scroll, so the
  // last offset is the height of all rows less the 280 visible below it.
  EXPECT_FLOAT_EQ(s["files"].offset, 28.f * 150000 - 280);
  // At the very end the range stops at the number of rows, so the row builder is not called with
  // an index past it.
  EXPECT_EQ(f.visible["files"].second, 150000);
}

TEST(Layout, GridFitsColumnsAndBuildsVisibleTiles) {
  elementNode g = grid("g", 150000, 100, 100, 10, [](int i) { return text(std::to_string(i)); });
  g.h(330);
  static fixedMeasurer m;
  scrollMap s;
  // A tile of 100 and its gap of 10 make a pitch of 110 per row.
  s["g"].offset = 110 * 500;  // row 500 at the top
  elementNode root = column({g});
  laidFrame f = layoutFrame(root, uiRect{0, 0, 430, 330}, m, s);
  EXPECT_EQ(f.gridColumns["g"], 4);  // four tiles of 100 and three gaps of 10 fill 430
  EXPECT_EQ(f.visible["g"].first, 2000);
  // Row 500 of four columns starts at tile 2000. The height of 330 holds exactly three pitches, so
  // twelve tiles are visible and no fourth row is built.
  EXPECT_EQ(f.visible["g"].second, 2000 + 3 * 4);
  // Tile 2005 is five after the first visible one, which puts it in the second row and second
  // column, one pitch of 110 in each direction.
  uiRect t = rectOf(f, "g/tile/2005");
  EXPECT_FLOAT_EQ(t.x, 110);
  EXPECT_FLOAT_EQ(t.y, 110);
}

// Hit-testing: what a press at a point reaches, as a table.
TEST(HitTest, TopmostInputTakingBox) {
  elementNode button = box("btn", {text("OK")});
  button.size(60, 30).at(20, 20);
  elementNode under = box("under");
  under.size(400, 300).at(0, 0);
  elementNode overlayCard = box("card");
  overlayCard.size(100, 100).at(200, 150);
  // An empty layer lies over everything and must not swallow presses meant for the boxes below it.
  elementNode emptyLayer = layer({});
  elementNode cardLayer = layer({overlayCard});
  elementNode ghost = box("ghost");
  // This box covers the whole root and comes after the button, so the button can be hit only
  // because through() makes the test pass it over.
  ghost.size(400, 300).at(0, 0).through();
  elementNode clipper = box("clip", {});
  clipper.size(50, 50).at(300, 20).clipped();
  elementNode inner = box("inner");
  // The inner box is far larger than its clipping parent and would reach to y 220 if the clip were
  // ignored.
  inner.size(200, 200).at(0, 0);
  clipper.add(inner);
  elementNode scrolled = scroll("sc", {});
  scrolled.size(100, 60).at(0, 200);
  scrolled.absolute = true;
  // With growth off, the scroll view keeps its 100 by 60 and ends at y 260, which the last two
  // cases depend on.
  scrolled.grow = 0;
  for (int i = 0; i < 10; ++i) {
    elementNode r = box("sc/" + std::to_string(i));
    r.h(20);
    r.self(uiAlign::stretch);
    scrolled.add(r);
  }
  // Order decides what is on top: later children lie above earlier ones, so the box filling the
  // background has to come first.
  elementNode root = box("root", {under, button, emptyLayer, cardLayer, ghost, clipper, scrolled});
  root.size(400, 300);
  static fixedMeasurer m;
  scrollMap s;
  // Row 4 covers 80 to 100 of the content, which appears at 250 to 270 and is cut at 260. A press
  // at 255 therefore reaches it and one at 265 does not.
  s["sc"].offset = 30;
  laidFrame f = layoutFrame(root, uiRect{0, 0, 400, 300}, m, s);

  struct C {
    float x, y;
    std::vector<std::string> chain;
  } cases[] = {
      {30, 30, {"btn", "root"}},           // the button's text belongs to the button
      {10, 10, {"under", "root"}},         // layers and pass-through boxes let it through
      {250, 200, {"card", "root"}},        // a card inside an overlay layer takes it
      {320, 40, {"inner", "clip", "root"}},
      {320, 120, {"under", "root"}},       // outside the clip the inner box is not there
      {50, 205, {"sc/1", "sc", "root"}},   // scrolled by 30: row 1 spans 200..220 → shown 190..210 clipped at 200
      {50, 255, {"sc/4", "sc", "root"}},
      {50, 265, {"under", "root"}},        // below the scroll view's box
  };
  for (const auto& c : cases) {
    int i = hitTest(f, c.x, c.y);
    ASSERT_GE(i, 0) << c.x << "," << c.y;
    // The chain runs from the box that was hit outwards to the root and holds only boxes with a
    // key.
    auto chain = keyChain(f, i);
    // The text of the button has no key: its chain starts at the button.
    EXPECT_EQ(chain, c.chain) << c.x << "," << c.y;
  }
  // A point outside the root reaches nothing and gives -1, which must not be used as an index.
  EXPECT_EQ(hitTest(f, 500, 500), -1);
}

TEST(Layout, ModalCentresItsDialog) {
  elementNode d = box("dlg");
  d.size(200, 100);
  elementNode root = box("root", {modal("m", d)});
  root.size(400, 300);
  laidFrame f = lay(root);
  EXPECT_EQ(rectOf(f, "m"), (uiRect{0, 0, 400, 300}));
  // The dialog keeps its own size and the rest is split evenly: (400 - 200) / 2 and (300 - 100) /
  // 2 are both 100.
  EXPECT_EQ(rectOf(f, "dlg"), (uiRect{100, 100, 200, 100}));
  // The backdrop itself takes the press (so the toolkit can close the modal).
  EXPECT_EQ(keyChain(f, hitTest(f, 10, 10)).front(), "m");
}

}  // namespace
}  // namespace lumen::ui
