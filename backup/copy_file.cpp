// copyFromDevice, its writer task and the partial-copy metadata.
#include "backup/copy_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "backup/copy_pool.h"
#include "backup/journal.h"
#include "frame/hex.h"
#include "frame/number_json.h"
#include "frame/utf8.h"
#include "frame/debuglog.h"
#include "frame/errcode.h"
#include "frame/folders.h"
#include "frame/format.h"
#include "frame/own_file.h"
#include "frame/statefile.h"
#include "frame/task.h"

namespace lumen {
// Shared by a copy and its writer task.
struct writerState {
  chunkQueue queue;
  std::atomic<bool> aborted{false};
  // Set before the queue is closed when the whole file was read, so the
  // writer makes the data durable before the copy is renamed.
  bool wantSync = false;
  int64_t written = 0;
  Error err;
  // With wantSync: the part file, still open, for the finish to sync.
  int fd = -1;
};

namespace {

Error osError(const std::string& op, const std::string& path, int e) {
  return errorf("{} {}: {}", op, path, errnoText(e));
}

void drain(writerState& w) {
  while (auto b = w.queue.pop()) processChunkPool().put(std::move(*b));
}

// Creating a part file and renaming a finished one both change the folder
// under its lock. With many finishes at once the kernel would spin waiting
// for that lock; here the waiters sleep instead, leaving the processor to
// the copy. Returns 0 or sets errno like the calls it makes.
std::mutex& folderChangeMu() {
  static std::mutex mu;
  return mu;
}

int renameInFolder(const std::string& from, const std::string& to) {
  std::lock_guard lk(folderChangeMu());
  return ::rename(from.c_str(), to.c_str());
}

// The part file for the writer: a fresh one is created exclusively (whatever
// was at its name removed first, so a link planted there is never written
// through); a resumed one is opened for appending only when it is a regular
// file, never through a link.
Result<int> openPartFile(const std::string& part, int64_t offset) {
  if (offset > 0) return openRegularFile(part, O_WRONLY | O_APPEND);
  // Nothing is at the name as a rule: created at once, without the removal,
  // which would cost every copy a second change of the folder.
  int fd = -1;
  {
    std::lock_guard lk(folderChangeMu());
    fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  }
  if (fd >= 0) return fd;
  ::unlink(part.c_str());
  return openRegularFile(part, O_RDWR | O_CREAT | O_EXCL, 0666);
}

void runWriter(const std::shared_ptr<writerState>& w, int64_t offset, const std::string& part,
               const chunkFn& onChunk) {
  auto opened = openPartFile(part, offset);
  if (!opened) {
    w->err = opened.error();
    w->aborted = true;
    drain(*w);
    return;
  }
  const int fd = *opened;
  int64_t pos = offset;
  while (auto b = w->queue.pop()) {
    auto data = b->bytes();
    size_t done = 0;
    int werr = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        werr = errno;
        break;
      }
      done += static_cast<size_t>(n);
    }
    if (done > 0) {
      // Start write-back now, so the sync before the rename finds little left.
      ::sync_file_range(fd, pos, static_cast<off_t>(done), SYNC_FILE_RANGE_WRITE);
      pos += static_cast<int64_t>(done);
      w->written += static_cast<int64_t>(done);
      if (onChunk) onChunk(static_cast<int64_t>(done));
    }
    processChunkPool().put(std::move(*b));
    if (werr != 0) {
      w->err = osError("write", part, werr);
      w->aborted = true;
      drain(*w);
      ::close(fd);
      return;
    }
  }
  if (w->wantSync) {
    // Synced and closed by finishCopy: through this same descriptor, so a
    // write-back error of these bytes cannot go unseen.
    w->fd = fd;
    return;
  }
  if (::close(fd) != 0 && !w->err) w->err = osError("close", part, errno);
}

void removeQuietly(const std::string& p) { ::unlink(p.c_str()); }


// Whether `n` more bytes at `reached` go past the `size` the phone reported
// (a negative size bounds nothing).
bool beyondReported(int64_t size, int64_t reached, size_t n) {
  return size >= 0 && static_cast<int64_t>(n) > size - reached;
}

