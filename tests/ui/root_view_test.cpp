// The window state and the root view under Qt's offscreen platform: start
// values from the settings, redraws before and after attach, the view's
// frame (sidebar, header, overlays), clicks on its keyed elements, and
// screenshots in both themes, all three languages and two window sizes.
#include <gtest/gtest.h>

#include <QTest>

#include "tests/ui/qt_support.h"
#include "ui/app_state.h"
#include "ui/canvas.h"
#include "ui/catalog.h"

namespace lumen {
namespace {

// The UI language is set by a call that names no app object, so it outlasts the test that chose
// it. TearDown puts zh-CN back so that a test run in English or Japanese does not change what the
// next one sees.
class RootView : public ::testing::Test {
 protected:
  void SetUp() override { testing::ensureApp(); }
  void TearDown() override { setUILang("zh-CN"); }
};

// Builds the state most tests here draw: two phones on USB and one on Wi-Fi, with names in three
// scripts to exercise the fonts. Serial numbers must differ, because the row keys the frame test
// looks up end in them. No canvas is attached, so each test makes its own.
std::shared_ptr<uiApp> sampleApp(const std::string& lang) {
  auto srv = std::make_shared<testing::fakeService>();
  srv->stored.Lang = lang;
  srv->stored.Dest = "/home/mei/Pictures/LumenBox";
  srv->stored.Layout = "month";
  auto app = newUIApp(srv);
  std::lock_guard lk(app->mu);
  auto dev = [](std::string name, std::string serial, bool wifi) {
    DeviceInfo d;
    d.FriendlyName = std::move(name);
    d.SerialNumber = std::move(serial);
    d.Wifi = wifi;
    d.PnPID = wifi ? "wifi:192.168.1.20" : "usbmux:3";
    return d;
  };
  app->devices = {dev("张三的 iPhone", "F2LX1", false), dev("Андрей — iPhone 15 Pro", "F2LX2", false),
                  dev("山田のiPhone", "F2LX3", true)};
  // Makes the view show the USB guide, whose card the frame test measures.
  app->usbUnregistered = true;
  return app;
}

TEST_F(RootView, NewUIAppReadsTheSettings) {
  struct row {
    Settings st;
    std::string layout, lang, view, sortCol;
    bool desc;
  };
  auto settings = [](std::string layout, std::string lang, std::string view, std::string col, bool desc) {
    Settings s;
    s.Layout = std::move(layout);
    s.Lang = std::move(lang);
    s.View = std::move(view);
    s.SortCol = std::move(col);
    s.SortDesc = desc;
    return s;
  };
  // Fallbacks, row by row: an empty or unknown layout gives the month label, and an empty or
  // unknown view gives "list". View names are case-sensitive, so "Grid" is unknown too. An empty
  // sort column gives "taken" descending whatever SortDesc says, as the first row shows with
  // false; a named column keeps its own direction. Layout labels stay Chinese in every language,
  // because layoutText is not translated.
  row rows[] = {
      {settings("", "en", "", "", false), "年月子目录", "English", "list", "taken", true},
      {settings("date", "ja", "grid", "name", false), "按日期", "日本語", "grid", "name", false},
      {settings("flat", "zh-CN", "Grid", "size", true), "不分子目录", "简体中文", "list", "size", true},
      {settings("media", "en", "tiles", "", true), "类型子目录", "English", "list", "taken", true},
      {settings("weird", "en", "", "", false), "年月子目录", "English", "list", "taken", true},
  };
  for (const auto& r : rows) {
    auto srv = std::make_shared<testing::fakeService>();
    srv->stored = r.st;
    auto app = newUIApp(srv);
    std::lock_guard lk(app->mu);
    EXPECT_EQ(app->layoutText, r.layout);
    EXPECT_EQ(app->langText, r.lang);
    EXPECT_EQ(app->viewMode, r.view);
    EXPECT_EQ(app->sortBy.col, r.sortCol);
    EXPECT_EQ(app->sortBy.desc, r.desc);
    EXPECT_EQ(app->sel, -1);
    EXPECT_EQ(app->picked, -1);
  }
}

TEST_F(RootView, RedrawBeforeAttachDoesNothingAndAfterwardsDraws) {
  auto app = sampleApp("zh-CN");
  app->invalidate();  // no window yet: nothing happens, nothing fails
  EXPECT_EQ(currentAppWindow(), nullptr);
  {
    // The inner block destroys the canvas while the app lives on, which the last two checks need.
    // The lambda holds its own shared_ptr, so the app cannot go away under a canvas that still
    // draws it.
    ui::paintCanvas canvas([app](ui::frameCtx& g) { return app->view(g); });
    canvas.resize(800, 480);
    canvas.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&canvas));
    app->attach(&canvas, canvas.redrawHandle());
    EXPECT_EQ(currentAppWindow(), &canvas);
    {
      std::lock_guard lk(app->mu);
      EXPECT_EQ(app->winW, 800);
    }
    // Drains what show and attach left queued, so those frames fall into the baseline and not into
    // the count after invalidate.
    QCoreApplication::processEvents();
    int before = canvas.framesDrawn();
    app->invalidate();
    // A redraw may be queued rather than painted at once, so the loop gets several turns. The
    // check asks for more frames, not an exact number, since redraws can be merged.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    EXPECT_GT(canvas.framesDrawn(), before);
    canvas.resize(1000, 600);
    QCoreApplication::processEvents();
    std::lock_guard lk(app->mu);
    EXPECT_EQ(app->winW, 1000);
  }
  EXPECT_EQ(currentAppWindow(), nullptr) << "a destroyed window is no longer current";
  // The app still holds what attach gave it, and a redraw asked for now must not reach the
  // destroyed canvas.
  app->invalidate();
}

