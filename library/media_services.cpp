// The empty media services table (see media_services.h).
#include "library/media_services.h"

namespace lumen {

const mediaServices& noMediaServices() {
  static const mediaServices none;
  return none;
}

}  // namespace lumen
