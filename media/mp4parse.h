// The MP4/QuickTime movie reader: finds a complete movie box ("moov") in a
// seekable file, reads its first video track and returns it as an
// hevcTrack — the HEVC parameter sets and NAL length size of its "hvcC",
// every sample's absolute file offset, size and duration, and the track's
// timescale, frame size, rotation and the movie's duration. The built-in
// decoding paths (video posters, the live preview, the built-in player)
// consume it; the "hvcC" reader is the one the HEIF paths use too.
//
// Every field is big-endian and every read is bounded by its buffer
// (ByteReader). Tables are all or nothing: a table that is cut refuses the
// track. Offsets are computed with overflow checks, and sample counts are
// bounded by what the file can hold, so memory stays proportionate to the
// movie box and the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "frame/error.h"
#include "media/hevc_sample.h"
#include "media/read_seeker.h"

namespace lumen {

using byteView = std::span<const uint8_t>;

// One box of a split: its 4-byte type and a view of its payload.
struct mp4Box {
  std::string typ;
  byteView payload;
};

struct hevcSample {
  int64_t offset = 0;  // absolute position of the sample's first byte in the file
  int64_t size = 0;    // bytes
  uint32_t dur = 0;    // duration in timescale units
};

// One chunk after expanding "stsc".
struct chunkInfo {
  int64_t firstSample = 0;  // number of the chunk's first sample, from 0
  int64_t samplesPer = 0;
};

struct hevcTrack {
  std::vector<Bytes> paramNals;     // VPS, SPS and PPS units in "hvcC" order
  int nalLenSize = 0;               // bytes of each NAL unit's length prefix (1..4)
  std::vector<hevcSample> samples;  // decoding order
  uint32_t timescale = 0;           // media units per second; 0 when missing
  int width = 0, height = 0;        // from the first video sample entry; 0 when missing
  int rotation = 0;                 // clockwise degrees from the track matrix: 0, 90, 180, 270
  std::chrono::nanoseconds movieDur{0};  // from "mvhd"; 0 when missing or unknown

  // Fills the configuration and the samples from the children of "stbl".
  // `fileSize` bounds the sample count (0 or below: unknown).
  Result<> parseStbl(const std::vector<mp4Box>& stbl, int64_t fileSize);
  // Reads an "hvcC" payload (the shared reader of hevc_params.h): sets
  // nalLenSize and appends the parameter sets.
  Result<> parseHvcC(byteView hvcC);
  // What the poster step needs of the track.
  hevcPosterTrack posterTrack() const;
};

// Movie boxes larger than this are refused rather than held in memory.
inline constexpr int64_t kMaxMoovBytes = 256 << 20;
// The sample bound of a fixed-size "stsz" when the file size is unknown.
inline constexpr int64_t kMaxSamplesUnknownFile = 1 << 24;

// ---- boxes ----

// Consecutive boxes of a buffer; "bad box at offset %d" for a malformed one.
// Fewer than 8 trailing bytes end the walk without error.
Result<std::vector<mp4Box>> splitBoxes(byteView buf);
// The first child of a type, or nullptr.
const mp4Box* firstBox(const std::vector<mp4Box>& boxes, std::string_view typ);

// A complete "moov" box found by a byte-by-byte scan: its position in the
// scanned buffer, header length and whole size.
struct moovHit {
  int64_t pos = 0;
  int64_t header = 0;
  int64_t size = 0;
};
// The first position of `buf` where the tag "moov" and a size that fits
// the buffer meet (32-bit non-zero, or 1 with a 64-bit size; at least the
// header). Not a box walk: the first fitting position wins.
std::optional<moovHit> scanMoov(byteView buf);
// The payload of that box, or nullopt.
std::optional<byteView> completeMoov(byteView buf);

// The payload of the complete "moov" that tail windows of 2, 4, 8, ... MiB
// (and finally the whole file), then a 2 MiB head, would find first.
Result<Bytes> readMoovPayload(readSeeker& r, int64_t size);

// Where that search found the box, in file positions.
struct moovLocation {
  int64_t off = 0;     // first byte of the box
  int64_t header = 0;  // 8 or 16
  int64_t size = 0;    // whole box
};
// The tail-window search itself: windows as above, never larger than
// `maxWindow`; then a head read of min(size, 2 MiB). Reads the file in
// pieces from the end, so memory stays bounded whatever the window size;
// "no complete moov found" when nothing fits.
Result<moovLocation> locateMoov(readSeeker& r, int64_t size, int64_t maxWindow);

// ---- the video track ----

// readMoovPayload, then parseVideoTrackFromMoov bounded by the file size.
Result<hevcTrack> parseHEVCTrack(readSeeker& r, int64_t size);
// The first video track of a "moov" payload. `fileSize` bounds the sample
// tables (0 or below: unknown, a fixed cap applies).
Result<hevcTrack> parseVideoTrackFromMoov(byteView moov, int64_t fileSize = 0);

int parseTKHDRotation(byteView tkhd);
std::chrono::nanoseconds parseMVHDDuration(const std::vector<mp4Box>& moovChildren);
struct frameSize {
  int width = 0, height = 0;
};
frameSize videoDimensions(const std::vector<mp4Box>& stblChildren);

// ---- posters ----

// The poster of an MP4/MOV file: its HEVC track, then the first samples
// decoded until a picture encodes (hevcPosterFromTrack). No reader or no
// size, and a track without samples, give errNoPosterFrame().
Result<Bytes> hevcPosterFromSeeker(readSeeker* r, int64_t size, int longSide);
// The same over a ranged-read function: the poster step of the converters.
Result<Bytes> hevcPosterFromReadAt(const sampleReadFn& readAt, int64_t size, int longSide);

// ---- sample tables ----
Result<std::vector<int64_t>> parseChunkOffsets(byteView payload, bool is64);
Result<std::vector<chunkInfo>> expandStsc(byteView payload, int64_t chunks);
// Durations for at most `limit` samples (the rest repeat the last one).
std::vector<uint32_t> parseStts(const mp4Box* stts, int64_t limit);

}  // namespace lumen
