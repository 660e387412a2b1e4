// The device worker as window mode's start-up and shutdown see it: started
// once, stopped once, and the revive epoch of its main holder for the
// session-state event. The worker installs its starter with
// setWorkerStarter; without one the session service runs with no worker
// (every device route will answer that the service has stopped).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace lumen {

struct workerLink {
  std::function<void()> stop;                // once; later requests fail "the service has stopped"
  std::function<uint64_t()> sessionEpoch;    // the main holder's revive epoch
  std::shared_ptr<void> handle;              // the worker object itself, for the Parts that call it
};

using workerStarter = std::function<workerLink()>;
void setWorkerStarter(workerStarter start);
// Starts the worker through the installed starter (an empty link when none).
workerLink startWorkerLink();

}  // namespace lumen
