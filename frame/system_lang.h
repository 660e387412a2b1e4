// The user's preferred UI languages, read from the locale environment
// (LANGUAGE, LC_ALL, LC_MESSAGES, LANG) and cleaned into language tags.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace lumen {

// At most 16 tags in order of preference, read once per process; empty when
// nothing usable is set.
const std::vector<std::string>& osPreferredLangs();

// The raw locale entries in order of preference: every entry of LANGUAGE
// (colon-separated), then the first of LC_ALL, LC_MESSAGES and LANG that is
// set, each without its "@modifier". `getenv` is injectable for tests.
std::vector<std::string> readOSLangs(const std::function<const char*(const char*)>& getenv);

// Trims, cuts at the first ".", turns "_" into "-", keeps only well-formed
// tags, drops case-insensitive repeats and stops at 16.
std::vector<std::string> sanitizeLangs(const std::vector<std::string>& in);

}  // namespace lumen
