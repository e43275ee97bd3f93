// The capture flow of the conversation windows: takes a picture of the whole screen (see
// screen_source.h: directly on X11, through the desktop portal in a Wayland session), opens the
// capture window over it (at most one at a time; full screen in a Wayland session, where a window
// cannot place itself) and hands the selected picture to the window's send function; when the
// capture window closes the conversation window is shown again. A picture that cannot be had is
// said in the conversation window as a line "截屏失败：" and the reason, instead of nothing
// happening.
//
// Threading: main thread.
#pragma once

#include <QImage>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>

#include "client/capture/screen_source.h"
#include "client/capture/ui/copy_screen_form.h"
#include "client/core/chat_flows.h"

namespace mirelo::client {

class ScreenCapture : public QObject, public CaptureFlow {
  Q_OBJECT
 public:
  explicit ScreenCapture(QObject* parent = nullptr);
  ~ScreenCapture() override;
  // The screen grabber as a function (tests and headless runs set their own).
  void setGrabber(std::function<QImage()> grab);
  // Any other source of the picture.
  void setSource(std::unique_ptr<ScreenSource> source) { source_ = std::move(source); }

  // Why a direct grab came back empty, as the conversation window says it after "截屏失败".
  static QString grabFailureReason() { return DirectScreenSource::failureReason(); }

  // True when the capture window opened, or when the picture was asked for and the window opens
  // when it arrives (the conversation window is shown again if it does not).
  bool capture(ChatHost& host, std::int32_t personId, std::function<void(const QImage&)> send) override;
  bool captureOpen() const override { return !form_.isNull(); }
  // A picture was asked for and has not arrived yet.
  bool waiting() const { return waiting_; }
  TCopyScreenForm* form() const { return form_.data(); }

 signals:
  // The capture window is up (also when the picture came later).
  void opened();
  // No picture: the reason, as said in the conversation window.
  void failed(const QString& reason);

 private:
  void open(ChatHost& host, const QImage& screen, std::function<void(const QImage&)> send);

  std::unique_ptr<ScreenSource> source_;
  QPointer<TCopyScreenForm> form_;
  bool waiting_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace mirelo::client
