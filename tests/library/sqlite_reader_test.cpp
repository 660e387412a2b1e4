// The read-only SQLite reader against the sqlite3 program: databases of
// every shape the Photos library can take are made at test time and read
// back value by value; damaged files must end in an error, never a hang.
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "frame/bytes.h"
#include "frame/format.h"
#include "library/sqlite_reader.h"
#include "sqlite_fixture.h"

namespace lumen {
namespace {

using testing::localReader;
using testing::readAll;
using testing::runSQLite;
using testing::tempDir;
using testing::writeAll;

// The tests have sqlite3 build databases, let both sqlite3 and the reader list the same table, and
// compare the two by rowid, type and value. Text and blobs are compared as hex, which keeps
// separators, line breaks and zero bytes out of sqlite3's line output. Hand-made bytes and
// in-memory read functions then pin headers, varints, records and the grouping of page reads
// without a real file. The last tests patch copies of a good database, or cancel the context, and
// check which error comes back.
std::string hexOf(std::string_view b) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: 0xC3 gives the digits 12 and 3, while a negative char would index
  // before the table.
  for (unsigned char c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

struct cell {
  std::string type;  // sqlite3's typeof()
  std::string text;  // integer or float text, or hex of text and blobs
};

// sqlite3's own reading of every row of `table`, keyed by rowid.
std::map<int64_t, std::vector<cell>> oracleRows(const std::string& db, const std::string& table,
                                                const std::vector<std::string>& cols) {
  std::string select = "SELECT rowid";
  for (const auto& c : cols) {
    // Each value becomes type:value, so a null still prints as "null:" and a last column is not
    // lost when the line is split. Twenty decimals are more than the 17 significant digits a
    // double needs to come back exactly.
    select += ", typeof(" + c + ") || ':' || CASE typeof(" + c + ") WHEN 'real' THEN printf('%!.20e', " + c +
              ") WHEN 'integer' THEN " + c + " WHEN 'null' THEN '' ELSE hex(" + c + ") END";
  }
  select += " FROM " + table + ";";
  // The separators are set explicitly because the parsing below relies on one row per line and on
  // "|" between columns.
  std::string out = runSQLite(db, ".separator | \\n\n" + select + "\n");
  std::map<int64_t, std::vector<cell>> rows;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> parts;
    std::stringstream ls(line);
    std::string p;
    while (std::getline(ls, p, '|')) parts.push_back(p);
    // The extra part is the rowid. A line that does not fit is recorded as a failure and skipped,
    // so the row count will not match either.
    if (parts.size() != cols.size() + 1) {
      ADD_FAILURE() << "unexpected sqlite3 line: " << line;
      continue;
    }
    std::vector<cell> r;
    for (size_t i = 1; i < parts.size(); ++i) {
      // Only the first colon divides type from value; sqlite3's type names contain none.
      auto colon = parts[i].find(':');
      r.push_back({parts[i].substr(0, colon), parts[i].substr(colon + 1)});
    }
    rows[std::stoll(parts[0])] = std::move(r);
  }
  return rows;
}

// One value of ours against sqlite3's. A REAL column stores whole values as
// integers on disk and sqlite3 reports them as real; the reader hands out
// what the file holds, so those compare by number.
void expectSame(const sqliteValue& v, const cell& want, const std::string& where) {
  if (want.type == "null") {
    EXPECT_EQ(v.kind, 'n') << where;
  } else if (want.type == "integer") {
    ASSERT_EQ(v.kind, 'i') << where;
    // Comparing as text needs no parsing of sqlite3's side and works up to both ends of the 64-bit
    // range.
    EXPECT_EQ(std::to_string(v.i), want.text) << where;
  } else if (want.type == "real") {
    ASSERT_TRUE(v.kind == 'f' || v.kind == 'i') << where;
    double w = std::strtod(want.text.c_str(), nullptr);
    // Exact equality is intended, since the printed digits are enough to restore the same double.
    // Negative zero equals zero in this comparison.
    EXPECT_EQ(v.asFloat(), w) << where;
  } else if (want.type == "text") {
    ASSERT_EQ(v.kind, 't') << where;
    EXPECT_EQ(hexOf(v.b), want.text) << where;
  } else {
    ASSERT_EQ(v.kind, 'b') << where;
    EXPECT_EQ(hexOf(v.b), want.text) << where;
  }
}

// `rowidColumn` names a column declared INTEGER PRIMARY KEY: its place in
// the record holds a null and the rowid carries the value.
void compareTable(const std::string& db, const std::string& table, size_t expectRows,
                  const std::string& rowidColumn = "") {
  auto src = sqliteSource::open(localReader(db));
  ASSERT_TRUE(src) << src.error().text();
  auto t = (*src)->findTable(table);
  ASSERT_TRUE(t) << t.error().text();
  // The column names come from the reader's own parse of the CREATE text and also build sqlite3's
  // query, so a wrongly parsed name tends to fail there as well.
  auto cols = parseTableColumns(t->sql);
  auto want = oracleRows(db, table, cols);
  // The caller states the row count so that two equally empty results cannot pass as agreement.
  ASSERT_EQ(want.size(), expectRows);
  auto rows = (*src)->tableRows(t->root);
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), want.size());
  for (const auto& r : *rows) {
    auto it = want.find(r.rowid);
    ASSERT_NE(it, want.end()) << "rowid " << r.rowid;
    // A record may hold fewer values than the table has columns, but never more.
    ASSERT_LE(r.vals.size(), cols.size());
    for (size_t c = 0; c < cols.size(); ++c) {
      std::string where = table + " rowid " + std::to_string(r.rowid) + " column " + cols[c];
      // A row written before ADD COLUMN ends early: the rest reads as null.
      sqliteValue v = c < r.vals.size() ? r.vals[c] : sqliteValue{};
      // The rowid stands in only where the record really holds a null, so a wrong value in that
      // column is still caught.
      if (cols[c] == rowidColumn && v.kind == 'n') v = sqliteValue{'i', r.rowid};
      expectSame(v, it->second[c], where);
    }
  }
}

