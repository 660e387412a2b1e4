// SVG path data (24×24 view box) of the window's icons.
#pragma once

namespace lumen::icons {

// Holds the icons as path strings of closed shapes, drawn with absolute and relative commands.
inline constexpr const char* kList = "M4 5h16v2H4zM4 11h16v2H4zM4 17h16v2H4z";
inline constexpr const char* kGrid = "M4 4h7v7H4zM13 4h7v7h-7zM4 13h7v7H4zM13 13h7v7h-7z";
inline constexpr const char* kMore =
    "M3 12a2 2 0 1 0 4 0a2 2 0 1 0-4 0zM10 12a2 2 0 1 0 4 0a2 2 0 1 0-4 0zM17 12a2 2 0 1 0 4 0a2 2 0 1 0-4 0z";
// The screen outline runs against the direction of the body outline, so filling leaves it as a
// hole.
inline constexpr const char* kPhone =
    "M8 2h8a2 2 0 0 1 2 2v16a2 2 0 0 1-2 2H8a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2zm0 3v13h8V5zm3 14.5h2v1h-2z";
inline constexpr const char* kFolder = "M3 5a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v11a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z";

}  // namespace lumen::icons
