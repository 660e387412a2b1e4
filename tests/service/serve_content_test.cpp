// serveContent through curl: byte ranges (single, suffix, open, several,
// past the end, If-Range) and conditional requests.
#include <gtest/gtest.h>

#include "service/serve_content.h"
#include "service_fixture.h"

namespace lumen {
namespace {

using namespace svctest;

// Checks what serveContent puts on the wire by asking a live loopback server for a 100-byte file
// through curl and comparing the raw reply text. The fixture writes the file, adds one route for
// it before the server is built, and learns the file's Last-Modified text from a first HEAD
// request, so that conditional rows can send it back. The tests that use the server go through
// get(), which returns status line, headers and body as one string. The last test needs no server
// and calls parseRange directly.
std::string hundredBytes() {
  std::string s;
  for (int i = 0; i < 100; i++) s += char('A' + i % 26);
  return s;
}

class ServeContent : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = std::make_unique<tempDir>();
    path_ = *file_ / "clip.mov";
    writeFile(path_, hundredBytes());
    // The route outlives this function, so it captures its own copy of the path and not the
    // fixture.
    std::string p = path_;
    // The apiServer constructor calls this hook while it builds its routes, so it has to be set
    // before the server is made.
    apiServer::extraRoutes = [p](httpRouter& r) {
      r.handle("GET", "/api/test-file", [p](Request& req, ResponseWriter& w) {
        auto src = fileSource::open(p);
        if (!src) return httpError(w, src.error().text(), 500);
        // The tag is sent only on request, so the date rows run against a reply that has no ETag.
        // It must be in the header before serveContent judges the conditions.
        if (req.query("etag") == "1") w.header().set("ETag", "\"v1\"");
        serveContent(w, req, "clip.mov", (*src)->modTime(), **src);
      });
    };
    api_ = std::make_unique<apiServer>();
    // The hook is static and would otherwise add this route to the next apiServer built in the
    // process.
    apiServer::extraRoutes = nullptr;
    auto head = curl(api_->dir.path(), {"-I", api_->url("/api/test-file")});
    auto at = head.out.find("Last-Modified: ");
    ASSERT_NE(at, std::string::npos) << head.out;
    // "Last-Modified: " is 15 characters long, so the value starts at at + 15 and runs up to the
    // line's CRLF.
    lastModified_ = head.out.substr(at + 15, head.out.find("\r\n", at) - at - 15);
  }

  // Status line code, then the headers and body as curl shows them with -i.
  testing::processResult get(std::vector<std::string> args, const std::string& query = "") {
    args.insert(args.begin(), "-i");
    args.push_back(api_->url("/api/test-file" + query));
    return curl(api_->dir.path(), args);
  }

  std::unique_ptr<tempDir> file_;
  std::string path_;
  std::unique_ptr<apiServer> api_;
  std::string lastModified_;
};

