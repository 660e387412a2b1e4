// The root view: the sidebar and the main column side by side, the window's
// drag strips, and the overlay layers above them; the main column's header,
// body and bottom bar; the theme of each frame; the guidance board frame.
#include <algorithm>

#include "ui/app_state.h"
#include "ui/catalog.h"
#include "ui/errtext.h"
#include "ui/icons.h"
#include "ui/overlays.h"

namespace lumen {

using namespace ui;

namespace {

// Builds the element tree for one frame. The view method sets the theme, puts sidebar and content
// side by side, then adds the drag strips and the overlays; content stacks header, body and bottom
// bar. The methods content, header, sidebar and opBar copy what they need from the shared state
// under mu, release it and build from the copies. Clicks and hovers are asked of the frame context
// by element key during the same pass, so the key given to an element and the key asked for must
// stay equal.
constexpr float kSidebarWidth = 216;

// The key is also what header passes to gtx.clicked, so renaming it at one place silently breaks
// the click. An icon of size 16 sits centred in a 24 by 20 box, and tipText serves as both tooltip
// and label.
elementNode iconButton(const std::string& key, const char* path, const std::string& tipText, bool active, const uiTheme& th) {
  elementNode b = box(key, {icon(path, 16, active ? th.accent : th.muted)});
  b.size(24, 20).items(uiAlign::center).justified(uiAlign::center).rounded(4).pointer(uiCursor::pointer).tip(tipText).label(tipText);
  if (active) b.bg(th.accent.alpha(12));
  return b;
}

}  // namespace

void uiApp::applyTheme(frameCtx& gtx) {
  gtx.theme = gtx.systemDark ? darkTheme() : lightTheme();
  // Has to follow the assignment above, which replaces the whole theme and would reset the size.
  gtx.theme.baseSize = 13;
}

elementNode uiApp::view(frameCtx& gtx) {
  // Comes first because everything built below reads its colours from gtx.theme.
  applyTheme(gtx);
  // The viewer's retire queues, the listing re-read and the cloud-only
  // pruning of the selection run here as their features land.
  const uiTheme& th = gtx.theme;

  elementNode root = box("", {});
  root.items(uiAlign::stretch).bg(th.bg);
  root.add(row({sidebar(gtx), content(gtx)}).growing().items(uiAlign::stretch).minH(0));

  // Invisible strips that move the window.
  const float titleH = gtx.titleBarHeight > 0 ? gtx.titleBarHeight : 28;
  elementNode topStrip = box("", {});
  // Starts where the sidebar ends. The third argument grows with the title bar's right inset: an
  // inset of 100 gives 130.
  topStrip.at(kSidebarWidth, 0, gtx.titleBarRightInset + 30).h(26).drag();
  elementNode sideStrip = box("", {});
  sideStrip.at(0, 0).size(kSidebarWidth, titleH).drag();
  root.add(std::move(topStrip)).add(std::move(sideStrip));

  // The overlays are added after the strips and the main row, which keeps them above both.
  root.add(workCardView(*this, gtx));
  root.add(waitMaskView(*this, gtx));
  root.add(notifyView(*this, gtx));
  root.add(lightboxView(*this, gtx));
  root.add(wifiCardView(*this, gtx));
  root.add(recordsCardView(*this, gtx));
  root.add(sidebarMenuView(*this, gtx));
  root.add(searchResultsView(*this, gtx));
  return root;
}

elementNode uiApp::content(frameCtx& gtx) {
  bool isConnected, unregistered, pairingOpen, wifiOpen, failOpen, focusedElsewhere, keptList;
  int n;
  {
    // One lock for all the flags, so that they describe the same moment. The block ends before
    // header and opBar are called, since these lock mu themselves.
    std::lock_guard lk(mu);
    isConnected = connected;
    unregistered = usbUnregistered;
    pairingOpen = pairing.open;
    wifiOpen = wifiGuide.open;
    failOpen = failGuide.open;
    n = static_cast<int>(items.size());
    // True when one device is connected while the focus is on another: focusKey "a" with
    // connectedKey "b" gives true. If either key is empty, or nothing is connected, it is false.
    focusedElsewhere = !focusKey.empty() && connected && !connectedKey.empty() && connectedKey != focusKey;
    // The flag alone is not enough: with no items there is no list to keep, and the body is
    // treated as plainly disconnected.
    keptList = keepListOnDrop && n > 0;
  }

  elementNode body = column({});
  body.growing().minW(0).pad(uiEdges{0, 18, 0, 18}).spacing(10).items(uiAlign::stretch).minH(0);
  // The board and list features fill these slots as they land; until then a
  // slot whose feature is missing draws nothing.
  if (wifiOpen && (!isConnected || focusedElsewhere)) {
  } else if (failOpen && (focusedElsewhere || (!isConnected && !keptList))) {
  } else if (focusedElsewhere) {
  } else if (isConnected || keptList) {
  } else if (!pairingOpen && unregistered) {
    // Reached only when nothing is connected, no list is kept, and the Wi-Fi, failure and pairing
    // guides are all closed.
    body.add(usbUnregisteredGuide(gtx));
  }

  elementNode col = column({header(gtx), std::move(body), opBar(gtx)});
  col.growing().minW(0).items(uiAlign::stretch);
  return col;
}

elementNode uiApp::header(frameCtx& gtx) {
  const uiTheme& th = gtx.theme;
  const bool inset = gtx.titleBarRightInset > 0;
  int n;
  std::string mode;
  {
    std::lock_guard lk(mu);
    n = static_cast<int>(items.size());
    mode = viewMode;
  }
  // Clicks are handled before the buttons are built. Should both be reported in one frame, grid
  // wins.
  if (gtx.clicked("view/list") || gtx.clicked("view/grid")) {
    std::string want = gtx.clicked("view/grid") ? "grid" : "list";
    {
      std::lock_guard lk(mu);
      viewMode = want;
    }
    // The local copy was taken before the click; without this the buttons would highlight the old
    // mode for this frame.
    mode = want;
  }

  elementNode title = text(std::string(tr("我的相册")), 15);
  title.boldFont().growing().minW(0).oneLine();
  elementNode top = row({std::move(title)});
  top.h(inset ? 26 : 24).items(inset ? uiAlign::center : uiAlign::end).pad(uiEdges{0, gtx.titleBarRightInset, 0, 0});

  // With no files the text is empty, but the element still grows and so holds the two buttons at
  // the right edge.
  elementNode count = text(n > 0 ? trf("共 %d 个文件", n) : std::string(), 12);
  count.color(th.muted).growing().minW(0).oneLine();
  elementNode second = row({std::move(count), iconButton("view/list", icons::kList, std::string(tr("列表")), mode == "list", th),
                        iconButton("view/grid", icons::kGrid, std::string(tr("网格")), mode == "grid", th)});
  second.h(20).items(uiAlign::center).spacing(8);

  elementNode h = column({std::move(top), std::move(second)});
  // The heights add up to 49 with an inset (0 + 26 + 20 + 3) and to 50 without (3 + 24 + 20 + 3),
  // before the border.
  h.pad(uiEdges{inset ? 0.f : 3.f, 18, 3, 18}).borderB(1, th.border).items(uiAlign::stretch);
  return h;
}

// The sidebar's frame with its two sections; the device rows, the search and
// the menu of the sidebar feature draw inside it.
elementNode uiApp::sidebar(frameCtx& gtx) {
  const uiTheme& th = gtx.theme;
  std::vector<DeviceInfo> devs;
  {
    std::lock_guard lk(mu);
    // Copied so that the names and keys below are worked out without holding the lock.
    devs = devices;
  }
  elementNode usb = column({}), wifi = column({});
  usb.spacing(2).items(uiAlign::stretch);
  wifi.spacing(2).items(uiAlign::stretch);
  // A device goes under Wi-Fi if its Wifi flag is set or its PnPID starts with "wifi:", otherwise
  // under USB. Each section keeps the order of the device list.
  for (const auto& d : devs) {
    const std::string key = "dev/" + routeDeviceKey(d);
    elementNode name = text(d.DisplayName(), 13);
    name.growing().minW(0).oneLine();
    elementNode r = row({icon(icons::kPhone, 16, th.muted), std::move(name)});
    r.withKey(key).h(30).pad(0, 8).spacing(8).items(uiAlign::center).rounded(6).pointer(uiCursor::pointer).tip(d.DisplayName());
    if (gtx.hovered(key)) r.bg(th.hover);
    (d.Wifi || d.PnPID.starts_with("wifi:") ? wifi : usb).add(std::move(r));
  }
  auto section = [&](std::string_view title) {
    elementNode t = text(std::string(tr(title)), 11.5f);
    t.boldFont().color(th.muted).oneLine().marg(uiEdges{8, 0, 2, 8});
    return t;
  };
  const float top = gtx.titleBarHeight > 0 ? gtx.titleBarHeight : 28;
  elementNode menu = iconButton("sidebar/menu", icons::kMore, std::string(tr("菜单")), false, th);
  elementNode s = column({section("USB 连接"), std::move(usb), section("Wi-Fi 连接"), std::move(wifi), spacer(),
                      row({spacer(), std::move(menu)})});
  s.w(kSidebarWidth).pad(uiEdges{top, 10, 10, 10}).spacing(4).bg(th.sidebar).borderR(1, th.border).items(uiAlign::stretch);
  return s;
}

// The bottom bar's frame: the destination line and the download button; the
// bottom-bar feature adds the layout choice, the selection and progress.
elementNode uiApp::opBar(frameCtx& gtx) {
  const uiTheme& th = gtx.theme;
  std::string d;
  bool isConnected;
  {
    std::lock_guard lk(mu);
    // A choice that arrives with an empty folder leaves the earlier destination as it was.
    if (gtx.in.folderChosen && !gtx.in.folder.empty()) destDraft = gtx.in.folder;
    d = destDraft;
    isConnected = connected;
  }
  // Called after the lock is released. The call hands back no value here; a chosen folder comes in
  // through gtx.in, read above.
  if (gtx.clicked("op/pick")) gtx.chooseFolder(std::string(tr("选择目标文件夹…")), d);

  elementNode label = text(std::string(tr("下载到")), 12);
  label.color(th.muted);
  elementNode path = text(d.empty() ? std::string(tr("选择目标文件夹…")) : d, 12);
  path.growing().minW(0).oneLine().tip(d);
  elementNode pick = button("op/pick", std::string(tr("选择…")));
  pick.fontSize(12);
  elementNode all = button("op/all", std::string(tr("全部下载")));
  all.primary = true;
  all.disabled = !isConnected;
  all.fontSize(12);
  // The dimming is set apart from the disabled flag, so both have to follow the connection state.
  if (all.disabled) all.opacity = 0.5f;
  elementNode bar = row({icon(icons::kFolder, 16, th.muted), std::move(label), std::move(path), std::move(pick), std::move(all)});
  bar.h(52).pad(0, 18).spacing(8).items(uiAlign::center).borderT(1, th.border);
  return bar;
}

elementNode uiApp::usbUnregisteredGuide(frameCtx& gtx) {
  const uiTheme& th = gtx.theme;
  elementNode title = text(std::string(tr("检测到 iPhone 插着线，但电脑没有识别到它")), 15);
  title.boldFont().color(th.text);
  return boardColumn(gtx, {std::move(title),
                           boardSteps(gtx, th,
                                      {std::string(tr("拔掉数据线，等 3 秒再插回去（或换一个 USB 口）")),
                                       std::string(tr("让手机解锁、停在主屏幕并保持亮屏")),
                                       std::string(tr("识别到之后，左侧列表会出现它，点它即可连接"))})});
}

elementNode boardColumn(frameCtx& gtx, std::vector<elementNode> card) {
  const uiTheme& th = gtx.theme;
  elementNode c = column(std::move(card));
  // The card fills the width up to 420: a body 300 wide gives a 300 card, one 800 wide a centred
  // 420 card. Tinting with the text colour makes the card stand out in both themes.
  c.pct(100).maxW(420).rounded(12).pad(18, 22).spacing(12).bg(th.text.alpha(4.5f)).border(1, th.text.alpha(9)).items(uiAlign::stretch);
  elementNode outer = column({std::move(c)});
  outer.growing().items(uiAlign::center).justified(uiAlign::center);
  return outer;
}

elementNode boardSteps(frameCtx&, const uiTheme& th, const std::vector<std::string>& steps) {
  elementNode col = column({});
  col.spacing(7).items(uiAlign::stretch);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    elementNode num = text(std::to_string(i + 1), 13);
    // The fixed width lines up the step texts whatever the number; numbering starts at 1.
    num.boldFont().color(th.muted).w(16);
    elementNode t = text(steps[i], 13);
    t.color(th.muted).growing().minW(0);
    elementNode r = row({std::move(num), std::move(t)});
    r.spacing(8).items(uiAlign::start);
    col.add(std::move(r));
  }
  return col;
}

}  // namespace lumen
