#include "client/media/ui/media_panels.h"

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>

#include "client/core/colorize.h"

namespace mirelo::client {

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
  connect(&controls, &AudioControls::changed, this, &AudioPanel::refresh);
  recolour(MMMixerSliderIn);
  recolour(MMMixerSliderOut);
  refresh();
}

void AudioPanel::refresh() {
  if (!controls_) return;
  setVisible(controls_->shown());
  // The disabled pictures replace the enabled ones while a device is switched off.
  ImgMic->setChecked(!controls_->micOn());
  ImgMic->setText(controls_->micOn() ? QStringLiteral("🎤") : QStringLiteral("🎤✕"));
  ImgMic->setToolTip(controls_->micOn() ? QStringLiteral("关闭麦克风") : QStringLiteral("打开麦克风"));
  ImgSpk->setChecked(!controls_->speakerOn());
  ImgSpk->setText(controls_->speakerOn() ? QStringLiteral("🔊") : QStringLiteral("🔇"));
  ImgSpk->setToolTip(controls_->speakerOn() ? QStringLiteral("关闭扬声器") : QStringLiteral("打开扬声器"));
}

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
  AviPanelOut->installEventFilter(this);
  auto* bar = new QHBoxLayout;
  LblFPS = new QLabel(PnlYourCamera);
  LblFPS->setObjectName("LblFPS");
  ImgOpenVideoForm = new QToolButton(PnlYourCamera);
  ImgOpenVideoForm->setObjectName("ImgOpenVideoForm");
  ImgOpenVideoForm->setText(QStringLiteral("⤢"));
  ImgOpenVideoForm->setToolTip(QStringLiteral("放大视频尺寸"));
  ImgClose = new QToolButton(PnlYourCamera);
  ImgClose->setObjectName("ImgClose");
  ImgClose->setText(QStringLiteral("✕"));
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
  connect(ImgClose, &QToolButton::clicked, this, [this] {
    if (view_) view_->requestClose();
  });
  connect(&view, &VideoView::changed, this, &VideoPanel::refresh);
  connect(&view, &VideoView::ownFrameChanged, this, [this] {
    if (view_) AviPanel->setPixmap(QPixmap::fromImage(view_->ownFrame));
  });
  connect(&view, &VideoView::remoteFrameChanged, this, &VideoPanel::showRemote);
  connect(&view, &VideoView::labelChanged, this, [this](const QString& text) {
    if (form_)
      form_->setWindowTitle(text);
    else
      LblFPS->setText(text);
  });
  connect(&view, &VideoView::ended, this, [this] {
    if (form_) form_->close();
  });
  refresh();
}

VideoPanel::~VideoPanel() {
  if (form_) delete form_.data();
}

void VideoPanel::refresh() {
  if (!view_) return;
  PnlMyCamera->setVisible(view_->showOwn);
  // While the enlarged window shows the peer, the panel gives up its copy.
  PnlYourCamera->setVisible(view_->showRemote && !form_);
}

void VideoPanel::showRemote() {
  if (!view_) return;
  if (form_)
    form_->setPicture(view_->remoteFrame);
  else
    AviPanelOut->setPixmap(QPixmap::fromImage(
        view_->remoteFrame.scaled(kFrameWidth, kFrameHeight, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
}

void VideoPanel::openVideoForm() {
  if (form_ || !view_) return;
  form_ = new TVideoForm;
  form_->setAttribute(Qt::WA_DeleteOnClose);
  connect(form_, &QObject::destroyed, this, [this] {
    if (view_) view_->setEnlarged(false);
    refresh();
  });
  if (!view_->remoteFrame.isNull()) form_->setPicture(view_->remoteFrame);
  view_->setEnlarged(true);
  refresh();
  form_->show();
}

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

void TVideoForm::setPicture(const QImage& img) {
  picture_ = img;
  update();
}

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
