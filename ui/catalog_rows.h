// The three parallel lists of the text catalog (keys, English, Japanese).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace lumen {

inline constexpr std::size_t kCatalogRows = 270;

extern const std::array<std::string_view, kCatalogRows> kCatalogKeys;
extern const std::array<std::string_view, kCatalogRows> kCatalogEnglish;
extern const std::array<std::string_view, kCatalogRows> kCatalogJapanese;

}  // namespace lumen
