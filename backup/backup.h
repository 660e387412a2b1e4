// The backup run: plans the files, checks the destination has room, copies
// with one or more copy tasks (retry with back-off, resume, waiting for a
// lost device session), stops itself after repeated session losses, enters
// every copy in the journal and reports through optional callbacks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backup/plan.h"
#include "frame/clock.h"
#include "frame/context.h"
#include "frame/errcode.h"
#include "frame/error.h"
#include "frame/keep_awake.h"
#include "library/device.h"

namespace lumen {

// The run's callbacks; an empty one is not called. Skip, Success, Fail and
// the stop message's Note run under the run's result lock, so they must not
// call back into the run.
struct BackupHooks {
  std::function<void(int total, int64_t bytes)> Start;
  std::function<void(const planItem& item, int index, int count)> Begin;
  std::function<void(int64_t n)> Bytes;
  std::function<void(const planItem& item)> Skip;
  std::function<void(const planItem& item, int64_t written)> Success;
  std::function<void(const planItem& item, const Error& err)> Fail;
  std::function<void(const std::string& text)> Note;
  std::function<void(const std::string& reason)> Pause;
  std::function<void()> Resume;
};

struct BackupResult {
  int Total = 0;
  int Copied = 0;
  int Skipped = 0;
  int Failed = 0;
  int64_t CopiedBytes = 0;
  int64_t SkippedBytes = 0;
  bool Cancelled = false;
  bool Aborted = false;  // stopped itself after repeated session losses
  int Remaining = 0;
  std::vector<std::string> Errors;  // at most 20 failure lines, the stop message first
  std::string Code;                 // filled by the import runner when the run could not run
  codeArgs Args;
};
void to_json(nlohmann::ordered_json& j, const BackupResult& r);
void to_json(nlohmann::json& j, const BackupResult& r);

using reviveFn = std::function<Result<std::shared_ptr<Device>>()>;
using waitReviveFn = std::function<bool(const Context& ctx, Duration limit)>;

// The device as one backup run sees it, with its optional reopen and
// wait-for-revive functions. Shared by the copy tasks.
class deviceSession {
 public:
  explicit deviceSession(std::shared_ptr<Device> dev, reviveFn revive = nullptr, waitReviveFn waitRevive = nullptr)
      : dev_(std::move(dev)), revive_(std::move(revive)), waitRevive_(std::move(waitRevive)) {}

  std::shared_ptr<Device> device() const;
  // Reopens the session for a session-down failure; true when it was.
  // Other tasks asking for the device wait meanwhile.
  bool recover(const Context& ctx, const Error& err);
  bool canWaitRevive() const { return static_cast<bool>(waitRevive_); }
  bool waitRevive(const Context& ctx, Duration limit) const { return waitRevive_ && waitRevive_(ctx, limit); }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Device> dev_;
  reviveFn revive_;
  waitReviveFn waitRevive_;
};

// Fills in the edited-version fields of the photos in place and returns how
// many have an edited version; only a directly opened phone session does
// anything. The command-line mode installs the device library's function.
using markEditedFn = std::function<int(const Context& ctx, Device& dev, std::vector<MediaFile>& files)>;

// What a run reads from its surroundings; tests replace them.
struct backupEnv {
  Clock* clock = &systemClock();
  keepAwake* awake = nullptr;  // nullptr: the process's guard
  std::function<Result<int64_t>(const std::string&)> freeBytes;  // empty: freeBytesOnDisk
  markEditedFn markEdited;                                        // empty: nothing marked
};

struct backupOutcome {
  BackupResult result;
  // Set only when the run could not start for lack of room (a diskFullError).
  Error err;
};

backupOutcome executeBackup(const Context& ctx, const std::shared_ptr<deviceSession>& session,
                            std::vector<MediaFile> files, const BackupOptions& opts, const BackupHooks& hooks,
                            const backupEnv& env = {});

// Fails with a diskFullError when the destination has less than bytes +
// 64 MiB free; the error's need is that sum. An unknown free space is logged
// and passes.
Result<> ensureFreeSpace(const std::string& dest, int64_t bytes,
                         const std::function<Result<int64_t>(const std::string&)>& freeBytes = nullptr);

inline constexpr int64_t kFreeSpaceMargin = 64 * 1024 * 1024;
inline constexpr int kMaxErrorLines = 20;

// The number of photos with an edited version whose Live Photo partner is
// among the files.
int livePhotosWithEdit(const std::vector<MediaFile>& files);

}  // namespace lumen
