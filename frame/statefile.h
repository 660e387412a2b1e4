// The one atomic writer for state files: a temporary file in the same folder
// (its mode set at creation), write, fsync, rename, then fsync the folder.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "frame/error.h"

namespace lumen {

// Marks a failure of the final rename (the temporary file was written and
// has been removed): `is(err, errAtomicRename())`.
const Error& errAtomicRename();

// Writes `data` to `path` atomically. The temporary name is
// "<path>.tmp-<pid>-<counter>", the counter process-wide.
Result<> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);

// The same for contents made piece by piece: `produce` hands each piece to
// the writer it is given, so a large file never has to be held whole. A
// failure of `produce` (or of a write, which the writer returns) leaves the
// old file in place.
using pieceWriter = std::function<Result<>(std::string_view piece)>;
Result<> writeFileAtomicPieces(const std::string& path, const std::function<Result<>(const pieceWriter&)>& produce,
                               mode_t mode = 0644);

// Makes `dir` and its parents with `mode` for the folders it creates.
Result<> makeDirs(const std::string& dir, mode_t mode = 0755);

// Reads a whole file of at most `limit` bytes.
Result<std::string> readFileLimited(const std::string& path, size_t limit);
// The same over an open descriptor, which it closes; `path` names it in errors.
Result<std::string> readFdLimited(int fd, const std::string& path, size_t limit);

}  // namespace lumen
