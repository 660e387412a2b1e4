// Files read one after another on one connection without the link going
// idle between them: while the data of the file being streamed arrives, the
// opens and first reads of the files announced to follow it are already on
// the wire, and their replies, taken in order like every other reply, wait
// in memory (within a fixed budget) until their file is streamed. A file
// read in full to its listed size needs no round trip of its own: the read
// that confirms its end went out with its data read. A file that turns out
// longer or shorter than listed reads on until its real end, as any read
// does, so its copy still sees the difference.
#include <algorithm>
#include <optional>

#include "frame/bytes.h"
#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "protocol/afc.h"
#include "protocol/afc_read_ahead.h"

namespace lumen {
namespace {

std::string u64Params(std::initializer_list<uint64_t> vals) {
  std::string p;
  p.reserve(vals.size() * 8);
  for (uint64_t v : vals) putU64le(p, v);
  return p;
}

std::string openParams(std::string_view path) {
  std::string p;
  p.reserve(8 + path.size() + 1);
  putU64le(p, 1);  // read only
  p.append(path);
  p.push_back('\0');
  return p;
}

uint64_t statusOf(std::string_view data) {
  if (data.size() < 8) return 0;
  ByteReader r(data);
  return r.u64le();
}

bool sameFile(const afcAheadEntry& e, const afcAheadFile& f) { return e.path == f.path && e.size == f.size; }

// Whether another read of `f` may go out now.
bool canRead(const afcAheadEntry& f) {
  return f.opened && !f.abandoned && !f.eof && !f.paused && !f.readErr && !f.openErr && f.reads < 2;
}

// The bytes still to come of `f` by its listed size; nullopt when unknown.
std::optional<uint64_t> listedRest(const afcAheadEntry& f) {
  if (f.size <= 0 || static_cast<uint64_t>(f.size) <= f.offset) return std::nullopt;
  return static_cast<uint64_t>(f.size) - f.offset;
}

// The next read of `f` (ask 0: none now). Its listed size bounds the data
// reads (the part counted as expected); once all of it was asked for, one
// read of `cap` at a time confirms the end. A file found longer than listed
// reads on like one of unknown size. The confirming read of a file read
// ahead asks at most `confirmCap`: what a longer file holds beyond its
// listed size waits in memory only that far.
struct nextRead {
  uint64_t ask = 0;
  uint64_t counted = 0;
};
nextRead readFor(const afcAheadEntry& f, uint64_t cap, uint64_t confirmCap) {
  if (auto want = listedRest(f)) {
    const uint64_t have = f.got + f.expected;
    if (have < *want) {
      const uint64_t n = std::min(cap, *want - have);
      return {n, n};
    }
    if (f.beyond > 0 && f.got <= *want) return {};
    if (f.got <= *want) return {std::min(cap, confirmCap), 0};
  }
  return {cap, 0};
}

// All the listed data of `f` and the read that confirms its end were asked
// for (or its read has ended): the replies of whatever is asked next come
// after all of this file's.
bool allAsked(const afcAheadEntry& f) {
  if (f.eof || f.readErr || f.openErr) return true;
  auto want = listedRest(f);
  return want && f.got + f.expected >= *want && f.beyond > 0;
}

}  // namespace

size_t afcClient::aheadInFlight() const { return ahead_ ? ahead_->inflight.size() : 0; }

void afcClient::setReadAhead(std::span<const afcAheadFile> files) {
  auto user = claimUser();
  if (!user || dead()) return;
  if (!ahead_) ahead_ = std::make_unique<afcAheadState>();
  auto& q = ahead_->queue;
  // Files announced before and not among these any more are given up; the
  // ones that are keep what they already have.
  size_t start = 0;
  if (!files.empty()) {
    while (start < q.size() && !sameFile(*q[start], files.front())) start++;
  } else {
    start = q.size();
  }
  for (size_t i = 0; i < start; i++) abandonAhead(q[i]);
  q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(start));
  size_t keep = 0;
  while (keep < q.size() && keep < files.size() && sameFile(*q[keep], files[keep])) keep++;
  for (size_t i = keep; i < q.size(); i++) abandonAhead(q[i]);
  q.resize(keep);
  for (size_t i = keep; i < files.size() && q.size() < afcAheadFiles + 1; i++) {
    auto e = std::make_shared<afcAheadEntry>();
    e->path = files[i].path;
    e->size = files[i].size;
    q.push_back(std::move(e));
  }
}

