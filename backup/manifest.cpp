// The CSV manifest writer.
#include "backup/manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "frame/folders.h"
#include "frame/format.h"
#include "frame/statefile.h"

namespace lumen {
namespace {

bool startsWithSpace(std::string_view f) {
  if (f.empty()) return false;
  // Unsigned, so bytes of 0x80 and above stay positive; those are left to the multi-byte table
  // below.
  unsigned char c = static_cast<unsigned char>(f[0]);
  if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') return true;
  // The multi-byte white space characters a field may begin with.
  static const std::string_view wide[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002",
                                          "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
                                          "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f",
                                          "\u3000"};
  // Compares whole UTF-8 sequences: U+00A0 matches as C2 A0, while "é" (C3 A9) does not.
  for (auto w : wide) {
    if (f.starts_with(w)) return true;
  }
  return false;
}

bool needsQuotes(std::string_view f) {
  if (f.empty()) return false;
  // On a line by itself, \. marks the end of data for PostgreSQL's COPY, so it is quoted though it
  // holds no special character.
  if (f == "\\.") return true;
  return f.find_first_of(",\"\r\n") != std::string_view::npos || startsWithSpace(f);
}

// Loops because write() may take only part of the buffer, and retries when a signal interrupts it.
// `*err` is set only on failure, so the caller must start it at 0; a null `err` drops the error.
void writeAllFd(int fd, std::string_view s, int* err) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (err) *err = errno;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

// Fields a"b, an empty one and c,d become "a""b",,"c,d" and a line feed.
std::string csvRecord(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); i++) {
    if (i > 0) out += ',';
    const std::string& f = fields[i];
    if (!needsQuotes(f)) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
  return out;
}

Result<std::unique_ptr<manifestWriter>> newManifestWriter(const std::string& path) {
  // A bare file name has no folder to create.
  std::string dir = dirName(path);
  if (!dir.empty() && dir != ".") {
    if (auto r = makeDirs(dir, 0755); !r) return fail(wrap(r.error(), "cannot create the manifest directory"));
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(wrap(errorf("open {}: {}", path, errnoText(errno)), "cannot create the manifest file"));
  // The writer owns the descriptor from here, so every later return closes it.
  std::unique_ptr<manifestWriter> w(new manifestWriter(fd));
  int err = 0;
  // These columns must keep the order in which Write() lists its values.
  writeAllFd(fd, csvRecord({"status", "name", "size", "mod_time", "device_path", "local_path", "error"}), &err);
  if (err != 0) {
    w->Close();
    return fail(errorf("write {}: {}", path, errnoText(err)));
  }
  return w;
}

manifestWriter::~manifestWriter() { Close(); }

void manifestWriter::Write(std::string_view status, std::string_view errText, const planItem& item) {
  if (fd_ < 0) return;
  const MediaFile& f = item.File;
  // An unset time leaves the column empty.
  std::string mod = isZeroTime(f.ModTime) ? "" : rfc3339(f.ModTime);
  writeAllFd(fd_,
             csvRecord({std::string(status), f.Name, std::to_string(f.Size), mod, f.DevPath, item.Dest,
                        std::string(errText)}),
             nullptr);
}

void manifestWriter::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Makes a second Close(), such as the destructor's, do nothing, and turns later Write() calls
    // into no-ops; the number may by then belong to another open file.
    fd_ = -1;
  }
}

}  // namespace lumen
