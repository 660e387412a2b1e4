// The canvas widget: frames, input and the native pieces (line edits,
// select menus, tooltips, the folder chooser) placed over the painted tree.
#include "ui/canvas.h"

#include "ui/canvas_accessible.h"

#include <QFileDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QToolTip>
#include <QWindow>
#include <cmath>

namespace lumen::ui {

// Turns the element tree of a view function into a laid-out, painted frame and feeds user input
// back to that function. Each paint runs buildFrame, which hands the input gathered in pending_ to
// view_, lays out the result and places line edits and native widgets over their boxes. Mouse
// handlers look up the last laid frame, record what was hit in pending_ and queue a repaint, so
// input takes effect one frame later. Other threads ask for repaints through redrawRequester,
// whose mutex spans the whole call, so unbinding in the destructor waits for a running request.
void redrawRequester::request() {
  std::lock_guard lk(mu_);
  if (canvas_) canvas_->postRedraw();
}

void redrawRequester::bind(paintCanvas* c) {
  std::lock_guard lk(mu_);
  canvas_ = c;
}

void redrawRequester::unbind() { bind(nullptr); }

paintCanvas::paintCanvas(viewFn view, QWidget* parent)
    : QWidget(parent), view_(std::move(view)), redraw_(std::make_shared<redrawRequester>()) {
  // Without tracking, move events arrive only while a button is held, and hover would not follow
  // the pointer.
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  // Qt then skips clearing the background, so paintEvent has to fill the whole rectangle itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_AcceptTouchEvents);
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, [this] { update(); });
  clock_.start();
  redraw_->bind(this);
  installCanvasAccessibility();
}

paintCanvas::~paintCanvas() {
  // Comes first, so that no other thread can post to the canvas while it is being taken apart.
  redraw_->unbind();
  // Native widgets belong to whoever made them: hand them back, not delete them.
  for (auto& w : natives_) {
    if (w) {
      w->hide();
      w->setParent(nullptr);
    }
  }
}

void paintCanvas::postRedraw() {
  // One queued repaint however many threads ask before it runs.
  if (queued_.exchange(true)) return;
  QMetaObject::invokeMethod(
      this,
      [this] {
        queued_ = false;
        update();
      },
      Qt::QueuedConnection);
}

void paintCanvas::setDark(bool dark) {
  dark_ = dark;
  update();
}

void paintCanvas::setTitleBar(float height, float rightInset) {
  titleH_ = height;
  titleInset_ = rightInset;
  update();
}

void paintCanvas::buildFrame() {
  frameCtx ctx;
  // The input is moved out and pending_ reset before view_ runs, so a click reaches one frame only
  // and whatever arrives later waits for the next.
  ctx.in = std::move(pending_);
  pending_ = frameInput{};
  ctx.systemDark = dark_;
  ctx.theme = dark_ ? darkTheme() : lightTheme();
  ctx.width = static_cast<float>(width());
  ctx.height = static_cast<float>(height());
  ctx.titleBarHeight = titleH_;
  ctx.titleBarRightInset = titleInset_;
  ctx.now = static_cast<double>(clock_.nsecsElapsed()) / 1e9;
  ctx.hoverChain = hoverChain_;
  // The follow-up frame requested below starts with an empty pending_ unless new input came, so it
  // does not request another and the chain ends.
  const bool hadInput = ctx.in.any();

  inFrame_ = true;
  root_ = view_(ctx);
  frame_ = layoutFrame(root_, uiRect{0, 0, ctx.width, ctx.height}, measurer_, scrolls_);
  inFrame_ = false;
  // Copied after view_ has run, so painting and the line edits use the theme the context ends up
  // with.
  theme_ = ctx.theme;
  ++frames_;

  // Parts of the view built before an input was read drew the old state:
  // one more frame shows the whole window in the new one.
  if (hadInput) postRedraw();
  if (ctx.nextRedraw() >= 0) {
    // Rounded up so the timer does not fire before the frame is due: 12.5 s asked for at 12.4838 s
    // is 16.2 ms and becomes 17.
    int ms = static_cast<int>(std::ceil((ctx.nextRedraw() - ctx.now) * 1000));
    // A running timer is restarted only for an earlier time: 17 ms replaces 30 ms remaining but
    // leaves 10 ms alone. A moment already past becomes 0.
    if (!timer_.isActive() || timer_.remainingTime() > ms) timer_.start(std::max(0, ms));
  }
  if (auto req = ctx.folderRequest()) {
    auto [title, start] = *req;
    // The dialog runs an event loop of its own, so it is put off until this paint has finished.
    // Cancelling gives an empty folder with folderChosen set, which the view can tell from no
    // answer yet.
    QTimer::singleShot(0, this, [this, title, start] {
      QString dir = QFileDialog::getExistingDirectory(window(), QString::fromStdString(title), QString::fromStdString(start));
      pending_.folderChosen = true;
      pending_.folder = dir.toStdString();
      postRedraw();
    });
  }
  // Both need the new frame_ for positions, and the line edits also need the new theme_.
  syncInputs();
  syncNatives();
}