// Rows of every serial type: null, 0 and 1, integers of 1 to 8 bytes with
// both signs, floats, text and blobs, integers in a REAL column and floats
// in an INTEGER column, and every 40th row large enough to overflow.
std::string fillScript(int rows, int bigEvery, int bigBytes) {
  // With 3000, 40 and 2000, rows 40, 80 and so on get a text of 2000 bytes, while rows 7, 47, 87
  // and so on get a blob of that size. Long text and long blobs thus fall in different rows.
  return fmt::format(R"(
CREATE TABLE t (a, b REAL, c INTEGER, d TEXT, e BLOB, f);
WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < {0})
INSERT INTO t SELECT
  CASE x % 5 WHEN 0 THEN NULL WHEN 1 THEN x WHEN 2 THEN x * 1.5 WHEN 3 THEN 'txt' || x ELSE randomblob(x % 40) END,
  CASE x % 3 WHEN 0 THEN x WHEN 1 THEN x + 0.25 ELSE NULL END,
  CASE x % 3 WHEN 0 THEN x * 1000003 WHEN 1 THEN x + 0.5 ELSE -x END,
  CASE WHEN x % {1} = 0 THEN printf('%.*c', {2}, 'z') ELSE printf('%.*c', x % 120, 'q') END,
  CASE WHEN x % {1} = 7 THEN randomblob({2}) ELSE randomblob(x % 30) END,
  CASE x % 12 WHEN 0 THEN 0 WHEN 1 THEN 1 WHEN 2 THEN -128 WHEN 3 THEN 32767 WHEN 4 THEN -8388608
    WHEN 5 THEN 2147483647 WHEN 6 THEN -140737488355328 WHEN 7 THEN 9223372036854775807
    WHEN 8 THEN -9223372036854775808 WHEN 9 THEN -0.0 WHEN 10 THEN 1e300 ELSE 'äöü' END
FROM n;
)",
                     rows, bigEvery, bigBytes);
}

