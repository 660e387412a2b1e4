// The layout pass and hit-testing on element trees, without a display. Text
// is measured with fixed advances (size × 0.5 per glyph, 1.3 × size lines).
#include <gtest/gtest.h>

#include "ui/layout.h"

namespace lumen::ui {
namespace {

struct Placed {
  std::string key;
  Rect rect;
};

LaidFrame lay(const Element& root, float w = 400, float h = 300) {
  static FixedMeasurer m;
  ScrollMap s;
  return layoutFrame(root, Rect{0, 0, w, h}, m, s);
}

Rect rectOf(const LaidFrame& f, const std::string& key) {
  int i = f.find(key);
  EXPECT_GE(i, 0) << key;
  return i < 0 ? Rect{} : f.boxes[static_cast<std::size_t>(i)].rect;
}

Element boxKW(const std::string& k, float w, float h) {
  Element e = box(k);
  e.size(w, h);
  return e;
}

struct LayoutCase {
  const char* name;
  std::function<Element()> tree;
  std::vector<Placed> want;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class LayoutTable : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutTable, PlacesBoxes) {
  const auto& c = GetParam();
  Element root = c.tree();
  LaidFrame f = lay(root);
  for (const auto& p : c.want) {
    Rect r = rectOf(f, p.key);
    EXPECT_FLOAT_EQ(r.x, p.rect.x) << c.name << " " << p.key << " x";
    EXPECT_FLOAT_EQ(r.y, p.rect.y) << c.name << " " << p.key << " y";
    EXPECT_FLOAT_EQ(r.w, p.rect.w) << c.name << " " << p.key << " w";
    EXPECT_FLOAT_EQ(r.h, p.rect.h) << c.name << " " << p.key << " h";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, LayoutTable,
    ::testing::Values(
        LayoutCase{"row of fixed boxes with gap and padding",
                   [] {
                     Element r = row({boxKW("a", 50, 20), boxKW("b", 30, 40)});
                     r.withKey("r").pad(10).spacing(5);
                     return box("root", {r});
                   },
                   {{"r", {0, 0, 105, 60}}, {"a", {10, 10, 50, 20}}, {"b", {65, 10, 30, 40}}}},
        LayoutCase{"growing children share the rest by weight",
                   [] {
                     Element g1 = box("g1");
                     g1.growing(1).h(10);
                     Element g3 = box("g3");
                     g3.growing(3).h(10);
                     Element r = row({boxKW("f", 100, 10), g1, g3});
                     r.withKey("r").w(400);
                     return r;
                   },
                   {{"f", {0, 0, 100, 10}}, {"g1", {100, 0, 75, 10}}, {"g3", {175, 0, 225, 10}}}},
        LayoutCase{"max width stops growth",
                   [] {
                     Element g = box("g");
                     g.growing().maxW(120).h(10);
                     Element r = row({g, boxKW("f", 100, 10)});
                     r.w(400);
                     return r;
                   },
                   {{"g", {0, 0, 120, 10}}, {"f", {120, 0, 100, 10}}}},
        LayoutCase{"min width holds when the row is short",
                   [] {
                     Element g = box("g");
                     g.growing().maxW(120).h(10);
                     Element m = box("m");
                     m.growing().minW(80).h(10);
                     Element r = row({g, boxKW("big", 380, 10), m});
                     r.withKey("r");
                     return box("root", {r});
                   },
                   {{"g", {0, 0, 0, 10}}, {"big", {0, 0, 380, 10}}, {"m", {380, 0, 80, 10}}}},
        LayoutCase{"percentage width of the parent's content",
                   [] {
                     Element p = box("p");
                     p.pct(50).h(10);
                     Element c = column({p});
                     c.withKey("c").pad(Edges{0, 20, 0, 20}).w(240);
                     return c;
                   },
                   {{"p", {20, 0, 100, 10}}}},
        LayoutCase{"percentage capped by max width, centred both ways",
                   [] {
                     Element card = box("card");
                     card.pct(100).maxW(120).h(50);
                     Element outer = column({card});
                     outer.withKey("o").growing().items(Align::Center).justified(Align::Center);
                     Element root = column({outer});
                     root.h(300).w(400).items(Align::Stretch);
                     return root;
                   },
                   {{"o", {0, 0, 400, 300}}, {"card", {140, 125, 120, 50}}}},
        LayoutCase{"stretch fills the cross axis, centre and end align",
                   [] {
                     Element s = box("s");
                     s.w(10).self(Align::Stretch);
                     Element c = box("c");
                     c.size(10, 10).self(Align::Center);
                     Element e = box("e");
                     e.size(10, 10).self(Align::End);
                     Element r = row({s, c, e});
                     r.withKey("r").h(50);
                     return box("root", {r});
                   },
                   {{"s", {0, 0, 10, 50}}, {"c", {10, 20, 10, 10}}, {"e", {20, 40, 10, 10}}}},
        LayoutCase{"negative margins pull a box over its neighbour",
                   [] {
                     Element b = boxKW("b", 40, 10);
                     b.marg(Edges{0, 0, 0, -15});
                     Element r = row({boxKW("a", 40, 10), b});
                     return box("root", {r});
                   },
                   {{"a", {0, 0, 40, 10}}, {"b", {25, 0, 40, 10}}}},
        LayoutCase{"absolute placement from each side",
                   [] {
                     Element tl = boxKW("tl", 20, 10);
                     tl.at(5, 6);
                     Element br = boxKW("br", 20, 10);
                     br.at(kAuto, kAuto, 7, 8);
                     Element strip = box("strip");
                     strip.at(216, 0, 30).h(26);
                     Element root = box("root", {tl, br, strip});
                     root.size(400, 300);
                     return root;
                   },
                   {{"tl", {5, 6, 20, 10}}, {"br", {373, 282, 20, 10}}, {"strip", {216, 0, 154, 26}}}},
        LayoutCase{"text wraps at the column width and keeps its line limit",
                   [] {
                     Element t = text("abcdefghijklmnopqrst", 10);  // 20 glyphs of 5 points
                     t.withKey("t");
                     Element t2 = text("abcdefghijklmnopqrst", 10);
                     t2.withKey("t2").lines(1);
                     Element c = column({t, t2});
                     c.w(50);
                     return c;
                   },
                   {{"t", {0, 0, 50, 26}}, {"t2", {0, 26, 50, 13}}}},
        LayoutCase{"one-line text in a growing slot shrinks to minimum width 0",
                   [] {
                     Element t = text(std::string(200, 'x'), 10);
                     t.withKey("t").growing().minW(0).oneLine();
                     Element r = row({t, boxKW("btn", 40, 20)});
                     r.w(300);
                     return r;
                   },
                   {{"t", {0, 0, 260, 13}}, {"btn", {260, 0, 40, 20}}}},
        LayoutCase{"CJK text measures by characters, not bytes",
                   [] {
                     Element t = text("我的相册", 15);
                     t.withKey("t");
                     return box("root", {t});
                   },
                   {{"t", {0, 0, 30, 19.5f}}}}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (auto& ch : n) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

TEST(Layout, TableBuildsOnlyVisibleRows) {
  int built = 0;
  Element t = table("files", {{"name", "Name"}, {"size", "Size", 80}}, 150000, 28, [&](int i) {
    ++built;
    return row({text("row " + std::to_string(i)), text("1 KB")});
  });
  t.h(28 + 28 * 10).growing(0);  // header plus ten rows
  static FixedMeasurer m;
  ScrollMap s;
  s["files"].offset = 28 * 1000 + 14;  // half-way into row 1000
  Element root = column({t});
  LaidFrame f = layoutFrame(root, Rect{0, 0, 400, 400}, m, s);
  EXPECT_EQ(f.visible["files"], std::make_pair(1000, 1011));
  EXPECT_EQ(built, 11);
  Rect r = rectOf(f, "files/row/1000");
  EXPECT_FLOAT_EQ(r.y, 28 - 14);
  // Column widths: the fixed one keeps 80, the other takes the rest.
  int row = f.find("files/row/1000");
  const auto& rowBox = f.boxes[static_cast<std::size_t>(row)];
  EXPECT_EQ(rowBox.owner, "files");
  EXPECT_EQ(rowBox.cell, 1000);
  EXPECT_FLOAT_EQ(f.boxes[static_cast<std::size_t>(row + 1)].rect.w, 320);
  EXPECT_FLOAT_EQ(f.boxes[static_cast<std::size_t>(row + 2)].rect.w, 80);
  // The offset is clamped to the content.
  s["files"].offset = 1e9;
  f = layoutFrame(root, Rect{0, 0, 400, 400}, m, s);
  EXPECT_FLOAT_EQ(s["files"].offset, 28.f * 150000 - 280);
  EXPECT_EQ(f.visible["files"].second, 150000);
}

TEST(Layout, GridFitsColumnsAndBuildsVisibleTiles) {
  Element g = grid("g", 150000, 100, 100, 10, [](int i) { return text(std::to_string(i)); });
  g.h(330);
  static FixedMeasurer m;
  ScrollMap s;
  s["g"].offset = 110 * 500;  // row 500 at the top
  Element root = column({g});
  LaidFrame f = layoutFrame(root, Rect{0, 0, 430, 330}, m, s);
  EXPECT_EQ(f.gridColumns["g"], 4);  // four tiles of 100 and three gaps of 10 fill 430
  EXPECT_EQ(f.visible["g"].first, 2000);
  EXPECT_EQ(f.visible["g"].second, 2000 + 3 * 4);
  Rect t = rectOf(f, "g/tile/2005");
  EXPECT_FLOAT_EQ(t.x, 110);
  EXPECT_FLOAT_EQ(t.y, 110);
}

// Hit-testing: what a press at a point reaches, as a table.
TEST(HitTest, TopmostInputTakingBox) {
  Element button = box("btn", {text("OK")});
  button.size(60, 30).at(20, 20);
  Element under = box("under");
  under.size(400, 300).at(0, 0);
  Element overlayCard = box("card");
  overlayCard.size(100, 100).at(200, 150);
  Element emptyLayer = layer({});
  Element cardLayer = layer({overlayCard});
  Element ghost = box("ghost");
  ghost.size(400, 300).at(0, 0).through();
  Element clipper = box("clip", {});
  clipper.size(50, 50).at(300, 20).clipped();
  Element inner = box("inner");
  inner.size(200, 200).at(0, 0);
  clipper.add(inner);
  Element scrolled = scroll("sc", {});
  scrolled.size(100, 60).at(0, 200);
  scrolled.absolute = true;
  scrolled.grow = 0;
  for (int i = 0; i < 10; ++i) {
    Element r = box("sc/" + std::to_string(i));
    r.h(20);
    r.self(Align::Stretch);
    scrolled.add(r);
  }
  Element root = box("root", {under, button, emptyLayer, cardLayer, ghost, clipper, scrolled});
  root.size(400, 300);
  static FixedMeasurer m;
  ScrollMap s;
  s["sc"].offset = 30;
  LaidFrame f = layoutFrame(root, Rect{0, 0, 400, 300}, m, s);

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
    auto chain = keyChain(f, i);
    // The text of the button has no key: its chain starts at the button.
    EXPECT_EQ(chain, c.chain) << c.x << "," << c.y;
  }
  EXPECT_EQ(hitTest(f, 500, 500), -1);
}

TEST(Layout, ModalCentresItsDialog) {
  Element d = box("dlg");
  d.size(200, 100);
  Element root = box("root", {modal("m", d)});
  root.size(400, 300);
  LaidFrame f = lay(root);
  EXPECT_EQ(rectOf(f, "m"), (Rect{0, 0, 400, 300}));
  EXPECT_EQ(rectOf(f, "dlg"), (Rect{100, 100, 200, 100}));
  // The backdrop itself takes the press (so the toolkit can close the modal).
  EXPECT_EQ(keyChain(f, hitTest(f, 10, 10)).front(), "m");
}

}  // namespace
}  // namespace lumen::ui
