// The destination's backup records: the cached journal, the backed-up marks
// on the phone's files and the folder a backup-log row is shown in.
#pragma once

#include <string>
#include <vector>

#include "backup/journal.h"
#include "frame/error.h"
#include "library/entries.h"

namespace lumen {

class Server;

// The journal of `dest`, opened and cached when it is not the cached one; an
// empty `dest` forgets the cache and gives none.
journalPtr journalFor(Server& s, const std::string& dest);

// Sets BackedUp on each file that has a copy of exactly its size at the
// destination, as the journal records it; never clears it.
void markBackedUp(Server& s, std::vector<MediaFile>& files);

// The folder to show for a backup-log row: the row's folder, else its
// nearest existing parent inside the destination, else the destination.
Result<std::string> resolveRecordDir(Server& s, const std::string& rel);

// `path` relative to `base` is "." or leads neither to nor through "..".
bool withinDir(const std::string& base, const std::string& path);
bool isExistingDir(const std::string& path);

inline constexpr int kRecordsDefaultLimit = 200;
inline constexpr int kRecordsMaxLimit = 1000;
inline constexpr size_t kMarksMaxIDs = 5000;

// The `limit` query of the records route: empty gives 200, values above
// 1000 give 1000, anything but a whole number above 0 is refused.
Result<int> parseRecordsLimit(const std::string& text);

}  // namespace lumen
