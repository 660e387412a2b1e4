// The device library's media services table (library/media_services.h)
// filled with this layer's readers, decoders and converters. Whatever links
// the media layer hands it to the session opening (installSessionOpening,
// openAFCDevice); sessions opened without it have no thumbnails.
#pragma once

#include <memory>

#include "library/media_services.h"

namespace lumen {

std::shared_ptr<const mediaServices> mediaLayerServices();

}  // namespace lumen
