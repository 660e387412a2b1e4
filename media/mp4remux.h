// Serving a phone video as an MP4 that plays from its start, without
// copying it: a fast-start plan presents the file with its movie box moved
// right after "ftyp" (chunk offsets raised to match) as a virtual file of
// the same length; a remux plan patches a few bytes of a file whose movie
// box already comes first. Both present the QuickTime brand "qt  " as
// "isom" and the HEVC sample entry "hev1" as "hvc1", which web players
// expect. Nothing is written to disk: the streams map reads onto the
// underlying reader.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/mp4parse.h"
#include "media/read_seeker.h"

namespace lumen {

// A box of a split that keeps file positions.
struct boxRef {
  std::string typ;
  std::span<uint8_t> payload;  // writable view: the fast-start plan rewrites its copy
  int64_t off = 0;             // absolute position of the box's first byte
  int64_t payOff = 0;          // absolute position of its payload
};

struct bytePatch {
  int64_t off = 0;
  std::string from;  // what is expected there (for the log)
  std::string to;    // what is served instead
};

struct remuxPlan {
  std::vector<bytePatch> patches;
  bool changed = false;
  // "from→to@off" for each patch, joined by ", ".
  std::string describe() const;
};

struct fastStartPlan {
  Bytes head;     // the file up to the end of "ftyp", brand patched
  Bytes moovNew;  // the whole movie box, rewritten
  int64_t ftypEnd = 0;
  int64_t moovOff = 0;
  int64_t moovLen = 0;
  int64_t fileSize = 0;
  int chunks = 0;  // chunk-offset entries examined
};

// The movie-box search of the playback path: tail windows of 2 to 32 MiB,
// then the first 2 MiB. Returns the whole box (header included) and its
// position.
struct moovBox {
  Bytes box;
  int64_t off = 0;
};
Result<moovBox> findMoovAt(readSeeker& r, int64_t size);

// Splits with positions: `base` is the buffer's file position.
Result<std::vector<boxRef>> splitBoxesAt(std::span<uint8_t> buf, int64_t base);
// The first top-level box of a type that ends inside the buffer.
std::optional<boxRef> firstTopBox(std::span<uint8_t> buf, int64_t base, std::string_view typ);
// The first video sample entry of the first video track that has one.
std::optional<boxRef> findVideoSampleEntryRef(const std::vector<boxRef>& moovChildren);
// Raises the chunk offsets in [ftypEnd, moovOff) by moovLen in every
// "stco"/"co64" below the boxes; returns the entries examined, or an error
// when a 32-bit offset would no longer fit.
Result<int> remapChunkOffsets(const std::vector<boxRef>& boxes, int64_t ftypEnd, int64_t moovOff, int64_t moovLen);
Result<int> remapChunkTable(const boxRef& box, int width, int64_t ftypEnd, int64_t moovOff, int64_t moovLen);

// A plan for a file whose movie box lies after its data; nullopt when the
// movie box already follows "ftyp".
Result<std::optional<fastStartPlan>> buildFastStartPlan(readSeeker& r, int64_t size);
Result<remuxPlan> buildRemuxPlan(readSeeker& r, int64_t size);

// The file with the patches laid over what is read.
class patchedStream final : public readSeeker {
 public:
  patchedStream(readSeeker& rs, std::vector<bytePatch> patches);
  readOutcome Read(std::span<uint8_t> buf) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;

 private:
  readSeeker& rs_;
  std::vector<bytePatch> patches_;  // sorted by off
  int64_t off_ = 0;
};

// The virtual fast-start file: head, rewritten movie box, then the file's
// bytes from the end of "ftyp" to the movie box, then the rest.
class fastStartStream final : public readSeeker {
 public:
  fastStartStream(readSeeker& rs, std::shared_ptr<const fastStartPlan> p) : rs_(rs), p_(std::move(p)) {}
  readOutcome Read(std::span<uint8_t> buf) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;

 private:
  readSeeker& rs_;
  std::shared_ptr<const fastStartPlan> p_;
  int64_t pos_ = 0;
};

// The plans of the files played lately, keyed by id, size and modification
// time (so a changed file gets a new plan); at most 8, one of them dropped
// when a ninth comes in. Building happens outside the lock; two requests
// for the same new file may both build, and the later store wins.
class fastStartPlanCache {
 public:
  static constexpr size_t kMaxPlans = 8;
  // The cached or newly built plan; nullptr when the file needs none.
  Result<std::shared_ptr<const fastStartPlan>> planFor(const std::string& id, readSeeker& r, int64_t size,
                                                       int64_t modTimeNs);
  size_t size();

 private:
  std::mutex mu_;  // guards plans_; never held while reading
  std::map<std::string, std::shared_ptr<const fastStartPlan>> plans_;
};

}  // namespace lumen
