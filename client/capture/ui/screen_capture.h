// The capture flow of the conversation windows: grabs the whole screen, opens the capture window
// over it (at most one at a time) and hands the selected picture to the window's send function;
// when the capture window closes the conversation window is shown again. A screen that cannot be
// read (a Wayland session gives programs an empty picture) is said in the conversation window as
// a line "截屏失败：" and the reason, instead of nothing happening.
//
// Threading: main thread.
#pragma once

#include <QImage>
#include <QObject>
#include <QPointer>
#include <functional>

#include "client/capture/ui/copy_screen_form.h"
#include "client/core/chat_flows.h"

namespace mirelo::client {

class ScreenCapture : public QObject, public CaptureFlow {
  Q_OBJECT
 public:
  explicit ScreenCapture(QObject* parent = nullptr);
  // The screen grabber (the primary screen by default; tests and headless runs set their own).
  void setGrabber(std::function<QImage()> grab) { grab_ = std::move(grab); }

  // Why a grab came back empty, as the conversation window says it after "截屏失败".
  static QString grabFailureReason();

  bool capture(ChatHost& host, std::int32_t personId, std::function<void(const QImage&)> send) override;
  bool captureOpen() const override { return !form_.isNull(); }
  TCopyScreenForm* form() const { return form_.data(); }

 private:
  std::function<QImage()> grab_;
  QPointer<TCopyScreenForm> form_;
};

}  // namespace mirelo::client