void paintCanvas::paintEvent(QPaintEvent*) {
  buildFrame();
  QPainter p(this);
  p.fillRect(rect(), qcolor(theme_.bg));
  paintState ps{hoverChain_, pressKey_, static_cast<double>(clock_.nsecsElapsed()) / 1e9};
  // A true result from paintFrame asks for another frame in 33 ms, about 30 a second, unless the
  // timer is due sooner. paintFrame stands first in the condition because it must run whatever the
  // timer's state.
  if (paintFrame(p, frame_, theme_, ps) && (!timer_.isActive() || timer_.remainingTime() > 33)) timer_.start(33);
}

void paintCanvas::renderTo(QPaintDevice& target) {
  // This is a full frame: it consumes pending input and is laid out at the widget's size, not the
  // target's. The result of paintFrame is dropped below, so no animation timer starts from here.
  buildFrame();
  QPainter p(&target);
  p.fillRect(QRect(0, 0, width(), height()), qcolor(theme_.bg));
  paintState ps{hoverChain_, pressKey_, static_cast<double>(clock_.nsecsElapsed()) / 1e9};
  paintFrame(p, frame_, theme_, ps);
}

// Native widgets lie above everything painted; under a modal layer they
// would show through its backdrop, so those drawn before the topmost modal
// are hidden while it is open.
static int topModal(const laidFrame& f) {
  // Later boxes lie on top, so the search runs backwards. The -1 for no modal makes the callers'
  // test "index > modal" true for every box.
  for (int i = static_cast<int>(f.boxes.size()) - 1; i >= 0; --i) {
    if (f.boxes[static_cast<std::size_t>(i)].el->kind == elementKind::modal) return i;
  }
  return -1;
}

void paintCanvas::syncInputs() {
  std::set<std::string> seen;
  const int modal = topModal(frame_);
  for (std::size_t bi = 0; bi < frame_.boxes.size(); ++bi) {
    const laidBox& b = frame_.boxes[bi];
    // The key is what links a box to its line edit from one frame to the next, so a box without
    // one gets no edit.
    if (b.el->kind != elementKind::input || b.key.empty()) continue;
    seen.insert(b.key);
    QPointer<QLineEdit>& le = inputs_[b.key];
    if (!le) {
      le = new QLineEdit(this);
      // The handlers outlive this frame's boxes, so they hold their own copy of the key.
      const std::string key = b.key;
      // textEdited reports typing but not setText, so text written by the view further down does
      // not come back as an edit.
      connect(le, &QLineEdit::textEdited, this, [this, key](const QString& t) {
        pending_.edited[key] = t.toStdString();
        noteInput();
      });
      connect(le, &QLineEdit::returnPressed, this, [this, key] {
        pending_.submitted.insert(key);
        noteInput();
      });
      le->setFrame(false);
    }
    const elementNode& e = *b.el;
    QColor fg = qcolor(e.font.color.visible() ? e.font.color : theme_.text);
    le->setStyleSheet(QStringLiteral("QLineEdit{background:transparent;border:none;padding:0 8px;color:%1;}")
                          .arg(fg.name(QColor::HexArgb)));
    le->setFont(fontFor(e.font));
    le->setPlaceholderText(QString::fromStdString(e.placeholder));
    le->setAccessibleName(QString::fromStdString(e.accessibleLabel.empty() ? e.placeholder : e.accessibleLabel));
    le->setToolTip(QString::fromStdString(e.tooltip));
    le->setEnabled(!e.disabled);
    QString want = QString::fromStdString(e.text);
    // While the field has focus the user's text wins, since the view's copy may lag behind the
    // typing. Equal text is not set again, because setText would move the cursor.
    if (!le->hasFocus() && le->text() != want) le->setText(want);
    // One pixel is left free on each side for the painted box: x 10 and width 200 give an edit at
    // 11 with width 198.
    QRect r(static_cast<int>(std::round(b.rect.x)) + 1, static_cast<int>(std::round(b.rect.y)) + 1,
            static_cast<int>(std::round(b.rect.w)) - 2, static_cast<int>(std::round(b.rect.h)) - 2);
    le->setGeometry(r);
    // A line edit shows only while its box is inside the clip of its frame.
    uiRect vis = b.clip.intersect(b.rect);
    // The painted clip does not cut a native widget, so it is shown whole or not at all: a box 32
    // high appears with 16 or more visible and is hidden with 12.
    le->setVisible(vis.h >= b.rect.h * 0.5f && vis.w > 0 && static_cast<int>(bi) > modal);
  }
  for (auto it = inputs_.begin(); it != inputs_.end();) {
    if (seen.count(it->first)) {
      ++it;
      continue;
    }
    // Deletion waits for the event loop rather than happening inside the paint. If the key returns
    // later, it gets a new edit without the old focus or cursor.
    if (it->second) it->second->deleteLater();
    it = inputs_.erase(it);
  }
}

