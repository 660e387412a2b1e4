// Link labels and the chunk hook, read from the AFC session's classes.
#include "worker/afc_links.h"

#include "library/device_afc.h"

namespace lumen {

std::string laneLinkLabel(Device* lane) {
  if (auto* v = dynamic_cast<afcView*>(lane)) return v->link();
  return "";
}

std::string deviceLinkLabel(Device* dev) {
  if (auto* v = dynamic_cast<afcView*>(dev)) return v->link();
  if (auto* s = dynamic_cast<afcDevice*>(dev)) return s->session().link();
  return "usb";
}

bool setChunkHook(Device* view, std::function<void()> hook, std::function<bool()> wanted) {
  // A chunkHooked view gets the hook alone; `wanted` is dropped on this path, since that interface
  // has no place for it.
  if (auto* h = dynamic_cast<chunkHooked*>(view)) {
    h->setChunkHook(std::move(hook));
    return true;
  }
  auto* v = dynamic_cast<afcView*>(view);
  // A null `view` fails both casts and ends here too; the hook is moved only past this check, so a
  // refusal installs nothing.
  if (!v || !v->plane()) return false;
  v->plane()->setYield(std::move(hook), std::move(wanted));
  return true;
}

}  // namespace lumen
