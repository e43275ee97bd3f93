/*
 * Delivers camera pictures in one fixed size and pixel format, whichever source they come from.
 * The real camera runs a Qt capture session into a video sink and converts each frame on arrival;
 * the synthetic one draws a numbered picture at each timer tick. Both emit frameCaptured, so a
 * receiver need not know which it has.
 */
#include "client/media/frame_source.h"

#include <QCamera>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QPainter>
#include <QVideoFrame>
#include <QVideoSink>
#include <cmath>

#include "client/media/video_codec.h"

namespace mirelo::client {

QStringList cameraNames() {
  QStringList n;
  for (const auto& d : QMediaDevices::videoInputs()) n << d.description();
  return n;
}

CameraSource::CameraSource(QObject* parent) : FrameSource(parent) {}
CameraSource::~CameraSource() { stop(); }

bool CameraSource::start(int index) {
  // Also lets start() switch cameras while one is running.
  stop();
  const auto cams = QMediaDevices::videoInputs();
  if (cams.isEmpty()) return false;
  // An index outside the list, such as -1 or that of a camera since unplugged, falls back to the
  // default camera.
  const QCameraDevice dev = (index >= 0 && index < cams.size()) ? cams[index] : QMediaDevices::defaultVideoInput();
  camera_ = std::make_unique<QCamera>(dev);
  capture_ = std::make_unique<QMediaCaptureSession>();
  sink_ = std::make_unique<QVideoSink>();
  capture_->setCamera(camera_.get());
  capture_->setVideoSink(sink_.get());
  connect(sink_.get(), &QVideoSink::videoFrameChanged, this, &CameraSource::onFrame);
  camera_->start();
  if (camera_->error() != QCamera::NoError) {
    stop();
    return false;
  }
  return true;
}

void CameraSource::stop() {
  if (camera_) camera_->stop();
  // The session goes before the sink and the camera it points to.
  capture_.reset();
  sink_.reset();
  camera_.reset();
}

bool CameraSource::running() const { return camera_ && camera_->isActive(); }

void CameraSource::onFrame(const QVideoFrame& f) {
  const QImage img = f.toImage();
  if (img.isNull()) return;
  // The aspect ratio is not kept: 640 × 480 shrinks evenly by 4, while a 1280 × 720 picture is
  // squeezed in width.
  emit frameCaptured(img.scaled(kFrameWidth, kFrameHeight, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                         .convertToFormat(QImage::Format_RGB888));
}

SyntheticCamera::SyntheticCamera(QObject* parent, int fps) : FrameSource(parent) {
  // 8 frames per second give 125 ms; 0 or less counts as 1, which avoids a division by zero.
  timer_.setInterval(1000 / std::max(1, fps));
  connect(&timer_, &QTimer::timeout, this, [this] { emit frameCaptured(pattern(n_++)); });
}

bool SyntheticCamera::start(int) {
  // Each start begins again with pattern(0), so a run yields the same pictures in the same order.
  n_ = 0;
  timer_.start();
  return true;
}
void SyntheticCamera::stop() { timer_.stop(); }

QImage SyntheticCamera::pattern(int n) {
  QImage img(kFrameWidth, kFrameHeight, QImage::Format_RGB888);
  // A smooth background (what a camera sees of a wall) and a ball that moves.
  for (int y = 0; y < kFrameHeight; ++y) {
    uchar* line = img.scanLine(y);
    for (int x = 0; x < kFrameWidth; ++x) {
      // At 160 × 120 the largest values are 219, 209 and 219, so no channel wraps past 255.
      line[3 * x] = static_cast<uchar>(60 + x);
      line[3 * x + 1] = static_cast<uchar>(90 + y);
      line[3 * x + 2] = static_cast<uchar>(150 + (x + y) / 4);
    }
  }
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  const double t = n * 0.15;
  // The centre stays within 30 to 130 across and 25 to 95 down, so the ball of radius 18 never
  // touches the edge. Frame 0 puts it at (130, 60).
  const QPointF c(80 + 50 * std::cos(t), 60 + 35 * std::sin(t * 1.3));
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(240, 200, 60));
  p.drawEllipse(c, 18, 18);
  p.setBrush(QColor(40, 40, 40));
  p.drawEllipse(c + QPointF(-6, -4), 3, 3);
  p.drawEllipse(c + QPointF(6, -4), 3, 3);
  return img;
}

}  // namespace mirelo::client
