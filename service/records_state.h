// The destination journal's part of the Server: the cached backup journal of
// the destination folder. Guarded by `journalMu`, never held with `mu`.
#pragma once

#include <shared_mutex>
#include <string>

#include "backup/journal.h"

namespace lumen {

struct recordsState {
  mutable std::shared_mutex journalMu;
  std::string journalDest;
  journalPtr journal;
};

}  // namespace lumen