void paintCanvas::syncNatives() {
  std::vector<QPointer<QWidget>> shown;
  const int modal = topModal(frame_);
  for (std::size_t bi = 0; bi < frame_.boxes.size(); ++bi) {
    const laidBox& b = frame_.boxes[bi];
    if (b.el->kind != elementKind::native || !b.el->native) continue;
    QWidget* w = b.el->native;
    // Changing the parent hides a widget, so it is done only when needed, and setVisible below
    // shows it again.
    if (w->parentWidget() != this) w->setParent(this);
    uiRect vis = b.rect.intersect(b.clip);
    w->setGeometry(static_cast<int>(std::round(b.rect.x)), static_cast<int>(std::round(b.rect.y)),
                   static_cast<int>(std::round(b.rect.w)), static_cast<int>(std::round(b.rect.h)));
    w->setVisible(vis.w > 0 && vis.h > 0 && static_cast<int>(bi) > modal);
    shown.emplace_back(w);
  }
  // Widgets placed last frame but absent from this one are hidden, not deleted; an entry whose
  // widget was destroyed elsewhere reads as null and is skipped.
  for (const auto& old : natives_) {
    if (old && std::find(shown.begin(), shown.end(), old) == shown.end()) old->hide();
  }
  natives_ = std::move(shown);
}

QLineEdit* paintCanvas::lineEdit(const std::string& key) const {
  auto it = inputs_.find(key);
  return it == inputs_.end() ? nullptr : it->second.data();
}

QPoint paintCanvas::centerOf(const std::string& key) const {
  int i = frame_.find(key);
  if (i < 0) return QPoint(-1, -1);
  // The centre is that of the visible part: a box 100 high at y 0, clipped to its top 40, gives y
  // 20. An unknown key gives (-1, -1).
  const uiRect r = frame_.boxes[static_cast<std::size_t>(i)].rect.intersect(frame_.boxes[static_cast<std::size_t>(i)].clip);
  return QPoint(static_cast<int>(r.x + r.w / 2), static_cast<int>(r.y + r.h / 2));
}

int paintCanvas::boxAt(QPointF pos) const { return hitTest(frame_, static_cast<float>(pos.x()), static_cast<float>(pos.y())); }

void paintCanvas::noteInput() { postRedraw(); }

void paintCanvas::updateHover(QPointF pos) {
  int box = boxAt(pos);
  auto chain = box >= 0 ? keyChain(frame_, box) : std::vector<std::string>{};
  uiCursor cur = uiCursor::arrow;
  // The nearest box with a cursor other than the arrow decides, so a plain label inherits the
  // cursor of the button around it.
  for (int i = box; i >= 0; i = frame_.boxes[static_cast<std::size_t>(i)].parent) {
    if (frame_.boxes[static_cast<std::size_t>(i)].el->cursor != uiCursor::arrow) {
      cur = frame_.boxes[static_cast<std::size_t>(i)].el->cursor;
      break;
    }
  }
  // Indexed by the value of uiCursor, so the order here must follow that enum.
  static const Qt::CursorShape shapes[] = {Qt::ArrowCursor, Qt::PointingHandCursor, Qt::IBeamCursor,
                                           Qt::SizeAllCursor, Qt::SizeHorCursor, Qt::ForbiddenCursor};
  setCursor(shapes[static_cast<int>(cur)]);
  // Moves within the same chain cause no repaint.
  if (chain != hoverChain_) {
    hoverChain_ = std::move(chain);
    postRedraw();
  }
}

