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

bool ScreenCapture::capture(ChatHost& host, std::int32_t personId, std::function<void(const QImage&)> send) {
  (void)personId;
  if (form_) return false;
  const QImage screen = grab_ ? grab_() : QImage();
  if (screen.isNull()) return false;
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
