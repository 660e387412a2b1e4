// One copy of one phone file into the destination: through a ".part" file
// that a writer task fills while the phone is read, resumable from that part
// file (with its ".part.meta") on a device that reads from an offset, synced
// to disk before it takes its final name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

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

// The longest name a folder entry takes on the file systems this runs on.
inline constexpr size_t kNameMax = 255;

// The part file of a copy to `dest`: `dest` followed by ".part", or, when
// that name with ".meta" after it would not fit in a folder entry, a
// shortened name that is always the same for the same `dest`.
std::string partialPath(const std::string& dest);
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
// only on a resumable device. It is downloadCopy followed by finishCopy.
copyOutcome copyFromDevice(const Context& ctx, Device& dev, const std::string& dest, const chunkFn& onChunk,
                           const MediaFile& f);

struct writerState;

// A copy whose bytes were all read from the phone and handed to its writer
// task, not yet synced: finishCopy waits for the writer, makes the part file
// durable and gives it its final name. Split from the download so that one
// copy can finish while the next downloads.
class pendingCopy {
 public:
  ~pendingCopy();  // waits for the writer and closes the part file when never finished
  pendingCopy(const pendingCopy&) = delete;
  pendingCopy& operator=(const pendingCopy&) = delete;
  const std::string& dest() const { return dest_; }

 private:
  pendingCopy() = default;
  // Closes the part file and keeps it (resumable device: logged with the
  // offset reached) or removes it with its meta, as a failed attempt does;
  // returns err.
  Error discard(int64_t offset, const Error& err);

  std::string dest_, part_, meta_;
  WallTime modTime_{};
  int64_t size_ = 0;
  bool resumable_ = false;
  int64_t from_ = 0;  // the offset the download started at
  std::shared_ptr<writerState> w_;
  std::jthread writer_;

  friend copyOutcome downloadCopy(const Context&, Device&, const std::string&, const chunkFn&, const MediaFile&,
                                  std::unique_ptr<pendingCopy>&, const std::function<void()>&);
  friend copyOutcome finishCopy(pendingCopy& c);
  friend copyOutcome abandonCopy(pendingCopy& c, const Error& why);
};

// The first half of copyFromDevice: the whole file read from the phone into
// the writer's queue. On success `ready` holds the copy to finish (the
// outcome's byte count is then 0: finishCopy tells it); on failure the
// attempt has ended as in copyFromDevice (the part file kept only on a
// resumable device). `onRead`, when set, runs on the calling task after
// every chunk read from the phone.
copyOutcome downloadCopy(const Context& ctx, Device& dev, const std::string& dest, const chunkFn& onChunk,
                         const MediaFile& f, std::unique_ptr<pendingCopy>& ready,
                         const std::function<void()>& onRead = nullptr);

// The second half: waits for the writer, checks its error and the size,
// syncs the part file to disk, renames it to its final name and sets the
// phone's modification time. A failure before the rename keeps the part file
// on a resumable device (a retry resumes from it); a failed rename removes
// it. The context is not consulted: a finish, once begun, completes.
copyOutcome finishCopy(pendingCopy& c);

// Ends a downloaded copy without finishing it, as a failed attempt ends:
// waits for the writer, keeps the part file on a resumable device (a later
// run resumes from it) or removes it; returns `why` with the offset reached.
copyOutcome abandonCopy(pendingCopy& c, const Error& why);

// Sets a local file's access and modification times.
Result<> setFileTimes(const std::string& path, WallTime t);

}  // namespace lumen