// The row fields feed fillScript, and reserved is the number of bytes kept free at the end of each
// page. The name is more than a label: one that contains "ptrmap" also turns on incremental
// auto-vacuum.
struct shape {
  const char* name;
  int pageSize;
  int reserved;
  int rows;
  int bigEvery;
  int bigBytes;
  const char* extra;  // more SQL after the rows
};

TEST(SQLiteReader, ReadsEveryShapeLikeSQLite) {
  const shape shapes[] = {
      {"512-three-levels", 512, 0, 3000, 40, 2000, ""},
      {"4096-reserved", 4096, 32, 1500, 40, 30000, ""},
      {"65536-overflow", 65536, 0, 400, 20, 300000, ""},
      {"1024-index-freelist-ptrmap", 1024, 0, 2000, 50, 5000,
       "CREATE INDEX t_d ON t (d); CREATE INDEX t_c ON t (c); DELETE FROM t WHERE rowid % 3 = 0;"},
  };
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.name);
    tempDir dir;
    std::string db = dir / "x.sqlite";
    // The page size has to be set before the first table is created, since a database with content
    // keeps the size it has.
    std::string script = fmt::format("PRAGMA page_size={};\n", s.pageSize);
    // Auto-vacuum also has to be chosen before any table exists, hence its place ahead of the fill
    // script.
    if (std::string_view(s.name).find("ptrmap") != std::string_view::npos) script += "PRAGMA auto_vacuum=INCREMENTAL;\n";
    script += fillScript(s.rows, s.bigEvery, s.bigBytes);
    script += s.extra;
    // The reserve applies to the existing pages only once VACUUM rewrites the file.
    if (s.reserved) script += fmt::format("\n.filectrl reserve_bytes {}\nVACUUM;\n", s.reserved);
    runSQLite(db, script);
    size_t expect = s.rows;
    // The delete removes the rowids divisible by 3: of 2000 rows, 666 go and 1334 stay.
    if (std::string_view(s.extra).find("DELETE") != std::string_view::npos) expect = s.rows - s.rows / 3;
    compareTable(db, "t", expect);

    auto src = sqliteSource::open(localReader(db));
    ASSERT_TRUE(src);
    EXPECT_EQ((*src)->pageSize(), s.pageSize);
    // For the reserved shape this is 4096 - 32 = 4064, the space left for content in each page.
    EXPECT_EQ((*src)->usable(), s.pageSize - s.reserved);
    std::string file = readAll(db);
    EXPECT_EQ((*src)->ident().Pages * static_cast<uint64_t>(s.pageSize), file.size());
  }
}

// Without these checks the comparison above could pass on databases that never reach deep trees,
// overflow, free-list or pointer-map pages.
TEST(SQLiteReader, FixturesHaveTheShapesTheyClaim) {
  tempDir dir;
  std::string db = dir / "x.sqlite";
  runSQLite(db, "PRAGMA page_size=512;\n" + fillScript(3000, 40, 2000));
  // dbstat's path gets one "/" per level: a three-level tree has leaves at depth 2.
  std::string depth = runSQLite(
      db, "SELECT max(length(path) - length(replace(path, '/', ''))) FROM dbstat WHERE name = 't';\n");
  // The root's path "/" has one slash, a child such as "/000/" two, and a page below that three.
  EXPECT_GE(std::stoi(depth), 3) << "not a three-level tree";
  std::string over = runSQLite(db, "SELECT count(*) FROM dbstat WHERE name = 't' AND pagetype = 'overflow';\n");
  EXPECT_GT(std::stoi(over), 0);

  std::string db2 = dir / "y.sqlite";
  runSQLite(db2, "PRAGMA page_size=1024;\nPRAGMA auto_vacuum=INCREMENTAL;\n" + fillScript(2000, 50, 5000) +
                     "CREATE INDEX t_d ON t (d); DELETE FROM t WHERE rowid % 3 = 0;\n");
  std::string h = readAll(db2);
  // Offset 36 of the header counts the free pages, which the DELETE is there to produce.
  ByteReader freeList(std::string_view(h).substr(36, 4));
  EXPECT_GT(freeList.u32be(), 0u) << "no free-list pages";
  // Offset 52 is nonzero only in auto-vacuum databases, the kind that carries pointer-map pages.
  ByteReader ptrmap(std::string_view(h).substr(52, 4));
  EXPECT_GT(ptrmap.u32be(), 0u) << "no pointer-map pages";
}

