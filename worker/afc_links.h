// What the worker needs to know of the AFC session's own classes: the link
// a connection runs over, and the chunk hook of a bulk view's connection.
#pragma once

#include <functional>
#include <string>

#include "library/device.h"

namespace lumen {

// A bulk view of another kind than the AFC session's that also calls a hook
// between the chunks of its reads (tests, other transports).
class chunkHooked {
 public:
  virtual ~chunkHooked() = default;
  virtual void setChunkHook(std::function<void()> hook) = 0;
};

// The link label of a lent download lane: "usb" or "wifi" when it is a view
// of an AFC session, "" (unnamed) for any other device.
std::string laneLinkLabel(Device* lane);
// The link of the device a bulk download runs on: a view's label; for the
// AFC session itself "wifi" when it runs over the network, else "usb"; "usb"
// for any other device.
std::string deviceLinkLabel(Device* dev);
// Sets the function that reads over the view's connection call between
// chunks; false when `view` is neither an AFC connection view nor chunkHooked.
// An empty function clears it. `wanted`, when given, tells an AFC
// connection whether the hook has work waiting; while it has none, reads
// may run one ahead (see afcClient::setYield).
bool setChunkHook(Device* view, std::function<void()> hook, std::function<bool()> wanted = nullptr);

}  // namespace lumen
