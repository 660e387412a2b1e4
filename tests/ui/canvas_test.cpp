// The canvas under Qt's offscreen platform: clicks on keyed elements read
// back in the next frame, typing into inputs, selects, modals closed by
// Escape and by the backdrop, scrolling a virtualised table, and redraw
// requests from other threads coalescing into one frame.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QAccessible>
#include <QMenu>
#include <QTest>
#include <thread>

#include "tests/ui/qt_support.h"
#include "ui/canvas.h"

namespace lumen::ui {
namespace {

// Drives a real canvas widget with made-up mouse, key, wheel and input-method events and checks
// what the view recorded. The view's call operator first takes the events reported for its keys,
// updates its own fields, then builds a fresh element tree from them. The fixture shares that view
// object with the canvas, so a test can read the fields directly, but only after frame() has run
// the view again. The later tests use canvases of their own with small trees, to check the
// accessibility children and a native widget placed on its box.
struct counterView {
  int clicks = 0;
  std::string typed;
  std::vector<std::string> submitted;
  int chosen = -1;
  bool modalOpen = false;
  int dismissals = 0;
  std::vector<int> cellClicks;

  // Events are read before the tree is built so that their effect shows in the same frame: a click
  // on "inc" raises clicks to 1 and the button built below already reads "Count 1".
  elementNode operator()(frameCtx& gtx) {
    if (gtx.clicked("inc")) ++clicks;
    // The edit is taken before the submit because the submit stores typed. If both arrive in one
    // frame, the stored text then includes the last edit.
    if (auto t = gtx.edited("name")) typed = *t;
    if (gtx.submitted("name")) submitted.push_back(typed);
    if (auto c = gtx.chosen("pick")) chosen = *c;
    if (gtx.clicked("open")) modalOpen = true;
    // A dismissal is only reported to the view. The dialog goes away because modalOpen is cleared
    // here, before the tree is built, so the modal is left out of it.
    if (gtx.dismissed("dlg")) {
      modalOpen = false;
      ++dismissals;
    }
    if (auto c = gtx.cellClicked("files")) cellClicks.push_back(c->index);

    elementNode root = box("root", {});
    root.items(uiAlign::stretch);
    elementNode buttons = row({button("inc", "Count " + std::to_string(clicks)), button("open", "Open"),
                           select("pick", {"月", "日付", "Type"}, chosen >= 0 ? std::to_string(chosen) : "none")});
    buttons.spacing(8).pad(8);
    elementNode in = input("name", typed, "名前");
    in.w(200);
    // A thousand rows of 28 in a list 200 high leave most rows outside the view, which gives the
    // wheel test room to scroll.
    elementNode list = table("files", {{"name", "Name"}}, 1000, 28, [](int i) { return row({text("row " + std::to_string(i))}); });
    list.h(200);
    root.add(std::move(buttons)).add(row({std::move(in)})).add(std::move(list));
    if (modalOpen) {
      elementNode dlg = box("card", {text("dialog")});
      dlg.size(200, 120).bg(gtx.theme.surface);
      root.add(modal("dlg", std::move(dlg)));
    }
    return root;
  }
};

class CanvasTest : public ::testing::Test {
 protected:
  // The application object has to exist before any widget is made. The window must be exposed
  // before the closing frame(), which gives the tests a laid-out frame in which to look up keys.
  void SetUp() override {
    testing::ensureApp();
    view = std::make_shared<counterView>();
    // The lambda holds its own shared_ptr and calls through it, so the canvas runs the very object
    // the tests inspect, not a copy with separate counters.
    canvas = std::make_unique<paintCanvas>([v = view](frameCtx& g) { return (*v)(g); });
    canvas->resize(600, 400);
    canvas->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(canvas.get()));
    frame();
  }
  // Lets queued repaints run until no frame is pending.
  void frame() {
    // repaint() paints at once, while processEvents() delivers what was queued. Five rounds let a
    // change that asks for a further frame settle before a test looks at the result.
    for (int i = 0; i < 5; ++i) {
      canvas->repaint();
      QCoreApplication::processEvents();
    }
  }
  void click(const std::string& key) {
    QPoint p = canvas->centerOf(key);
    // A negative x means the key has no place to click. A failed ASSERT here leaves only this
    // helper, and the calling test carries on.
    ASSERT_GE(p.x(), 0) << key;
    QTest::mouseClick(canvas.get(), Qt::LeftButton, Qt::NoModifier, p);
    frame();
  }

