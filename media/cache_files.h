// What the disk caches (thumbnails, originals, preview images) share: file
// names from SHA-1 digests, private folders, whole-file writes through a
// temporary name, and the size ledger that keeps a folder under its budget.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "frame/error.h"

namespace lumen {

// The SHA-1 digest of `data` as 40 lowercase hexadecimal digits.
std::string sha1Hex(std::string_view data);

// Creates `dir` (and its parents) for the program's own cached files: the
// folder itself is 0700, must be a real folder (not a link) and must belong
// to this user.
Result<> makePrivateDir(const std::string& dir);

// Writes `data` to `path` + ".part" (0600, never through a link) and renames
// it over `path` once every byte is written, so a reader never sees a
// partial file under the final name.
Result<> writeCacheFile(const std::string& path, std::span<const uint8_t> data);

// The sizes of one folder's files, oldest first, and the eviction that keeps
// their total under a budget. Not locked: the owning cache guards it.
class diskLedger {
 public:
  // Removes a file by ledger name: ok when removed or already gone.
  using remover = std::function<Result<>(const std::string& name)>;

  // Adds every regular file of `dir` whose name ends in `suffix` (name
  // without the suffix), oldest modification time first; names already
  // known are kept as they are. An unreadable folder adds nothing.
  void scan(const std::string& dir, std::string_view suffix);

  // Records `name` at `size` (a known name keeps its place), then evicts
  // oldest first while the total is over `budget`, never the newest file.
  // A file that cannot be removed stays at the front and stops the eviction,
  // so the total stays true and the next record tries again.
  void record(const std::string& name, int64_t size, int64_t budget, const remover& remove);
  // Forgets a name (its file was removed by someone else).
  void forget(const std::string& name);

  bool has(const std::string& name) const { return sizes_.count(name) != 0; }
  int64_t total() const { return total_; }
  size_t count() const { return sizes_.size(); }
  const std::deque<std::string>& order() const { return order_; }

 private:
  std::unordered_map<std::string, int64_t> sizes_;
  std::deque<std::string> order_;
  int64_t total_ = 0;
};

}  // namespace lumen
