// The AFC operations the program uses: attributes and listings (with the
// pipelined stat batches), and the file operations with the chunked,
// pipelined reads that carry every backup's data.
#include <algorithm>
#include <cstring>

#include "frame/bytes.h"
#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "protocol/afc.h"

namespace lumen {
namespace {

std::string pathParam(std::string_view path) {
  std::string p;
  p.reserve(path.size() + 1);
  p.append(path);
  p.push_back('\0');
  return p;
}

std::string u64Params(std::initializer_list<uint64_t> vals) {
  std::string p;
  p.reserve(vals.size() * 8);
  for (uint64_t v : vals) putU64le(p, v);
  return p;
}

uint64_t statusCodeOf(std::string_view data) {
  if (data.size() < 8) return 0;
  ByteReader r(data);
  return r.u64le();
}

}  // namespace

// ---- attributes and listings ----

Error afcClient::onPath(const Error& err, std::string_view verb, std::string_view path) const {
  if (!err || dead()) return err;
  return wrap(err, fmt::format("{} {}", verb, path));
}

Result<afcEntry> afcClient::stat(std::string_view path) {
  auto user = TRY(claimUser());
  auto data = dataOp(afcOpGetFileInfo, pathParam(path));
  if (!data) return fail(onPath(data.error(), "reading the attributes of", path));
  return parseFileInfo(*data);
}

Result<std::vector<std::string>> afcClient::readDirNames(std::string_view path) {
  auto user = TRY(claimUser());
  auto data = dataOp(afcOpReadDirectory, pathParam(path));
  if (!data) return fail(onPath(data.error(), "reading the folder", path));
  std::vector<std::string> names = splitNulStrings(*data);
  std::erase_if(names, [](const std::string& n) { return n.empty() || n == "." || n == ".."; });
  return names;
}

Result<std::vector<afcEntry>> afcClient::readDir(std::string_view path) {
  auto user = TRY(claimUser());
  std::vector<std::string> names = TRY(readDirNames(path));
  std::vector<afcEntry> out;
  TRY(statBlock(path, names, out));
  return out;
}

Result<afcEntry> afcClient::statEntry(std::string_view dir, std::string_view name) {
  auto user = TRY(claimUser());
  const std::string full = afcJoinPath(dir, name);
  auto r = stat(full);
  if (!r) {
    if (!as<afcStatusError>(r.error())) return fail(r.error());
    Debugf("AFC stat failed (treating as empty attributes): {}: {}", full, r.error());
    afcEntry e;
    e.Name = name;
    return e;
  }
  r->Name = name;
  return r;
}

Result<> afcClient::statBlock(std::string_view dir, std::span<const std::string> names, std::vector<afcEntry>& out) {
  auto user = TRY(claimUser());
  std::vector<std::string> paths;
  paths.reserve(names.size());
  for (auto& n : names) paths.push_back(afcJoinPath(dir, n));
  out = TRY(statMany(paths));
  for (size_t i = 0; i < names.size(); i++) out[i].Name = names[i];
  return ok();
}

Result<std::vector<afcEntry>> afcClient::statMany(std::span<const std::string> paths, int pipeline) {
  auto user = TRY(claimUser());
  const int p = pipeline > 0 ? pipeline : afcPipelineSize();
  std::vector<afcEntry> out(paths.size());
  if (p >= 2) {
    // Runs of p requests, one write each. The next run goes out before the
    // replies of the current one are read, so the phone always has work
    // queued and the link's round trip is paid once, not once per run.
    if (dead()) return fail(deadErr());
    const size_t run = static_cast<size_t>(p);
    std::vector<uint64_t> cur, next;
    if (!paths.empty()) cur = TRY(sendStatRun(paths.subspan(0, std::min(run, paths.size()))));
    for (size_t i = 0; i < paths.size(); i += run) {
      const size_t n = std::min(paths.size() - i, run);
      if (i + n < paths.size()) next = TRY(sendStatRun(paths.subspan(i + n, std::min(run, paths.size() - i - n))));
      TRY(recvStatRun(paths.subspan(i, n), cur, std::span<afcEntry>(out).subspan(i, n)));
      cur = std::move(next);
      next.clear();
    }
    return out;
  }
  for (size_t i = 0; i < paths.size(); i++) {
    auto r = stat(paths[i]);
    if (r) {
      out[i] = std::move(*r);
    } else if (!as<afcStatusError>(r.error())) {
      return fail(r.error());
    }  // a refused path stays zero
  }
  return out;
}

Result<> afcClient::statBatch(std::span<const std::string> paths, std::span<afcEntry> out) {
  auto user = TRY(claimUser());
  if (dead()) return fail(deadErr());
  if (paths.empty()) return ok();
  std::vector<uint64_t> nums = TRY(sendStatRun(paths));
  return recvStatRun(paths, nums, out);
}

Result<std::vector<uint64_t>> afcClient::sendStatRun(std::span<const std::string> paths) {
  auto [frames, nums] = buildStatRequests(paths, packetNum_);
  packetNum_ = nums.back();
  TRY(sendFrames(frames, [&] { return fmt::format("sending {} AFC stat requests", paths.size()); }));
  return std::move(nums);
}

Result<> afcClient::recvStatRun(std::span<const std::string> paths, std::span<const uint64_t> nums,
                                std::span<afcEntry> out) {
  for (size_t i = 0; i < paths.size(); i++) {
    const uint64_t op = TRY(recvInto(nums[i]));
    if (op == afcOpStatus) {
      if (uint64_t code = statusCodeOf(reply_); code != 0) {
        Debugf("AFC stat failed (treating as empty attributes): {}: {}", paths[i], afcError(code, afcOpGetFileInfo));
        out[i] = afcEntry{};
        continue;
      }
    }
    if (op != afcOpData) return fail(die(errorf("AFC stat expected a data packet, got {:#x}", op)));
    out[i] = parseFileInfo(reply_);
  }
  return ok();
}

// ---- files ----

Result<uint64_t> afcClient::fileOpen(std::string_view path) {
  auto user = TRY(claimUser());
  std::string params;
  params.reserve(8 + path.size() + 1);
  putU64le(params, 1);  // read only
  params.append(path);
  params.push_back('\0');
  auto op = callInto(afcOpFileOpen, params);
  if (!op) return fail(onPath(op.error(), "opening", path));
  if (*op != afcOpFileHandle || reply_.size() < 8) {
    return fail(onPath(withCode("session_down", errorf("AFC open returned an unexpected packet (op {:#x})", *op)),
                       "opening", path));
  }
  ByteReader r(reply_);
  return r.u64le();
}

Result<std::string> afcClient::fileRead(uint64_t handle, uint64_t length) {
  auto user = TRY(claimUser());
  auto op = callInto(afcOpFileRead, u64Params({handle, std::min<uint64_t>(length, afcMaxReadChunk)}));
  if (!op) {
    if (auto* st = as<afcStatusError>(op.error()); st && st->code == 14) return std::string();
    return fail(op.error());
  }
  if (*op != afcOpData) {
    return fail(withCode("session_down", errorf("AFC read returned an unexpected packet (op {:#x})", *op)));
  }
  return reply_;
}

Result<size_t> afcClient::fileReadInto(uint64_t handle, std::span<uint8_t> dst) {
  auto user = TRY(claimUser());
  if (dead()) return fail(deadErr());
  if (dst.size() > static_cast<size_t>(afcMaxReadChunk)) dst = dst.first(afcMaxReadChunk);
  const uint64_t pkt = TRY(send(afcOpFileRead, u64Params({handle, dst.size()}), {}));
  size_t arrived = 0;
  return recvReadReply(pkt, dst, arrived);
}

Result<> afcClient::fileSeek(uint64_t handle, uint64_t offset) {
  auto user = TRY(claimUser());
  TRY(callInto(afcOpFileSeek, u64Params({handle, 0, offset})));
  return ok();
}

void afcClient::fileClose(uint64_t handle) {
  auto user = claimUser();
  if (!user) return;
  // Nothing depends on the outcome: a transport failure has already killed
  // the client, and a refused close leaves the phone to drop the handle.
  (void)callInto(afcOpFileClose, u64Params({handle}));
}

void afcClient::fileCloseLater(uint64_t handle) {
  auto user = claimUser();
  if (!user) return;
  if (dead()) return;
  // A send that fails kills the client, like any other request.
  if (auto pkt = send(afcOpFileClose, u64Params({handle}), {})) unawaited_.push_back(*pkt);
}

Result<> afcClient::streamFile(uint64_t handle, int64_t chunk, const afcChunkSink& sink, uint64_t limit,
                               bool keepPartial) {
  auto user = TRY(claimUser());
  if (dead()) return fail(deadErr());
  if (chunk <= 0) chunk = afcDefaultReadChunk();
  chunk = std::min(chunk, afcMaxReadChunk);
  if (limit == 0) return ok();
  const size_t bufSize = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(chunk), limit));
  std::unique_ptr<uint8_t[]> buf(new uint8_t[bufSize]);

  // Work that runs between chunks uses this connection, so a hook forbids a
  // read in flight across it.
  const size_t depth = yield_ ? 1 : 2;
  struct pending {
    uint64_t pkt;
    uint64_t asked;
  };
  pending inflight[2];
  size_t head = 0, count = 0;
  uint64_t got = 0, outstanding = 0;
  bool eof = false;
  Error firstErr;  // a status or sink error: the remaining replies are still drained
  // A request that could not go out while a reply was still on its way:
  // that reply is read first (its bytes count, and when the phone hung up
  // its breaking off is the better account of the fault), then the client dies.
  Error sendErr;
  // A reply shorter than its request is how the end of a file shows: the
  // request already in flight will most likely answer end of file, so no
  // further one goes out (it would cost a round trip of its own) until the
  // replies in flight are in. Data after a short reply lifts the pause.
  bool paused = false;

  for (;;) {
    if (count == 0) paused = false;
    while (!eof && !paused && !firstErr && !sendErr && count < depth && got + outstanding < limit) {
      const uint64_t ask = std::min<uint64_t>(static_cast<uint64_t>(chunk), limit - got - outstanding);
      auto pkt = trySend(afcOpFileRead, u64Params({handle, ask}), {});
      if (!pkt) {
        sendErr = pkt.error();
        break;
      }
      inflight[(head + count) % 2] = {*pkt, ask};
      count++;
      outstanding += ask;
    }
    if (count == 0) {
      if (sendErr) {
        // Part of a frame may have gone out: the stream is out of step either way.
        const Error down = die(sendErr);
        return fail(firstErr ? firstErr : down);
      }
      break;
    }
    const pending p = inflight[head];
    head = (head + 1) % 2;
    count--;
    outstanding -= p.asked;
    size_t arrived = 0;
    auto n = recvReadReply(p.pkt, std::span<uint8_t>(buf.get(), p.asked), arrived);
    if (!n) {
      if (dead()) {
        if (firstErr) return fail(firstErr);
        // The bytes that arrived before the link broke are the file's next
        // bytes: hand them on so a resumable copy keeps them.
        if (keepPartial && arrived > 0) (void)sink(std::span<const uint8_t>(buf.get(), arrived));
        return fail(n.error());
      }
      if (!firstErr) firstErr = n.error();
      continue;
    }
    if (firstErr) continue;
    if (*n == 0) {
      eof = true;
      continue;
    }
    got += *n;
    if (*n < p.asked) paused = true;
    if (auto s = sink(std::span<const uint8_t>(buf.get(), *n)); !s) {
      firstErr = s.error();
      continue;
    }
    if (depth == 1 && yield_) yield_();
  }
  if (firstErr) return fail(firstErr);
  return ok();
}

