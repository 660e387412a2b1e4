// Accessibility of the canvas: the painted elements that carry an accessible
// label, and the buttons, selects and texts, are offered to assistive tools
// as children of the canvas with their role, name and place; the native line
// edits keep their own.
#pragma once

namespace lumen::ui {

// Registers the canvas's accessibility factory with Qt (once per process).
void installCanvasAccessibility();

}  // namespace lumen::ui