TEST_F(RootView, FrameHoldsSidebarHeaderAndEightEmptyOverlays) {
  auto app = sampleApp("en");
  ui::paintCanvas canvas([app](ui::frameCtx& g) { return app->view(g); });
  canvas.resize(800, 480);
  canvas.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&canvas));
  canvas.repaint();
  const auto& f = canvas.lastFrame();
  int layers = 0;
  for (const auto& b : f.boxes) {
    if (b.el->kind == ui::elementKind::layer) {
      ++layers;
      EXPECT_TRUE(b.el->children.empty());
    }
    if (b.el->kind == ui::elementKind::text && b.el->text == "My Albums") {
      // The title starts 18 points inside the main column, which begins where the 216-point
      // sidebar ends: x = 234.
      EXPECT_FLOAT_EQ(b.rect.x, 216 + 18);
      EXPECT_FLOAT_EQ(b.el->font.size, 15);
    }
  }
  EXPECT_EQ(layers, 8);
  // The drag strips: one above the main column, one above the sidebar.
  int drags = 0;
  for (const auto& b : f.boxes) {
    if (!b.el->dragWindow) continue;
    ++drags;
    if (b.rect.x == 216) {
      // At 800 wide the main strip is 554 points, from x = 216 to 770, leaving the last 30 points
      // out of the drag area.
      EXPECT_FLOAT_EQ(b.rect.w, 800 - 216 - 30);
      EXPECT_FLOAT_EQ(b.rect.h, 26);
    } else {
      EXPECT_FLOAT_EQ(b.rect.w, 216);
      EXPECT_FLOAT_EQ(b.rect.h, 28);
    }
  }
  EXPECT_EQ(drags, 2);
  // The USB guide's card is centred and at most 420 points wide.
  int title = -1;
  for (std::size_t i = 0; i < f.boxes.size(); ++i) {
    if (f.boxes[i].el->text == "An iPhone is plugged in, but this computer hasn't recognized it") title = static_cast<int>(i);
  }
  ASSERT_GE(title, 0);
  // A box's parent is an index into the same list, so the title's parent is the card.
  const auto& card = f.boxes[static_cast<std::size_t>(f.boxes[static_cast<std::size_t>(title)].parent)];
  EXPECT_LE(card.rect.w, 420);
  // The card is centred in the main column, not the window: 216 + 584 / 2 = 508, give or take a
  // point.
  EXPECT_NEAR(card.rect.x + card.rect.w / 2, 216 + (800 - 216) / 2.0, 1);
  // Phone rows sit in their sections under their route keys.
  EXPECT_GE(f.find("dev/usb:s:F2LX1"), 0);
  EXPECT_GE(f.find("dev/wifi:s:F2LX3"), 0);
}

TEST_F(RootView, ViewButtonsSwitchTheViewMode) {
  auto app = sampleApp("zh-CN");
  ui::paintCanvas canvas([app](ui::frameCtx& g) { return app->view(g); });
  canvas.resize(800, 480);
  canvas.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&canvas));
  // centerOf looks up the key in a drawn frame, so a repaint comes before each click.
  canvas.repaint();
  QTest::mouseClick(&canvas, Qt::LeftButton, Qt::NoModifier, canvas.centerOf("view/grid"));
  canvas.repaint();
  {
    // Scoped so that the next click and repaint run without the test holding the lock.
    std::lock_guard lk(app->mu);
    EXPECT_EQ(app->viewMode, "grid");
  }
  QTest::mouseClick(&canvas, Qt::LeftButton, Qt::NoModifier, canvas.centerOf("view/list"));
  canvas.repaint();
  std::lock_guard lk(app->mu);
  EXPECT_EQ(app->viewMode, "list");
}

TEST_F(RootView, Screenshots) {
  const auto dir = testing::screenshotDir();
  for (const char* lang : {"zh-CN", "en", "ja"}) {
    for (bool dark : {false, true}) {
      for (QSize size : {QSize(800, 480), QSize(1280, 800)}) {
        auto app = sampleApp(lang);
        ui::paintCanvas canvas([app](ui::frameCtx& g) { return app->view(g); });
        canvas.setDark(dark);
        canvas.resize(size);
        canvas.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&canvas));
        canvas.repaint();
        QImage shot = canvas.grab().toImage();
        // The grab is in device pixels: at a ratio of 2, an 800x480 window gives a 1600x960 image.
        EXPECT_EQ(shot.size(), size * canvas.devicePixelRatioF());
        std::string name = std::string("root-") + (dark ? "dark" : "light") + "-" + lang + "-" +
                           std::to_string(size.width()) + "x" + std::to_string(size.height()) + ".png";
        ASSERT_TRUE(shot.save(QString::fromStdString((dir / name).string())));
        // The theme shows: the window's corner has the theme's background.
        QColor corner = shot.pixelColor(shot.width() - 2, shot.height() / 2);
        // Lightness runs from 0 to 255. The wide gap between 80 and 200 makes a window drawn in
        // the wrong theme fail clearly, while small colour changes still pass.
        if (dark) {
          EXPECT_LT(corner.lightness(), 80) << name;
        } else {
          EXPECT_GT(corner.lightness(), 200) << name;
        }
      }
    }
  }
}

}  // namespace
}  // namespace lumen
