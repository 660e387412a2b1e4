// File reads of a session over one chosen connection: the chunked read from
// an offset behind downloads, resumable copies and video streams, the size
// lookup, and the whole-file reads of the poster source.
#include "library/afc_reads.h"

#include <algorithm>

#include "frame/errcode.h"
#include "library/device_afc.h"

namespace lumen {

Result<> afcReads::downloadOn(afcClient& conn, const Context& ctx, const std::string& path, int64_t offset,
                              const byteSink& sink) const {
  std::string p = s_.normPath(path);
  Error sinkErr;  // the caller's own stop, passed back unchanged
  auto checked = [&](std::span<const uint8_t> data) -> Result<> {
    if (ctx.done()) return fail(sinkErr = ctx.err());
    auto took = sink(data);
    if (!took) sinkErr = took.error();
    return took;
  };
  if (!conn.hasYield()) {
    // Open, read and close on the wire back to back, with the requests of
    // any files announced to follow going out while the data arrive. A read
    // that breaks off part-way still hands over what arrived: the copy keeps
    // it in its part file and the next attempt resumes after it. The
    // phone's refusals name the path like those of the reads below.
    return conn.streamPath(p, static_cast<uint64_t>(std::max<int64_t>(offset, 0)), afcDefaultReadChunk(), checked,
                           true);
  }
  uint64_t handle = TRY(conn.fileOpen(p));
  if (offset > 0) {
    if (auto sk = conn.fileSeek(handle, static_cast<uint64_t>(offset)); !sk) {
      conn.fileClose(handle);
      return fail(conn.onPath(sk.error(), "reading", p));
    }
  }
  // The worker's bulk plane lets other work in between chunks, so its reads
  // stay small and go one file at a time.
  const int64_t chunk = kBulkReadChunk;
  auto r = conn.streamFile(handle, chunk, checked, UINT64_MAX, true);
  // The next request on this connection reads the close's reply first.
  conn.fileCloseLater(handle);
  if (!r && r.error() != sinkErr) return fail(conn.onPath(r.error(), "reading", p));
  return r;
}

Result<Bytes> afcReads::readWhole(afcClient& conn, const Context& ctx, const std::string& path,
                                  int64_t limit) const {
  auto st = TRY(conn.stat(s_.normPath(path)));
  if (st.IsDir || st.Size <= 0 || st.Size > limit) return fail(errNoThumbnail());
  Bytes out;
  out.reserve(static_cast<size_t>(st.Size));
  TRY(downloadOn(conn, ctx, path, 0, [&](std::span<const uint8_t> d) -> Result<> {
    // The file may have grown since the stat; never hold more than the limit.
    if (static_cast<int64_t>(out.size() + d.size()) > limit) return fail(errNoThumbnail());
    out.insert(out.end(), d.begin(), d.end());
    return ok();
  }));
  return out;
}

Result<int64_t> afcReads::fileSize(afcClient& conn, const std::string& path) const {
  // A size a listing saw lately spares the request.
  if (auto known = l_.knownSize(normalizeDevPath(path))) return *known;
  auto st = TRY(conn.stat(normalizeDevPath(path)));
  return st.Size;
}

Result<int64_t> afcDeviceBase::FileSize(const Context& ctx, const std::string& path) {
  if (ctx.done()) return fail(ctx.err());
  afcConn c = TRY(readPlane());
  return owner().reads().fileSize(*c, path);
}

Result<int64_t> afcView::fileSizeAt(const std::string& path) { return d_->reads().fileSize(*plane_, path); }

}  // namespace lumen
