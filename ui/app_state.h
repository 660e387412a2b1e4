// uiApp: the whole window state under one mutex `mu`. Background tasks change
// it under `mu`, release it and then ask for a redraw; the view draws each
// frame from short snapshots taken under `mu`. Functions whose names end in
// "Locked" expect `mu` held. Later window work adds its fields here.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "library/device_info.h"
#include "library/entries.h"
#include "ui/element.h"
#include "ui/frame_ctx.h"
#include "ui/window_service.h"

class QWidget;

namespace lumen {

namespace ui {
class redrawRequester;
}

// The sort of the media list: a column key and its direction.
struct sortOrder {
  std::string col = "taken";
  bool desc = true;
  bool operator==(const sortOrder&) const = default;
};

// A guidance board of the content area; later window work adds its fields.
struct boardState {
  bool open = false;
};

class uiApp {
 public:
  // Links, written once.
  std::shared_ptr<windowService> srv;
  QWidget* win = nullptr;  // set by attach, on the main thread

  mutable std::mutex mu;
  // Everything below is guarded by mu.
  float winW = 0;

  std::vector<DeviceInfo> devices;
  int sel = -1;

  bool connecting = false;
  std::string connectingPnpID, connectingKey;
  bool connected = false;
  std::string connectedPnpID, connectedSerial;
  bool connectedWifi = false, connectedDual = false;
  std::string connectedKey;

  std::string focusKey;
  bool keepListOnDrop = false;
  std::string waitName;
  bool metaSettled = false;

  std::string dest, destDraft;
  bool picking = false;
  std::string destErr;
  std::string layoutText, langText;

  std::vector<DirEntry> items;
  std::string root;
  bool listDone = false;
  std::string listErr;
  uint64_t listGen = 0;
  bool pendingReread = false;

  sortOrder sortBy, sortDone;
  std::string viewMode = "list";

  bool sessionDown = false, usbUnregistered = false;

  int picked = -1;
  std::set<std::string> chosen;

  std::set<std::string> autoTried;

  boardState pairing, wifiGuide, failGuide;
  bool menuOpen = false, langMenuOpen = false;
  std::string search;

  // The media list's key and label of item i, taking mu themselves (the
  // toolkit calls them while the view holds nothing).
  std::string itemKey(int i) const;
  std::string itemLabel(int i) const;

  // Binds the native window: records it as the process's current window and
  // keeps winW current. Main thread, once.
  void attach(QWidget* window, std::shared_ptr<ui::redrawRequester> redraw);
  // Asks for a redraw from any task; nothing before attach. Callers hold no mu.
  void invalidate();

  // The view of one frame (main thread).
  ui::elementNode view(ui::frameCtx& gtx);
  ui::elementNode content(ui::frameCtx& gtx);
  ui::elementNode header(ui::frameCtx& gtx);
  void applyTheme(ui::frameCtx& gtx);

  ~uiApp();

 private:
  friend std::shared_ptr<uiApp> newUIApp(std::shared_ptr<windowService> srv);
  ui::elementNode sidebar(ui::frameCtx& gtx);
  ui::elementNode opBar(ui::frameCtx& gtx);
  ui::elementNode usbUnregisteredGuide(ui::frameCtx& gtx);

  std::mutex redrawMu_;  // a leaf lock around redraw_
  std::shared_ptr<ui::redrawRequester> redraw_;
};

// Builds the window state from the service's settings and sets the UI
// language. The device watch and transfer listener join here as they land.
std::shared_ptr<uiApp> newUIApp(std::shared_ptr<windowService> srv);

// The label of the stored layout in the layout list ("年月子目录" when unknown).
std::string layoutLabel(const std::string& layout);

// The guidance board frame: a centred card of at most 420 points whose
// content `card` draws; and numbered steps in the muted colour.
ui::elementNode boardColumn(ui::frameCtx& gtx, std::vector<ui::elementNode> card);
ui::elementNode boardSteps(ui::frameCtx& gtx, const ui::uiTheme& th, const std::vector<std::string>& steps);

// The window the main window attached, or none; read from any task.
QWidget* currentAppWindow();
// Blocks, in real time and at most `timeout`, until a window is attached;
// that window, or none. For a task that drives the window from outside.
QWidget* waitForAppWindow(std::chrono::milliseconds timeout);

}  // namespace lumen
