// Free space on the file system of a folder, as an unprivileged user may
// still write it.
#pragma once

#include <cstdint>
#include <string>

#include "frame/error.h"

namespace lumen {

// The bytes available to unprivileged users on the file system of `path`, or
// of its nearest existing ancestor when `path` does not exist yet.
Result<int64_t> freeBytesOnDisk(const std::string& path);

}  // namespace lumen
