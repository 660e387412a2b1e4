// The destination lock (flock on the folder) and the check of the journal's name.
#include "backup/dest_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "backup/journal.h"
#include "frame/debuglog.h"
#include "frame/folders.h"
#include "frame/format.h"
#include "frame/own_file.h"

namespace lumen {

const Error& errDestinationBusy() {
  static const Error e = fixedError("the destination is in use by another backup");
  return e;
}

destinationLock::~destinationLock() {
  if (fd_ >= 0) ::close(fd_);
}

destinationLock::destinationLock(destinationLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

destinationLock& destinationLock::operator=(destinationLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Result<destinationLock> lockDestination(const std::string& dest) {
  // The folder itself is locked: the user may have linked it on purpose, and
  // two paths to one folder meet in the same lock.
  int fd = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errorf("open the destination folder {}: {}", dest, errnoText(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) {
      return fail(wrapText(errDestinationBusy(),
                           fmt::format("another backup is already running into {}; wait for it to end, or choose "
                                       "another destination",
                                       dest)));
    }
    Debugf("cannot lock the destination {} (going on without the lock): {}", dest, errnoText(e));
    return destinationLock();
  }
  destinationLock l;
  l.fd_ = fd;
  return l;
}

Result<> checkJournalName(const std::string& dest) {
  const std::string path = joinPath(dest, kJournalFileName);
  if (kindAt(path) != nameKind::other) return ok();
  return fail(errorf("the journal {} is not a regular file (a link, folder, FIFO or device is at its name); move it "
                     "away and run again",
                     path));
}

}  // namespace lumen
