/*
 * Steps the user through choosing and trying out a camera, a microphone and a speaker, then stores
 * the chosen list positions. Page moves go through go(), which notes the page being left, switches
 * the stack and calls pageChanged(); that function refills the device lists and starts or stops
 * the devices a page needs, while the speaker test waits for its own button. The combo boxes carry
 * the choices between pages until finish() writes them. Preview, test sound and recorder each have
 * a stop function that does no harm when nothing runs, so page changes, closing and destruction
 * share the same clean-up.
 */
#include "client/media/ui/av_set_form.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QMediaDevices>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>
#include <cmath>
#include <numbers>

#include "client/core/settings_store.h"
#include "client/media/av_settings.h"
#include "client/media/frame_source.h"
#include "client/media/sound_io.h"
#include "client/media/video_codec.h"
#include "client/media/ui/media_panels.h"

namespace mirelo::client {

namespace {

// A short two-tone sound, looped by the speaker test when the program's TestSnd.wav is missing.
QByteArray toneWav() {
  // Half of the n samples go to each tone, so the pitch changes at i = 11025, after half a second.
  const int rate = 22050, n = rate;  // one second
  QByteArray pcm(n * 2, Qt::Uninitialized);
  auto* s = reinterpret_cast<std::int16_t*>(pcm.data());
  for (int i = 0; i < n; ++i) {
    const double f = i < n / 2 ? 523.25 : 659.25;
    // The volume ramps up over the first 800 samples (about 36 ms) and down over the last 800, so
    // the loop has no click where its end meets its start. At i = 0 the factor is 0, at i = 400 it
    // is 0.5, and from 800 on it is capped at 1.
    const double env = std::min(1.0, std::min(i, n - i) / 800.0);
    s[i] = static_cast<std::int16_t>(9000 * env * std::sin(2 * std::numbers::pi * f * i / rate));
  }
  QByteArray w;
  // Both helpers append the number's bytes in the machine's own order, as the samples are stored
  // too. WAV wants little-endian, so this relies on a little-endian host.
  auto u32 = [&](quint32 v) { w.append(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](quint16 v) { w.append(reinterpret_cast<const char*>(&v), 2); };
  w.append("RIFF");
  // The RIFF size counts what follows this field: 36 more header bytes plus the samples. Here that
  // is 36 + 44100 = 44136, in a file of 44144 bytes.
  u32(36 + pcm.size());
  w.append("WAVEfmt ");
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  w.append("data");
  u32(pcm.size());
  return w + pcm;
}

}  // namespace

// Builds the eight pages once, in the order of the Page enum, because page() is simply the stack's
// index and pageChanged() switches on it. No device is listed or opened here; that waits until the
// page concerned is entered.
TAVSetForm::TAVSetForm(SettingsStore& store, const QString& appDir, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      store_(store),
      appDir_(appDir) {
  setObjectName("AVSetForm");
  setWindowTitle(QStringLiteral("音频视频调节向导"));
  setFixedSize(440, 285);
  // These defaults are called only once the user moves through the pages, so a caller can still
  // replace them between construction and exec(), which is what run() offers through prepare.
  cameras = cameraNames;
  microphones = microphoneNames;
  speakers = speakerNames;
  makeCamera = [] { return std::make_unique<CameraSource>(); };
  inform = [this](const QString& caption, const QString& text) {
    // The box must not hide behind the wizard, which stays on top.
    setWindowFlag(Qt::WindowStaysOnTopHint, false);
    // Changing a window flag hides a visible window, so each change has to be followed by show().
    show();
    QMessageBox::information(this, caption, text);
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    show();
  };

  auto* root = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  auto* picture = new QLabel(this);
  picture->setObjectName("Image1");
  picture->setFixedSize(110, 220);
  picture->setStyleSheet(
      "background:qlineargradient(x1:0,y1:0,x2:0,y2:1,stop:0 #3A6EA5,stop:1 #A8C8E8);border:1px solid #6080A0;");
  {
    // The camera icon is centred: 23 + 64 + 23 = 110. The two smaller ones share the row at y =
    // 120.
    QPixmap art(110, 220);
    art.fill(Qt::transparent);
    QPainter p(&art);
    p.drawPixmap(23, 40, mediaPixmap(MediaIcon::Camera, 64));
    p.drawPixmap(15, 120, mediaPixmap(MediaIcon::Mic, 40));
    p.drawPixmap(57, 120, mediaPixmap(MediaIcon::Speaker, 40));
    picture->setPixmap(art);
  }
  top->addWidget(picture);
  // Has to exist before the first textPage() call, which makes the stack the parent of the new
  // page.
  Notebook1 = new QStackedWidget(this);
  Notebook1->setObjectName("Notebook1");
  top->addWidget(Notebook1, 1);
  root->addLayout(top, 1);
  auto* line = new QFrame(this);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  root->addWidget(line);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  BTPrev = new QPushButton(QStringLiteral("上一步(&B)"), this);
  BTPrev->setObjectName("BTPrev");
  BTNext = new QPushButton(QStringLiteral("下一步(&N)"), this);
  BTNext->setObjectName("BTNext");
  BTCancel = new QPushButton(QStringLiteral("取消"), this);
  BTCancel->setObjectName("BTCancel");
  BTPrev->setEnabled(false);
  buttons->addWidget(BTPrev);
  buttons->addWidget(BTNext);
  buttons->addSpacing(8);
  buttons->addWidget(BTCancel);
  root->addLayout(buttons);

  // 0 First
  Notebook1->addWidget(textPage({QStringLiteral("此向导可以帮助您验证摄像机、扬声器和麦克风是否工作正常。"), QString(),
                                 QStringLiteral("继续之前："), QStringLiteral("1. 关闭显示视频、播放或记录声音的所有其他程序。"),
                                 QStringLiteral("2. 确保您的摄像机、扬声器和麦克风已经插好并打开。"), QString(),
                                 QStringLiteral("若要继续，请单击“下一步”。")}));
  // 1 SelCamera
  {
    QWidget* p = textPage({QStringLiteral("请选择要使用的摄像机。"), QString()});
    auto* l = static_cast<QVBoxLayout*>(p->layout());
    auto* cap = new QLabel(QStringLiteral("摄像机(&C):"), p);
    CBCamera = new QComboBox(p);
    CBCamera->setObjectName("CBCamera");
    cap->setBuddy(CBCamera);
    // textPage() ends its layout with a stretch. Inserting at count() - 1 puts a widget just above
    // that stretch, after the ones already there, so the content stays at the top; the later pages
    // do the same.
    l->insertWidget(l->count() - 1, cap);
    l->insertWidget(l->count() - 1, CBCamera);
    Notebook1->addWidget(p);
  }
  // 2 SetCamera
  {
    QWidget* p = textPage({QStringLiteral("调整您的摄像机使下面显示的图像正是您所需要的。")});
    auto* l = static_cast<QVBoxLayout*>(p->layout());
    auto* panel = new QFrame(p);
    panel->setFrameShape(QFrame::Panel);
    panel->setFrameShadow(QFrame::Sunken);
    auto* pl = new QVBoxLayout(panel);
    pl->setContentsMargins(1, 1, 1, 1);
    VideoCap = new QLabel(panel);
    VideoCap->setObjectName("VideoCap");
    VideoCap->setFixedSize(kFrameWidth, kFrameHeight);
    VideoCap->setStyleSheet("background:#000000;");
    pl->addWidget(VideoCap);
    l->insertWidget(l->count() - 1, panel, 0, Qt::AlignHCenter);
    Notebook1->addWidget(p);
  }
  // 3 AudioSetAttension
  Notebook1->addWidget(textPage({QStringLiteral("为了获得最佳效果，请按如下方式调整您的扬声器和麦克风："), QString(),
                                 QStringLiteral("1. 将麦克风靠近您的嘴部 -- 通常情况下 3 到 5 英寸。"),
                                 QStringLiteral("2. 使麦克风远离扬声器（或使用耳机）以避免回声。"), QString(),
                                 QStringLiteral("若要继续，请单击“下一步”。")}));
  // 4 SelAudioDevice
  {
    QWidget* p = textPage({QStringLiteral("请选择您要使用的麦克风和扬声器："), QString()});
    auto* l = static_cast<QVBoxLayout*>(p->layout());
    auto* micCap = new QLabel(QStringLiteral("麦克风(&M):"), p);
    CBMic = new QComboBox(p);
    CBMic->setObjectName("CBMic");
    micCap->setBuddy(CBMic);
    auto* spkCap = new QLabel(QStringLiteral("扬声器(&S):"), p);
    CBSpeaker = new QComboBox(p);
    CBSpeaker->setObjectName("CBSpeaker");
    spkCap->setBuddy(CBSpeaker);
    for (QWidget* w : {static_cast<QWidget*>(micCap), static_cast<QWidget*>(CBMic), static_cast<QWidget*>(spkCap),
                       static_cast<QWidget*>(CBSpeaker)})
      l->insertWidget(l->count() - 1, w);
    Notebook1->addWidget(p);
  }
  // 5 TestSpeaker
  {
    QWidget* p = textPage({QStringLiteral("确保您的扬声器或耳机已插好且音量合适。"), QStringLiteral("使音量保持合适大小以避免回声。")});
    auto* l = static_cast<QVBoxLayout*>(p->layout());
    BTTestSpeaker = new QPushButton(QStringLiteral("单击测试扬声器(&T)"), p);
    BTTestSpeaker->setObjectName("BTTestSpeaker");
    auto* box = new QGroupBox(QStringLiteral("扬声器音量(&V)"), p);
    auto* bl = new QHBoxLayout(box);
    SpeakerVolume = new QSlider(Qt::Horizontal, box);
    SpeakerVolume->setObjectName("SpeakerVolume");
    SpeakerVolume->setRange(0, 100);
    // Set before the signal is connected, so no handler runs yet. A test started later reads the
    // slider itself and begins at 0.71.
    SpeakerVolume->setValue(71);
    bl->addWidget(SpeakerVolume);
    l->insertWidget(l->count() - 1, BTTestSpeaker, 0, Qt::AlignLeft);
    l->insertWidget(l->count() - 1, box);
    connect(BTTestSpeaker, &QPushButton::clicked, this, &TAVSetForm::toggleSpeakerTest);
    // The slider acts on whatever is playing at the moment; with nothing playing, its value is
    // picked up when playback next starts.
    connect(SpeakerVolume, &QSlider::valueChanged, this, [this](int v) {
      if (player_) player_->setVolume(v / 100.0);
      if (loopback_) loopback_->setVolume(v / 100.0);
    });
    Notebook1->addWidget(p);
  }
  // 6 TestMic
  {
    QWidget* p = textPage({QStringLiteral("请对着麦克风以正常说话的语音阅读以下文字："),
                           QStringLiteral("“如果当我说话时指示进入黄色区域，说明麦克风调整得合适。如果不是，则需要我把麦克风移近一些。”")});
    auto* l = static_cast<QVBoxLayout*>(p->layout());
    MMLevel = new QProgressBar(p);
    MMLevel->setObjectName("MMLevel");
    MMLevel->setRange(0, 100);
    MMLevel->setValue(0);
    MMLevel->setTextVisible(false);
    MMLevel->setFixedHeight(12);
    MMLevel->setStyleSheet(
        "QProgressBar{border:1px solid #808080;background:#202020;}"
        "QProgressBar::chunk{background:qlineargradient(x1:0,y1:0,x2:1,y2:0,stop:0 #00C000,stop:0.6 #40E000,"
        "stop:0.75 #F0E000,stop:1 #F0F000);}");
    auto* box = new QGroupBox(QStringLiteral("麦克风量(&M)"), p);
    auto* bl = new QHBoxLayout(box);
    MicVolume = new QSlider(Qt::Horizontal, box);
    MicVolume->setObjectName("MicVolume");
    MicVolume->setRange(0, 100);
    MicVolume->setValue(1);
    bl->addWidget(MicVolume);
    l->insertWidget(l->count() - 1, MMLevel);
    l->insertWidget(l->count() - 1, box);
    // Reaches only a running recorder. startRecorder() reads the slider again, so a setting
    // survives leaving the page and coming back.
    connect(MicVolume, &QSlider::valueChanged, this, [this](int v) {
      if (recorder_) recorder_->setVolume(v / 100.0);
    });
    Notebook1->addWidget(p);
  }
  // 7 Competed
  Notebook1->addWidget(textPage({QStringLiteral("“音频和视频调节向导”现在已经运行完毕。"), QString(),
                                 QStringLiteral("如果以后摄像机、扬声器或麦克风出现问题，或者需要更改其他程序中的音频或视频设置，请再次运行此向导。"),
                                 QString(), QStringLiteral("若要关闭该向导，请单击“完成”。")}));

  connect(BTNext, &QPushButton::clicked, this, &TAVSetForm::next);
  connect(BTPrev, &QPushButton::clicked, this, &TAVSetForm::prev);
  connect(BTCancel, &QPushButton::clicked, this, &QDialog::reject);
  // Finishing, cancelling and closing the window all end in finished(), so the devices are
  // released as soon as the dialog closes, even if the object lives on.
  connect(this, &QDialog::finished, this, [this] {
    stopPreview();
    stopSpeakerTest();
    stopRecorder();
  });
  // Works before the window is shown because the fixed size has already given rect() its final
  // extent.
  if (QScreen* s = QApplication::primaryScreen()) move(s->availableGeometry().center() - rect().center());
}

// Covers a form destroyed without having finished. The child widgets are still alive in this body,
// which matters because the stop functions reset the test button and the level meter. current_ is
// compared first, as a form built directly, not by run(), must not clear another one's entry.
TAVSetForm::~TAVSetForm() {
  stopPreview();
  stopSpeakerTest();
  stopRecorder();
  if (current_ == this) current_ = nullptr;
}

// Makes a page with one wrapped label per line, an empty string serving as a blank line, and a
// stretch at the bottom. It does not add the page to the stack; the caller does, after inserting
// its own widgets.
QWidget* TAVSetForm::textPage(const QStringList& lines) {
  auto* p = new QWidget(Notebook1);
  auto* l = new QVBoxLayout(p);
  for (const QString& t : lines) {
    auto* label = new QLabel(t, p);
    label->setWordWrap(true);
    l->addWidget(label);
  }
  l->addStretch();
  return p;
}

// exec() runs an event loop, so this can be called again while the wizard is open. Such a call
// brings the open window to the front and returns at once, without using its own prepare.
void TAVSetForm::run(SettingsStore& store, const QString& appDir, QWidget* parent,
                     std::function<void(TAVSetForm&)> prepare) {
  if (current_) {
    current_->raise();
    current_->activateWindow();
    return;
  }
  TAVSetForm form(store, appDir, parent);
  // Set before prepare runs, so current() already gives the form inside that callback.
  current_ = &form;
  if (prepare) prepare(form);
  form.exec();
  current_ = nullptr;
}

void TAVSetForm::next() {
  if (page() == Competed) {
    finish();
    return;
  }
  go(page() + 1);
}

void TAVSetForm::prev() {
  if (page() > 0) go(page() - 1);
}

// lastPage_ must be taken before the index changes, since pageChanged() derives the direction of
// travel from it.
void TAVSetForm::go(int p) {
  lastPage_ = page();
  Notebook1->setCurrentIndex(p);
  pageChanged();
}

void TAVSetForm::pageChanged() {
  const int p = page();
  BTPrev->setEnabled(p > 0);
  // Switches the button off on the last page too; the Competed case below turns it on again as the
  // finish button.
  BTNext->setEnabled(p < Competed);
  switch (p) {
    case SelCamera: {
      stopPreview();
      const QStringList names = cameras();
      // With no camera the page is skipped in the direction of travel. Coming from First,
      // lastPage_ is 0, below 1, so the wizard goes on to page 3; coming from page 2 it goes to
      // First. The nested go() has already set up the new page, hence the immediate return.
      if (names.isEmpty()) {
        inform(QStringLiteral("提示"), QStringLiteral("没有在您的机器上检测到任何视频捕获设备！"));
        // Going back from the sound pages skips the camera pages the same way.
        go(lastPage_ < SelCamera ? AudioSetAttension : First);
        return;
      }
      // The list is rebuilt on each visit, so devices plugged in meanwhile appear, and the
      // selection starts again at the first entry.
      CBCamera->clear();
      CBCamera->addItems(names);
      CBCamera->setCurrentIndex(0);
      break;
    }
    case SetCamera:
      stopPreview();
      // A new source is made on each visit for the camera now selected. The signal is connected
      // before start() so that no early frame is missed. If start() fails, the message takes the
      // place of the picture.
      preview_ = makeCamera();
      connect(preview_.get(), &FrameSource::frameCaptured, this,
              [this](const QImage& f) { VideoCap->setPixmap(QPixmap::fromImage(f)); });
      if (!preview_->start(CBCamera->currentIndex())) VideoCap->setText(QStringLiteral("<font color=#C0C0C0>无法打开摄像机</font>"));
      break;
    case AudioSetAttension:
      stopPreview();
      break;
    case SelAudioDevice: {
      // Coming back from the speaker test silences it before another speaker can be chosen.
      stopSpeakerTest();
      const QStringList mics = microphones(), spks = speakers();
      // One kind of device is enough to stay on this page; the box of the missing kind is then
      // left empty with index -1.
      if (mics.isEmpty() && spks.isEmpty()) {
        inform(QStringLiteral("提示"), QStringLiteral("没有在您的机器上检测到任何声音设备！"));
        // The same skip by direction: from page 3 the wizard jumps over both tests to Competed,
        // from page 5 it returns to page 3.
        go(lastPage_ < SelAudioDevice ? Competed : AudioSetAttension);
        return;
      }
      CBMic->clear();
      CBMic->addItems(mics);
      CBMic->setCurrentIndex(mics.isEmpty() ? -1 : 0);
      CBSpeaker->clear();
      CBSpeaker->addItems(spks);
      CBSpeaker->setCurrentIndex(spks.isEmpty() ? -1 : 0);
      break;
    }
    case TestSpeaker:
      // Coming back from the microphone test ends recording and loop-back, so they do not mix with
      // the test sound.
      stopRecorder();
      break;
    case TestMic:
      stopSpeakerTest();
      // Restores the caption, which Competed changes, for a user who steps back from the last
      // page.
      BTNext->setText(QStringLiteral("下一步(&N)"));
      startRecorder();
      break;
    case Competed:
      stopRecorder();
      BTNext->setText(QStringLiteral("完成"));
      BTNext->setEnabled(true);
      break;
    default:
      break;
  }
}

// Stores -1 for a device without a choice. When the camera page was skipped, for example, CBCamera
// was never filled and its index is -1. Only this path writes settings; cancelling leaves the
// store as it was.
void TAVSetForm::finish() {
  auto pick = [](QComboBox* c) {
    const int i = c->currentIndex();
    return (i >= 0 && i < c->count()) ? i : -1;
  };
  writeAVSettings(store_, pick(CBCamera), pick(CBMic), pick(CBSpeaker));
  accept();
}

void TAVSetForm::stopPreview() {
  if (preview_) preview_->stop();
  preview_.reset();
}

// The button's caption is the state: the stop text means a test is running. stopSpeakerTest() must
// therefore restore the caption whenever it ends the sound, or the next click would stop instead
// of start.
void TAVSetForm::toggleSpeakerTest() {
  if (BTTestSpeaker->text() == QStringLiteral("停止(&S)")) {
    stopSpeakerTest();
    return;
  }
  QString file = appDir_ + QStringLiteral("/Sound/TestSnd.wav");
  if (!QFile::exists(file)) {
    // Kept in a member because the temporary file is deleted with its object, and the player needs
    // it for as long as it loops.
    testSound_ = std::make_unique<QTemporaryFile>(QDir::tempPath() + QStringLiteral("/mirelo-testsnd-XXXXXX.wav"));
    if (testSound_->open()) {
      testSound_->write(toneWav());
      // The player opens the file by name, so the buffered bytes have to be on disk first.
      testSound_->flush();
      file = testSound_->fileName();
    }
  }
  player_ = std::make_unique<QSoundEffect>();
  const QAudioDevice dev = speakerAt(CBSpeaker->currentIndex());
  // With a null device the effect stays on the system's default output.
  if (!dev.isNull()) player_->setAudioDevice(dev);
  player_->setSource(QUrl::fromLocalFile(file));
  player_->setLoopCount(QSoundEffect::Infinite);
  player_->setVolume(SpeakerVolume->value() / 100.0);
  player_->play();
  BTTestSpeaker->setText(QStringLiteral("停止(&S)"));
}

void TAVSetForm::stopSpeakerTest() {
  if (player_) player_->stop();
  player_.reset();
  BTTestSpeaker->setText(QStringLiteral("单击测试扬声器(&T)"));
}

// Captures from the chosen microphone and, where possible, plays it back on the chosen speaker.
// Without a microphone, or if capture fails to start, it returns with nothing running and the
// meter at zero.
void TAVSetForm::startRecorder() {
  stopRecorder();
  QAudioFormat f;
  f.setSampleRate(44100);
  f.setChannelCount(2);
  f.setSampleFormat(QAudioFormat::Int16);
  const QAudioDevice mic = microphoneAt(CBMic->currentIndex());
  const QAudioDevice spk = speakerAt(CBSpeaker->currentIndex());
  if (mic.isNull()) return;
  // The fallback may not be 16-bit; recorded() then leaves the meter alone but still passes the
  // bytes on.
  if (!mic.isFormatSupported(f)) f = mic.preferredFormat();
  recorder_ = std::make_unique<QAudioSource>(mic, f);
  // Buffer sizes have to be set before start(). At 44100 Hz, stereo, 16-bit, a second takes 176400
  // bytes, so 4096 bytes hold about 23 ms and the meter follows the voice closely.
  recorder_->setBufferSize(4096);
  recorder_->setVolume(MicVolume->value() / 100.0);
  recIo_ = recorder_->start();
  if (!recIo_) {
    recorder_.reset();
    return;
  }
  connect(recIo_, &QIODevice::readyRead, this, &TAVSetForm::recorded);
  // The user hears himself on the chosen speaker, in the recorder's format.
  if (!spk.isNull() && spk.isFormatSupported(f)) {
    loopback_ = std::make_unique<QAudioSink>(spk, f);
    loopback_->setBufferSize(8192 * 15);
    loopback_->setVolume(SpeakerVolume->value() / 100.0);
    loopIo_ = loopback_->start();
  }
}

// The two stream pointers belong to the audio objects, so they are cleared together with them;
// recorded() checks them before use.
void TAVSetForm::stopRecorder() {
  if (recorder_) recorder_->stop();
  recorder_.reset();
  recIo_ = nullptr;
  if (loopback_) loopback_->stop();
  loopback_.reset();
  loopIo_ = nullptr;
  if (MMLevel) MMLevel->setValue(0);
}

// Runs whenever captured data is ready: takes all of it, shows its loudest sample on the meter and
// hands it to the loop-back. If 4096 bytes arrive while the output has room for 1000, those 1000
// are written and the rest is dropped.
void TAVSetForm::recorded() {
  if (!recIo_) return;
  const QByteArray b = recIo_->readAll();
  if (b.isEmpty()) return;
  int peak = 0;
  if (recorder_->format().sampleFormat() == QAudioFormat::Int16) {
    const auto* s = reinterpret_cast<const std::int16_t*>(b.constData());
    // Widened to int before abs(), because -32768 has no positive counterpart in 16 bits.
    for (qsizetype i = 0; i < b.size() / 2; ++i) peak = std::max(peak, std::abs(int(s[i])));
    // A peak of 16384 shows as 50 and the largest possible, 32768, as exactly 100.
    MMLevel->setValue(peak * 100 / 32768);
  }
  // Write only what the output takes now: the loop-back never builds up a delay.
  if (loopIo_ && loopback_) loopIo_->write(b.left(std::min<qsizetype>(b.size(), loopback_->bytesFree())));
}

// Silent when the codec is there. Otherwise it blocks until the message is dismissed and returns
// false whatever the user does.
bool checkVideoCodec(QWidget* parent) {
  if (videoCodecAvailable()) return true;
  QMessageBox::information(parent, QStringLiteral("MPEG4"), QStringLiteral("点击 [确定] 开始安装MPEG4解码器"));
  return false;
}

}  // namespace mirelo::client
