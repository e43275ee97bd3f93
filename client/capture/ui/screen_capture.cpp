#include "client/capture/ui/screen_capture.h"

#include "client/core/desktop_session.h"

namespace mirelo::client {

ScreenCapture::ScreenCapture(QObject* parent) : QObject(parent), source_(makeScreenSource()) {}

ScreenCapture::~ScreenCapture() { *alive_ = false; }

void ScreenCapture::setGrabber(std::function<QImage()> grab) {
  source_ = std::make_unique<DirectScreenSource>(std::move(grab));
}

bool ScreenCapture::capture(ChatHost& host, std::int32_t personId, std::function<void(const QImage&)> send) {
  (void)personId;
  if (form_ || waiting_) return false;
  waiting_ = true;
  // Whether the answer came before grab() returned, and what it did then.
  struct Call {
    bool returned = false, answered = false, opened = false;
  };
  auto call = std::make_shared<Call>();
  // The conversation window may close while the portal works: its widget tells.
  QPointer<QWidget> hostWidget(host.hostWidget());
  std::weak_ptr<bool> alive = alive_;
  source_->grab([this, alive, call, &host, hostWidget, send = std::move(send)](const QImage& screen,
                                                                             const QString& error) mutable {
    if (alive.expired()) return;
    waiting_ = false;
    const bool later = call->returned;
    call->answered = true;
    if (!hostWidget) return;
    if (screen.isNull()) {
      host.AppendHtml(QStringLiteral("<DIV style=\"padding-bottom:2px;color:#C00000\">截屏失败：") +
                      error.toHtmlEscaped() + QStringLiteral("</DIV>"));
      if (later) host.showConversation(false);  // it may have hidden itself for the picture
      emit failed(error);
      return;
    }
    open(host, screen, std::move(send));
    call->opened = true;
  });
  call->returned = true;
  return call->answered ? call->opened : true;
}

void ScreenCapture::open(ChatHost& host, const QImage& screen, std::function<void(const QImage&)> send) {
  auto* form = new TCopyScreenForm(screen, std::move(send));
  form_ = form;
  // The conversation window may have hidden itself for the picture: it comes back afterwards.
  QPointer<QWidget> hostWidget(host.hostWidget());
  connect(form, &QObject::destroyed, this, [&host, hostWidget] {
    if (hostWidget) host.showConversation(false);
  });
  if (waylandSession()) {
    // A Wayland window cannot place itself: full screen is how it covers the screen it shows.
    form->showFullScreen();
  } else {
    form->move(0, 0);
    form->show();
  }
  form->raise();
  form->activateWindow();
  form->setFocus();
  emit opened();
}

}  // namespace mirelo::client
