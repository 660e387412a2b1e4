// The video bridge's calls, logged until the viewer acts on them.
#include "ui/video_bridge.h"

#include "frame/debuglog.h"

namespace lumen {

namespace {
// Page texts are outside input: keep log lines short.
std::string clip(const QString& s) { return s.left(200).toStdString(); }
}  // namespace

void VideoBridge::OnAudioPos(const QString& pos, const QString& dur) {
  Debugf("ui: video audio position {} / {}", clip(pos), clip(dur));
}
void VideoBridge::OnError(const QString& detail) { Debugf("ui: video page error: {}", clip(detail)); }
void VideoBridge::OnEvent(const QString& text) { Debugf("ui: video page event: {}", clip(text)); }
void VideoBridge::OnNoPicture(const QString& detail) { Debugf("ui: video has no picture: {}", clip(detail)); }

}  // namespace lumen
