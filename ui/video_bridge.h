// The object that the scripts of the viewer's web pages call through the
// web channel. It holds the window state; the viewer fills in what each call
// does.
#pragma once

#include <QObject>
#include <QString>
#include <memory>

namespace lumen {

class uiApp;

class VideoBridge final : public QObject {
  Q_OBJECT
 public:
  explicit VideoBridge(std::shared_ptr<uiApp> app, QObject* parent = nullptr) : QObject(parent), app_(std::move(app)) {}
  const std::shared_ptr<uiApp>& app() const { return app_; }

 public slots:
  void OnAudioPos(const QString& pos, const QString& dur);
  void OnError(const QString& detail);
  void OnEvent(const QString& text);
  void OnNoPicture(const QString& detail);

 private:
  std::shared_ptr<uiApp> app_;
};

}  // namespace lumen
