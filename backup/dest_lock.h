// One backup at a time per destination folder: a run holds an exclusive lock
// on the folder itself for its whole length, which the kernel releases
// however the process ends (kill -9 included), so nothing is left to clean
// up and no file is added to the user's folder.
#pragma once

#include <string>

#include "frame/error.h"

namespace lumen {

// Marks a destination that another run holds: `is(err, errDestinationBusy())`.
const Error& errDestinationBusy();

class destinationLock {
 public:
  destinationLock() = default;
  ~destinationLock();
  destinationLock(destinationLock&& o) noexcept;
  destinationLock& operator=(destinationLock&& o) noexcept;
  destinationLock(const destinationLock&) = delete;
  destinationLock& operator=(const destinationLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  friend Result<destinationLock> lockDestination(const std::string& dest);
  int fd_ = -1;
};

// Takes the lock of destination folder `dest` without waiting. Another run
// holding it fails with errDestinationBusy and a message that says so; a file
// system without locks gives an unheld lock (logged): the run goes on.
Result<destinationLock> lockDestination(const std::string& dest);

// The journal's name in `dest` holds nothing, or a regular file. A link, a
// FIFO or a device there is reported, never opened.
Result<> checkJournalName(const std::string& dest);

}  // namespace lumen
