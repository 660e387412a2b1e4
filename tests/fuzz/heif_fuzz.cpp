// HEIF files from the phone: the box tree, the meta box's children (item
// types, locations, references, properties), the embedded thumbnail and the
// primary item's bytes, and the decoder configuration (hvcC) read for 8-bit
// and deeper pictures, without decoding pictures.
#include "fuzz_support.h"
#include "media/heicmain.h"
#include "media/heif_boxes.h"
#include "media/heif_thumb.h"
#include "media/hevc_params.h"

using namespace lumen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> file(data, size);
  auto read = [file](int64_t offset, int64_t length) -> Result<Bytes> {
    if (offset < 0 || length < 0 || uint64_t(offset) > file.size()) return fail(newError("out of range"));
    size_t n = std::min<uint64_t>(uint64_t(length), file.size() - uint64_t(offset));
    return Bytes(file.begin() + offset, file.begin() + offset + n);
  };
  (void)extractHEIFThumbnail(file, int64_t(size), read);
  (void)parseHeifThumbProps(file);
  (void)heifPrimaryItemBytes(file);
  {
    hevcParamSets eight, deep;
    (void)parseHvcC(file, eight);
    (void)parseHvcCDeep(file, deep);
  }
  if (auto meta = heifMetaChildren(file)) {
    if (auto props = parseHeifProps(file, meta->children)) {
      if (auto* pitm = heifFind(meta->children, "pitm")) {
        if (auto id = heifPrimaryID(file, *pitm)) {
          auto entries = heifPropertiesOf(*props, *id);
          (void)heifRotationAndClap(entries);
        }
      }
    }
  }
  return 0;
}