// The size a read of `f` stops at: the listed size, else (a file listed
// without a size, or as empty) the size the phone gives for it now; -1 for
// no bound only when the device cannot tell sizes. Without it, a phone that
// never ends such a file would fill the disk.
Result<int64_t> readLimit(const Context& ctx, Device& dev, const MediaFile& f) {
  if (f.Size > 0) return f.Size;
  auto* sizes = capability<fileSizeLookup>(&dev);
  if (!sizes) return int64_t{-1};
  return sizes->FileSize(ctx, f.ID);
}

Error moreThanReported(int64_t size) {
  return errorf("the device sent more than the {} bytes it reported for this file", size);
}

// The meta file is small and written in place: losing it in a crash only
// costs the resume, so it is not worth a sync per file. It is created afresh,
// never written through whatever was at its name.
Result<> writeInPlace(const std::string& path, const std::string& text) {
  ::unlink(path.c_str());
  int fd = TRY(openRegularFile(path, O_WRONLY | O_CREAT | O_EXCL, 0644));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail(osError("write", path, e));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return fail(osError("close", path, errno));
  return ok();
}

}  // namespace

std::string partialPath(const std::string& dest) {
  constexpr std::string_view kPart = ".part", kMeta = ".meta";
  const std::string base = baseName(dest);
  if (base.size() + kPart.size() + kMeta.size() <= kNameMax) return dest + std::string(kPart);
  // The start of the name (cut at a character boundary), "~" and a digest of
  // the whole name: the same copy always finds the same part file, and the
  // meta file tells two names with the same start apart.
  uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : base) h = (h ^ c) * 1099511628211ull;
  const std::string tag = fmt::format("~{:016x}", h);
  size_t keep = kNameMax - kPart.size() - kMeta.size() - tag.size();
  while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) keep--;
  std::string dir = dest.substr(0, dest.size() - base.size());
  return dir + base.substr(0, keep) + tag + std::string(kPart);
}

partialMeta metaFor(const MediaFile& f) { return {f.DevPath, f.Size, unixSeconds(f.ModTime)}; }

bool partialMeta::matches(const MediaFile& f) const {
  if (devPath.empty() || devPath != f.DevPath) return false;
  if (!(size <= 0 || f.Size <= 0 || size == f.Size)) return false;
  int64_t secs = unixSeconds(f.ModTime);
  return mtime <= 0 || secs <= 0 || mtime == secs;
}

std::string partialMetaJSON(const partialMeta& m) {
  nlohmann::ordered_json j;
  j["devPath"] = m.devPath;
  j["size"] = m.size;
  j["mtime"] = m.mtime;
  // A device path that is not valid UTF-8 is written with replacement
  // characters, and its bytes in hex beside it so that it reads back exactly.
  if (!validUTF8(m.devPath)) j["devPathBytes"] = hexLower(m.devPath);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<partialMeta> readPartialMeta(const std::string& path) {
  auto text = readRegularFileLimited(path, 64 * 1024);
  if (!text) return std::nullopt;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  partialMeta m;
  auto dp = j.find("devPath");
  auto sz = j.find("size");
  auto mt = j.find("mtime");
  if (dp != j.end() && !dp->is_null()) {
    if (!dp->is_string()) return std::nullopt;
    m.devPath = dp->get<std::string>();
  }
  if (auto raw = j.find("devPathBytes"); raw != j.end() && raw->is_string()) {
    if (auto bytes = rawTextOf(m.devPath, raw->get_ref<const std::string&>())) m.devPath = std::move(*bytes);
  }
  if (sz != j.end() && !sz->is_null()) {
    auto n = jsonInteger<int64_t>(*sz, "size");
    if (!n) return std::nullopt;
    m.size = *n;
  }
  if (mt != j.end() && !mt->is_null()) {
    auto n = jsonInteger<int64_t>(*mt, "mtime");
    if (!n) return std::nullopt;
    m.mtime = *n;
  }
  return m;
}

int64_t resumeOffset(const std::string& part, const std::string& meta, const MediaFile& f) {
  struct stat st{};
  if (::lstat(part.c_str(), &st) != 0) return 0;
  if (!S_ISREG(st.st_mode)) {
    // A link, FIFO or device at the part name is nothing this program wrote:
    // never resumed, never opened. The writer creates a fresh part file.
    Debugf("removing {}: a partial file must be a regular file", part);
    removeQuietly(part);
    removeQuietly(meta);
    return 0;
  }
  if (st.st_size == 0) return 0;
  int64_t have = static_cast<int64_t>(st.st_size);
  if (f.Size <= 0 || f.Size >= have) {
    if (auto m = readPartialMeta(meta); m && m->matches(f)) return have;
  }
  removeQuietly(part);
  removeQuietly(meta);
  return 0;
}

bool deviceResumable(Device& dev) {
  if (!capability<downloadFromDevice>(&dev)) return false;
  if (auto* r = capability<resumeReport>(&dev)) return r->supportsResume();
  return true;
}

Result<> setFileTimes(const std::string& path, WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1'000'000'000;
    ts.tv_sec -= 1;
  }
  struct timespec times[2] = {ts, ts};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return fail(osError("chtimes", path, errno));
  return ok();
}