void afcClient::abandonAhead(const std::shared_ptr<afcAheadEntry>& e) {
  e->abandoned = true;
  e->held.clear();
  e->heldBytes = 0;
  closeAheadWhenIdle(*e);
}

void afcClient::closeAheadWhenIdle(afcAheadEntry& e) {
  if (!e.opened || e.closed || e.reads > 0 || e.opening) return;
  e.closed = true;
  if (dead() || sendBroken_) return;
  // Its reply is read (and dropped) before the reply of a later request.
  if (auto pkt = trySend(afcOpFileClose, u64Params({e.handle}), {})) {
    unawaited_.push_back(*pkt);
  } else {
    sendBroken_ = pkt.error();
  }
}

Result<> afcClient::sendAhead(afcAheadKind what, const std::shared_ptr<afcAheadEntry>& f, uint64_t ask,
                              uint64_t counted) {
  // Once a request could not go out, none goes out any more: the replies
  // already on their way are still read, then the client dies.
  if (sendBroken_) return fail(sendBroken_);
  auto sent = [&](Result<uint64_t> r) -> Result<uint64_t> {
    if (!r) sendBroken_ = r.error();
    return r;
  };
  uint64_t pkt = 0;
  switch (what) {
    case afcAheadKind::open: pkt = TRY(sent(trySend(afcOpFileOpen, openParams(f->path), {}))); f->opening = true; break;
    case afcAheadKind::seek: pkt = TRY(sent(trySend(afcOpFileSeek, u64Params({f->handle, 0, f->offset}), {}))); break;
    case afcAheadKind::read:
      pkt = TRY(sent(trySend(afcOpFileRead, u64Params({f->handle, ask}), {})));
      f->reads++;
      f->expected += counted;
      if (counted == 0) f->beyond++;
      break;
  }
  ahead_->inflight.push_back(afcAheadRequest{pkt, what, f, ask, counted});
  return ok();
}

Result<> afcClient::takeAheadReply(const afcAheadRequest& req) {
  afcAheadEntry& f = *req.file;
  const header h = TRY(recvHeader(req.pkt));
  if (req.what == afcAheadKind::read) {
    f.reads--;
    f.expected -= req.counted;
    if (req.counted == 0) f.beyond--;
    const bool wanted = !f.abandoned && !f.readErr && !f.openErr && !f.eof;
    if (h.op == afcOpData) {
      if (h.dataLen() > req.asked) {
        return fail(die(errorf("AFC read returned {} bytes for a {}-byte request", h.dataLen(), req.asked)));
      }
      std::string data(h.dataLen(), '\0');
      TRY(recvBody(h, reinterpret_cast<uint8_t*>(data.data())));
      if (wanted) {
        if (data.empty()) {
          f.eof = true;
        } else {
          if (data.size() < req.asked) f.paused = true;
          f.got += data.size();
          f.heldBytes += data.size();
          f.held.push_back(std::move(data));
        }
      }
    } else {
      reply_.resize(h.dataLen());
      TRY(recvBody(h, reinterpret_cast<uint8_t*>(reply_.data())));
      if (wanted) {
        const uint64_t code = h.op == afcOpStatus ? statusOf(reply_) : 0;
        if (h.op == afcOpStatus && code == 14) {
          f.eof = true;
        } else if (code != 0) {
          f.readErr = afcError(code, afcOpFileRead);
        } else {
          f.readErr = withCode("session_down", errorf("AFC read returned an unexpected packet (op {:#x})", h.op));
        }
      }
    }
    if (f.reads == 0) f.paused = false;
    if (f.abandoned) closeAheadWhenIdle(f);
    return ok();
  }
  reply_.resize(h.dataLen());
  TRY(recvBody(h, reinterpret_cast<uint8_t*>(reply_.data())));
  const uint64_t code = h.op == afcOpStatus ? statusOf(reply_) : 0;
  if (req.what == afcAheadKind::seek) {
    if (code != 0 && !f.openErr) f.openErr = afcError(code, afcOpFileSeek);
    return ok();
  }
  f.opening = false;
  if (code != 0) {
    f.openErr = afcError(code, afcOpFileOpen);
  } else if (h.op != afcOpFileHandle || reply_.size() < 8) {
    f.openErr = withCode("session_down", errorf("AFC open returned an unexpected packet (op {:#x})", h.op));
  } else {
    ByteReader r(reply_);
    f.handle = r.u64le();
    f.opened = true;
  }
  if (f.abandoned) closeAheadWhenIdle(f);
  return ok();
}