Result<> afcClient::readAt(std::string_view path, uint64_t offset, uint64_t length, std::string& out) {
  auto user = TRY(claimUser());
  out.clear();
  const uint64_t handle = TRY(fileOpen(path));
  if (offset > 0) {
    if (auto s = fileSeek(handle, offset); !s) {
      fileClose(handle);
      return fail(onPath(s.error(), "reading", path));
    }
  }
  out.reserve(static_cast<size_t>(std::min<uint64_t>(length, static_cast<uint64_t>(afcMaxReadChunk))));
  auto r = streamFile(
      handle, readBlock(),
      [&](std::span<const uint8_t> b) -> Result<> {
        out.append(reinterpret_cast<const char*>(b.data()), b.size());
        return ok();
      },
      length);
  fileClose(handle);
  if (!r) return fail(onPath(r.error(), "reading", path));
  return r;
}

Result<std::string> afcClient::readAt(std::string_view path, uint64_t offset, uint64_t length) {
  auto user = TRY(claimUser());
  std::string out;
  TRY(readAt(path, offset, length, out));
  return out;
}

Result<std::vector<std::string>> afcClient::readBatchPages(uint64_t handle, std::span<const uint32_t> pages,
                                                           uint32_t pageSize) {
  auto user = TRY(claimUser());
  std::vector<std::string> out(pages.size());
  if (pages.empty()) return out;
  if (dead()) return fail(deadErr());
  if (pageSize == 0 || pageSize > afcMaxReadChunk) return fail(errorf("AFC page size {} is out of range", pageSize));
  for (uint32_t pg : pages) {
    if (pg == 0) return fail(newError("AFC page numbers count from 1; page 0 was asked for"));
  }

  std::string frames;
  frames.reserve(pages.size() * 2 * (afcHeaderSize + 24));
  const uint64_t first = packetNum_ + 1;
  for (uint32_t pg : pages) {
    const uint64_t off = static_cast<uint64_t>(pageSize) * (pg - 1);
    appendFrame(frames, afcOpFileSeek, u64Params({handle, 0, off}), ++packetNum_);
    appendFrame(frames, afcOpFileRead, u64Params({handle, pageSize}), ++packetNum_);
  }
  TRY(sendFrames(frames, [&] { return fmt::format("sending {} AFC page reads", pages.size()); }));

  for (size_t i = 0; i < pages.size(); i++) {
    const uint64_t seekPkt = first + 2 * i;
    const uint64_t seekOp = TRY(recvInto(seekPkt));
    if (seekOp != afcOpStatus) return fail(die(errorf("AFC seek expected a status packet, got {:#x}", seekOp)));
    if (uint64_t code = statusCodeOf(reply_); code != 0) {
      return fail(die(errorf("AFC page read failed (op {:#x}): {}", afcOpFileSeek, afcError(code, afcOpFileSeek))));
    }

    readDeadline dl(*this);
    const header h = TRY(recvHeader(seekPkt + 1));
    if (h.op == afcOpData) {
      if (h.dataLen() > pageSize) {
        return fail(die(errorf("AFC page read returned {} bytes for a {}-byte page", h.dataLen(), pageSize)));
      }
      out[i].resize(h.dataLen());
      TRY(recvBody(h, reinterpret_cast<uint8_t*>(out[i].data())));
      continue;
    }
    reply_.resize(h.dataLen());
    TRY(recvBody(h, reinterpret_cast<uint8_t*>(reply_.data())));
    if (h.op != afcOpStatus) return fail(die(errorf("AFC page read expected a data packet, got {:#x}", h.op)));
    const uint64_t code = statusCodeOf(reply_);
    if (code != 0 && code != 14) {
      return fail(die(errorf("AFC page read failed (op {:#x}): {}", afcOpFileRead, afcError(code, afcOpFileRead))));
    }
    // End of file or a bare status: the slot stays empty and is refused below.
  }

  // An empty page is never data: a database reader would take it for a
  // page of zeros. All replies were read, so the connection is still in step.
  for (size_t i = 0; i < pages.size(); i++) {
    if (out[i].empty()) {
      return fail(Error(std::make_shared<afcStatusError>(
          afcOpFileRead, 14,
          fmt::format("AFC page {} came back without data: {} (page size {})", pages[i], errEndOfFile().text(),
                      pageSize),
          errEndOfFile())));
    }
  }
  return out;
}

}  // namespace lumen
