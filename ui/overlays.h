// The eight overlay layers of the root view, drawn above the sidebar and the
// main column in this order. Each draws nothing while it has nothing to show;
// the window's later features fill them.
#pragma once

#include "ui/app_state.h"

namespace lumen {

ui::elementNode workCardView(uiApp& a, ui::frameCtx& gtx);
ui::elementNode waitMaskView(uiApp& a, ui::frameCtx& gtx);
ui::elementNode notifyView(uiApp& a, ui::frameCtx& gtx);
ui::elementNode lightboxView(uiApp& a, ui::frameCtx& gtx);
ui::elementNode wifiCardView(uiApp& a, ui::frameCtx& gtx);
ui::elementNode recordsCardView(uiApp& a, ui::frameCtx& gtx);
ui::elementNode sidebarMenuView(uiApp& a, ui::frameCtx& gtx);
ui::elementNode searchResultsView(uiApp& a, ui::frameCtx& gtx);

}  // namespace lumen