void paintCanvas::mousePressEvent(QMouseEvent* ev) {
  setFocus(Qt::MouseFocusReason);
  pressBox_ = boxAt(ev->position());
  auto chain = pressBox_ >= 0 ? keyChain(frame_, pressBox_) : std::vector<std::string>{};
  pressKey_ = chain.empty() ? std::string() : chain.front();
  for (int i = pressBox_; i >= 0; i = frame_.boxes[static_cast<std::size_t>(i)].parent) {
    const laidBox& b = frame_.boxes[static_cast<std::size_t>(i)];
    if (b.el->dragWindow && ev->button() == Qt::LeftButton) {
      if (QWindow* w = window()->windowHandle()) w->startSystemMove();
      // The system takes over the pointer for the move; clearing the key leaves a later release
      // nothing to match.
      pressKey_.clear();
      return;
    }
  }
  // Only the hit box itself is tested, not its parents, so pressing the backdrop dismisses the
  // modal while pressing a box of its content does not.
  if (pressBox_ >= 0) {
    const laidBox& b = frame_.boxes[static_cast<std::size_t>(pressBox_)];
    if (b.el->kind == elementKind::modal && b.el->dismissable) {
      pending_.dismissed.insert(b.key);
      pressKey_.clear();
      noteInput();
    }
  }
  update();
}

void paintCanvas::mouseReleaseEvent(QMouseEvent* ev) {
  int box = boxAt(ev->position());
  auto chain = box >= 0 ? keyChain(frame_, box) : std::vector<std::string>{};
  // A click needs press and release on the same first key; dragging off a button before letting go
  // cancels it.
  const bool same = !chain.empty() && chain.front() == pressKey_;
  pressKey_.clear();
  if (!same || ev->button() != Qt::LeftButton) return;
  // One disabled box anywhere up the chain blocks the click for everything inside it.
  for (int i = box; i >= 0; i = frame_.boxes[static_cast<std::size_t>(i)].parent) {
    if (frame_.boxes[static_cast<std::size_t>(i)].el->disabled) return;
  }
  // The whole chain is reported, so a click on a keyed label inside a button counts for the button
  // too.
  for (const auto& k : chain) pending_.clicked.insert(k);
  // The walk stops at the first cell or select, whichever is nearer. Header boxes are passed over
  // here and show up only in clicked.
  for (int i = box; i >= 0; i = frame_.boxes[static_cast<std::size_t>(i)].parent) {
    const laidBox& b = frame_.boxes[static_cast<std::size_t>(i)];
    if (!b.owner.empty() && !b.header) {
      pending_.cellClicks[b.owner] = cellClick{b.cell, (ev->modifiers() & (Qt::ControlModifier | Qt::MetaModifier)) != 0,
                                               (ev->modifiers() & Qt::ShiftModifier) != 0};
      break;
    }
    if (b.el->kind == elementKind::select) {
      openSelect(b);
      break;
    }
  }
  noteInput();
}

void paintCanvas::mouseDoubleClickEvent(QMouseEvent* ev) {
  int box = boxAt(ev->position());
  for (int i = box; i >= 0; i = frame_.boxes[static_cast<std::size_t>(i)].parent) {
    const laidBox& b = frame_.boxes[static_cast<std::size_t>(i)];
    if (!b.owner.empty() && !b.header) {
      // The first release has already recorded this cell as clicked; the second press adds the
      // submission. The release that follows finds pressKey_ cleared and adds no further click.
      pending_.cellClicks[b.owner] = cellClick{b.cell, false, false};
      pending_.submitted.insert(b.owner);
      noteInput();
      return;
    }
  }
  // Outside cells the second press is an ordinary one, so two quick clicks on a button count as
  // two.
  mousePressEvent(ev);
}

void paintCanvas::openSelect(const laidBox& b) {
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // The menu stays open across frames while b belongs to the current one, so the handlers keep the
  // key and the option's index instead.
  const std::string key = b.key;
  for (std::size_t i = 0; i < b.el->options.size(); ++i) {
    QAction* a = menu->addAction(QString::fromStdString(b.el->options[i]));
    a->setCheckable(true);
    a->setChecked(b.el->options[i] == b.el->text);
    connect(a, &QAction::triggered, this, [this, key, i] {
      pending_.chosen[key] = static_cast<int>(i);
      noteInput();
    });
  }
  menu->popup(mapToGlobal(QPoint(static_cast<int>(b.rect.x), static_cast<int>(b.rect.bottom()) + 2)));
}

void paintCanvas::mouseMoveEvent(QMouseEvent* ev) { updateHover(ev->position()); }

