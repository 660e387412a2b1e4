// The import runner's progress record as the event stream sends it.
#include "service/import_state.h"

#include <nlohmann/json.hpp>

namespace lumen {

nlohmann::ordered_json importState::progress() const {
  return snapshot ? snapshot() : nlohmann::ordered_json::object();
}

}  // namespace lumen
