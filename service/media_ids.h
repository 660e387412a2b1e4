// How the media routes read the ids of their requests: the batch list, the
// ids of items that live only in the cloud, and their refusal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/http_types.h"
#include "worker/request.h"

namespace lumen {

// The ids of a batch: split at ",", trimmed, empty ones and repeats dropped
// (the first one kept), in order.
std::vector<std::string> splitIDList(std::string_view text);

// An id of a Photos library item whose original is not on the phone.
bool isCloudOnlyID(std::string_view id);

// The bulk priority a media request asks for: "prefetch" for exactly
// prefetch=1, else "user waiting".
bulkPriority bulkForRequest(const Request& req);

// 409 cloud_only: the original bytes are not on the phone.
void writeCloudOnly(ResponseWriter& w);

}  // namespace lumen
