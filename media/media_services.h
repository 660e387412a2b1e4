// Fills the device library's media services table (library/media_services.h)
// with this layer's readers, decoders and converters. Called once at start,
// before any task runs, by whatever links the media layer.
#pragma once

namespace lumen {

void installMediaServices();

}  // namespace lumen
