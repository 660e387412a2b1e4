// The process-wide media services table (see media_services.h).
#include "library/media_services.h"

namespace lumen {

mediaServices& mediaSvc() {
  static mediaServices table;
  return table;
}

}  // namespace lumen
