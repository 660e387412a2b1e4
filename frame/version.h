// The program's version text, shown by the usage header, banners and logs.
#pragma once

namespace lumen {
inline constexpr const char* kVersion = "1.1.0";
}
