/*
 * Turns request text into what the media routes act on: a list of distinct ids, a yes or no on
 * cloud-only items with the 409 answer that goes with a yes, and a worker priority.
 */
#include "service/media_ids.h"

#include <set>

#include "frame/errcode.h"
#include "service/api_frame.h"

namespace lumen {

std::vector<std::string> splitIDList(std::string_view text) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  size_t at = 0;
  // When no comma is left, `comma` becomes the size and `at` becomes size + 1, which ends the
  // loop. "a, b,,a" gives "a" and "b".
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view part = text.substr(at, comma - at);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) part.remove_prefix(1);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) part.remove_suffix(1);
    if (!part.empty() && seen.emplace(part).second) out.emplace_back(part);
    at = comma + 1;
  }
  return out;
}

bool isCloudOnlyID(std::string_view id) { return id.starts_with("/PhotoData/CPLAssets/"); }

void writeCloudOnly(ResponseWriter& w) {
  writeError(w, 409,
             withCode("cloud_only",
                      newError("this asset lives only in iCloud; the original bytes are not on the device")));
}

bulkPriority bulkForRequest(const Request& req) {
  return req.query("prefetch") == "1" ? bulkPriority::prefetch : bulkPriority::userWaiting;
}

}  // namespace lumen
