// Conditional and ranged serving of a seekable source.
#include "service/serve_content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "frame/format.h"
#include "service/multipart.h"

namespace lumen {

using sysTime = std::chrono::system_clock::time_point;

// An offset at or past the end reads as 0 bytes, while a negative one is an error. With 10 bytes
// held, reading 8 at offset 6 copies 4.
Result<size_t> bytesSource::readAt(int64_t off, char* buf, size_t n) {
  if (off < 0) return fail(newError("negative offset"));
  if (off >= size()) return size_t(0);
  size_t k = std::min(n, size_t(size() - off));
  std::memcpy(buf, bytes_.data() + off, k);
  return k;
}

// The descriptor passes to the returned object only on success; the failing check below has to
// close it itself.
Result<std::unique_ptr<fileSource>> fileSource::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errorf("open {}: {}", path, errnoText(errno)));
  struct stat st{};
  // Directories, devices and pipes are refused because ranged serving needs a fixed size and
  // positioned reads. Size and time come from the open descriptor, so they describe the very file
  // being read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(errorf("open {}: not a regular file", path));
  }
  auto mtime = sysTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  return std::unique_ptr<fileSource>(new fileSource(fd, st.st_size, mtime));
}

fileSource::~fileSource() { ::close(fd_); }

Result<size_t> fileSource::readAt(int64_t off, char* buf, size_t n) {
  for (;;) {
    // pread leaves the descriptor's file position alone, so reads at different offsets do not
    // depend on each other. A call interrupted by a signal is repeated; a short read is returned
    // as it is.
    ssize_t k = ::pread(fd_, buf, n, off);
    if (k >= 0) return size_t(k);
    if (errno != EINTR) return fail(errorf("read: {}", errnoText(errno)));
  }
}

// HTTP dates carry whole seconds, so the fraction of the time is lost here; the date checks in
// serveContent therefore compare seconds too.
std::string httpDate(sysTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<sysTime> parseHTTPDate(std::string_view s) {
  std::string text(s);
  // Each form is tried with a fresh tm, so fields filled by a failed attempt do not leak into the
  // next.
  for (const char* f : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), f, &tm);
    // The form must consume the whole text; trailing characters rule it out.
    if (!end || *end != '\0') continue;
    // The clock counts nanoseconds in 64 bits (years 1678 to 2262); a date
    // outside that is no date this server could ever compare.
    const std::time_t secs = timegm(&tm);
    // About 9.22 billion seconds, the most that still fits in 64 bits once multiplied to
    // nanoseconds.
    constexpr std::time_t kLimit = std::numeric_limits<int64_t>::max() / 1000000000;
    if (secs == std::time_t(-1) || secs > kLimit || secs < -kLimit) return std::nullopt;
    return std::chrono::system_clock::from_time_t(secs);
  }
  return std::nullopt;
}

