// The overlay layers, empty until the features that show them land: an
// empty layer takes no input and draws nothing.
#include "ui/overlays.h"

namespace lumen {

ui::Element workCardView(uiApp&, ui::FrameCtx&) { return ui::layer({}); }
ui::Element waitMaskView(uiApp&, ui::FrameCtx&) { return ui::layer({}); }
ui::Element notifyView(uiApp&, ui::FrameCtx&) { return ui::layer({}); }
ui::Element lightboxView(uiApp&, ui::FrameCtx&) { return ui::layer({}); }
ui::Element wifiCardView(uiApp&, ui::FrameCtx&) { return ui::layer({}); }
ui::Element recordsCardView(uiApp&, ui::FrameCtx&) { return ui::layer({}); }
ui::Element sidebarMenuView(uiApp&, ui::FrameCtx&) { return ui::layer({}); }
ui::Element searchResultsView(uiApp&, ui::FrameCtx&) { return ui::layer({}); }

}  // namespace lumen
