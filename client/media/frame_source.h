// Where camera frames come from: the real camera through Qt Multimedia, or a synthetic camera
// (a moving test picture) for machines without one, the tests and the screenshots. Both deliver
// 160 × 120 pictures on the main thread.
//
// Threading: main thread.
#pragma once

#include <QImage>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <memory>

class QCamera;
class QMediaCaptureSession;
class QVideoSink;
class QVideoFrame;

namespace mirelo::client {

// The cameras by number, as the wizard lists them.
QStringList cameraNames();

class FrameSource : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // Starts delivering frames from camera `index`; false when it cannot.
  virtual bool start(int index) = 0;
  virtual void stop() = 0;
  virtual bool running() const = 0;
 signals:
  void frameCaptured(const QImage& frame);  // 160 × 120, RGB
};

class CameraSource : public FrameSource {
  Q_OBJECT
 public:
  explicit CameraSource(QObject* parent = nullptr);
  ~CameraSource() override;
  bool start(int index) override;
  void stop() override;
  bool running() const override;

 private:
  void onFrame(const QVideoFrame& f);
  std::unique_ptr<QCamera> camera_;
  std::unique_ptr<QMediaCaptureSession> capture_;
  std::unique_ptr<QVideoSink> sink_;
};

// A moving colour pattern with a frame counter, at `fps` frames per second (8 by default).
class SyntheticCamera : public FrameSource {
  Q_OBJECT
 public:
  explicit SyntheticCamera(QObject* parent = nullptr, int fps = 8);
  bool start(int index) override;
  void stop() override;
  bool running() const override { return timer_.isActive(); }
  // The picture of frame `n` (tests compare against it).
  static QImage pattern(int n);
  int framesDelivered() const { return n_; }

 private:
  QTimer timer_;
  int n_ = 0;
};

}  // namespace mirelo::client
