// File reads of a session over one chosen connection: the chunked read from
// an offset behind downloads, resumable copies and video streams, the size
// lookup, and the whole-file read of the poster source.
#pragma once

#include <cstdint>
#include <string>

#include "frame/context.h"
#include "frame/error.h"
#include "library/afc_listings.h"
#include "library/afc_session.h"
#include "library/device.h"

namespace lumen {

class afcReads {
 public:
  afcReads(const afcSession& session, const afcListings& listings) : s_(session), l_(listings) {}

  // Reads `path` (the browse root when empty) from `offset` on `conn` in
  // chunks into `sink`: the one file read of the session and its views.
  Result<> downloadOn(afcClient& conn, const Context& ctx, const std::string& path, int64_t offset,
                      const byteSink& sink) const;
  // A whole file in memory, refused (errNoThumbnail) above `limit` bytes.
  Result<Bytes> readWhole(afcClient& conn, const Context& ctx, const std::string& path, int64_t limit) const;
  // The size of a file: what a listing saw within 300 s, else a stat on `conn`.
  Result<int64_t> fileSize(afcClient& conn, const std::string& path) const;

 private:
  const afcSession& s_;
  const afcListings& l_;
};

}  // namespace lumen