pendingCopy::~pendingCopy() {
  if (writer_.joinable()) writer_.join();
  if (w_ && w_->fd >= 0) ::close(std::exchange(w_->fd, -1));
}

copyOutcome downloadCopy(const Context& ctx, Device& dev, const std::string& dest, const chunkFn& onChunk,
                         const MediaFile& f, std::unique_ptr<pendingCopy>& ready, const std::function<void()>& onRead) {
  ready.reset();
  std::string dir = dirName(dest);
  if (!dir.empty() && dir != ".") {
    if (auto r = makeDirs(dir, 0755); !r) return {0, r.error()};
  }
  auto limit = readLimit(ctx, dev, f);
  if (!limit) return {0, limit.error()};
  // A size the phone gave now counts like a listed one: a longer part file
  // is not resumed, and a shorter copy is a mismatch.
  MediaFile sized = f;
  if (sized.Size <= 0 && *limit > 0) sized.Size = *limit;
  auto c = std::unique_ptr<pendingCopy>(new pendingCopy());
  c->dest_ = dest;
  c->part_ = partialPath(dest);
  c->meta_ = c->part_ + ".meta";
  c->modTime_ = f.ModTime;
  c->size_ = sized.Size;
  c->resumable_ = deviceResumable(dev);
  // A file the phone says is empty has nothing to resume: a part file left
  // at its name would otherwise become the copy.
  c->from_ = c->resumable_ && *limit != 0 ? resumeOffset(c->part_, c->meta_, sized) : 0;

  auto w = std::make_shared<writerState>();
  c->w_ = w;
  c->writer_ = spawnTask("backup writer", [w, offset = c->from_, part = c->part_, onChunk] {
    runWriter(w, offset, part, onChunk);
  });
  // A resumed copy's meta is in place already. Otherwise the meta is written
  // once the copy does not complete in one go: at its second chunk, or when
  // an attempt ends with the part file kept. A file that arrives in one
  // chunk never costs the disk a meta file made and removed again.
  c->metaWritten_ = c->from_ > 0;
  c->metaText_ = partialMetaJSON(metaFor(sized));
  // A meta left without its part file names nothing this copy writes.
  if (c->from_ == 0 && ::access(c->meta_.c_str(), F_OK) == 0) removeQuietly(c->meta_);
  int chunks = 0;

  int64_t reached = c->from_;  // the end of what was handed to the writer
  byteSink sink = [&](std::span<const uint8_t> chunk) -> Result<> {
    if (ctx.done()) return fail(ctx.err());
    if (w->aborted) return fail(errWriterAborted());
    if (chunk.empty()) return ok();
    // A phone that goes on past the size it reported would otherwise fill
    // the disk: the bytes up to that size are kept, the rest never written.
    const bool tooMuch = beyondReported(*limit, reached, chunk.size());
    if (tooMuch) chunk = chunk.first(static_cast<size_t>(std::max<int64_t>(0, *limit - reached)));
    reached += static_cast<int64_t>(chunk.size());
    if (tooMuch && chunk.empty()) return fail(moreThanReported(*limit));
    if (++chunks == 2) c->writeMeta();
    chunkBuf b = processChunkPool().get(chunk.size());
    std::memcpy(b.data.get(), chunk.data(), chunk.size());
    b.len = chunk.size();
    w->queue.push(std::move(b));
    if (onRead) onRead();
    if (tooMuch) return fail(moreThanReported(*limit));
    return ok();
  };
  Result<> read = ok();
  if (c->resumable_) {
    read = capability<downloadFromDevice>(&dev)->DownloadFrom(ctx, f.ID, c->from_, sink);
  } else {
    read = dev.Download(ctx, f.ID, sink);
  }
  w->wantSync = read.has_value() && !w->aborted;
  w->queue.close();
  if (!w->wantSync) {
    // The writer is waited for here: the offset it reached is the attempt's.
    c->writer_.join();
    const int64_t offset = c->from_ + w->written;
    Error err = w->err ? w->err : (read ? errWriterAborted() : read.error());
    return {offset, c->discard(offset, err)};
  }
  // The writer may still be writing the last chunks: finishCopy waits for it.
  ready = std::move(c);
  return {0, Error()};
}

