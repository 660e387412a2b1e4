// One copy of one phone file into the destination: through a ".part" file
// that a writer task fills while the phone is read, resumable from that part
// file (with its ".part.meta") on a device that reads from an offset, synced
// to disk before it takes its final name.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "frame/context.h"
#include "frame/error.h"
#include "library/device.h"

namespace lumen {

// The metadata file of a partial copy: which phone file the part holds.
struct partialMeta {
  std::string devPath;
  int64_t size = 0;
  int64_t mtime = 0;  // whole seconds since 1970; 0 when unknown
  bool matches(const MediaFile& f) const;
};

partialMeta metaFor(const MediaFile& f);
// Compact JSON with the keys devPath, size, mtime; no final newline.
std::string partialMetaJSON(const partialMeta& m);
std::optional<partialMeta> readPartialMeta(const std::string& path);

// The offset to resume a copy of `f` from its part file: the part's size when
// its meta names this same file (and it is no longer than the file), else 0
// (a stale part and meta are removed; an empty part is left for the writer).
int64_t resumeOffset(const std::string& part, const std::string& meta, const MediaFile& f);

// Whether `dev` can read from an offset and, when it says so, supports resume.
bool deviceResumable(Device& dev);

// Bytes written to the local file, per chunk.
using chunkFn = std::function<void(int64_t n)>;

struct copyOutcome {
  int64_t written = 0;  // the part file's size after this attempt
  Error err;
};

// Copies `f` (read by its ID) to `dest`. On success the copy has its final
// name and the phone's modification time; on failure the part file stays
// only on a resumable device.
copyOutcome copyFromDevice(const Context& ctx, Device& dev, const std::string& dest, const chunkFn& onChunk,
                           const MediaFile& f);

// Sets a local file's access and modification times.
Result<> setFileTimes(const std::string& path, WallTime t);

}  // namespace lumen
