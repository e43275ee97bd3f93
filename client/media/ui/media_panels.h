// The panels a conversation window shows for a running audio or video conversation, and the
// enlarged video window. They read the flows' AudioControls and VideoView and call back into
// them; they own no conversation logic.
//
// Threading: main thread.
#pragma once

#include <QColor>
#include <QLabel>
#include <QPointer>
#include <QSlider>
#include <QToolButton>
#include <QWidget>

#include "client/media/media_flows.h"

namespace mirelo::client {

// Small pictures of the media controls, drawn (the program carries no artwork for them):
// a microphone, a speaker, a camera; `off` crosses them out in red.
enum class MediaIcon { Mic, Speaker, Camera, Enlarge, Close };
QPixmap mediaPixmap(MediaIcon icon, int size, bool off = false);

// The slider colour: hue and saturation of the scheme colour, lightness 90 − position / maximum × 30.
QColor sliderColour(QColor scheme, int position, int maximum);

// ImgMic / ImgSpk (with their disabled states), MMMixerSliderIn / MMMixerSliderOut, LblQuitAudio.
class AudioPanel : public QWidget {
  Q_OBJECT
 public:
  AudioPanel(AudioControls& controls, QColor scheme, QWidget* parent = nullptr);
  QToolButton* ImgMic;
  QToolButton* ImgSpk;
  QSlider* MMMixerSliderIn;
  QSlider* MMMixerSliderOut;
  QLabel* LblQuitAudio;

 private:
  void refresh();
  void recolour(QSlider* s);
  QPointer<AudioControls> controls_;
  QColor scheme_;
};

class TVideoForm;

// PnlMyCamera (own picture), PnlYourCamera (the peer's, "正在连接对方摄像头..." until the first
// frame) with LblFPS and the enlarge and close images.
class VideoPanel : public QWidget {
  Q_OBJECT
 public:
  explicit VideoPanel(VideoView& view, QWidget* parent = nullptr);
  ~VideoPanel() override;
  QWidget* PnlMyCamera;
  QLabel* AviPanel;
  QWidget* PnlYourCamera;
  QLabel* AviPanelOut;
  QLabel* LblFPS;
  QToolButton* ImgOpenVideoForm;
  QToolButton* ImgClose;
  // Opens the enlarged window when none is open.
  void openVideoForm();
  TVideoForm* videoForm() const { return form_; }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  void refresh();
  void showRemote();
  QPointer<VideoView> view_;
  QPointer<TVideoForm> form_;
};

// The enlarged picture: 320 × 240, caption "视频窗口" (or the rate label), stays on top.
class TVideoForm : public QWidget {
  Q_OBJECT
 public:
  explicit TVideoForm(QWidget* parent = nullptr);
  void setPicture(const QImage& img);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QImage picture_;
};

}  // namespace mirelo::client