// With 100 bytes, "-10" starts at 100 - 10 = 90 and "98-500" is cut to 98-99. A suffix longer than
// the file still counts as a range and gives 206. "0-99,0-99" asks for 200 bytes, more than the
// file holds, and gets the plain file with 200. The "items" unit goes in as a header because -r
// writes "bytes=" itself.
TEST_F(ServeContent, RangeTable) {
  const std::string all = hundredBytes();
  struct row {
    std::string name;
    std::vector<std::string> args;
    std::string status;
    std::string header;
    std::string body;  // the body's exact text, or "" not to check
  };
  for (const row& r : std::vector<row>{
           {"whole", {}, "200 OK", "Accept-Ranges: bytes", all},
           {"single", {"-r", "0-9"}, "206 Partial Content", "Content-Range: bytes 0-9/100", all.substr(0, 10)},
           {"suffix", {"-r", "-10"}, "206 Partial Content", "Content-Range: bytes 90-99/100", all.substr(90)},
           {"open", {"-r", "95-"}, "206 Partial Content", "Content-Range: bytes 95-99/100", all.substr(95)},
           {"end past the size", {"-r", "98-500"}, "206 Partial Content", "Content-Range: bytes 98-99/100",
            all.substr(98)},
           {"suffix longer than the file", {"-r", "-500"}, "206 Partial Content", "Content-Range: bytes 0-99/100", all},
           {"past the end", {"-r", "100-200"}, "416 Requested Range Not Satisfiable", "Content-Range: bytes */100", ""},
           {"not bytes", {"-H", "Range: items=0-1"}, "416 Requested Range Not Satisfiable", "", ""},
           {"backwards", {"-r", "9-2"}, "416 Requested Range Not Satisfiable", "", ""},
           {"more than the whole", {"-r", "0-99,0-99"}, "200 OK", "Content-Length: 100", all},
           {"type from the name", {}, "200 OK", "Content-Type: video/quicktime", ""},
       }) {
    SCOPED_TRACE(r.name);
    auto got = get(r.args);
    // "HTTP/1.1 " takes nine characters, so the comparison starts at the status code.
    EXPECT_EQ(got.out.substr(9, r.status.size()), r.status) << got.out;
    // The added CRLF makes the value end there, so a longer value with the same beginning does not
    // match.
    if (!r.header.empty()) EXPECT_NE(got.out.find(r.header + "\r\n"), std::string::npos) << got.out;
    if (!r.body.empty()) {
      auto sep = got.out.find("\r\n\r\n");
      EXPECT_EQ(got.out.substr(sep + 4), r.body);
    }
  }
}

TEST_F(ServeContent, SeveralRangesAreMultipart) {
  auto got = get({"-r", "0-4,10-14"});
  EXPECT_EQ(got.out.substr(9, 3), "206");
  auto ct = got.out.find("Content-Type: multipart/byteranges; boundary=");
  ASSERT_NE(ct, std::string::npos) << got.out;
  // The searched text is 45 characters long; what follows it up to the CRLF is the boundary, which
  // the test takes from the reply because it cannot know it beforehand.
  std::string boundary = got.out.substr(ct + 45, got.out.find("\r\n", ct) - ct - 45);
  auto body = got.out.substr(got.out.find("\r\n\r\n") + 4);
  const std::string all = hundredBytes();
  // The first delimiter has no CRLF before it, the later ones do, and the last one ends in two
  // more dashes. Each part repeats the file's own type, since the outer header names only the
  // multipart type.
  std::string want = "--" + boundary + "\r\nContent-Range: bytes 0-4/100\r\nContent-Type: video/quicktime\r\n\r\n" +
                     all.substr(0, 5) + "\r\n--" + boundary +
                     "\r\nContent-Range: bytes 10-14/100\r\nContent-Type: video/quicktime\r\n\r\n" + all.substr(10, 5) +
                     "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(body, want);
  // The length covers the delimiters and part headers too, not just the 5 + 5 bytes of data.
  EXPECT_NE(got.out.find("Content-Length: " + std::to_string(want.size()) + "\r\n"), std::string::npos) << got.out;
}

