// The JSON form of the settings record, as the settings file holds it; for
// the few places that write it besides the store (the local API's answers).
#pragma once

#include <nlohmann/json.hpp>

#include "frame/settings_store.h"

namespace lumen {

nlohmann::ordered_json settingsToJSON(const Settings& s);

}  // namespace lumen
