// The one widget that shows a view: on every paint it gives the view the
// input gathered since the last frame, lays the returned tree out, places
// the native line edits of the inputs on their boxes and paints the rest
// with QPainter. Input is hit-tested against the last frame's boxes.
#pragma once

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "ui/frame_ctx.h"
#include "ui/layout.h"
#include "ui/paint.h"
#include "ui/qt_text.h"

class QLineEdit;

namespace lumen::ui {

using viewFn = std::function<elementNode(frameCtx&)>;

class paintCanvas;

// A redraw request that any thread may make. Requests made before a frame
// has run coalesce into one queued repaint; after the canvas is gone they do
// nothing.
class redrawRequester {
 public:
  void request();
  void bind(paintCanvas* c);
  void unbind();

 private:
  std::mutex mu_;  // a leaf lock: guards `canvas_` only
  paintCanvas* canvas_ = nullptr;
};

class paintCanvas : public QWidget {
  Q_OBJECT
 public:
  explicit paintCanvas(viewFn view, QWidget* parent = nullptr);
  ~paintCanvas() override;

  // The thread-safe redraw handle of this canvas.
  std::shared_ptr<redrawRequester> redrawHandle() const { return redraw_; }

  // Whether the system's theme is dark; set by the shell, kept by tests.
  void setDark(bool dark);
  void setTitleBar(float height, float rightInset);

  // Builds, lays out and paints one frame into `target` at the widget's size
  // (tests and the benchmark; the window paints through paintEvent).
  void renderTo(QPaintDevice& target);

  // The last frame's layout: the boxes that input is tested against.
  const laidFrame& lastFrame() const { return frame_; }
  // The centre of the box with `key` in the last frame, or (-1, -1).
  QPoint centerOf(const std::string& key) const;
  QLineEdit* lineEdit(const std::string& key) const;
  int framesDrawn() const { return frames_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void mouseDoubleClickEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void leaveEvent(QEvent*) override;
  void wheelEvent(QWheelEvent*) override;
  void keyPressEvent(QKeyEvent*) override;
  bool event(QEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  friend class redrawRequester;
  void postRedraw();
  void buildFrame();
  void syncInputs();
  void syncNatives();
  void openSelect(const laidBox& b);
  void updateHover(QPointF pos);
  void noteInput();
  int boxAt(QPointF pos) const;

  viewFn view_;
  std::shared_ptr<redrawRequester> redraw_;
  std::atomic<bool> queued_{false};
  frameInput pending_;
  laidFrame frame_;
  elementNode root_;  // the tree the last frame's boxes point into
  scrollMap scrolls_;
  qtMeasurer measurer_;
  uiTheme theme_;
  bool dark_ = false;
  float titleH_ = 0, titleInset_ = 0;
  std::vector<std::string> hoverChain_;
  std::string pressKey_;
  int pressBox_ = -1;
  std::map<std::string, QPointer<QLineEdit>> inputs_;
  std::vector<QPointer<QWidget>> natives_;  // native widgets shown in the last frame
  QTimer timer_;
  QElapsedTimer clock_;
  bool inFrame_ = false;
  int frames_ = 0;
};

}  // namespace lumen::ui
