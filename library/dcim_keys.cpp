// The session's DCIM key set: the library keys of every media file the last
// flat listing found, kept for 300 s with a fingerprint against which the
// Photos library index is reused.
#include "library/afc_listings.h"

namespace lumen {

std::string libraryKey(std::string_view devPath) {
  if (devPath.starts_with('/')) devPath.remove_prefix(1);
  return std::string(devPath);
}

uint64_t dcimFingerprintOf(const dcimKeys& keys) {
  constexpr uint64_t kOffsetBasis = 14695981039346656037ull;
  constexpr uint64_t kPrime = 1099511628211ull;
  uint64_t print = keys.size();
  for (const auto& k : keys) {
    uint64_t h = kOffsetBasis;
    for (unsigned char c : k) {
      h ^= c;
      h *= kPrime;
    }
    print ^= h;
  }
  return print;
}

void afcListings::storeDCIMSet(dcimKeys keys) {
  // An empty listing says nothing about the library; an earlier set stays.
  if (keys.empty()) return;
  uint64_t print = dcimFingerprintOf(keys);
  auto set = std::make_shared<const dcimKeys>(std::move(keys));
  TimePoint now = clock_.now();
  std::lock_guard lk(dcimMu_);
  dcimSet_ = std::move(set);
  dcimAt_ = now;
  dcimPrint_ = print;
}

std::shared_ptr<const dcimKeys> afcListings::dcimCachedSet() {
  TimePoint now = clock_.now();
  std::lock_guard lk(dcimMu_);
  if (!dcimSet_ || now - dcimAt_ >= kDCIMSetTTL) return nullptr;
  return dcimSet_;
}

uint64_t afcListings::dcimFingerprint() {
  std::lock_guard lk(dcimMu_);
  return dcimPrint_;
}

}  // namespace lumen
