// The program's own files in folders that others can write (a destination,
// a folder beside the program): opened only when a regular file is at the
// name, never through a link, and never blocking on a FIFO or a device that
// was planted there.
#pragma once

#include <string>
#include <sys/types.h>

#include "frame/error.h"

namespace lumen {

// Marks a name taken by a link, a folder, a FIFO, a device or a socket:
// `is(err, errNotRegularFile())`.
const Error& errNotRegularFile();

// Opens `path` with `flags` (O_CREAT, O_EXCL, O_APPEND ... as the caller
// needs; O_NOFOLLOW and O_CLOEXEC are always added) and returns the
// descriptor, in blocking mode, only when it is a regular file. A link at the
// name or anything else than a regular file fails with errNotRegularFile.
Result<int> openRegularFile(const std::string& path, int flags, mode_t mode = 0600);

// Reads a whole regular file of at most `limit` bytes, never through a link.
Result<std::string> readRegularFileLimited(const std::string& path, size_t limit);

// What is at `path` itself (links not followed).
enum class nameKind { missing, regular, other, unknown };
nameKind kindAt(const std::string& path);

}  // namespace lumen