void paintCanvas::leaveEvent(QEvent*) {
  if (!hoverChain_.empty()) {
    hoverChain_.clear();
    postRedraw();
  }
}

void paintCanvas::wheelEvent(QWheelEvent* ev) {
  // Qt reports 120 units for one wheel notch, so a delta of 240 is two notches.
  const float notchesY = static_cast<float>(ev->angleDelta().y()) / 120.f;
  const float notchesX = static_cast<float>(ev->angleDelta().x()) / 120.f;
  // With Control or Meta held the notches are added up for the view instead of scrolling a box.
  if (ev->modifiers() & (Qt::ControlModifier | Qt::MetaModifier)) {
    pending_.wheelX += notchesX;
    pending_.wheelY += notchesY;
    noteInput();
    return;
  }
  for (int i = boxAt(ev->position()); i >= 0; i = frame_.boxes[static_cast<std::size_t>(i)].parent) {
    const laidBox& b = frame_.boxes[static_cast<std::size_t>(i)];
    elementKind k = b.el->kind;
    if ((k == elementKind::scroll || k == elementKind::table || k == elementKind::grid) && !b.key.empty()) {
      scrollInfo& s = scrolls_[b.key];
      // Devices that report pixels scroll by exactly that much; a plain wheel moves by the box's
      // step per notch.
      float pixels = ev->pixelDelta().isNull() ? notchesY * s.step : static_cast<float>(ev->pixelDelta().y());
      // Kept between 0 and content minus view: with content 1000, view 400 and offset 550,
      // scrolling down by 80 stops at 600. The offset lives in scrolls_, which layoutFrame
      // receives for the next frame.
      s.offset = std::clamp(s.offset - pixels, 0.f, std::max(0.f, s.content - s.view));
      postRedraw();
      return;
    }
  }
}

void paintCanvas::keyPressEvent(QKeyEvent* ev) {
  keyName k;
  switch (ev->key()) {
    case Qt::Key_Escape: k = keyName::escape; break;
    case Qt::Key_Left: k = keyName::left; break;
    case Qt::Key_Right: k = keyName::right; break;
    case Qt::Key_Up: k = keyName::up; break;
    case Qt::Key_Down: k = keyName::down; break;
    case Qt::Key_Return:
    case Qt::Key_Enter: k = keyName::enter; break;
    case Qt::Key_Space: k = keyName::space; break;
    // Unlisted keys go to the base class and queue no frame.
    default: QWidget::keyPressEvent(ev); return;
  }
  pending_.keys.push_back(k);
  if (k == keyName::escape) {
    // Escape closes the topmost modal layer that allows it.
    for (auto it = frame_.boxes.rbegin(); it != frame_.boxes.rend(); ++it) {
      if (it->el->kind == elementKind::modal && it->el->dismissable) {
        pending_.dismissed.insert(it->key);
        break;
      }
    }
  }
  // Enter takes the same route as a double click: each table or grid with a current item is
  // submitted, and a negative current means there is none.
  if (k == keyName::enter) {
    for (const auto& b : frame_.boxes) {
      if ((b.el->kind == elementKind::table || b.el->kind == elementKind::grid) && b.el->current >= 0) pending_.submitted.insert(b.key);
    }
  }
  noteInput();
}

bool paintCanvas::event(QEvent* ev) {
  if (ev->type() == QEvent::ToolTip) {
    auto* he = static_cast<QHelpEvent*>(ev);
    // The nearest box with a tooltip answers for its contents; if there is none, a tip still
    // showing is taken down.
    for (int i = boxAt(he->pos()); i >= 0; i = frame_.boxes[static_cast<std::size_t>(i)].parent) {
      const laidBox& b = frame_.boxes[static_cast<std::size_t>(i)];
      if (!b.el->tooltip.empty()) {
        QToolTip::showText(he->globalPos(), QString::fromStdString(b.el->tooltip), this);
        return true;
      }
    }
    QToolTip::hideText();
    ev->ignore();
    return true;
  }
  if (ev->type() == QEvent::NativeGesture) {
    auto* g = static_cast<QNativeGestureEvent*>(ev);
    if (g->gestureType() == Qt::ZoomNativeGesture) {
      // Steps multiply, so two gestures of 0.1 before the next frame scale the stored factor by
      // 1.21.
      pending_.pinch *= static_cast<float>(1.0 + g->value());
      noteInput();
      return true;
    }
  }
  return QWidget::event(ev);
}

void paintCanvas::resizeEvent(QResizeEvent* ev) {
  QWidget::resizeEvent(ev);
  update();
}

}  // namespace lumen::ui