TEST(SQLiteReader, ShortRowsAfterAddColumn) {
  tempDir dir;
  std::string db = dir / "x.sqlite";
  runSQLite(db, R"(
CREATE TABLE ZASSET (Z_PK INTEGER PRIMARY KEY, ZDIRECTORY VARCHAR, ZFILENAME VARCHAR);
INSERT INTO ZASSET VALUES (1, 'DCIM/100APPLE', 'IMG_0001.HEIC'), (2, 'DCIM/100APPLE', 'IMG_0002.JPG');
ALTER TABLE ZASSET ADD COLUMN ZWIDTH INTEGER;
ALTER TABLE ZASSET ADD COLUMN ZDURATION FLOAT;
INSERT INTO ZASSET VALUES (3, 'DCIM/101APPLE', 'IMG_0003.MOV', 1920, 3);
)");
  auto src = sqliteSource::open(localReader(db));
  ASSERT_TRUE(src);
  auto t = (*src)->findTable("ZASSET");
  ASSERT_TRUE(t);
  auto cols = parseTableColumns(t->sql);
  ASSERT_EQ(cols, (std::vector<std::string>{"Z_PK", "ZDIRECTORY", "ZFILENAME", "ZWIDTH", "ZDURATION"}));
  auto rows = (*src)->tableRows(t->root);
  ASSERT_TRUE(rows);
  // Keying by rowid keeps the checks below independent of the order in which rows are returned.
  std::map<int64_t, sqliteRow> byID;
  for (auto& r : *rows) byID[r.rowid] = r;
  ASSERT_EQ(byID.size(), 3u);
  EXPECT_EQ(byID[1].vals.size(), 3u);  // written before the columns were added
  EXPECT_EQ(byID[1].vals[0].kind, 'n');  // INTEGER PRIMARY KEY: the rowid carries it
  EXPECT_EQ(byID[1].vals[2].asText(), "IMG_0001.HEIC");
  ASSERT_EQ(byID[3].vals.size(), 5u);
  EXPECT_EQ(byID[3].vals[3].asInt(), 1920);
  EXPECT_EQ(byID[3].vals[4].asFloat(), 3.0);  // a whole REAL is stored as an integer
  EXPECT_EQ(byID[3].vals[4].kind, 'i');
  // Naming Z_PK lets the comparison put the rowid where the record holds a null. The two added
  // columns of rows 1 and 2 are compared as null.
  compareTable(db, "ZASSET", 3, "Z_PK");
}

