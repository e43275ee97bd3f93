// Where the capture window's picture of the screen comes from. On X11 (and wherever Qt can read
// the screen) the primary screen is copied directly; in a Wayland session programs may not read
// the screen, so the desktop portal (org.freedesktop.portal.Screenshot) takes the picture and
// names the file it saved it in. No widgets.
//
// Threading: main thread; `done` runs on it, once per grab.
#pragma once

#include <QDBusConnection>
#include <QImage>
#include <QString>
#include <functional>
#include <memory>

namespace mirelo::client {

class ScreenSource {
 public:
  using Done = std::function<void(const QImage& picture, const QString& error)>;
  virtual ~ScreenSource() = default;
  // Takes a picture of the whole screen and calls `done` with it, or with a null picture and the
  // reason (said to the user after "截屏失败："). May answer before returning.
  virtual void grab(Done done) = 0;
};

// A picture made by a function (the primary screen by default): answers at once.
class DirectScreenSource : public ScreenSource {
 public:
  explicit DirectScreenSource(std::function<QImage()> grab = {});
  void grab(Done done) override;
  // Why a direct grab came back empty.
  static QString failureReason();

 private:
  std::function<QImage()> grab_;
};

// The desktop portal's Screenshot on `bus` (the session bus by default), without its dialog.
class PortalScreenSource : public ScreenSource {
 public:
  explicit PortalScreenSource(QDBusConnection bus = QDBusConnection::sessionBus());
  void grab(Done done) override;

  // The picture a portal answer stands for, or the reason there is none. Only a local file is
  // read: the portal saves the picture and names it with a file: URI.
  static QImage pictureFromAnswer(uint response, const QVariantMap& results, QString& error);

 private:
  QDBusConnection bus_;
};

// The portal in a Wayland session, the direct grab elsewhere.
std::unique_ptr<ScreenSource> makeScreenSource();

}  // namespace mirelo::client