Result<> afcClient::issueAhead(const std::shared_ptr<afcAheadEntry>& cur, uint64_t chunk, bool stopReads) {
  if (cur->opened && cur->offset > 0 && !cur->seekSent && !cur->openErr) {
    TRY(sendAhead(afcAheadKind::seek, cur, 0, 0));
    cur->seekSent = true;
  }
  if (cur->reads == 0) cur->paused = false;
  while (!stopReads && canRead(*cur)) {
    nextRead r = readFor(*cur, chunk, chunk);
    if (r.ask == 0) break;
    TRY(sendAhead(afcAheadKind::read, cur, r.ask, r.counted));
  }
  auto& q = ahead_->queue;
  for (auto& e : q) {
    if (!e->opening && !e->opened && !e->openErr && !e->abandoned) TRY(sendAhead(afcAheadKind::open, e, 0, 0));
  }
  // The next files' reads go out once the streamed file's data are all
  // asked for, so a large file streams at full speed until its end.
  if (!allAsked(*cur)) return ok();
  uint64_t used = 0;
  for (auto& e : q) used += e->heldBytes + e->expected;
  for (auto& e : q) {
    if (e->size <= 0) return ok();  // a file of unknown size is read only when streamed
    if (e->reads == 0) e->paused = false;
    while (canRead(*e)) {
      nextRead r = readFor(*e, chunk, afcAheadRead);
      if (r.ask == 0) break;
      // Longer than listed: the rest is read when the file is streamed.
      if (r.counted == 0 && e->got > *listedRest(*e)) break;
      if (used + r.counted > afcAheadBudget) return ok();
      TRY(sendAhead(afcAheadKind::read, e, r.ask, r.counted));
      used += r.counted;
    }
    if (!allAsked(*e)) return ok();  // in order: a later file waits for this one's data
  }
  return ok();
}