TEST(SQLiteReader, HeaderPageSizes) {
  struct tc {
    uint16_t field;
    int want;  // 0: refused
  };
  // A two-byte field cannot hold 65536, so 1 stands for it. 1000 is refused as no power of two,
  // and 256 as below the minimum of 512.
  for (auto c : {tc{1, 65536}, tc{1024, 1024}, tc{512, 512}, tc{1000, 0}, tc{256, 0}}) {
    std::string h(100, '\0');
    // The length is given because the signature's 16th byte is a zero, at which a plain C string
    // would end.
    h.replace(0, 16, std::string("SQLite format 3\0", 16));
    // The field is stored high byte first: 1024 is written as 4, 0.
    h[16] = static_cast<char>(c.field >> 8);
    h[17] = static_cast<char>(c.field & 0xFF);
    h[31] = 7;   // 7 pages
    h[27] = 42;  // change counter
    // Offset and length are ignored, which is enough as these checks need nothing beyond the
    // 100-byte header.
    auto rd = [&](int64_t, int) -> Result<std::string> { return h; };
    sqliteIdent id;
    // readSQLiteIdent only reports success or failure; the reason for a refusal is checked through
    // open below.
    EXPECT_EQ(readSQLiteIdent(rd, id), c.want != 0) << c.field;
    auto src = sqliteSource::open(rd);
    if (c.want) {
      ASSERT_TRUE(src);
      EXPECT_EQ(id, (sqliteIdent{c.want, 7, 42}));
    } else {
      ASSERT_FALSE(src);
      EXPECT_EQ(src.error().text(), fmt::format("unsupported SQLite page size {}", c.field));
    }
  }
  // These 15 bytes are one short of the signature, so a short read must count as no database and
  // not as a failed read.
  auto shortRd = [](int64_t, int) -> Result<std::string> { return std::string("SQLite format 3"); };
  auto src = sqliteSource::open(shortRd);
  ASSERT_FALSE(src);
  EXPECT_EQ(src.error().text(), "not a SQLite 3 database");
  auto failRd = [](int64_t, int) -> Result<std::string> { return fail(newError("link down")); };
  src = sqliteSource::open(failRd);
  ASSERT_FALSE(src);
  // A failed read keeps its cause in the text, which sets it apart from a file of the wrong kind.
  EXPECT_EQ(src.error().text(), "reading the SQLite header failed: link down");
}

TEST(SQLiteReader, Varints) {
  std::vector<uint8_t> nine(9, 0xFF);
  auto v = sqliteVarint(nine, 0);
  ASSERT_TRUE(v);
  // Eight bytes give 7 bits each and the ninth gives all 8, so 56 + 8 = 64 bits are set.
  EXPECT_EQ(v->value, ~uint64_t{0});
  EXPECT_EQ(v->length, 9u);
  // Each of the eight bytes says that another follows, so the varint ends before its ninth byte.
  std::vector<uint8_t> eight(8, 0x80);
  auto bad = sqliteVarint(eight, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "truncated SQLite varint");
  std::vector<uint8_t> two{0x81, 0x00};
  // The first byte adds 1 × 128 and the second adds 0. Starting at offset 2, one past the last
  // byte, has to fail too.
  EXPECT_EQ(sqliteVarint(two, 0)->value, 128u);
  EXPECT_FALSE(sqliteVarint(two, 2));
}

TEST(SQLiteReader, RecordErrors) {
  // Header size 2, serial type 10 (reserved).
  std::vector<uint8_t> reserved{0x02, 0x0A};
  auto r = parseRecord(reserved);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "SQLite serial type 10 is reserved");
  // A text of 4 bytes in a payload that holds 2.
  std::vector<uint8_t> past{0x02, 0x15, 'a', 'b'};
  r = parseRecord(past);
  // Serial type 0x15 is 21, an odd number from 13 up, which means text of (21 - 13) / 2 = 4 bytes.
  // The 0 in the message is the value's index in the record.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "SQLite record value 0 runs past the payload");
  // A header size of 9 cannot fit in a payload of two bytes.
  std::vector<uint8_t> bigHeader{0x09, 0x01};
  r = parseRecord(bigHeader);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "SQLite record header size 9 is invalid");
}

