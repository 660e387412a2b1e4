// The window state's creation, the native window's attachment and redraw
// requests.
#include "ui/app_state.h"

#include <QEvent>
#include <QObject>
#include <QWidget>
#include <condition_variable>
#include <mutex>

#include "frame/debuglog.h"
#include "ui/canvas.h"
#include "ui/catalog.h"

namespace lumen {

namespace {

// Builds the window state from the service's settings, ties it to a native window and passes
// redraw requests on to that window's canvas. newUIApp fills the state first; attach then
// publishes the window, stores the redraw requester and installs a filter that copies resizes into
// winW. Until attach has stored the requester, invalidate has no effect. windowMu covers the
// process-wide window pointer, mu the state and redrawMu_ the requester, and the code here takes
// them one at a time, never nested.
std::atomic<QWidget*> currentWindow{nullptr};
// Wakes waitForAppWindow when a window is attached; changes of
// currentWindow are made under windowMu so no wake-up is missed.
std::mutex windowMu;
std::condition_variable windowAttached;

// Makes `window` the current one and wakes the waiters.
void setCurrentWindow(QWidget* window) {
  {
    std::lock_guard lk(windowMu);
    currentWindow.store(window);
  }
  windowAttached.notify_all();
}

// Forgets `window` when it is still the current one.
void forgetCurrentWindow(QWidget* window) {
  std::lock_guard lk(windowMu);
  // The exchange happens only on a match: if B was attached after A, destroying A finds B stored
  // and leaves it in place.
  currentWindow.compare_exchange_strong(window, nullptr);
}

// Keeps winW current on every resize of the attached window.
class resizeWatch final : public QObject {
 public:
  resizeWatch(uiApp* app, QObject* parent) : QObject(parent), app_(app) {}
  bool eventFilter(QObject* obj, QEvent* ev) override {
    if (ev->type() == QEvent::Resize) {
      if (auto* w = qobject_cast<QWidget*>(obj)) {
        {
          std::lock_guard lk(app_->mu);
          app_->winW = static_cast<float>(w->width());
        }
        app_->invalidate();
      }
    }
    // False lets the window handle the event itself; true would swallow the resize.
    return false;
  }

 private:
  uiApp* app_;
};

}  // namespace

QWidget* currentAppWindow() { return currentWindow.load(); }

QWidget* waitForAppWindow(std::chrono::milliseconds timeout) {
  std::unique_lock lk(windowMu);
  // The condition is tested before sleeping, so a window attached earlier is returned at once, and
  // a wake-up without a window goes back to waiting.
  windowAttached.wait_for(lk, timeout, [] { return currentWindow.load() != nullptr; });
  return currentWindow.load();
}

std::string layoutLabel(const std::string& layout) {
  if (layout == "date") return "按日期";
  if (layout == "flat") return "不分子目录";
  if (layout == "media") return "类型子目录";
  return "年月子目录";
}

std::shared_ptr<uiApp> newUIApp(std::shared_ptr<windowService> srv) {
  auto a = std::make_shared<uiApp>();
  Settings st = srv->settings();
  // Must precede langText below, which reads the language back through currentUILang.
  initUILang(st.Lang);
  a->srv = std::move(srv);
  a->layoutText = layoutLabel(st.Layout);
  a->langText = std::string(uiLangLabel(currentUILang()));
  a->viewMode = st.View == "grid" ? "grid" : "list";
  a->dest = a->destDraft = st.Dest;
  // With no stored column the stored direction is ignored too, and the list starts on "taken",
  // descending.
  if (st.SortCol.empty()) {
    a->sortBy = sortOrder{"taken", true};
  } else {
    a->sortBy = sortOrder{st.SortCol, st.SortDesc};
  }
  a->sel = -1;
  a->picked = -1;
  Debugf("ui: window state ready (lang {}, view {}, sort {} {})", currentUILang(), a->viewMode, a->sortBy.col,
         a->sortBy.desc ? "desc" : "asc");
  return a;
}

uiApp::~uiApp() = default;

std::string uiApp::itemKey(int i) const {
  std::lock_guard lk(mu);
  // items can shrink between a frame's snapshot and this call. A stale index yields its own number
  // as key, so 5 in a list of three gives "5".
  if (i < 0 || static_cast<std::size_t>(i) >= items.size()) return std::to_string(i);
  return items[static_cast<std::size_t>(i)].Path;
}

std::string uiApp::itemLabel(int i) const {
  std::lock_guard lk(mu);
  if (i < 0 || static_cast<std::size_t>(i) >= items.size()) return {};
  return items[static_cast<std::size_t>(i)].Name;
}

void uiApp::attach(QWidget* window, std::shared_ptr<ui::redrawRequester> redraw) {
  win = window;
  setCurrentWindow(window);
  {
    std::lock_guard lk(redrawMu_);
    redraw_ = std::move(redraw);
  }
  if (window->width() > 0) {
    std::lock_guard lk(mu);
    winW = static_cast<float>(window->width());
  }
  // The window owns the filter and deletes it; the filter holds a plain pointer to this state,
  // which must outlive the window's resizes.
  window->installEventFilter(new resizeWatch(this, window));
  // The widget is already being destroyed when this runs, so the pointer is only compared, not
  // dereferenced.
  QObject::connect(window, &QObject::destroyed, [window] { forgetCurrentWindow(window); });
}

void uiApp::invalidate() {
  std::shared_ptr<ui::redrawRequester> h;
  {
    // The copy keeps the requester alive while request() runs outside redrawMu_.
    std::lock_guard lk(redrawMu_);
    h = redraw_;
  }
  if (h) h->request();
}

}  // namespace lumen
