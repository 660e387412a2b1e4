// The page, b-tree and schema layers of the read-only SQLite reader.
#include "library/sqlite_reader.h"

#include <algorithm>
#include <unordered_set>

#include "frame/bytes.h"
#include "frame/debuglog.h"

namespace lumen {
namespace {

// The explicit length of 16 makes the closing NUL part of the magic, so the comparison in
// readHeader covers all 16 bytes.
constexpr std::string_view kMagic{"SQLite format 3\0", 16};
constexpr size_t kHeaderSize = 100;
// The smallest usable page size the file format allows; below it the
// payload rules stop making sense.
constexpr int kMinUsable = 480;
// No record this reader accepts is larger than SQLite's own hard limit.
constexpr int64_t kMaxPayload = INT32_MAX;

// SQLite stores its integers big-endian. substr throws when the offset lies past the end of the
// view, so callers check their bounds before calling this or be16.
uint32_t be32(std::string_view b, size_t off) {
  ByteReader r(b.substr(off, 4));
  return r.u32be();
}
uint16_t be16(std::string_view b, size_t off) {
  ByteReader r(b.substr(off, 2));
  return r.u16be();
}

std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct headerFields {
  int pageSize = 0;
  int reserved = 0;
  sqliteIdent ident;
};

// Shared by readSQLiteIdent and sqliteSource::open, so both accept and refuse the same headers.
// The size is tested before any field is picked out, because the fixed offsets below rely on all
// 100 bytes being there.
Result<headerFields> readHeader(const sqliteReadFn& readAt) {
  auto got = readAt(0, kHeaderSize);
  if (!got) return fail(wrapText(got.error(), "reading the SQLite header failed: " + got.error().text()));
  const std::string& h = *got;
  if (h.size() < kHeaderSize || std::string_view(h).substr(0, 16) != kMagic) {
    return fail(newError("not a SQLite 3 database"));
  }
  headerFields f;
  int raw = be16(h, 16);
  // The 16-bit field cannot hold 65536, so the format writes 1 for that size.
  f.pageSize = raw == 1 ? 65536 : raw;
  // Page sizes are powers of two from 512 up. The mask test clears the lowest set bit: 4096 & 4095
  // is 0 and passes, while 1536 & 1535 is 1024 and is refused.
  if (f.pageSize < 512 || (f.pageSize & (f.pageSize - 1)) != 0) {
    return fail(errorf("unsupported SQLite page size {}", raw));
  }
  // Bytes kept free at the end of each page. The cast stops values above 127 from turning negative
  // where char is signed.
  f.reserved = static_cast<uint8_t>(h[20]);
  f.ident = sqliteIdent{f.pageSize, be32(h, 28), be32(h, 24)};
  return f;
}

}  // namespace

// out is written only on success; after a failure it still holds what the caller put there.
bool readSQLiteIdent(const sqliteReadFn& readAt, sqliteIdent& out) {
  auto f = readHeader(readAt);
  if (!f) return false;
  out = f->ident;
  return true;
}

Result<std::unique_ptr<sqliteSource>> sqliteSource::open(sqliteReadFn readAt) {
  auto f = TRY(readHeader(readAt));
  // With 512-byte pages, up to 32 reserved bytes pass (512 - 32 = 480) and 33 are refused.
  if (f.pageSize - f.reserved < kMinUsable) {
    return fail(errorf("SQLite reserved space of {} bytes leaves too little of a {}-byte page", f.reserved,
                       f.pageSize));
  }
  // The constructor is private, so make_unique cannot reach it. That leaves open as the way to get
  // a source, and its page size has then been checked.
  std::unique_ptr<sqliteSource> s(new sqliteSource());
  s->readAt_ = std::move(readAt);
  s->pageSize_ = f.pageSize;
  s->usable_ = f.pageSize - f.reserved;
  s->ident_ = f.ident;
  s->pages_.reserve(128);
  return s;
}

// Called between reads and loop steps, so a cancelled context stops a long walk at the next step
// rather than in the middle of a request.
Result<> sqliteSource::checkCtx() const {
  if (ctx.done()) return fail(ctx.err());
  return ok();
}

Result<> sqliteSource::checkPageNumber(uint32_t n) const {
  if (n == 0) return fail(newError("SQLite page 0 does not exist"));
  // A header without a page count (files written before it existed) leaves
  // the bound to the reads themselves, which come back short past the end.
  if (ident_.Pages > 0 && n > ident_.Pages) {
    return fail(errorf("SQLite page {} is past the end of the database ({} pages)", n, ident_.Pages));
  }
  return ok();
}

// The returned view points into the cached string. Adding other pages leaves it valid, since
// unordered_map keeps its elements in place when it grows; storing the same page number again does
// not.
Result<std::string_view> sqliteSource::page(uint32_t n) {
  TRY(checkPageNumber(n));
  if (auto it = pages_.find(n); it != pages_.end()) return std::string_view(it->second);
  // Page numbers start at 1: with 4096-byte pages, page 3 begins at offset 8192. Widening to 64
  // bits before the multiplication keeps offsets past 4 GiB correct.
  auto got = readAt_(static_cast<int64_t>(n - 1) * pageSize_, pageSize_);
  if (!got) return fail(wrapText(got.error(), fmt::format("reading SQLite page {} failed: {}", n, got.error())));
  if (got->size() < static_cast<size_t>(pageSize_)) {
    return fail(errorf("SQLite page {} is short ({} of {} bytes)", n, got->size(), pageSize_));
  }
  got->resize(static_cast<size_t>(pageSize_));
  auto [it, _] = pages_.insert_or_assign(n, std::move(*got));
  return std::string_view(it->second);
}

Result<sqliteBtreeHeader> sqliteSource::readBtreeHeader(uint32_t n) {
  sqliteBtreeHeader h;
  h.page = TRY(page(n));
  // Page 1 starts with the 100-byte file header, and its b-tree header follows. Cell offsets are
  // still counted from the start of the page, there as elsewhere.
  h.headerOffset = n == 1 ? kHeaderSize : 0;
  // Twelve bytes is the interior header size. A leaf header needs only 8, but one test before the
  // type is known covers both.
  if (h.page.size() - h.headerOffset < 12) return fail(errorf("SQLite page {} has a truncated header", n));
  h.type = static_cast<uint8_t>(h.page[h.headerOffset]);
  h.cells = be16(h.page, h.headerOffset + 3);
  if (h.type == 2 || h.type == kSQLiteInteriorTable) h.rightChild = be32(h.page, h.headerOffset + 8);
  return h;
}

Result<std::vector<uint16_t>> sqliteSource::cellPtrs(const sqliteBtreeHeader& h) const {
  const bool interior = h.type == 2 || h.type == kSQLiteInteriorTable;
  const size_t start = h.headerOffset + (interior ? 12 : 8);
  const size_t need = static_cast<size_t>(h.cells) * 2;
  // Comparing against the space left after start, once start is known to be inside the page, means
  // the subtraction cannot wrap.
  if (start > h.page.size() || need > h.page.size() - start) {
    return fail(errorf("SQLite page has {} cells but the pointer array does not fit", h.cells));
  }
  std::vector<uint16_t> out(static_cast<size_t>(h.cells));
  for (size_t k = 0; k < out.size(); ++k) out[k] = be16(h.page, start + 2 * k);
  return out;
}

// Payloads up to usable - 35 stay whole on the leaf. With 4096 usable bytes that limit is 4061 and
// m is 489. A payload of 5000 gives k = 489 + 4511 % 4092 = 908, so 908 bytes stay and the other
// 4092 fill exactly one overflow page. A payload of 4100 gives k = 4100, over the limit, so only
// 489 stay.
int64_t sqliteSource::localPayload(int64_t p) const {
  const int64_t u = usable_;
  const int64_t x = u - 35;
  if (p <= x) return p;
  const int64_t m = ((u - 12) * 32 / 255) - 23;
  const int64_t k = m + ((p - m) % (u - 4));
  return k <= x ? k : m;
}

Result<std::string> sqliteSource::readOverflow(uint32_t first, int64_t need) {
  std::string out;
  out.reserve(static_cast<size_t>(need));
  std::unordered_set<uint32_t> seen;
  uint32_t next = first;
  // Each overflow page opens with the 4-byte number of the next one; the rest of its usable bytes
  // is payload.
  const size_t chunk = static_cast<size_t>(usable_ - 4);
  while (static_cast<int64_t>(out.size()) < need) {
    // The link is judged only while bytes are still missing, so the 0 that ends a complete chain
    // is not an error.
    if (next == 0) return fail(errorf("SQLite overflow chain ended early ({} of {} bytes)", out.size(), need));
    if (!seen.insert(next).second) return fail(errorf("SQLite overflow chain loops at page {}", next));
    TRY(checkCtx());
    std::string_view pg = TRY(page(next));
    if (pg.size() < 4 + chunk) return fail(errorf("SQLite overflow page {} is truncated", next));
    size_t take = std::min(chunk, static_cast<size_t>(need) - out.size());
    out.append(pg.substr(4, take));
    next = be32(pg, 0);
  }
  return out;
}

// A table leaf cell is a varint payload size, a varint rowid, the local part of the payload and,
// when the payload spills, a 4-byte overflow page number. The size is bounded before localPayload
// and readOverflow use it, so a damaged cell cannot cause a huge reservation.
Result<> sqliteSource::tableCellPayload(std::string_view pg, size_t off, cellPayload& out) {
  auto bytes = asBytes(pg);
  if (off >= bytes.size()) return fail(newError("SQLite cell payload runs past the page"));
  auto p = TRY(sqliteVarint(bytes, off));
  auto rowid = TRY(sqliteVarint(bytes, off + p.length));
  // A payload can never be larger than the file that holds it.
  const int64_t fileBytes = ident_.Pages > 0 ? static_cast<int64_t>(ident_.Pages) * pageSize_ : kMaxPayload;
  if (p.value > static_cast<uint64_t>(std::min(fileBytes, kMaxPayload))) {
    return fail(errorf("SQLite cell payload of {} bytes is larger than the database", p.value));
  }
  const int64_t size = static_cast<int64_t>(p.value);
  const int64_t local = localPayload(size);
  const size_t at = off + p.length + rowid.length;
  if (at > pg.size() || static_cast<uint64_t>(local) > pg.size() - at) {
    return fail(newError("SQLite cell payload runs past the page"));
  }
  out.rowid = static_cast<int64_t>(rowid.value);
  out.payload.assign(pg.substr(at, static_cast<size_t>(local)));
  if (size > local) {
    const size_t ptrAt = at + static_cast<size_t>(local);
    if (pg.size() - ptrAt < 4) return fail(newError("SQLite cell is missing its overflow pointer"));
    out.payload += TRY(readOverflow(be32(pg, ptrAt), size - local));
  }
  return ok();
}

// Walks the tree level by level, so that the pages of one level can be fetched together before
// they are parsed. The visited set refuses a page reached twice, which also guarantees that the
// walk ends.
Result<std::vector<uint32_t>> sqliteSource::leafPages(uint32_t root) {
  TRY(checkPageNumber(root));
  std::unordered_set<uint32_t> visited{root};
  std::vector<uint32_t> level{root}, leaves;
  while (!level.empty()) {
    TRY(prefetch(level));
    std::vector<uint32_t> next;
    for (uint32_t n : level) {
      TRY(checkCtx());
      auto h = TRY(readBtreeHeader(n));
      if (h.type == kSQLiteInteriorTable) {
        auto ptrs = TRY(cellPtrs(h));
        auto addChild = [&](uint32_t child) -> Result<> {
          TRY(checkPageNumber(child));
          if (!visited.insert(child).second) return fail(errorf("SQLite b-tree has a cycle at page {}", child));
          next.push_back(child);
          return ok();
        };
        for (uint16_t off : ptrs) {
          // An interior cell starts with its 4-byte child page number. The key after it is not
          // needed, because the whole table is read.
          if (off > h.page.size() || h.page.size() - off < 4) {
            return fail(newError("SQLite interior cell points past the page"));
          }
          TRY(addChild(be32(h.page, off)));
        }
        // The rightmost child sits in the page header, not in a cell; without this step the last
        // part of the table would be lost.
        if (h.rightChild != 0) TRY(addChild(h.rightChild));
      } else if (h.type == kSQLiteLeafTable) {
        leaves.push_back(n);
      } else {
        return fail(errorf("SQLite page {} has type {:#x}, expected a table page", n, h.type));
      }
    }
    level = std::move(next);
  }
  // Ascending page numbers let prefetchSerial join neighbours into long reads. Rows therefore come
  // in page order, which need not be rowid order.
  std::sort(leaves.begin(), leaves.end());
  return leaves;
}

Result<> sqliteSource::prefetch(const std::vector<uint32_t>& list) {
  TRY(checkCtx());
  for (uint32_t n : list) TRY(checkPageNumber(n));
  if (!batch || list.size() < kSQLiteBatchMin) return prefetchSerial(list);
  std::vector<uint32_t> missing;
  for (uint32_t n : list) {
    if (!pages_.contains(n)) missing.push_back(n);
  }
  if (missing.empty()) return ok();
  Debugf("photosdb: prefetching {} pages via the batch reader (page size {})", missing.size(), pageSize_);
  auto got = TRY(batch(missing, pageSize_));
  // All sizes are checked before the first page is stored, so a bad answer leaves the cache as it
  // was.
  for (auto& [n, bytes] : got) {
    if (bytes.size() != static_cast<size_t>(pageSize_)) {
      return fail(errorf("SQLite page {} came back with {} bytes, want {}", n, bytes.size(), pageSize_));
    }
  }
  for (auto& [n, bytes] : got) {
    // Only pages that were asked for and exist are kept.
    if (checkPageNumber(n)) pages_.insert_or_assign(n, std::move(bytes));
  }
  return ok();
}

Result<> sqliteSource::prefetchSerial(const std::vector<uint32_t>& list) {
  if (list.empty()) return ok();
  Debugf("photosdb: prefetching {} pages serially (no batch reader)", list.size());
  // With 4096-byte pages a piece holds 2048 pages, with 65536-byte pages 128, so the count is
  // never 0.
  const size_t perPiece = static_cast<size_t>(kSQLiteSerialPiece / pageSize_);
  size_t i = 0;
  while (i < list.size()) {
    // Finds the run of consecutive numbers starting at i: the list 5, 6, 7, 9 gives one read for 5
    // to 7 and another for 9.
    size_t runEnd = i + 1;
    while (runEnd < list.size() && list[runEnd] == list[runEnd - 1] + 1) ++runEnd;
    for (size_t at = i; at < runEnd;) {
      TRY(checkCtx());
      const size_t count = std::min(perPiece, runEnd - at);
      const uint32_t first = list[at], last = list[at + count - 1];
      const int want = static_cast<int>(count) * pageSize_;
      auto got = readAt_(static_cast<int64_t>(first - 1) * pageSize_, want);
      if (!got) {
        return fail(wrapText(got.error(),
                             fmt::format("reading SQLite pages {}-{} failed: {}", first, last, got.error())));
      }
      if (got->size() < static_cast<size_t>(want)) {
        return fail(errorf("reading SQLite pages {}-{} came back short ({} of {} bytes)", first, last, got->size(),
                           want));
      }
      for (size_t k = 0; k < count; ++k) {
        pages_.insert_or_assign(first + static_cast<uint32_t>(k),
                                got->substr(k * static_cast<size_t>(pageSize_), static_cast<size_t>(pageSize_)));
      }
      at += count;
    }
    i = runEnd;
  }
  return ok();
}

Result<> sqliteSource::forEachLeafRow(uint32_t leaf, const sqliteRowFn& fn) {
  auto h = TRY(readBtreeHeader(leaf));
  if (h.type != kSQLiteLeafTable) {
    return fail(errorf("SQLite page {} has type {:#x}, expected a table page", leaf, h.type));
  }
  auto ptrs = TRY(cellPtrs(h));
  // Both buffers are reused from cell to cell, and the values point into cell.payload. A callback
  // that keeps a value must copy it, as tableRows does.
  cellPayload cell;
  std::vector<sqliteValue> vals;
  for (uint16_t off : ptrs) {
    // Re-fetched per cell: an overflow read may have replaced nothing, but
    // the view must come from the cache as it is now.
    std::string_view pg = TRY(page(leaf));
    TRY(tableCellPayload(pg, off, cell));
    TRY(parseRecordInto(asBytes(cell.payload), vals));
    TRY(fn(cell.rowid, vals));
  }
  return ok();
}

Result<> sqliteSource::forEachRow(uint32_t root, const sqliteRowFn& fn) {
  auto leaves = TRY(leafPages(root));
  TRY(prefetch(leaves));
  for (uint32_t leaf : leaves) {
    TRY(checkCtx());
    TRY(forEachLeafRow(leaf, fn));
  }
  return ok();
}

// Holds the whole table in memory; forEachRow suits callers that can handle one row at a time.
Result<std::vector<sqliteRow>> sqliteSource::tableRows(uint32_t root) {
  std::vector<sqliteRow> rows;
  TRY(forEachRow(root, [&](int64_t rowid, std::span<const sqliteValue> vals) -> Result<> {
    // The row keeps its own copy of the payload; its values are moved to
    // point into that copy.
    size_t total = 0;
    for (const auto& v : vals) total += v.b.size();
    auto buf = std::make_shared<std::string>();
    buf->reserve(total);
    for (const auto& v : vals) buf->append(v.b);
    sqliteRow row{rowid, {vals.begin(), vals.end()}, buf};
    size_t at = 0;
    for (auto& v : row.vals) {
      // The bytes were appended in value order, so a running offset finds each one again. The
      // buffer is complete by now and owned through a shared_ptr, so moving the row leaves these
      // views valid.
      v.b = std::string_view(*buf).substr(at, v.b.size());
      at += v.b.size();
    }
    rows.push_back(std::move(row));
    return ok();
  }));
  return rows;
}

// The schema table is rooted at page 1. Its columns are type, name, tbl_name, rootpage and sql, so
// rows with fewer than five values are passed over, as are indexes, views and triggers.
Result<std::vector<sqliteTable>> sqliteSource::tables() {
  auto leaves = leafPages(1);
  if (!leaves) return fail(wrapText(leaves.error(), "reading sqlite_master failed: " + leaves.error().text()));
  TRY(prefetch(*leaves));
  std::vector<sqliteTable> out;
  for (uint32_t leaf : *leaves) {
    TRY(checkCtx());
    TRY(forEachLeafRow(leaf, [&](int64_t, std::span<const sqliteValue> v) -> Result<> {
      if (v.size() <= 4 || !v[0].isText() || v[0].b != "table") return ok();
      sqliteTable t;
      t.name = v[1].asText();
      // A root that is not a positive 32-bit integer becomes 0, which checkPageNumber refuses if
      // the table is ever read.
      t.root = v[3].kind == 'i' && v[3].i > 0 && v[3].i <= UINT32_MAX ? static_cast<uint32_t>(v[3].i) : 0;
      t.sql = v[4].asText();
      out.push_back(std::move(t));
      return ok();
    }));
  }
  return out;
}

// The name must match exactly, including case. The schema is walked on each call, though its pages
// come from the cache once read.
Result<sqliteTable> sqliteSource::findTable(std::string_view name) {
  auto all = TRY(tables());
  for (auto& t : all) {
    if (t.name == name) return std::move(t);
  }
  return fail(errorf("Photos.sqlite has no {} table", name));
}

}  // namespace lumen
