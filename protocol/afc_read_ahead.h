// What an AFC connection keeps while it reads files one after another with
// the next files' requests already on the wire: one entry per file (the one
// being streamed and the ones announced to follow it) and the requests whose
// replies are still to come, oldest first. Only the AFC client uses it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "frame/error.h"

namespace lumen {

// The files read ahead at most, beyond the one being streamed: enough that
// small files keep the link busy across the phone's per-request delay.
inline constexpr size_t afcAheadFiles = 32;
// The bytes that files read ahead may hold in memory (received or still
// expected), all of them together.
inline constexpr uint64_t afcAheadBudget = 8ull << 20;
// The read that confirms the end of a file read ahead asks at most this
// (its data reads ask the read chunk, bounded by its listed size).
inline constexpr uint64_t afcAheadRead = 1ull << 20;

struct afcAheadEntry {
  std::string path;
  uint64_t offset = 0;  // where the read starts (only the streamed file may start later)
  int64_t size = 0;     // the listed size; 0 or less: unknown
  bool opening = false;  // the open is on its way
  bool opened = false;
  uint64_t handle = 0;
  // Nobody will read this file: replies still to come are dropped, and the
  // handle is closed once none is left.
  bool abandoned = false;
  bool closed = false;
  Error openErr;      // the phone refused the open (or the seek)
  Error readErr;      // the phone refused a read: the replies after it are not data of the file
  uint64_t got = 0;       // data bytes received
  uint64_t expected = 0;  // data bytes asked for and still to come, at most the listed size
  int reads = 0;          // reads in flight
  int beyond = 0;         // of them, reads past the listed size (or of a file of unknown size)
  bool seekSent = false;
  bool eof = false;
  // A reply shorter than its request: no further read until the ones in
  // flight are in, as streamFile does.
  bool paused = false;
  // Data that arrived before the file was streamed, in order.
  std::deque<std::string> held;
  uint64_t heldBytes = 0;
};

enum class afcAheadKind : int { open, seek, read };

struct afcAheadRequest {
  uint64_t pkt = 0;
  afcAheadKind what = afcAheadKind::read;
  std::shared_ptr<afcAheadEntry> file;
  uint64_t asked = 0;
  uint64_t counted = 0;  // the part of `asked` in the file's `expected`
};

struct afcAheadState {
  // The files announced to follow, in the order they will be streamed.
  std::deque<std::shared_ptr<afcAheadEntry>> queue;
  std::deque<afcAheadRequest> inflight;
};

}  // namespace lumen
