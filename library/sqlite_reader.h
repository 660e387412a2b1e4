// A read-only reader of SQLite 3 database files for the phone's Photos
// library: the 100-byte header, table b-trees (interior and leaf pages),
// cell payloads with their overflow chains, records, and the schema table.
// It never writes or locks and never uses a database engine: it reads bytes
// of the main database file through a function it is given (AFC on the
// phone, a local file in tests), optionally fetches many whole pages at once
// through a second function, and caches every page it read for the life of
// one source. A write-ahead log beside the file is never read.
//
// Every number taken from the file is bounded before use: page numbers by
// the header's page count, payload sizes by what the file can hold,
// overflow chains by a visited set, and every offset is checked against its
// page without arithmetic that could overflow.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "frame/context.h"
#include "frame/error.h"
#include "library/sqlite_record.h"

namespace lumen {

// The identity of one database file as its header states it.
struct sqliteIdent {
  int PageSize = 0;
  uint32_t Pages = 0;   // header offset 28
  uint32_t Change = 0;  // header offset 24

  bool valid() const { return PageSize > 0; }
  bool operator==(const sqliteIdent&) const = default;
};

// Reads `length` bytes at `offset`; fewer at the end of the file.
using sqliteReadFn = std::function<Result<std::string>(int64_t offset, int length)>;
// Fetches whole pages; pages it leaves out are read one by one later.
using sqliteBatchFn =
    std::function<Result<std::map<uint32_t, std::string>>(const std::vector<uint32_t>& pages, int pageSize)>;

struct sqliteRow {
  int64_t rowid = 0;
  std::vector<sqliteValue> vals;        // views into *payload
  std::shared_ptr<const std::string> payload;
};

struct sqliteTable {
  std::string name;
  uint32_t root = 0;
  std::string sql;
};

struct sqliteBtreeHeader {
  uint8_t type = 0;
  int cells = 0;
  uint32_t rightChild = 0;  // interior pages only
  std::string_view page;    // valid until the page is replaced in the cache
  size_t headerOffset = 0;  // 100 on page 1, else 0
};

// The table b-tree page types this reader walks.
inline constexpr uint8_t kSQLiteInteriorTable = 5;
inline constexpr uint8_t kSQLiteLeafTable = 13;
// The batch path is taken for lists of at least this many pages.
inline constexpr size_t kSQLiteBatchMin = 8;
// The serial path reads at most this much per request.
inline constexpr int64_t kSQLiteSerialPiece = 8 << 20;

// The header identity read cheaply: not-ok when the read fails, comes back
// short, lacks the magic or names a page size this reader refuses.
bool readSQLiteIdent(const sqliteReadFn& readAt, sqliteIdent& out);

// Visits one row: its rowid and values, which point into a buffer that
// lives until the callback returns.
using sqliteRowFn = std::function<Result<>(int64_t rowid, std::span<const sqliteValue> vals)>;

class sqliteSource {
 public:
  // openSQLiteSource: reads and checks the header.
  static Result<std::unique_ptr<sqliteSource>> open(sqliteReadFn readAt);

  sqliteBatchFn batch;                     // set by the caller after opening
  Context ctx = Context::background();     // set by the caller after opening

  int pageSize() const { return pageSize_; }
  int usable() const { return usable_; }
  const sqliteIdent& ident() const { return ident_; }
  size_t cachedPages() const { return pages_.size(); }
  Result<> checkCtx() const;

  // One page from the cache, or read and cached.
  Result<std::string_view> page(uint32_t n);
  Result<sqliteBtreeHeader> readBtreeHeader(uint32_t n);
  Result<std::vector<uint16_t>> cellPtrs(const sqliteBtreeHeader& h) const;
  // How many payload bytes a table leaf cell keeps on its own page.
  int64_t localPayload(int64_t payloadSize) const;
  Result<std::string> readOverflow(uint32_t first, int64_t need);
  struct cellPayload {
    std::string payload;
    int64_t rowid = 0;
  };
  // The whole payload of the table leaf cell at `off` of page `h`.
  Result<> tableCellPayload(std::string_view page, size_t off, cellPayload& out);
  // The leaf pages of the table b-tree at `root`, ascending.
  Result<std::vector<uint32_t>> leafPages(uint32_t root);
  // Fetches the pages into the cache (batched or in large runs).
  Result<> prefetch(const std::vector<uint32_t>& pages);
  Result<sqliteTable> findTable(std::string_view name);
  Result<std::vector<sqliteTable>> tables();
  // Every row of one leaf page, in cell order.
  Result<> forEachLeafRow(uint32_t leaf, const sqliteRowFn& fn);
  // Every row of the table at `root`, leaf by leaf (context checked before each).
  Result<> forEachRow(uint32_t root, const sqliteRowFn& fn);
  Result<std::vector<sqliteRow>> tableRows(uint32_t root);

 private:
  sqliteSource() = default;
  Result<> checkPageNumber(uint32_t n) const;
  Result<> prefetchSerial(const std::vector<uint32_t>& pages);

  sqliteReadFn readAt_;
  int pageSize_ = 0;
  int usable_ = 0;
  sqliteIdent ident_;
  std::unordered_map<uint32_t, std::string> pages_;
};

}  // namespace lumen
