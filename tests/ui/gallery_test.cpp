// One screen of every kind of element, in both themes, written as PNG files
// beside the root view's screenshots so that a person can check how each
// draws: a table with its header and current row, a grid, buttons, a select,
// an input, a spinner, a progress bar, icons, a shadowed card with per-side
// borders, ellipsis and line limits, and a modal dialog above it all.
#include <gtest/gtest.h>

#include <QTest>

#include "tests/ui/qt_support.h"
#include "ui/canvas.h"
#include "ui/icons.h"

namespace lumen::ui {
namespace {

// Builds one crowded screen and draws it in the light and the dark theme, for a person to judge
// from the saved pictures. The canvas calls the builder with a frame context, whose theme supplies
// the colours. A list column and a column of cards stand side by side, and a dialog lies over
// both. The test itself checks only that a table row, a grid tile and the dialog were laid out and
// that each picture could be saved.
elementNode gallery(frameCtx& gtx) {
  const uiTheme& th = gtx.theme;
  // The row builder is called during layout, after this function has returned. It holds the theme
  // by reference, so the theme object has to outlive this call.
  elementNode t = table("tbl", {{"name", "名称"}, {"kind", "種類", 70}, {"size", "Size", 80, 40, uiAlign::end}}, 500, 28, [&th](int i) {
    elementNode name = text("IMG_" + std::to_string(4000 + i) + "_a_rather_long_file_name_for_the_column.HEIC", 13);
    // The name is much longer than its column, so keeping it to one line puts the ellipsis on
    // show.
    name.oneLine().pad(uiEdges::vh(6, 8));
    // Every third row, from row 0 on, is a video, so both words show among the first rows.
    elementNode kind = text(i % 3 ? "照片" : "视频", 12);
    kind.oneLine().pad(uiEdges::vh(7, 8)).color(th.muted);
    elementNode size = text(std::to_string(i * 37 % 900) + " KB", 12);
    size.oneLine().pad(uiEdges::vh(7, 8)).textAlign(uiAlign::end).color(th.muted);
    return row({name, kind, size});
  });
  t.current = 2;
  elementNode g = grid("grd", 40, 64, 64, 6, [&th](int i) {
    elementNode l = text(std::to_string(i), 11);
    // The arguments are left, top, right and bottom, so the number sits 4 from the left edge and 2
    // above the bottom of its tile, outside the centring that places the icon.
    l.color(th.muted).at(4, kAuto, kAuto, 2);
    elementNode tile = box("", {icon(icons::kPhone, 24, th.muted), l});
    tile.bg(th.text.alpha(6)).rounded(8).border(1, th.border).items(uiAlign::center).justified(uiAlign::center);
    return tile;
  });
  elementNode left = column({t, g});
  // A minimum width of 0 lets this column become narrower than its long file names. Otherwise they
  // could push the right column out of the window.
  left.growing().minW(0).spacing(10).items(uiAlign::stretch);

  elementNode wrapped = text("一段很长的说明文字，会在第二行结束并用省略号截断，因为它设置了两行的上限。Long text wraps and is cut.", 13);
  wrapped.lines(2);
  elementNode card = column({text("Card with shadow", 15).boldFont(), wrapped, progressBar(0.62f),
                         row({spinner(18), text("正在连接", 12).color(th.muted)}).spacing(8).items(uiAlign::center)});
  card.pad(14).spacing(10).bg(th.surface).rounded(10).shadowed(uiShadow{0, 4, 14, rgb(0, 0, 0, 60)}).items(uiAlign::stretch);
  elementNode sides = text("per-side borders", 12);
  sides.pad(8).borderL(3, th.accent).borderB(1, th.border);
  elementNode primary = button("go", "全部下载");
  primary.primary = true;
  elementNode right = column({card, sides, row({button("b1", "选择…"), primary}).spacing(8),
                          select("sel", {"年月子目录", "按日期", "不分子目录"}, "按日期"), input("in", "", "按文件名查找…"),
                          row({icon(icons::kList, 18, th.text), icon(icons::kGrid, 18, th.accent), icon(icons::kFolder, 18, th.muted)}).spacing(10)});
  // In a window 1000 wide, 32 of padding, a gap of 16 and these 300 leave 652 for the left column.
  right.w(300).spacing(12).items(uiAlign::stretch);

  elementNode root = box("", {row({left, right}).growing().spacing(16).items(uiAlign::stretch)});
  root.pad(16).items(uiAlign::stretch);
  elementNode dlg = column({text("Modal dialog", 15).boldFont(), text("Escape or a click outside closes it.", 13).color(th.muted),
                        row({spacer(), button("ok", "OK")})});
  dlg.w(320).pad(18).spacing(10).bg(th.surface).rounded(12).shadowed(uiShadow{0, 8, 24, rgb(0, 0, 0, 80)}).items(uiAlign::stretch);
  elementNode m = modal("dlg", dlg);
  elementNode dialogLayer = layer({m});
  // The layer covers the whole screen, so it lets presses through and leaves them to the modal
  // inside it.
  dialogLayer.through();
  // Added last, so that it is drawn above the rest of the screen.
  root.add(dialogLayer);
  return root;
}

TEST(Gallery, EveryElementKindDraws) {
  testing::ensureApp();
  for (bool dark : {false, true}) {
    paintCanvas canvas([](frameCtx& g) { return gallery(g); });
    // The theme is chosen before the canvas is shown, so the first frame is already drawn in it.
    canvas.setDark(dark);
    canvas.resize(1000, 640);
    canvas.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&canvas));
    canvas.repaint();
    const auto& f = canvas.lastFrame();
    // Rows and tiles are built only when visible, so finding these keys shows that both lists had
    // room on the screen.
    EXPECT_GE(f.find("tbl/row/2"), 0);
    EXPECT_GE(f.find("grd/tile/0"), 0);
    EXPECT_GE(f.find("dlg"), 0);
    QImage shot = canvas.grab().toImage();
    // The file name depends only on the theme, so the two passes write separate pictures and a
    // later run replaces them.
    std::string name = std::string("gallery-") + (dark ? "dark" : "light") + ".png";
    ASSERT_TRUE(shot.save(QString::fromStdString((testing::screenshotDir() / name).string())));
  }
}

}  // namespace
}  // namespace lumen::ui
