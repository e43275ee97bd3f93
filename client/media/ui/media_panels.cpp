/*
 * Draws the media icons and provides the audio and video panels together with the enlarged video
 * window. The panels hold no call state of their own: user actions go to the AudioControls or
 * VideoView object, and its signals lead back to refresh() or the frame handlers, which redraw
 * from its current values. The peer's picture has one place at a time, either the panel or the
 * enlarged window, and form_ decides which. Handlers check the pointer to the controls or view
 * before using it.
 */
#include "client/media/ui/media_panels.h"

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>

#include "client/core/colorize.h"

namespace mirelo::client {

// The shapes are given on a 16 by 16 grid and scaled to the wanted size, pen widths included: at
// size 64 the factor is 4 and the 1.2 pen becomes 4.8 pixels wide. The background stays
// transparent.
QPixmap mediaPixmap(MediaIcon icon, int size, bool off) {
  QPixmap pm(size, size);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 16.0, size / 16.0);
  const QColor ink(0x30, 0x40, 0x60);
  p.setPen(QPen(ink, 1.2));
  p.setBrush(QColor(0x9C, 0xB8, 0xE0));
  switch (icon) {
    case MediaIcon::Mic:
      p.drawRoundedRect(QRectF(5.5, 1.5, 5, 8), 2.5, 2.5);
      p.setBrush(Qt::NoBrush);
      // Qt measures arcs in sixteenths of a degree, counter-clockwise from three o'clock. Starting
      // at 180 and spanning 180 gives the lower half, the cradle under the microphone.
      p.drawArc(QRectF(3.5, 4.5, 9, 8), 180 * 16, 180 * 16);
      p.drawLine(QPointF(8, 12.5), QPointF(8, 14.5));
      p.drawLine(QPointF(5.5, 14.5), QPointF(10.5, 14.5));
      break;
    case MediaIcon::Speaker: {
      const QPointF body[] = {{2, 6}, {5, 6}, {9, 2.5}, {9, 13.5}, {5, 10}, {2, 10}};
      p.drawPolygon(body, 6);
      p.setBrush(Qt::NoBrush);
      // From -60 over 120 degrees the arc bulges to the right, away from the speaker body.
      p.drawArc(QRectF(7, 5, 5, 6), -60 * 16, 120 * 16);
      p.drawArc(QRectF(7, 3, 8, 10), -60 * 16, 120 * 16);
      break;
    }
    case MediaIcon::Camera: {
      p.drawRoundedRect(QRectF(1.5, 4.5, 9, 7), 1.5, 1.5);
      const QPointF lens[] = {{10.5, 7}, {14.5, 5}, {14.5, 11}, {10.5, 9}};
      p.drawPolygon(lens, 4);
      break;
    }
    case MediaIcon::Enlarge:
      p.setBrush(Qt::NoBrush);
      p.drawRect(QRectF(2.5, 2.5, 11, 11));
      p.drawLine(QPointF(5, 11), QPointF(11, 5));
      p.drawLine(QPointF(8, 5), QPointF(11, 5));
      p.drawLine(QPointF(11, 5), QPointF(11, 8));
      break;
    case MediaIcon::Close:
      p.setPen(QPen(QColor(0x99, 0, 0), 2));
      p.drawLine(QPointF(4, 4), QPointF(12, 12));
      p.drawLine(QPointF(12, 4), QPointF(4, 12));
      break;
  }
  // Drawn last so that the red stroke lies over the finished icon.
  if (off) {
    p.setPen(QPen(QColor(0xCC, 0, 0), 1.8));
    p.drawLine(QPointF(2, 14), QPointF(14, 2));
  }
  return pm;
}

