#include "client/capture/ui/screen_capture.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

namespace mirelo::client {

ScreenCapture::ScreenCapture(QObject* parent) : QObject(parent) {
  grab_ = [] {
    QScreen* s = QGuiApplication::primaryScreen();
    return s ? s->grabWindow(0).toImage() : QImage();
  };
}

QString ScreenCapture::grabFailureReason() {
  if (!QGuiApplication::primaryScreen()) return QStringLiteral("没有可以截取的屏幕。");
  if (QGuiApplication::platformName().startsWith(QLatin1StringView("wayland")))
    return QStringLiteral("当前的 Wayland 桌面不允许程序读取屏幕内容。");
  return QStringLiteral("无法读取屏幕的图像。");
}

bool ScreenCapture::capture(ChatHost& host, std::int32_t personId, std::function<void(const QImage&)> send) {
  (void)personId;
  if (form_) return false;
  const QImage screen = grab_ ? grab_() : QImage();
  if (screen.isNull()) {
    host.AppendHtml(QStringLiteral("<DIV style=\"padding-bottom:2px;color:#C00000\">截屏失败：") +
                    grabFailureReason().toHtmlEscaped() + QStringLiteral("</DIV>"));
    return false;
  }
  auto* form = new TCopyScreenForm(screen, std::move(send));
  form_ = form;
  // The conversation window may have hidden itself for the picture: it comes back afterwards.
  QPointer<QWidget> hostWidget(host.hostWidget());
  connect(form, &QObject::destroyed, this, [&host, hostWidget] {
    if (hostWidget) host.showConversation(false);
  });
  form->move(0, 0);
  form->show();
  form->raise();
  form->activateWindow();
  form->setFocus();
  return true;
}

}  // namespace mirelo::client
