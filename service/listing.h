// The listing operations of the Server: filling the current folder and the
// id index from a listing, one folder through the listing cache, and the
// lookups the media routes make by id. The JSON view of a listing is in
// listing_json.h.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "frame/context.h"
#include "frame/error.h"
#include "library/device.h"
#include "library/entries.h"
#include "library/listing_cache.h"

namespace lumen {

class Server;

// The id index keeps at most this many ids; the oldest indexed go first.
inline constexpr size_t kMaxIndexedIDs = 150000;

// A listed file as the media routes see it.
MediaFile mediaFileOf(const DirEntry& e);

// Replaces (reset) or extends the current folder with `entries` and indexes
// its files.
void setListing(Server& s, const std::string& root, const std::string& path, bool reset,
                const std::vector<DirEntry>& entries);
// Adds files that the window listed itself to the id index.
void registerFiles(Server& s, const std::vector<MediaFile>& files);
struct listedDir {
  listingPage page;
  bool cached = false;
};
// One folder through the listing cache, loaded on the worker's metadata plane.
Result<listedDir> listDir(Server& s, const Context& ctx, const std::string& path);

// The device as a flat browser when it is one and browses flat now.
flatBrowser* flatDevice(const std::shared_ptr<Device>& dev);
// The device's stamp of `path`, or the unset time when it cannot be read.
WallTime dirStampOf(const Context& ctx, Device& dev, const std::string& path);

// The indexed file of `id`.
std::optional<MediaFile> lookupFile(const Server& s, const std::string& id);
// The Live Photo partner of `id` when the index holds it as a photo, else "".
std::string companionPhotoFor(const Server& s, const std::string& id);

// The error of a request made while no phone is connected (409).
Error notConnectedError();
// The browse root and whether a phone is connected.
std::pair<std::string, bool> connectedRoot(const Server& s);

}  // namespace lumen
