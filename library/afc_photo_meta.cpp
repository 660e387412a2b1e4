// The Photos library index capability of the session and its views: both
// answer from the session's listings, which keep the index.
#include "library/device_afc.h"

namespace lumen {

Result<photoMetaIndexPtr> afcDeviceBase::PhotoMeta(const Context& ctx) { return owner().listings().PhotoMeta(ctx); }

int afcDeviceBase::PhotoMetaMissing() { return owner().listings().PhotoMetaMissing(); }

std::vector<cloudAsset> afcDeviceBase::PhotoMetaCloud() { return owner().listings().PhotoMetaCloud(); }

}  // namespace lumen