TEST(SQLiteReader, ColumnNamesFromCreateText) {
  auto cols = parseTableColumns(
      "CREATE TABLE x (A INTEGER PRIMARY KEY, B VARCHAR(10), \"C D\" TEXT, CONSTRAINT X UNIQUE (B))");
  // The brackets of VARCHAR(10) and UNIQUE (B) must not end the column list, and the CONSTRAINT
  // entry gives no name.
  EXPECT_EQ(cols, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_TRUE(parseTableColumns("CREATE TABLE x").empty());
  // A table constraint between two columns is skipped without ending the list, and c is found
  // although the closing bracket is absent.
  EXPECT_EQ(parseTableColumns("CREATE TABLE x ([a] INT, `b`, PRIMARY KEY (a), c"),
            (std::vector<std::string>{"a", "b", "c"}));
}

// A file of `pages` pages whose header is valid; every read is recorded.
struct fakeFile {
  int pageSize = 4096;
  uint32_t pages = 4000;
  std::vector<std::pair<int64_t, int>> reads;

  sqliteReadFn reader() {
    // The function holds a pointer to this object, so the fakeFile has to stay in place for as
    // long as a source reads through it.
    return [this](int64_t off, int len) -> Result<std::string> {
      reads.emplace_back(off, len);
      std::string out(static_cast<size_t>(len), '\0');
      // Only a read from offset 0 carries the header; elsewhere the content is zeros, since these
      // tests look at which ranges are asked for.
      if (off == 0) {
        out.replace(0, 16, std::string("SQLite format 3\0", 16));
        out[16] = static_cast<char>(pageSize >> 8);
        out[17] = static_cast<char>(pageSize & 0xFF);
        out[28] = static_cast<char>(pages >> 24);
        out[29] = static_cast<char>(pages >> 16);
        out[30] = static_cast<char>(pages >> 8);
        out[31] = static_cast<char>(pages);
      }
      return out;
    };
  }
};

TEST(SQLiteReader, SerialPrefetchReadsRunsInPieces) {
  fakeFile f;
  auto src = sqliteSource::open(f.reader());
  ASSERT_TRUE(src);
  // Opening the source has already read the header, so the record is cleared to count only what
  // prefetch asks for.
  f.reads.clear();
  ASSERT_TRUE((*src)->prefetch({4, 5, 6, 9}));
  ASSERT_EQ(f.reads.size(), 2u);
  // Pages are numbered from 1, so page 4 starts at 3 × 4096. Pages 4 to 6 are adjacent and share
  // one read, while the gap before 9 starts another.
  EXPECT_EQ(f.reads[0], (std::pair<int64_t, int>{3 * 4096, 3 * 4096}));
  EXPECT_EQ(f.reads[1], (std::pair<int64_t, int>{8 * 4096, 4096}));

  f.reads.clear();
  std::vector<uint32_t> run;
  for (uint32_t p = 1; p <= 3000; ++p) run.push_back(p);
  ASSERT_TRUE((*src)->prefetch(run));
  ASSERT_EQ(f.reads.size(), 2u);
  // A run is cut after 2048 pages, which is 8 MiB at this page size, and the remaining 3000 - 2048
  // = 952 pages form the second read.
  EXPECT_EQ(f.reads[0].second, 2048 * 4096);
  EXPECT_EQ(f.reads[1], (std::pair<int64_t, int>{2048LL * 4096, 952 * 4096}));

  // Page 4000 is the last valid one, so a single page beyond it fails the whole call.
  auto past = (*src)->prefetch({3999, 4000, 4001});
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().text(), "SQLite page 4001 is past the end of the database (4000 pages)");
}

