// The overlay layers, empty until the features that show them land: an
// empty layer takes no input and draws nothing.
#include "ui/overlays.h"

namespace lumen {

ui::elementNode workCardView(uiApp&, ui::frameCtx&) { return ui::layer({}); }
ui::elementNode waitMaskView(uiApp&, ui::frameCtx&) { return ui::layer({}); }
ui::elementNode notifyView(uiApp&, ui::frameCtx&) { return ui::layer({}); }
ui::elementNode lightboxView(uiApp&, ui::frameCtx&) { return ui::layer({}); }
ui::elementNode wifiCardView(uiApp&, ui::frameCtx&) { return ui::layer({}); }
ui::elementNode recordsCardView(uiApp&, ui::frameCtx&) { return ui::layer({}); }
ui::elementNode sidebarMenuView(uiApp&, ui::frameCtx&) { return ui::layer({}); }
ui::elementNode searchResultsView(uiApp&, ui::frameCtx&) { return ui::layer({}); }

}  // namespace lumen