void pendingCopy::writeMeta() {
  if (!resumable_ || metaWritten_) return;
  metaWritten_ = true;
  // A missing meta only costs a later resume, never the copy itself.
  (void)writeInPlace(meta_, metaText_);
}

Error pendingCopy::discard(int64_t offset, const Error& err) {
  if (w_ && w_->fd >= 0) ::close(std::exchange(w_->fd, -1));
  if (!resumable_) {
    removeQuietly(part_);
    removeQuietly(meta_);
  } else {
    if (offset > 0) writeMeta();
    Debugf("keeping the partial file for resume: {} ({}/{} bytes written)", part_, offset, size_);
  }
  return err;
}

copyOutcome finishCopy(pendingCopy& c) {
  if (c.writer_.joinable()) c.writer_.join();
  const int64_t offset = c.from_ + c.w_->written;
  if (c.w_->err) return {offset, c.discard(offset, c.w_->err)};
  if (c.size_ > 0 && offset != c.size_) {
    return {offset, c.discard(offset, errorf("size mismatch: the device reported {} bytes but {} were written",
                                             c.size_, offset))};
  }
  const int fd = std::exchange(c.w_->fd, -1);
  if (fd < 0) return {offset, c.discard(offset, errorf("finishing the copy {}: its part file is not open", c.part_))};
  int e = ::fsync(fd) != 0 ? errno : 0;
  Error err = e != 0 ? osError("sync", c.part_, e) : Error();
  if (::close(fd) != 0 && !err) err = osError("close", c.part_, errno);
  if (err) return {offset, c.discard(offset, err)};
  if (renameInFolder(c.part_, c.dest_) != 0) {
    Error re = osError("rename", c.part_, errno);
    removeQuietly(c.part_);
    removeQuietly(c.meta_);
    return {offset, re};
  }
  if (c.metaWritten_) removeQuietly(c.meta_);
  if (!isZeroTime(c.modTime_)) {
    if (auto r = setFileTimes(c.dest_, c.modTime_); !r) {
      Debugf("cannot set the file times of {}: {}", c.dest_, r.error());
    }
  }
  return {offset, Error()};
}

copyOutcome abandonCopy(pendingCopy& c, const Error& why) {
  if (c.writer_.joinable()) c.writer_.join();
  const int64_t offset = c.from_ + c.w_->written;
  return {offset, c.discard(offset, why)};
}

copyOutcome copyFromDevice(const Context& ctx, Device& dev, const std::string& dest, const chunkFn& onChunk,
                           const MediaFile& f) {
  std::unique_ptr<pendingCopy> ready;
  copyOutcome out = downloadCopy(ctx, dev, dest, onChunk, f, ready);
  if (out.err) return out;
  return finishCopy(*ready);
}

}  // namespace lumen