TEST(SQLiteReader, BatchPathFromEightPages) {
  fakeFile f;
  auto src = sqliteSource::open(f.reader());
  ASSERT_TRUE(src);
  std::vector<std::vector<uint32_t>> asked;
  (*src)->batch = [&](const std::vector<uint32_t>& pages, int size) -> Result<std::map<uint32_t, std::string>> {
    asked.push_back(pages);
    std::map<uint32_t, std::string> out;
    for (uint32_t p : pages) out[p] = std::string(static_cast<size_t>(size), 'x');
    return out;
  };
  f.reads.clear();
  ASSERT_TRUE((*src)->prefetch({10, 11, 12, 13, 14, 15, 16}));  // 7 pages: the serial path
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(f.reads.size(), 1u);
  // The number of pages asked for selects the batch path, not the number missing: eight are asked
  // for, but the seven already cached are left out of the request.
  ASSERT_TRUE((*src)->prefetch({10, 11, 12, 13, 14, 15, 16, 20}));  // 8: batched, only page 20 missing
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], (std::vector<uint32_t>{20}));
  ASSERT_TRUE((*src)->prefetch({10, 11, 12, 13, 14, 15, 16, 20}));  // all cached: nothing fetched
  EXPECT_EQ(asked.size(), 1u);

  (*src)->batch = [&](const std::vector<uint32_t>& pages, int) -> Result<std::map<uint32_t, std::string>> {
    // The reply holds only the first page and that one is too short. Pages 30 to 37 are not
    // cached, so the request is sure to reach this function.
    return std::map<uint32_t, std::string>{{pages[0], std::string(100, 'x')}};
  };
  auto r = (*src)->prefetch({30, 31, 32, 33, 34, 35, 36, 37});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "SQLite page 30 came back with 100 bytes, want 4096");
}

TEST(SQLiteReader, OversizedPayloadIsRefusedBeforeReading) {
  fakeFile f;
  f.pages = 10;
  auto src = sqliteSource::open(f.reader());
  ASSERT_TRUE(src);
  // A cell claiming 2^56 payload bytes on a 10-page file.
  std::string pg(4096, '\0');
  const unsigned char cellBytes[] = {0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x01};
  // The first eight bytes each announce another, so the length takes nine bytes and equals 1
  // shifted left by 7 × 7 + 8 = 57 bits. The final 0x01 is the rowid.
  pg.replace(100, sizeof cellBytes, reinterpret_cast<const char*>(cellBytes), sizeof cellBytes);
  sqliteSource::cellPayload out;
  auto r = (*src)->tableCellPayload(pg, 100, out);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("SQLite cell payload of ")) << r.error().text();
  EXPECT_FALSE((*src)->tableCellPayload(pg, 5000, out));
  // At the page's last byte a length of 0 can still be read, but no byte is left for the rowid.
  // Offset 5000 lies outside the page altogether.
  EXPECT_FALSE((*src)->tableCellPayload(pg, 4095, out));
}

// ---- damaged files ----

// The page number of the first page dbstat lists for `name` with `type`.
std::vector<int> pagesOf(const std::string& db, const std::string& name, const std::string& type) {
  // Ordering by path lists overflow pages in the order of their chain, which the damage cases rely
  // on when they index the result.
  std::string out = runSQLite(db, "SELECT pageno FROM dbstat WHERE name = '" + name + "' AND pagetype = '" + type +
                                      "' ORDER BY path;\n");
  std::vector<int> pages;
  std::istringstream in(out);
  int p;
  while (in >> p) pages.push_back(p);
  return pages;
}

Result<size_t> readWholeTable(const std::string& db, const std::string& table) {
  // Each TRY returns the first error at once, so a caller sees the failure of opening, finding the
  // table or reading its rows through one result.
  auto src = TRY(sqliteSource::open(localReader(db)));
  auto t = TRY(src->findTable(table));
  auto rows = TRY(src->tableRows(t.root));
  return rows.size();
}

void patchU32(std::string& file, size_t off, uint32_t v) {
  // SQLite stores its integers high byte first, so k = 0 writes bits 24 to 31.
  for (int k = 0; k < 4; ++k) file[off + k] = static_cast<char>(v >> (24 - 8 * k));
}