  std::shared_ptr<counterView> view;
  std::unique_ptr<paintCanvas> canvas;
};

TEST_F(CanvasTest, ClickOnAKeyedElementIsReadBackByKey) {
  click("inc");
  click("inc");
  EXPECT_EQ(view->clicks, 2);
  // The button shows the new count.
  int i = canvas->lastFrame().find("inc");
  // find() gives a negative index for a missing key, so this must hold before the cast to an
  // unsigned index below.
  ASSERT_GE(i, 0);
  EXPECT_EQ(canvas->lastFrame().boxes[static_cast<std::size_t>(i)].el->text, "Count 2");
  // A press that ends elsewhere is no click.
  QTest::mousePress(canvas.get(), Qt::LeftButton, Qt::NoModifier, canvas->centerOf("inc"));
  QTest::mouseRelease(canvas.get(), Qt::LeftButton, Qt::NoModifier, canvas->centerOf("open"));
  frame();
  EXPECT_EQ(view->clicks, 2);
}

TEST_F(CanvasTest, TypingIntoAnInputReachesTheView) {
  QLineEdit* le = canvas->lineEdit("name");
  ASSERT_NE(le, nullptr);
  EXPECT_EQ(le->placeholderText(), QStringLiteral("名前"));
  le->setFocus();
  // The characters arrive one key at a time. Each edit replaces typed with the full text, so the
  // last one leaves the whole string.
  QTest::keyClicks(le, "iPhone 15");
  frame();
  EXPECT_EQ(view->typed, "iPhone 15");
  QTest::keyClick(le, Qt::Key_Return);
  frame();
  ASSERT_EQ(view->submitted.size(), 1u);
  EXPECT_EQ(view->submitted[0], "iPhone 15");
  // Input methods commit whole text: a commit event arrives as one edit.
  QInputMethodEvent ime;
  // The commit goes in at the cursor, which stands after the typed text, so the result is "iPhone
  // 15" followed by the two characters. sendEvent() delivers synchronously, which is why an event
  // on the stack will do.
  ime.setCommitString(QStringLiteral("张三"));
  QCoreApplication::sendEvent(le, &ime);
  frame();
  EXPECT_EQ(view->typed, "iPhone 15张三");
  // The line edit sits on its element's box.
  int i = canvas->lastFrame().find("name");
  const uiRect r = canvas->lastFrame().boxes[static_cast<std::size_t>(i)].rect;
  EXPECT_NEAR(le->geometry().center().x(), r.x + r.w / 2, 2);
}

TEST_F(CanvasTest, SelectOpensAMenuAndReportsTheChoice) {
  click("pick");
  // click() has already returned here, so the menu must open without blocking the caller, and it
  // must be a child of the canvas to be found this way.
  auto* menu = canvas->findChild<QMenu*>();
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(menu->actions().size(), 3);
  // Action 1 is the second option, and the view receives that zero-based index rather than the
  // option's text.
  menu->actions()[1]->trigger();
  frame();
  EXPECT_EQ(view->chosen, 1);
}

TEST_F(CanvasTest, ModalClosesOnEscapeAndOnTheBackdrop) {
  // Confirms that the line edit starts out visible, so that its hiding below can be put down to
  // the modal.
  ASSERT_TRUE(canvas->lineEdit("name")->isVisible());
  click("open");
  ASSERT_TRUE(view->modalOpen);
  ASSERT_GE(canvas->lastFrame().find("dlg"), 0);
  // The native line edit under the backdrop does not show through it.
  EXPECT_FALSE(canvas->lineEdit("name")->isVisible());
  // A click inside the dialog keeps it open.
  click("card");
  EXPECT_TRUE(view->modalOpen);
  QTest::keyClick(canvas.get(), Qt::Key_Escape);
  frame();
  EXPECT_FALSE(view->modalOpen);
  EXPECT_TRUE(canvas->lineEdit("name")->isVisible());
  click("open");
  ASSERT_TRUE(view->modalOpen);
  // The canvas is 600 by 400, so this point lies 5 from the left and 5 above the bottom, well
  // outside a centred card of 200 by 120.
  QTest::mouseClick(canvas.get(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 395));
  frame();
  EXPECT_FALSE(view->modalOpen);
  // One dismissal came from Escape and one from the backdrop. The click inside the card added
  // none.
  EXPECT_EQ(view->dismissals, 2);
}

TEST_F(CanvasTest, WheelScrollsTheTableAndRowClicksCarryTheirIndex) {
  QPoint p = canvas->centerOf("files/row/2");
  ASSERT_GE(p.x(), 0);
  // A wheel notch is 120 units of angle, and a negative y scrolls towards later rows, so this
  // single event carries ten notches.
  QWheelEvent wheel(QPointF(p), canvas->mapToGlobal(QPointF(p)), QPoint(), QPoint(0, -120 * 10), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(canvas.get(), &wheel);
  frame();
  auto vis = canvas->lastFrame().visible.at("files");
  EXPECT_EQ(vis.first, 30);  // ten notches of three rows
  click("files/row/31");
  ASSERT_FALSE(view->cellClicks.empty());
  EXPECT_EQ(view->cellClicks.back(), 31);
}

TEST_F(CanvasTest, RedrawsFromManyThreadsCoalesce) {
  frame();
  // The frame() call above drains repaints left from the set-up, so the difference taken later
  // counts only what the requests caused.
  int before = canvas->framesDrawn();
  auto handle = canvas->redrawHandle();
  {
    // The threads join when this block ends, so all 800 requests have been made before the event
    // loop runs again on this thread.
    std::vector<std::jthread> ts;
    for (int t = 0; t < 8; ++t) {
      ts.emplace_back([handle] {
        for (int i = 0; i < 100; ++i) handle->request();
      });
    }
  }
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  int drawn = canvas->framesDrawn() - before;
  EXPECT_GE(drawn, 1);
  EXPECT_LE(drawn, 3) << "800 requests must not become 800 frames";
  // After the canvas is gone a request does nothing.
  canvas.reset();
  // The handle is owned apart from the canvas and outlives it, so the call itself is valid and
  // must simply have no effect.
  handle->request();
  QCoreApplication::processEvents();
}

}  // namespace
}  // namespace lumen::ui