// Keeps the hue and saturation of the scheme and darkens it as the slider rises: of 100, position
// 0 gives lightness 90, 50 gives 75 and 100 gives 60. A maximum of zero or less gives 90 and
// avoids a division by zero.
QColor sliderColour(QColor scheme, int position, int maximum) {
  const Hsl hsl = toHsl(scheme.rgb());
  const int l = maximum > 0 ? 90 - position * 30 / maximum : 90;
  return QColor(fromHsl(hsl.h, hsl.s, l));
}

// ---- audio ----

AudioPanel::AudioPanel(AudioControls& controls, QColor scheme, QWidget* parent)
    : QWidget(parent), controls_(&controls), scheme_(scheme) {
  setObjectName("AudioPanel");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(4, 2, 4, 2);
  ImgMic = new QToolButton(this);
  ImgMic->setObjectName("ImgMic");
  ImgMic->setCheckable(true);
  ImgMic->setToolTip(QStringLiteral("麦克风"));
  ImgSpk = new QToolButton(this);
  ImgSpk->setObjectName("ImgSpk");
  ImgSpk->setCheckable(true);
  ImgSpk->setToolTip(QStringLiteral("扬声器"));
  MMMixerSliderIn = new QSlider(Qt::Horizontal, this);
  MMMixerSliderIn->setObjectName("MMMixerSliderIn");
  MMMixerSliderOut = new QSlider(Qt::Horizontal, this);
  MMMixerSliderOut->setObjectName("MMMixerSliderOut");
  for (QSlider* s : {MMMixerSliderIn, MMMixerSliderOut}) {
    s->setRange(0, 100);
    s->setFixedWidth(70);
  }
  // The volumes are read before the sliders are connected, so these calls do not write them back
  // to the controls. That is also why the constructor colours both sliders itself further down.
  MMMixerSliderIn->setValue(controls.inVolume());
  MMMixerSliderOut->setValue(controls.outVolume());
  LblQuitAudio = new QLabel(QStringLiteral("<a href=\"quit\">结束</a>"), this);
  LblQuitAudio->setObjectName("LblQuitAudio");
  row->addWidget(ImgMic);
  row->addWidget(MMMixerSliderIn);
  row->addWidget(ImgSpk);
  row->addWidget(MMMixerSliderOut);
  row->addStretch();
  row->addWidget(LblQuitAudio);

  // The click only asks for the opposite state. Icon, tooltip and checked state are set in
  // refresh(), from what the controls then report.
  connect(ImgMic, &QToolButton::clicked, this, [this] {
    if (controls_) controls_->setMicOn(!controls_->micOn());
  });
  connect(ImgSpk, &QToolButton::clicked, this, [this] {
    if (controls_) controls_->setSpeakerOn(!controls_->speakerOn());
  });
  connect(MMMixerSliderIn, &QSlider::valueChanged, this, [this](int v) {
    if (controls_) controls_->setInVolume(v);
    recolour(MMMixerSliderIn);
  });
  connect(MMMixerSliderOut, &QSlider::valueChanged, this, [this](int v) {
    if (controls_) controls_->setOutVolume(v);
    recolour(MMMixerSliderOut);
  });
  connect(LblQuitAudio, &QLabel::linkActivated, this, [this] {
    if (controls_) controls_->quit();
  });
  // Any change in the controls, whether made here or elsewhere, reaches the buttons this way. The
  // sliders are not touched by refresh().
  connect(&controls, &AudioControls::changed, this, &AudioPanel::refresh);
  recolour(MMMixerSliderIn);
  recolour(MMMixerSliderOut);
  refresh();
}

// A checked button means the device is off, hence the negations. The tooltip names what a click
// would do, not the present state. The whole panel is shown or hidden as the controls say.
void AudioPanel::refresh() {
  if (!controls_) return;
  setVisible(controls_->shown());
  // The disabled pictures replace the enabled ones while a device is switched off.
  ImgMic->setChecked(!controls_->micOn());
  ImgMic->setIcon(mediaPixmap(MediaIcon::Mic, 16, !controls_->micOn()));
  ImgMic->setToolTip(controls_->micOn() ? QStringLiteral("关闭麦克风") : QStringLiteral("打开麦克风"));
  ImgSpk->setChecked(!controls_->speakerOn());
  ImgSpk->setIcon(mediaPixmap(MediaIcon::Speaker, 16, !controls_->speakerOn()));
  ImgSpk->setToolTip(controls_->speakerOn() ? QStringLiteral("关闭扬声器") : QStringLiteral("打开扬声器"));
}

