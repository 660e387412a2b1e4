// The eight overlay layers of the root view, drawn above the sidebar and the
// main column in this order. Each draws nothing while it has nothing to show;
// the window's later features fill them.
#pragma once

#include "ui/app_state.h"

namespace lumen {

ui::Element workCardView(uiApp& a, ui::FrameCtx& gtx);
ui::Element waitMaskView(uiApp& a, ui::FrameCtx& gtx);
ui::Element notifyView(uiApp& a, ui::FrameCtx& gtx);
ui::Element lightboxView(uiApp& a, ui::FrameCtx& gtx);
ui::Element wifiCardView(uiApp& a, ui::FrameCtx& gtx);
ui::Element recordsCardView(uiApp& a, ui::FrameCtx& gtx);
ui::Element sidebarMenuView(uiApp& a, ui::FrameCtx& gtx);
ui::Element searchResultsView(uiApp& a, ui::FrameCtx& gtx);

}  // namespace lumen
