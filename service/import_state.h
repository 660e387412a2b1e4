// The import runner's part of the Server: the single import job. Until the
// runner is in, the progress snapshot is an idle record.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include <nlohmann/json_fwd.hpp>

namespace lumen {

class importRunner;

struct importState {
  // The runner, made on first use (importRunnerOf in import_runner.h).
  std::once_flag runnerOnce;
  std::shared_ptr<importRunner> runner;

  // The runner's current progress record; set once the runner exists.
  std::function<nlohmann::ordered_json()> snapshot;

  // The runner's record, or an empty object while there is no runner.
  nlohmann::ordered_json progress() const;
};

}  // namespace lumen