TEST(SQLiteReader, DamagedFilesGiveErrors) {
  tempDir dir;
  std::string good = dir / "good.sqlite";
  runSQLite(good, R"(PRAGMA page_size=512;
CREATE TABLE big (v);
INSERT INTO big VALUES (zeroblob(5000));
CREATE TABLE t (v);
INSERT INTO t VALUES ('QQQQQQQQ');
CREATE TABLE u (a, b);
WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 300) INSERT INTO u SELECT x, 'row' || x FROM n;
CREATE INDEX u_b ON u (b);
)");
  const std::string base = readAll(good);
  auto overflow = pagesOf(good, "big", "overflow");
  // The cycle case needs a second page that can point back to the first. Reading the undamaged
  // table next shows that later errors come from the patches.
  ASSERT_GE(overflow.size(), 3u);
  ASSERT_TRUE(readWholeTable(good, "big"));

  struct tc {
    const char* name;
    std::function<void(std::string&)> damage;
    std::string table;
    std::string want;  // part of the error text
  };
  const size_t ps = 512;
  // An overflow page begins with the number of the next one, so a patch at (page - 1) × 512
  // redirects the chain. 0x7FFFFF00 is the 2147483392 expected in the message.
  const std::vector<tc> cases = {
      {"overflow cycle",
       [&](std::string& f) { patchU32(f, (overflow[1] - 1) * ps, static_cast<uint32_t>(overflow[0])); },
       "big", "SQLite overflow chain loops at page"},
      {"overflow past the page count",
       [&](std::string& f) { patchU32(f, (overflow.front() - 1) * ps, 0x7FFFFF00u); },
       "big", "SQLite page 2147483392 is past the end of the database"},
      {"reserved serial type",
       [&](std::string& f) {
         // The bytes before the text are the record header: its size 2, then serial type 0x1d = 29
         // = 13 + 2 × 8 for eight characters. The explicit length 10 covers both and the text.
         auto at = f.find(std::string("\x02\x1dQQQQQQQQ", 10));
         ASSERT_NE(at, std::string::npos);
         f[at + 1] = 0x0A;
       },
       "t", "SQLite serial type 10 is reserved"},
      {"truncated file", [&](std::string& f) { f.resize(f.size() / 2); }, "u", "came back short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages its own copy of the good bytes, so no damage carries over to the next.
    std::string file = base;
    c.damage(file);
    std::string path = dir / "bad.sqlite";
    writeAll(path, file);
    auto r = readWholeTable(path, c.table);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(c.want), std::string::npos) << r.error().text();
  }

  // A table whose root names an index page, written through sqlite3's own
  // writable schema.
  std::string idx = dir / "idx.sqlite";
  writeAll(idx, base);
  // The index root is a valid page within the file, so neither the range check nor a short read
  // can explain the refusal; only the page's type is wrong.
  std::string root = runSQLite(idx, "SELECT rootpage FROM sqlite_master WHERE name = 'u_b';\n");
  runSQLite(idx, "PRAGMA writable_schema=ON;\nUPDATE sqlite_master SET rootpage = " + trimSpace(root) +
                     " WHERE name = 'u';\n");
  auto r = readWholeTable(idx, "u");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().ends_with("expected a table page")) << r.error().text();
  EXPECT_NE(r.error().text().find("has type 0x"), std::string::npos);
}

TEST(SQLiteReader, CancelledContextStopsTheScan) {
  tempDir dir;
  std::string db = dir / "x.sqlite";
  // With 500 rows and a step of 1000 no large text is made, and row 7 gets a blob of just 10
  // bytes. The rows still span many pages of 512 bytes.
  runSQLite(db, "PRAGMA page_size=512;\n" + fillScript(500, 1000, 10));
  auto src = sqliteSource::open(localReader(db));
  ASSERT_TRUE(src);
  auto t = (*src)->findTable("t");
  ASSERT_TRUE(t);
  Context ctx = Context::withCancel(Context::background());
  // Opening and finding the table come before the cancellation, so the error can only arise from
  // the row scan.
  ctx.cancel();
  (*src)->ctx = ctx;
  auto rows = (*src)->tableRows(t->root);
  ASSERT_FALSE(rows);
  // The error is matched by kind and not by its text.
  EXPECT_TRUE(is(rows.error(), errCanceled()));
}

}  // namespace
}  // namespace lumen