// The same weak tag gives two results: If-Range needs a strong match, so W/"v1" falls back to the
// whole file with 200, while If-None-Match compares weakly and answers 304. A date that cannot be
// read is ignored, as if the header had not been sent.
TEST_F(ServeContent, ConditionalTable) {
  struct row {
    std::string name;
    std::vector<std::string> args;
    std::string query;
    std::string status;
  };
  for (const row& r : std::vector<row>{
           {"If-Range with the tag", {"-r", "0-9", "-H", "If-Range: \"v1\""}, "?etag=1", "206"},
           {"If-Range with another tag", {"-r", "0-9", "-H", "If-Range: \"v0\""}, "?etag=1", "200"},
           {"If-Range with a weak tag", {"-r", "0-9", "-H", "If-Range: W/\"v1\""}, "?etag=1", "200"},
           {"If-Range with the date", {"-r", "0-9", "-H", "If-Range: " + lastModified_}, "", "206"},
           {"If-Range with an old date", {"-r", "0-9", "-H", "If-Range: Mon, 02 Jan 2006 15:04:05 GMT"}, "", "200"},
           {"If-None-Match same", {"-H", "If-None-Match: \"v1\""}, "?etag=1", "304"},
           {"If-None-Match weak same", {"-H", "If-None-Match: W/\"v1\""}, "?etag=1", "304"},
           {"If-None-Match star", {"-H", "If-None-Match: *"}, "?etag=1", "304"},
           {"If-None-Match other", {"-H", "If-None-Match: \"v2\", \"v3\""}, "?etag=1", "200"},
           {"If-Modified-Since same", {"-H", "If-Modified-Since: " + lastModified_}, "", "304"},
           {"If-Modified-Since old", {"-H", "If-Modified-Since: Mon, 02 Jan 2006 15:04:05 GMT"}, "", "200"},
           {"If-Modified-Since unreadable", {"-H", "If-Modified-Since: yesterday"}, "", "200"},
           {"If-Match other", {"-H", "If-Match: \"v2\""}, "?etag=1", "412"},
           {"If-Match same", {"-H", "If-Match: \"v1\""}, "?etag=1", "200"},
           {"If-Unmodified-Since old", {"-H", "If-Unmodified-Since: Mon, 02 Jan 2006 15:04:05 GMT"}, "", "412"},
           {"If-Unmodified-Since same", {"-H", "If-Unmodified-Since: " + lastModified_}, "", "200"},
       }) {
    SCOPED_TRACE(r.name);
    auto got = get(r.args, r.query);
    EXPECT_EQ(got.out.substr(9, 3), r.status) << got.out.substr(0, 400);
    if (r.status == "304") EXPECT_EQ(got.out.find("Content-Length"), std::string::npos);
  }
}

// The length is that of the range, 19 - 10 + 1 = 10, and the output stops at the blank line
// because HEAD carries no body.
TEST_F(ServeContent, HeadWithRangeHasHeadersOnly) {
  auto got = get({"-I", "-r", "10-19"});
  EXPECT_EQ(got.out.substr(9, 3), "206");
  EXPECT_NE(got.out.find("Content-Length: 10\r\n"), std::string::npos) << got.out;
  EXPECT_TRUE(got.out.ends_with("\r\n\r\n")) << got.out;
}

TEST(RangeParser, Table) {
  struct row {
    std::string in;
    int64_t size;
    // Each range is a start and a length, not a start and an end: the last 3 of 10 bytes are {7,
    // 3}.
    std::vector<byteRange> want;
    rangeError err;
  };
  // A range outside the file is dropped as long as another one fits, so "0-1,20-30" leaves {0, 2}
  // without an error; noOverlap is for when none is left. An empty header is no error either. The
  // 20-digit start does not fit in 64 bits and counts as invalid.
  for (const row& r : std::vector<row>{{"", 10, {}, rangeError::none},
                                       {"bytes=0-0", 10, {{0, 1}}, rangeError::none},
                                       {"bytes=-3", 10, {{7, 3}}, rangeError::none},
                                       {"bytes=-0", 10, {}, rangeError::noOverlap},
                                       {"bytes=5-", 10, {{5, 5}}, rangeError::none},
                                       {"bytes=10-", 10, {}, rangeError::noOverlap},
                                       {"bytes=0-1, 4-5", 10, {{0, 2}, {4, 2}}, rangeError::none},
                                       {"bytes=0-1,20-30", 10, {{0, 2}}, rangeError::none},
                                       {"bytes=a-b", 10, {}, rangeError::invalid},
                                       {"bytes=99999999999999999999-", 10, {}, rangeError::invalid},
                                       {"bytes=3", 10, {}, rangeError::invalid},
                                       {"bytes=0-1", 0, {}, rangeError::noOverlap}}) {
    rangeError err;
    EXPECT_EQ(parseRange(r.in, r.size, err), r.want) << r.in;
    EXPECT_EQ(err, r.err) << r.in;
  }
}

}  // namespace
}  // namespace lumen