namespace lumen::ui {
namespace {

TEST(CanvasAccessibility, LabelledElementsAreOfferedWithRoleNameAndPlace) {
  testing::ensureApp();
  paintCanvas canvas([](frameCtx&) {
    elementNode ok = button("ok", "OK");
    ok.label("Download all photos").tip("Copies every item");
    // This is a plain box with no text of its own. Its name has to come from the label, and the
    // test expects it to be offered as a button, like the real one above.
    elementNode gear = box("gear", {icon("M0 0h24v24H0z", 16)});
    gear.size(24, 24).label("Wi-Fi sync settings").pointer(uiCursor::pointer);
    elementNode root = column({ok, gear, text("我的相册", 15), input("q", "", "Search")});
    root.spacing(4);
    return root;
  });
  canvas.resize(300, 200);
  canvas.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&canvas));
  canvas.repaint();
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&canvas);
  ASSERT_NE(a, nullptr);
  std::map<QString, QAccessibleInterface*> byName;
  for (int i = 0; i < a->childCount(); ++i) {
    QAccessibleInterface* c = a->child(i);
    ASSERT_NE(c, nullptr);
    byName[c->text(QAccessible::Name)] = c;
    // Checks that child() and indexOfChild() are inverses, which assistive tools rely on when they
    // walk the tree.
    EXPECT_EQ(a->indexOfChild(c), i);
  }
  ASSERT_TRUE(byName.count("Download all photos"));
  EXPECT_EQ(byName["Download all photos"]->role(), QAccessible::Button);
  EXPECT_EQ(byName["Download all photos"]->text(QAccessible::Description), "Copies every item");
  ASSERT_TRUE(byName.count("Wi-Fi sync settings"));
  EXPECT_EQ(byName["Wi-Fi sync settings"]->role(), QAccessible::Button);
  QRect r = byName["Wi-Fi sync settings"]->rect();
  EXPECT_EQ(r.size(), QSize(24, 24));
  // Accessible rectangles are in screen coordinates. The box is 24 by 24, so its centre less 12
  // each way is its top left corner, which is then mapped to the screen.
  EXPECT_EQ(r.topLeft(), canvas.mapToGlobal(canvas.centerOf("gear") - QPoint(12, 12)));
  ASSERT_TRUE(byName.count("我的相册"));
  EXPECT_EQ(byName["我的相册"]->role(), QAccessible::StaticText);
  // The native line edit is a child too, with its placeholder as its name.
  ASSERT_TRUE(byName.count("Search"));
  EXPECT_EQ(byName["Search"]->role(), QAccessible::EditableText);
}

}  // namespace
}  // namespace lumen::ui

namespace lumen::ui {
namespace {

TEST(CanvasNative, ANativeWidgetSitsOnItsBoxAndHidesWhenLeftOut) {
  testing::ensureApp();
  auto surface = std::make_unique<QWidget>();
  // A QPointer turns null when its widget is destroyed, which lets the last check confirm that the
  // widget is really gone.
  QPointer<QWidget> watch(surface.get());
  bool show = true;
  // The captures are by reference, so changing show between repaints changes the tree that the
  // next frame builds.
  paintCanvas canvas([&](frameCtx&) {
    elementNode root = column({});
    root.pad(10).items(uiAlign::stretch);
    elementNode header = text("viewer", 13);
    root.add(std::move(header));
    if (show) root.add(nativeView("video", surface.get()));
    return root;
  });
  canvas.resize(400, 300);
  canvas.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&canvas));
  canvas.repaint();
  EXPECT_EQ(surface->parentWidget(), &canvas);
  EXPECT_TRUE(surface->isVisible());
  int i = canvas.lastFrame().find("video");
  ASSERT_GE(i, 0);
  const uiRect r = canvas.lastFrame().boxes[static_cast<std::size_t>(i)].rect;
  EXPECT_EQ(surface->geometry(), QRect(static_cast<int>(r.x), static_cast<int>(r.y), static_cast<int>(r.w), static_cast<int>(r.h)));
  // The canvas is 400 wide with 10 of padding on both sides, and stretch gives the native view the
  // remaining 380.
  EXPECT_EQ(surface->geometry().width(), 380);
  // The view was given no height, so it must take what the header leaves of the 280 inside the
  // padding.
  EXPECT_GT(surface->geometry().height(), 200);
  show = false;
  canvas.repaint();
  EXPECT_FALSE(surface->isVisible());
  // The widget is the caller's: taking it back leaves the canvas working.
  surface.reset();
  canvas.repaint();
  EXPECT_TRUE(watch.isNull());
}

}  // namespace
}  // namespace lumen::ui