// Replaces the slider's whole style sheet, so the handle has to be described again along with the
// new groove colour.
void AudioPanel::recolour(QSlider* s) {
  const QColor c = sliderColour(scheme_, s->value(), s->maximum());
  s->setStyleSheet(QStringLiteral("QSlider::groove:horizontal{height:6px;background:%1;border:1px solid #808080;}"
                                  "QSlider::handle:horizontal{width:8px;margin:-4px 0;background:#F0F0F0;"
                                  "border:1px solid #606060;}")
                       .arg(c.name()));
}

// ---- video ----

VideoPanel::VideoPanel(VideoView& view, QWidget* parent) : QWidget(parent), view_(&view) {
  setObjectName("VideoPanel");
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(2, 2, 2, 2);
  PnlYourCamera = new QWidget(this);
  PnlYourCamera->setObjectName("PnlYourCamera");
  auto* yours = new QVBoxLayout(PnlYourCamera);
  yours->setContentsMargins(0, 0, 0, 0);
  AviPanelOut = new QLabel(QStringLiteral("正在连接对方摄像头..."), PnlYourCamera);
  AviPanelOut->setObjectName("AviPanelOut");
  AviPanelOut->setFixedSize(kFrameWidth, kFrameHeight);
  AviPanelOut->setAlignment(Qt::AlignCenter);
  AviPanelOut->setStyleSheet("background:#000000;color:#C0C0C0;");
  // A label has no double-click signal, so eventFilter() watches for one on the peer's picture.
  AviPanelOut->installEventFilter(this);
  auto* bar = new QHBoxLayout;
  LblFPS = new QLabel(PnlYourCamera);
  LblFPS->setObjectName("LblFPS");
  ImgOpenVideoForm = new QToolButton(PnlYourCamera);
  ImgOpenVideoForm->setObjectName("ImgOpenVideoForm");
  ImgOpenVideoForm->setIcon(mediaPixmap(MediaIcon::Enlarge, 16));
  ImgOpenVideoForm->setToolTip(QStringLiteral("放大视频尺寸"));
  ImgClose = new QToolButton(PnlYourCamera);
  ImgClose->setObjectName("ImgClose");
  ImgClose->setIcon(mediaPixmap(MediaIcon::Close, 16));
  ImgClose->setToolTip(QStringLiteral("结束视频对话"));
  bar->addWidget(LblFPS);
  bar->addStretch();
  bar->addWidget(ImgOpenVideoForm);
  bar->addWidget(ImgClose);
  yours->addWidget(AviPanelOut);
  yours->addLayout(bar);
  PnlMyCamera = new QWidget(this);
  PnlMyCamera->setObjectName("PnlMyCamera");
  auto* mine = new QVBoxLayout(PnlMyCamera);
  mine->setContentsMargins(0, 0, 0, 0);
  AviPanel = new QLabel(PnlMyCamera);
  AviPanel->setObjectName("AviPanel");
  AviPanel->setFixedSize(kFrameWidth, kFrameHeight);
  AviPanel->setStyleSheet("background:#000000;");
  mine->addWidget(AviPanel);
  col->addWidget(PnlYourCamera);
  col->addWidget(PnlMyCamera);
  col->addStretch();

  connect(ImgOpenVideoForm, &QToolButton::clicked, this, &VideoPanel::openVideoForm);
  // Only passes the wish on; the panel itself changes nothing here.
  connect(ImgClose, &QToolButton::clicked, this, [this] {
    if (view_) view_->requestClose();
  });
  connect(&view, &VideoView::changed, this, &VideoPanel::refresh);
  connect(&view, &VideoView::ownFrameChanged, this, [this] {
    if (view_) AviPanel->setPixmap(QPixmap::fromImage(view_->ownFrame));
  });
  connect(&view, &VideoView::remoteFrameChanged, this, &VideoPanel::showRemote);
  // The text goes where the peer's picture is: to the window title while enlarged, otherwise under
  // the panel's picture.
  connect(&view, &VideoView::labelChanged, this, [this](const QString& text) {
    if (form_)
      form_->setWindowTitle(text);
    else
      LblFPS->setText(text);
  });
  // Closing the window also deletes it, which brings the panel back through the destroyed handler
  // in openVideoForm().
  connect(&view, &VideoView::ended, this, [this] {
    if (form_) form_->close();
  });
  refresh();
}

