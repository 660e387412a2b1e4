// The media caches' part of the Server: thumbnail, original and preview-image
// caches, the fast-start plans and the live-preview registry. Each keeps its
// own lock; the members arrive with their caches.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace lumen {

struct mediaState {
  std::mutex remuxPlanMu;  // guards the fast-start plans
};

}  // namespace lumen
