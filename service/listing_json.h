// The JSON view of a listing that the browse routes send, apart from the
// listing operations so that their many users do not pull in the JSON
// library.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "library/entries.h"

namespace lumen {

class Server;

// The JSON view of a listing (or one batch of it).
nlohmann::ordered_json listingPayload(Server& s, const std::string& root, const std::string& path,
                                      const std::vector<DirEntry>& entries, int total, bool done);

}  // namespace lumen