// The enlarged window has no parent to delete it, so the panel must. Doing it in this body means
// the destroyed handler still finds a complete panel to work on.
VideoPanel::~VideoPanel() {
  if (form_) delete form_.data();
}

void VideoPanel::refresh() {
  if (!view_) return;
  PnlMyCamera->setVisible(view_->showOwn);
  // While the enlarged window shows the peer, the panel gives up its copy.
  PnlYourCamera->setVisible(view_->showRemote && !form_);
}

// The window gets the frame in full size and scales it when painting; the panel scales it to the
// label, ignoring the aspect ratio. The first picture replaces the connecting text. While
// enlarged, the hidden label keeps its old picture, which shows again until the next frame
// arrives.
void VideoPanel::showRemote() {
  if (!view_) return;
  if (form_)
    form_->setPicture(view_->remoteFrame);
  else
    AviPanelOut->setPixmap(QPixmap::fromImage(
        view_->remoteFrame.scaled(kFrameWidth, kFrameHeight, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
}

// Does nothing if the window is already open, so repeated double-clicks cannot create a second
// one. form_ is set before refresh() is called, because that is how refresh() knows to hide the
// panel's copy.
void VideoPanel::openVideoForm() {
  if (form_ || !view_) return;
  form_ = new TVideoForm;
  form_->setAttribute(Qt::WA_DeleteOnClose);
  // Covers every way the window can go away. By the time this signal is sent form_ already reads
  // as null, so refresh() can show the panel's picture again.
  connect(form_, &QObject::destroyed, this, [this] {
    if (view_) view_->setEnlarged(false);
    refresh();
  });
  // Hands over the last frame, if there is one, so the window does not open black and wait for the
  // next.
  if (!view_->remoteFrame.isNull()) form_->setPicture(view_->remoteFrame);
  view_->setEnlarged(true);
  refresh();
  form_->show();
}

// The event is not consumed: it goes on to the base class and then to the label as usual.
bool VideoPanel::eventFilter(QObject* o, QEvent* e) {
  if (o == AviPanelOut && e->type() == QEvent::MouseButtonDblClick) openVideoForm();
  return QWidget::eventFilter(o, e);
}

TVideoForm::TVideoForm(QWidget* parent) : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint) {
  setObjectName("VideoForm");
  setWindowTitle(QStringLiteral("视频窗口"));
  setFixedSize(320, 240);
  if (QScreen* s = screen()) move(s->geometry().center() - rect().center());
}

// Keeps the image for later repaints and only schedules painting, so several frames arriving
// before the next paint cost a single drawing of the newest.
void TVideoForm::setPicture(const QImage& img) {
  picture_ = img;
  update();
}

// Black until the first picture arrives; after that the image is stretched over the whole window,
// whatever its own proportions.
void TVideoForm::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (picture_.isNull()) {
    p.fillRect(rect(), Qt::black);
    return;
  }
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(rect(), picture_);
}

}  // namespace mirelo::client
