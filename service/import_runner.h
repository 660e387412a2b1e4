// The Server's single import job: copies chosen files of the connected phone
// into the destination with the backup engine, turns the engine's callbacks
// into one progress record and a stream of log lines on the event bus, and
// keeps the last outcome for whoever asks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backup/backup.h"
#include "backup/dest_lock.h"
#include "frame/context.h"
#include "frame/error.h"
#include "library/device.h"
#include "library/media.h"

namespace lumen {

class eventBus;
class deviceWorker;
class workerDevice;
class Server;

struct LinkProgress {
  std::string Key;    // "usb" or "wifi"
  std::string Label;  // "USB" or "Wi-Fi"
  int64_t Files = 0;
  int64_t Bytes = 0;
  int64_t Speed = 0;
};

using sysTime = std::chrono::system_clock::time_point;

struct ImportProgress {
  bool Running = false;
  std::string Phase;
  int ScanDirs = 0;
  int ScanFiles = 0;
  std::string ScanPath;
  int Total = 0;
  int Done = 0;
  int Skipped = 0;
  int Failed = 0;
  int64_t TotalBytes = 0;
  int64_t DoneBytes = 0;
  std::string Current;
  int64_t CurrentSize = 0;
  int64_t CurrentDone = 0;
  sysTime StartedAt{};
  sysTime FinishedAt{};
  std::optional<BackupResult> Result;
  bool Paused = false;
  std::string PausedReason;
  sysTime PausedSince{};
  int64_t Elapsed = 0;  // milliseconds
  int64_t Speed = 0;    // bytes per second
  std::vector<std::string> Errors;
  std::vector<LinkProgress> Links;
};
void to_json(nlohmann::ordered_json& j, const ImportProgress& p);

// Where a job's files come from: a scan of the phone, or a list known already.
struct importPlan {
  bool NeedsScan = false;
  std::function<lumen::Result<std::vector<MediaFile>>(const Context& ctx, Device& dev)> Files;
};

inline constexpr int kImportErrorLines = 20;
inline constexpr auto kBytesPublishEvery = std::chrono::milliseconds(50);

class importRunner {
 public:
  // `onFinish` runs after every job end, outside the runner's lock, before
  // the end is announced (so whoever sees the end sees what it refreshed).
  importRunner(eventBus& bus, std::function<void()> onFinish);
  ~importRunner();  // cancels a running job and joins it
  importRunner(const importRunner&) = delete;
  importRunner& operator=(const importRunner&) = delete;

  // Starts a job, or refuses with import_running while one runs.
  lumen::Result<> start(const std::shared_ptr<deviceWorker>& w, BackupOptions opts, importPlan plan);
  // Cancels the running job; returns at once.
  void stop();
  // Cancels the running job and waits until it has ended: its journal saved,
  // the destination unlocked, `onFinish` run and the last progress published.
  void stopAndWait();
  ImportProgress snapshot();

  // The phone-scan progress callback of a plan.
  void reportScan(int dirs, int files, const std::string& path);
  // The scan's callback for a folder the phone refuses to list: a failure
  // line now, and a job that cannot end as a complete import.
  void reportUnreadable(const std::string& path, const Error& err);

 private:
  void run(Context ctx, std::shared_ptr<workerDevice> dev, std::shared_ptr<deviceSession> session,
           BackupOptions opts, importPlan plan, destinationLock destLock);
  BackupHooks hooks(bool multi);
  ImportProgress viewLocked();
  void update(const std::function<void(ImportProgress&)>& change);
  void pushBytes(const std::function<void(ImportProgress&)>& change);
  void addError(const std::string& line);
  void publishLog(const std::string& line);
  void logStep(int done, int total, const char* mark, const MediaFile& f, const char* word);

  eventBus& bus_;
  std::function<void()> onFinish_;
  std::mutex mu_;
  std::condition_variable ended_;
  bool running_ = false;   // a job runs: a new start is refused
  bool starting_ = false;  // a start is making its folder and taking the destination's lock
  bool taskBusy_ = false;  // the job's task has not yet done its last step
  std::optional<Context> cancel_;
  ImportProgress prog_;
  std::vector<std::string> errors_;
  int unreadableCount_ = 0;                  // folders of this job's scan the phone refused
  std::vector<std::string> unreadableLines_;  // the first kImportErrorLines of them
  std::chrono::steady_clock::time_point lastBytes_{};
  std::shared_ptr<workerDevice> worker_;
  std::jthread task_;  // the job; joined before the next starts
};

// The label of a file in log lines: its name, else its path's last element.
std::string fileLabel(const MediaFile& f);

// The plan of an import request: `all` the browse root, else `paths`, else
// the registered files of `ids` with their Live Photo partners. A scan goes
// on past the folders the phone refuses to list, handing each to
// `unreadable`, when the device can.
lumen::Result<importPlan> newImportPlan(const std::vector<std::string>& ids, const std::vector<std::string>& paths,
                                        bool all, const std::string& root,
                                        const std::unordered_map<std::string, MediaFile>& byID,
                                        ScanProgress progress, const Filter& filter,
                                        unreadableFolderSink unreadable = nullptr);

// The Server's runner, made on first use with the bus and a finish callback
// that refreshes the destination's journal.
importRunner& importRunnerOf(Server& s);

// The window's in-process start: the given files into the settings' destination.
Error importFiles(Server& s, const std::vector<MediaFile>& files, bool overwrite);

}  // namespace lumen