// The extension runs from the last dot and is compared in lower case: "IMG.1.HEIC" gives ".heic".
// A name with no dot or an unlisted extension gives an empty string, which makes serveContent look
// at the first bytes instead.
std::string mimeByName(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext = toLower(name.substr(dot));
  static const std::pair<const char*, const char*> table[] = {
      {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"},      {".png", "image/png"},
      {".gif", "image/gif"},   {".webp", "image/webp"},      {".heic", "image/heic"},
      {".heif", "image/heif"}, {".avif", "image/avif"},      {".bmp", "image/bmp"},
      {".tif", "image/tiff"},  {".tiff", "image/tiff"},      {".dng", "image/x-adobe-dng"},
      {".mp4", "video/mp4"},   {".m4v", "video/x-m4v"},      {".mov", "video/quicktime"},
      {".3gp", "video/3gpp"},  {".aae", "application/xml"},  {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},                 {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},                   {".js", "text/javascript; charset=utf-8"},
      {".svg", "image/svg+xml"}, {".pdf", "application/pdf"},
  };
  for (const auto& [e, t] : table) {
    if (ext == e) return t;
  }
  return {};
}

// Ranges come back in request order, neither sorted nor merged. A syntax error voids the whole
// list, but a range outside the size is merely dropped while another one fits: "bytes=0-9,500-"
// against size 100 gives start 0, length 10.
std::vector<byteRange> parseRange(std::string_view value, int64_t size, rangeError& err) {
  err = rangeError::none;
  std::vector<byteRange> out;
  if (value.empty()) return out;
  constexpr std::string_view prefix = "bytes=";
  if (!value.starts_with(prefix)) {
    err = rangeError::invalid;
    return {};
  }
  auto parseNum = [](std::string_view t, int64_t& v) {
    // Eighteen digits always fit in int64_t, so the loop cannot overflow; longer numbers count as
    // invalid.
    if (t.empty() || t.size() > 18) return false;
    v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    return true;
  };
  bool noOverlap = false;
  std::string_view rest = value.substr(prefix.size());
  while (true) {
    size_t comma = rest.find(',');
    std::string item = trimSpace(rest.substr(0, comma));
    // Empty list items are skipped, so "bytes=0-1,,5-6" gives two ranges.
    if (!item.empty()) {
      size_t dash = item.find('-');
      if (dash == std::string::npos) {
        err = rangeError::invalid;
        return {};
      }
      std::string a = trimSpace(std::string_view(item).substr(0, dash));
      std::string b = trimSpace(std::string_view(item).substr(dash + 1));
      byteRange r;
      if (a.empty()) {
        int64_t n;
        if (!parseNum(b, n)) {
          err = rangeError::invalid;
          return {};
        }
        if (n == 0 || size == 0) {
          noOverlap = true;  // an empty suffix selects nothing
        } else {
          // A suffix longer than the content means all of it: "-500" gives start 500, length 500
          // for size 1000, but start 0, length 200 for size 200.
          n = std::min(n, size);
          r.start = size - n;
          r.length = n;
          out.push_back(r);
        }
      } else {
        int64_t s;
        if (!parseNum(a, s)) {
          err = rangeError::invalid;
          return {};
        }
        if (s >= size) {
          noOverlap = true;
        } else {
          r.start = s;
          if (b.empty()) {
            r.length = size - s;
          } else {
            int64_t e;
            if (!parseNum(b, e) || s > e) {
              err = rangeError::invalid;
              return {};
            }
            // The end is inclusive and may lie past the content: "900-2000" against size 1000 is
            // cut to 999, giving length 100.
            e = std::min(e, size - 1);
            r.length = e - s + 1;
          }
          out.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (noOverlap && out.empty()) err = rangeError::noOverlap;
  return out;
}

namespace {

// One entity tag from the front of `s`: the tag and what follows, or an
// empty tag when `s` does not start with one.
std::pair<std::string, std::string_view> scanETag(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
  s = s.substr(i);
  // The opening quote is looked for after an optional W/ prefix, which stays part of the returned
  // tag so that strongMatch can tell weak tags apart.
  size_t start = 0;
  if (s.starts_with("W/")) start = 2;
  if (s.size() - start < 2 || s[start] != '"') return {"", ""};
  for (size_t j = start + 1; j < s.size(); j++) {
    unsigned char c = s[j];
    if (c == '"') return {std::string(s.substr(0, j + 1)), s.substr(j + 1)};
    // Spaces, control characters and DEL are not allowed inside a tag; bytes from 0x80 up are
    // accepted.
    if (c != 0x21 && (c < 0x23 || c == 0x7f) ) return {"", ""};
  }
  return {"", ""};
}

// Equal weak tags do not match here, since they begin with W rather than a quote; two empty tags
// do not match either.
bool strongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a[0] == '"'; }
std::string_view weakBody(std::string_view t) { return t.starts_with("W/") ? t.substr(2) : t; }
// W/"a" and "a" are equal under this comparison, but not under strongMatch.
bool weakMatch(std::string_view a, std::string_view b) { return weakBody(a) == weakBody(b); }

// Whether a list of tags (or "*") in a header matches `etag`.
bool tagListMatches(std::string_view header, const std::string& etag, bool weak) {
  std::string_view s = header;
  while (!s.empty()) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == ',')) s.remove_prefix(1);
    if (s.empty()) break;
    if (s.front() == '*') {
      if (!etag.empty() || !weak) return true;  // "*" matches any current entity
      s.remove_prefix(1);
      continue;
    }
    auto [tag, rest] = scanETag(s);
    // A malformed tag ends the scan. Tags before it have already been compared; what follows is
    // ignored.
    if (tag.empty()) break;
    if (weak ? weakMatch(tag, etag) : strongMatch(tag, etag)) return true;
    s = rest;
  }
  return false;
}

int64_t unixSecs(sysTime t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

void notModified(ResponseWriter& w) {
  w.header().del("Content-Type");
  w.header().del("Content-Length");
  w.header().del("Content-Encoding");
  // With an ETag present the client already has a validator, so the date is left out.
  if (w.header().has("ETag")) w.header().del("Last-Modified");
  w.writeHeader(304);
}

// Short reads are fine: the loop advances by what arrived. A range of 100000 bytes takes at least
// two reads, of up to 65536 and then the remainder.
Result<> copyRange(ResponseWriter& w, contentSource& src, int64_t start, int64_t length) {
  std::string buf(64 * 1024, '\0');
  while (length > 0) {
    size_t want = size_t(std::min<int64_t>(length, int64_t(buf.size())));
    size_t got = TRY(src.readAt(start, buf.data(), want));
    // Without this check a source that ends before its stated size would keep the loop running
    // forever.
    if (got == 0) return fail(newError("the content ended early"));
    TRY(w.write(std::string_view(buf.data(), got)));
    start += int64_t(got);
    length -= int64_t(got);
  }
  return ok();
}

}  // namespace

// The caller sets ETag and, if it knows it, Content-Type before the call, as both are read from
// the response headers. Preconditions come first, then If-Range, the content type, and the range
// that decides between 200, 206 and 416.
void serveContent(ResponseWriter& w, const Request& req, const std::string& name, sysTime modTime,
                  contentSource& src) {
  const bool knownTime = modTime != sysTime{} && unixSecs(modTime) > 0;
  if (knownTime) w.header().set("Last-Modified", httpDate(modTime));
  const std::string etag = w.header().get("ETag");
  const bool getOrHead = req.method == "GET" || req.method == "HEAD";

  // Preconditions, in the order HTTP gives them.
  if (std::string im = req.header("If-Match"); !im.empty()) {
    // If-Match needs the strong comparison, so a weak tag fails it. When this header is present,
    // If-Unmodified-Since is not looked at.
    if (!tagListMatches(im, etag, false)) return httpError(w, "precondition failed", 412);
  } else if (std::string ius = req.header("If-Unmodified-Since"); !ius.empty() && knownTime) {
    if (auto t = parseHTTPDate(ius); t && unixSecs(modTime) > unixSecs(*t))
      return httpError(w, "precondition failed", 412);
  }
  if (std::string inm = req.header("If-None-Match"); !inm.empty()) {
    if (tagListMatches(inm, etag, true)) {
      if (getOrHead) return notModified(w);
      return httpError(w, "precondition failed", 412);
    }
  } else if (std::string ims = req.header("If-Modified-Since"); !ims.empty() && getOrHead && knownTime) {
    // Compared in whole seconds: a file changed at 1000.7 was announced as 1000, and a client
    // sending that date back gets 304.
    if (auto t = parseHTTPDate(ims); t && unixSecs(modTime) <= unixSecs(*t)) return notModified(w);
  }

  // For methods other than GET and HEAD the header is dropped, so parseRange sees an empty value
  // and the whole content is chosen.
  std::string rangeHeader = getOrHead ? req.header("Range") : std::string();
  if (std::string ir = req.header("If-Range"); !ir.empty() && !rangeHeader.empty()) {
    bool fresh = false;
    if (auto [tag, rest] = scanETag(ir); !tag.empty()) {
      fresh = strongMatch(tag, etag);
    } else if (auto t = parseHTTPDate(ir); t && knownTime) {
      // The date must be equal, not merely later, because the client's partial copy has to belong
      // to exactly this state of the content.
      fresh = unixSecs(*t) == unixSecs(modTime);
    }
    // A stale validator is not an error: the client gets the whole content with 200 in place of a
    // part that would not fit its copy.
    if (!fresh) rangeHeader.clear();
  }

  const int64_t size = src.size();
  if (!w.header().has("Content-Type")) {
    std::string type = mimeByName(name);
    if (type.empty()) {
      char head[512];
      auto got = src.readAt(0, head, std::min<int64_t>(size, sizeof head));
      if (!got) return httpError(w, "seeker can't seek", 500);
      type = detectContentType(std::string_view(head, *got));
    }
    w.header().set("Content-Type", type);
  }

  rangeError rerr;
  auto ranges = parseRange(rangeHeader, size, rerr);
  if (rerr != rangeError::none) {
    // For a range beyond the end, the reply tells the client the actual size; a malformed value
    // gets 416 without it.
    if (rerr == rangeError::noOverlap) w.header().set("Content-Range", fmt::format("bytes */{}", size));
    return httpError(w, rerr == rangeError::noOverlap ? "invalid range: failed to overlap" : "invalid range", 416);
  }
  int64_t sum = 0;
  for (const auto& r : ranges) sum += r.length;
  // For size 100, "bytes=0-99,0-99" adds up to 200 and is answered with one full copy.
  if (sum > size) ranges.clear();  // asking for more than the whole: send the whole

  w.header().set("Accept-Ranges", "bytes");
  if (ranges.empty()) {
    w.header().set("Content-Length", std::to_string(size));
    w.writeHeader(200);
    // The status and length are already sent, so a failed copy can no longer be turned into an
    // error reply.
    if (req.method != "HEAD") (void)copyRange(w, src, 0, size);
    return;
  }
  if (ranges.size() == 1) {
    const auto& r = ranges[0];
    // The header's end is inclusive: start 0 and length 500 of 1000 give "bytes 0-499/1000".
    w.header().set("Content-Range", fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size));
    w.header().set("Content-Length", std::to_string(r.length));
    w.writeHeader(206);
    if (req.method != "HEAD") (void)copyRange(w, src, r.start, r.length);
    return;
  }
  multipartWriter mw(w);
  // Taken before Content-Type is replaced by the multipart type below, since each part repeats the
  // type of the content.
  const std::string partType = w.header().get("Content-Type");
  std::vector<partHeaders> heads;
  int64_t total = 0;
  for (size_t i = 0; i < ranges.size(); i++) {
    const auto& r = ranges[i];
    heads.push_back({{"Content-Range", fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size)},
                     {"Content-Type", partType}});
    // The length must be known before the body, so every part head is rendered once just to count
    // it. The first part is flagged because its head differs from the later ones.
    total += int64_t(mw.partHead(heads.back(), i == 0).size()) + r.length;
  }
  // The closing delimiter adds 8 bytes to the boundary's length; it has to match what close()
  // writes, or Content-Length would be off.
  total += int64_t(("\r\n--" + mw.boundary() + "--\r\n").size());
  w.header().set("Content-Type", mw.contentType("byteranges"));
  w.header().set("Content-Length", std::to_string(total));
  w.writeHeader(206);
  if (req.method == "HEAD") return;
  for (size_t i = 0; i < ranges.size(); i++) {
    // The heads counted above are reused here. After a failure nothing more is written, not even
    // the closing delimiter.
    if (!mw.beginPart(heads[i])) return;
    if (!copyRange(w, src, ranges[i].start, ranges[i].length)) return;
  }
  (void)mw.close();
}

}  // namespace lumen