Result<> afcClient::streamPath(std::string_view path, uint64_t offset, int64_t chunk, const afcChunkSink& sink,
                               bool keepPartial) {
  auto user = TRY(claimUser());
  if (dead()) return fail(deadErr());
  if (chunk <= 0) chunk = afcDefaultReadChunk();
  chunk = std::min(chunk, afcMaxReadChunk);
  if (!ahead_) ahead_ = std::make_unique<afcAheadState>();
  auto& q = ahead_->queue;

  // The file itself, when it was announced (and starts at 0): the files
  // announced before it are given up.
  std::shared_ptr<afcAheadEntry> cur;
  if (offset == 0) {
    auto it = std::find_if(q.begin(), q.end(), [&](const auto& e) { return e->path == path; });
    if (it != q.end()) {
      cur = *it;
      for (auto b = q.begin(); b != it; ++b) abandonAhead(*b);
      q.erase(q.begin(), it + 1);
    }
  }
  if (!cur) {
    cur = std::make_shared<afcAheadEntry>();
    cur->path = path;
    cur->offset = offset;
  }
  if (!cur->opening && !cur->opened && !cur->openErr) {
    if (auto r = sendAhead(afcAheadKind::open, cur, 0, 0); !r) return fail(die(r.error()));
  }

  std::unique_ptr<uint8_t[]> buf;
  size_t bufSize = 0;
  Error sinkErr;  // the sink refused: the read stops, its replies are still taken
  auto deliver = [&] {
    while (!cur->held.empty()) {
      std::string data = std::move(cur->held.front());
      cur->held.pop_front();
      cur->heldBytes -= data.size();
      if (sinkErr) continue;
      if (auto s = sink(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size())); !s) {
        sinkErr = s.error();
      }
    }
  };
  for (;;) {
    deliver();
    if (cur->openErr && cur->reads == 0) break;
    const bool ended = cur->eof || cur->readErr || sinkErr || cur->openErr;
    if (ended && cur->reads == 0 && !cur->opening) break;
    // A request that could not go out leaves the replies already on their
    // way to be read (their bytes count, and when the phone hung up their
    // breaking off is the better account of the fault).
    if (!sendBroken_) (void)issueAhead(cur, static_cast<uint64_t>(chunk), ended);
    if (ahead_->inflight.empty()) {
      // Part of a frame may have gone out: the stream is out of step either way.
      if (sendBroken_) return fail(sinkErr ? sinkErr : die(sendBroken_));
      break;  // nothing more can come
    }
    const afcAheadRequest req = ahead_->inflight.front();
    ahead_->inflight.pop_front();
    readDeadline dl(*this);
    if (req.file != cur || req.what != afcAheadKind::read) {
      TRY(takeAheadReply(req));
      continue;
    }
    // The streamed file's own reads land straight in its buffer.
    cur->reads--;
    cur->expected -= req.counted;
    if (req.counted == 0) cur->beyond--;
    if (bufSize < req.asked) {
      buf.reset(new uint8_t[req.asked]);
      bufSize = req.asked;
    }
    size_t arrived = 0;
    auto n = recvReadReply(req.pkt, std::span<uint8_t>(buf.get(), req.asked), arrived);
    const bool wanted = !sinkErr && !cur->readErr && !cur->openErr && !cur->eof;
    if (!n) {
      if (dead()) {
        if (sinkErr) return fail(sinkErr);
        // The bytes that arrived before the link broke are the file's next
        // bytes: a resumable copy keeps them.
        if (wanted && keepPartial && arrived > 0) (void)sink(std::span<const uint8_t>(buf.get(), arrived));
        return fail(n.error());
      }
      if (wanted) cur->readErr = n.error();
      continue;
    }
    if (!wanted) continue;
    if (*n == 0) {
      cur->eof = true;
      continue;
    }
    cur->got += *n;
    if (*n < req.asked) cur->paused = true;
    if (auto s = sink(std::span<const uint8_t>(buf.get(), *n)); !s) sinkErr = s.error();
  }
  closeAheadWhenIdle(*cur);
  // This file is whole; once nothing more is on its way, a request that never
  // went out in full ends the client.
  if (sendBroken_ && ahead_->inflight.empty()) (void)die(sendBroken_);
  if (sinkErr) return fail(sinkErr);
  // The phone's refusals name the path, as fileOpen's and readAt's do.
  if (cur->openErr) return fail(onPath(cur->openErr, cur->seekSent ? "reading" : "opening", path));
  if (cur->readErr) return fail(onPath(cur->readErr, "reading", path));
  if (!cur->eof) return fail(die(newError("AFC read ended without its end of file")));
  return ok();
}

}  // namespace lumen
