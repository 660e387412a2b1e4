// A test device that serves a real folder tree from disk as a phone's file
// system ("/" is the folder; the browse root is "/DCIM"). It reads files in
// chunks and can inject faults: a link dropped at given byte positions of a
// file, session losses, a callback per chunk (to cancel mid-file). The
// resumable form also reads from an offset.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "frame/errcode.h"
#include "library/device.h"

namespace lumen {

class folderDevice : public Device {
 public:
  explicit folderDevice(std::string dir) : dir_(std::move(dir)) {}

  size_t chunkSize = 256 * 1024;
  // Device path -> byte positions at which a read fails once ("link dropped").
  std::map<std::string, std::deque<int64_t>> dropAt;
  // The next N reads fail at once with the session-down error.
  std::atomic<int> sessionDownNext{0};
  // Every read fails with the session-down error while set.
  std::atomic<bool> sessionDownAlways{false};
  // Reads of these paths fail with the session-down error.
  std::set<std::string> sessionDownFor;
  // Called after each chunk handed to the sink, with the path and the offset reached.
  std::function<void(const std::string&, int64_t)> afterChunk;
  // The same, with the context the read runs under.
  std::function<void(const Context&, const std::string&, int64_t)> afterChunkIn;
  // Device path -> bytes the phone's file pretends to have fewer of (short reads).
  std::map<std::string, int64_t> shortBy;
  // Device paths whose reads never end: past the file's end, filler bytes
  // keep coming (at most `endlessLimit`, so a broken reader cannot loop for ever).
  std::set<std::string> endless;
  int64_t endlessLimit = 64 * 1024 * 1024;

  std::atomic<int> reads{0};
  std::mutex mu;
  std::vector<std::pair<std::string, int64_t>> readLog;  // (path, starting offset)
  std::atomic<bool> closed{false};

  void Close() override { closed = true; }
  Result<WallTime> DirStamp(const Context&, const std::string&) override { return WallTime{}; }
  Result<> Download(const Context& ctx, const std::string& path, const byteSink& sink) override {
    return readFrom(ctx, path, 0, sink);
  }
  DeviceInfo Info() override {
    DeviceInfo d;
    d.Index = 1;
    d.Name = "Apple iPhone";
    d.FriendlyName = "Test iPhone";
    d.Description = "usb";
    d.Manufacturer = "Apple Inc.";
    d.Model = "iPhone15,2";
    return d;
  }
  Result<std::vector<DirEntry>> ListDir(const Context&, const std::string&) override { return fail(newError("unused")); }
  Result<int> ListDirStream(const Context&, const std::string&, int, int, const entrySink&) override {
    return fail(newError("unused"));
  }
  Result<std::string> Root(const Context&) override { return std::string("/DCIM"); }
  Result<std::vector<MediaFile>> Scan(const Context& ctx, const std::string& start, const Filter& filter,
                                      const ScanProgress& progress) override {
    std::string root = normalizeDevPath(start.empty() ? "/DCIM" : start);
    std::vector<MediaFile> out;
    int folders = 0;
    TRY(walk(ctx, root, filter, progress, folders, out));
    return out;
  }
  Result<Bytes> Thumbnail(const Context&, const std::string&) override { return fail(newError("unused")); }

  std::string localPath(const std::string& devPath) const { return dir_ + normalizeDevPath(devPath); }

 protected:
  Result<> readFrom(const Context& ctx, const std::string& path, int64_t offset, const byteSink& sink) {
    reads++;
    {
      std::lock_guard lk(mu);
      readLog.emplace_back(path, offset);
    }
    if (sessionDownAlways) return fail(wrap(errSessionDown(), "AFC read"));
    {
      std::lock_guard lk(mu);
      if (sessionDownFor.contains(path)) return fail(wrap(errSessionDown(), "AFC read"));
    }
    if (sessionDownNext > 0) {
      sessionDownNext--;
      return fail(wrap(errSessionDown(), "AFC read"));
    }
    int fd = ::open(localPath(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errorf("AFC open {}: object not found", path));
    struct stat st{};
    ::fstat(fd, &st);
    int64_t end = st.st_size;
    if (auto it = shortBy.find(path); it != shortBy.end()) end -= it->second;
    const int64_t fileEnd = end;
    {
      std::lock_guard lk(mu);
      if (endless.contains(path)) end += endlessLimit;
    }
    std::vector<uint8_t> buf(chunkSize);
    int64_t pos = offset;
    Result<> res = ok();
    while (pos < end) {
      if (ctx.done()) {
        res = fail(ctx.err());
        break;
      }
      size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(chunkSize), end - pos));
      std::optional<int64_t> drop;
      {
        std::lock_guard lk(mu);
        auto d = dropAt.find(path);
        if (d != dropAt.end() && !d->second.empty() && d->second.front() < pos + static_cast<int64_t>(want)) {
          drop = d->second.front();
          d->second.pop_front();
          want = static_cast<size_t>(std::max<int64_t>(0, *drop - pos));
        }
      }
      if (want > 0) {
        ssize_t n = ::pread(fd, buf.data(), want, pos);
        if (n < static_cast<ssize_t>(want) && pos + static_cast<int64_t>(want) > fileEnd) {
          // Past the end of a file that never ends: filler.
          std::fill(buf.begin() + std::max<ssize_t>(n, 0), buf.begin() + static_cast<ssize_t>(want), 0xA5);
          n = static_cast<ssize_t>(want);
        }
        if (n <= 0) break;
        auto r = sink(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
        pos += n;
        if (!r) {
          res = r;
          break;
        }
      }
      if (drop) {
        res = fail(newError("AFC read: link dropped"));
        break;
      }
      if (afterChunk) afterChunk(path, pos);
      if (afterChunkIn) afterChunkIn(ctx, path, pos);
    }
    ::close(fd);
    return res;
  }

 private:
  Result<> walk(const Context& ctx, const std::string& devDir, const Filter& filter, const ScanProgress& progress,
                int& folders, std::vector<MediaFile>& out) {
    if (ctx.done()) return fail(ctx.err());
    DIR* d = ::opendir((dir_ + devDir).c_str());
    if (!d) return fail(errorf("AFC read directory {}: object not found", devDir));
    std::vector<std::string> names;
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    folders++;
    for (const auto& n : names) {
      std::string dp = devDir + "/" + n;
      struct stat st{};
      if (::stat((dir_ + dp).c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        TRY(walk(ctx, dp, filter, progress, folders, out));
        continue;
      }
      auto m = filter.Match(n);
      if (!m.keep) continue;
      MediaFile f;
      f.ID = dp;
      f.DevPath = dp;
      f.Name = n;
      f.Size = st.st_size;
      f.ModTime = WallTime(std::chrono::seconds(st.st_mtim.tv_sec));
      f.Kind = m.kind;
      out.push_back(f);
      if (progress) progress(folders, static_cast<int>(out.size()), dp);
    }
    return ok();
  }

  std::string dir_;
};

class resumableFolderDevice : public folderDevice, public downloadFromDevice {
 public:
  using folderDevice::folderDevice;
  Result<> DownloadFrom(const Context& ctx, const std::string& path, int64_t offset, const byteSink& sink) override {
    return readFrom(ctx, path, offset, sink);
  }
};

}  // namespace lumen
