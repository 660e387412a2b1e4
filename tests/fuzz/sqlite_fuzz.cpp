// The SQLite reader and the Photos library index over a database image: the
// header, b-tree pages, cells, overflow chains, records and the schema, all
// taken from bytes a phone could have changed.
#include "fuzz_support.h"
#include "library/photosdbindex.h"
#include "library/sqlite_reader.h"

using namespace lumen;

namespace {

sqliteReadFn readerOver(std::string_view image) {
  return [image](int64_t offset, int length) -> Result<std::string> {
    if (offset < 0 || length < 0 || uint64_t(offset) >= image.size()) return std::string();
    return std::string(image.substr(size_t(offset), size_t(length)));
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto image = fuzz::asView(data, size);
  // The whole library read, as a phone's file would be read.
  (void)loadPhotoDBAssets(Context::background(), readerOver(image), nullptr);
  // Every table the schema names, row by row.
  auto src = sqliteSource::open(readerOver(image));
  if (!src) return 0;
  auto tables = (*src)->tables();
  if (!tables) return 0;
  for (const auto& t : *tables) {
    size_t rows = 0;
    (void)(*src)->forEachRow(t.root, [&rows](int64_t, std::span<const sqliteValue>) -> Result<> {
      rows++;
      return ok();
    });
  }
  return 0;
}
