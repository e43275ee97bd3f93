/*
 * Supplies the capture window's picture through one callback interface, either by a direct grab
 * that answers before returning or by a desktop portal request that is answered through signals.
 * Both report failure as a null picture plus a text for the user. The session type decides which
 * source is made.
 */
#include "client/capture/screen_source.h"

#include <QGuiApplication>
#include <QImageReader>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QUrl>

#include "client/core/desktop_session.h"

namespace mirelo::client {

DirectScreenSource::DirectScreenSource(std::function<QImage()> grab) : grab_(std::move(grab)) {
  if (!grab_)
    grab_ = [] {
      QScreen* s = QGuiApplication::primaryScreen();
      return s ? s->grabWindow(0).toImage() : QImage();
    };
}

// The missing screen is tested first, since it explains the failure whatever the session type is.
QString DirectScreenSource::failureReason() {
  if (!QGuiApplication::primaryScreen()) return QStringLiteral("没有可以截取的屏幕。");
  if (waylandSession()) return QStringLiteral("当前的 Wayland 桌面不允许程序读取屏幕内容。");
  return QStringLiteral("无法读取屏幕的图像。");
}

void DirectScreenSource::grab(Done done) {
  const QImage picture = grab_();
  done(picture, picture.isNull() ? failureReason() : QString());
}

PortalScreenSource::PortalScreenSource(QDBusConnection bus) : bus_(std::move(bus)) {}

// Sets `error` only on failure, so the caller must pass it in empty.
QImage PortalScreenSource::pictureFromAnswer(uint response, const QVariantMap& results, QString& error) {
  if (response == 1) {
    error = QStringLiteral("截屏已取消。");
    return {};
  }
  if (response != 0) {
    error = QStringLiteral("桌面拒绝了截屏请求。");
    return {};
  }
  // A missing "uri" entry becomes an empty URL, which is not a local file and so ends in the error
  // below.
  const QUrl uri(results.value(QStringLiteral("uri")).toString());
  if (!uri.isLocalFile()) {
    error = QStringLiteral("桌面没有交回截屏的图片。");
    return {};
  }
  QImageReader reader(uri.toLocalFile());
  // Applies any orientation stored in the image file, so the picture comes out upright.
  reader.setAutoTransform(true);
  const QImage picture = reader.read();
  if (picture.isNull()) error = QStringLiteral("桌面交回的截屏图片无法读取（%1）。").arg(reader.errorString());
  return picture;
}

void PortalScreenSource::grab(Done done) {
  if (!bus_.isConnected()) {
    done({}, QStringLiteral("没有会话总线（D-Bus），无法请求桌面截屏。"));
    return;
  }
  QVariantMap options;
  options.insert(QStringLiteral("interactive"), false);
  options.insert(QStringLiteral("modal"), true);
  auto* request = new PortalRequest(bus_, QStringLiteral("org.freedesktop.portal.Screenshot"),
                                    QStringLiteral("Screenshot"), {QString(), options});
  // The handlers hold their own copy of `done` and do not use `this`, because the answer can come
  // after grab has returned.
  QObject::connect(request, &PortalRequest::answered, [done](uint response, const QVariantMap& results) {
    QString error;
    const QImage picture = pictureFromAnswer(response, results, error);
    done(picture, error);
  });
  QObject::connect(request, &PortalRequest::failed, [done](const QString& why) {
    // The technical reason goes to the log; the user gets a general message instead.
    qWarning("screen capture: the desktop portal refused the screenshot: %s", qPrintable(why));
    done({}, QStringLiteral("此桌面没有提供截屏服务（xdg-desktop-portal）。"));
  });
}

std::unique_ptr<ScreenSource> makeScreenSource() {
  if (waylandSession()) return std::make_unique<PortalScreenSource>();
  return std::make_unique<DirectScreenSource>();
}

}  // namespace mirelo::client
