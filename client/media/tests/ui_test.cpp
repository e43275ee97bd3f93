// The media windows offscreen: the setup wizard's pages, skips and saved choice; the sound
// controls and camera panels following their flows; and the documentation's pictures of an
// audio and a video conversation in progress (two clients on the real server, synthetic cameras)
// and of the wizard.
#include <gtest/gtest.h>

#include <QDir>
#include <QHBoxLayout>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>

#include "client/core/colorize.h"
#include "client/core/settings_store.h"
#include "client/media/av_settings.h"
#include "client/media/frame_source.h"
#include "client/media/tests/fake_host.h"
#include "client/media/ui/av_set_form.h"
#include "client/media/ui/media_panels.h"
#include "client/peer/tests/real_server.h"

using namespace mirelo;
using namespace mirelo::client;
using mirelo::test::FakeHost;

namespace {

// The environment variable wins over the path compiled in by the macro of the same name. mkpath
// also makes missing parent folders and is content with a folder that already exists.
QString shotDir() {
  QString dir = qEnvironmentVariable("MIRELO_SCREENSHOT_DIR");
  if (dir.isEmpty()) dir = QStringLiteral(MIRELO_SCREENSHOT_DIR);
  QDir().mkpath(dir);
  return dir;
}

// Returns void because the ASSERT macros need it. They leave only this function, so a failed
// picture marks the test as failed while the caller carries on. The image format follows from the
// suffix of `name`.
void save(QWidget* w, const QString& name) {
  const QImage shot = w->grab().toImage();
  ASSERT_FALSE(shot.isNull());
  ASSERT_TRUE(shot.save(shotDir() + "/" + name)) << name.toStdString();
}

// A wizard whose device lists come from the test instead of the machine. Members are destroyed in
// reverse order, so `form` goes before the store it was given, and the store before the folder
// that holds its file.
struct Wizard {
  QTemporaryDir dir;
  std::unique_ptr<SettingsStore> store = SettingsStore::open(dir.filePath("s.ini"));
  std::unique_ptr<TAVSetForm> form;
  QStringList said;
  Wizard(QStringList cams, QStringList mics, QStringList spks) {
    form = std::make_unique<TAVSetForm>(*store, dir.path());
    form->cameras = [cams] { return cams; };
    form->microphones = [mics] { return mics; };
    form->speakers = [spks] { return spks; };
    form->makeCamera = [] { return std::make_unique<SyntheticCamera>(nullptr, 15); };
    form->inform = [this](const QString&, const QString& t) { said << t; };
    form->show();
  }
};

// Picks the second camera and the second microphone, so that a saved 1 can be told apart from a
// default of 0.
TEST(SetupWizard, WalksThePagesAndSavesTheSelection) {
  Wizard w({"Cam A", "Cam B"}, {"Mic A", "Mic B"}, {"Spk A"});
  TAVSetForm& f = *w.form;
  EXPECT_EQ(f.size(), QSize(440, 285));
  EXPECT_FALSE(f.BTPrev->isEnabled());
  f.next();
  EXPECT_EQ(f.page(), TAVSetForm::SelCamera);
  EXPECT_EQ(f.CBCamera->count(), 2);
  f.CBCamera->setCurrentIndex(1);
  f.next();
  EXPECT_EQ(f.page(), TAVSetForm::SetCamera);
  // The picture arrives through the event loop, which qWaitFor keeps running; a plain check
  // straight after next() could come too early.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !f.VideoCap->pixmap().isNull(); }, 3000));  // the preview runs
  // Two steps, because another page lies between SetCamera and SelAudioDevice.
  f.next();
  f.next();
  EXPECT_EQ(f.page(), TAVSetForm::SelAudioDevice);
  f.CBMic->setCurrentIndex(1);
  f.next();
  EXPECT_EQ(f.page(), TAVSetForm::TestSpeaker);
  // The button is a toggle: the first click turns its caption into the stop text, the second
  // restores it.
  f.BTTestSpeaker->click();
  EXPECT_EQ(f.BTTestSpeaker->text(), QStringLiteral("停止(&S)"));
  f.BTTestSpeaker->click();
  EXPECT_EQ(f.BTTestSpeaker->text(), QStringLiteral("单击测试扬声器(&T)"));
  f.next();
  EXPECT_EQ(f.page(), TAVSetForm::TestMic);
  f.next();
  EXPECT_EQ(f.page(), TAVSetForm::Competed);
  EXPECT_EQ(f.BTNext->text(), QStringLiteral("完成"));
  // Reaching the last page writes nothing yet. The next() from there saves the choice and closes
  // the dialog as accepted.
  EXPECT_FALSE(avSettingsExist(*w.store));
  f.next();
  EXPECT_EQ(f.result(), QDialog::Accepted);
  ASSERT_TRUE(avSettingsExist(*w.store));
  const AVDevices d = readAVSettings(*w.store);
  // The saved values are positions in the lists given above: 1 is "Cam B", 1 is "Mic B" and 0 is
  // "Spk A".
  EXPECT_EQ(d.video, 1);
  EXPECT_EQ(d.mic, 1);
  EXPECT_EQ(d.speaker, 0);
  EXPECT_TRUE(w.said.isEmpty());
}

// A machine without a camera skips from page 1 to page 3; without sound devices from 4 to 7.
// Cancelling saves nothing.
TEST(SetupWizard, MissingDevicesSkipTheirPagesAndCancelSavesNothing) {
  Wizard w({}, {}, {});
  TAVSetForm& f = *w.form;
  f.next();
  EXPECT_EQ(f.page(), TAVSetForm::AudioSetAttension);
  // value() yields an empty string when no message was recorded, so a missing one fails the
  // comparison instead of reading past the list.
  EXPECT_EQ(w.said.value(0), QStringLiteral("没有在您的机器上检测到任何视频捕获设备！"));
  f.next();
  EXPECT_EQ(f.page(), TAVSetForm::Competed);
  EXPECT_EQ(w.said.value(1), QStringLiteral("没有在您的机器上检测到任何声音设备！"));
  f.BTCancel->click();
  EXPECT_EQ(f.result(), QDialog::Rejected);
  EXPECT_FALSE(avSettingsExist(*w.store));
  // Completed without any device, the key exists so the flows do not ask again.
  Wizard none({}, {}, {});
  // The three steps go to AudioSetAttension, then to Competed, then finish. This wizard has its
  // own folder and store, so the cancelled one above cannot influence the result.
  none.form->next();
  none.form->next();
  none.form->next();
  EXPECT_TRUE(avSettingsExist(*none.store));
}

TEST(MediaPanels, FollowTheirControlsAndCallBack) {
  AudioControls c;
  AudioPanel p(c, QColor(0x66, 0x99, 0xCC));
  // The panel shows while its controls are shown, and only then.
  EXPECT_FALSE(p.isVisibleTo(nullptr));
  c.show();
  EXPECT_TRUE(p.isVisibleTo(nullptr));
  int quits = 0;
  QObject::connect(&c, &AudioControls::quitRequested, [&] { ++quits; });
  // The button's checked state means muted: it becomes checked as speakerOn() turns false.
  p.ImgSpk->click();
  EXPECT_FALSE(c.speakerOn());
  EXPECT_TRUE(p.ImgSpk->isChecked());
  p.ImgMic->click();
  EXPECT_FALSE(c.micOn());
  p.MMMixerSliderOut->setValue(30);
  EXPECT_EQ(c.outVolume(), 30);
  // Emitting the label's signal stands in for a click on the link. The panel only passes the wish
  // on through its controls, which is what `quits` counts.
  emit p.LblQuitAudio->linkActivated("quit");
  EXPECT_EQ(quits, 1);
  c.hide();
  EXPECT_FALSE(p.isVisibleTo(nullptr));
  // The slider colour: the scheme's hue and saturation, lightness 90 at 0 and 60 at the maximum.
  EXPECT_EQ(toHsl(sliderColour(QColor(0x66, 0x99, 0xCC), 0, 100).rgb()).l, 90);
  // The tolerance of 1 allows for rounding on the way through RGB and back to HSL.
  EXPECT_NEAR(toHsl(sliderColour(QColor(0x66, 0x99, 0xCC), 100, 100).rgb()).l, 60, 1);

  VideoView v;
  VideoPanel vp(v);
  vp.show();
  // The test plays the flow's part: it sets the view's fields first and then emits the signal that
  // makes the panel read them.
  v.showRemote = true;
  emit v.changed();
  EXPECT_FALSE(vp.PnlMyCamera->isVisible());
  EXPECT_TRUE(vp.PnlYourCamera->isVisible());
  EXPECT_EQ(vp.AviPanelOut->text(), QStringLiteral("正在连接对方摄像头..."));
  // Until a frame arrives the label shows the connecting text; the first frame puts a pixmap in
  // its place.
  v.remoteFrame = SyntheticCamera::pattern(3);
  emit v.remoteFrameChanged();
  EXPECT_FALSE(vp.AviPanelOut->pixmap().isNull());
  // Enlarging moves the remote picture into a window of its own, so the small pane hides, and
  // later labels become that window's title.
  vp.ImgOpenVideoForm->click();
  ASSERT_TRUE(vp.videoForm());
  EXPECT_TRUE(v.enlarged);
  EXPECT_EQ(vp.videoForm()->windowTitle(), QStringLiteral("视频窗口"));
  EXPECT_FALSE(vp.PnlYourCamera->isVisible());
  emit v.labelChanged(QStringLiteral("8FPS，3K/S"));
  EXPECT_EQ(vp.videoForm()->windowTitle(), QStringLiteral("8FPS，3K/S"));
  emit v.ended();  // ending the conversation closes the enlarged window
  ASSERT_TRUE(QTest::qWaitFor([&] { return !vp.videoForm(); }, 2000));
  EXPECT_FALSE(v.enlarged);
  int closes = 0;
  QObject::connect(&v, &VideoView::closeRequested, [&] { ++closes; });
  vp.ImgClose->click();
  EXPECT_EQ(closes, 1);
}

// ---- screenshots ----

// A conversation window for the pictures: the conversation pane and the task panels beside it.
class ShotHost : public FakeHost {
 public:
  ShotHost(std::int32_t own, std::int32_t peer, const QString& title) : FakeHost(own, peer) {
    widget.setWindowTitle(title);
    widget.resize(600, 380);
    auto* row = new QHBoxLayout(&widget);
    pane = new QTextBrowser(&widget);
    row->addWidget(pane, 1);
    side = new QVBoxLayout;
    side->addStretch();
    row->addLayout(side);
  }
  // The base class goes first, since render() builds the page from what it has recorded.
  void AppendHtml(const QString& f) override {
    FakeHost::AppendHtml(f);
    render();
  }
  bool setElementHtml(const QString& id, const QString& h) override {
    FakeHost::setElementHtml(id, h);
    render();
    return true;
  }
  // Inserting at 0 puts the newest panel on top and keeps the stretch at the bottom. show() is
  // needed because a widget added to a window already visible stays hidden by itself.
  void addTaskPanel(QWidget* p) override {
    FakeHost::addTaskPanel(p);
    side->insertWidget(0, p);
    p->show();
  }
  // Rebuilds the whole page from the recorded fragments. `h` is a copy, so they keep their first
  // text and the changes are applied afresh at every call. With id "x" changed to "new", a span of
  // that id holding "old" comes out holding "new", its opening tag kept. The match ends at the
  // first closing tag.
  void render() {
    QString all;
    for (QString h : html) {
      for (const auto& [id, content] : changed) {
        const QRegularExpression span("(<span id=\"" + QRegularExpression::escape(id) + "\"[^>]*>).*?(</span>)");
        h.replace(span, "\\1" + content + "\\2");
      }
      all += h;
    }
    pane->setHtml(all);
  }
  QTextBrowser* pane;
  QVBoxLayout* side;
};

}  // namespace

#include "client/media/ui/media_ui.h"

namespace {

struct ShotClient {
  std::unique_ptr<test::PeerClient> peer;
  QTemporaryDir dir;
  std::unique_ptr<SettingsStore> store;
  std::unique_ptr<MediaHub> hub;
  std::map<std::int32_t, std::unique_ptr<ShotHost>> windows;
  ShotClient(quint16 port, const char* user) {
    peer = std::make_unique<test::PeerClient>("127.0.0.1", port, user);
    peer->s.HasAudioDevice = peer->s.HasVideoDevice = true;
    store = SettingsStore::open(dir.filePath("s.ini"));
    // Settings written beforehand keep the flows from asking for the wizard.
    writeAVSettings(*store, 0, 0, 0);
    // The fragments' pictures (the program folder's Images).
    QDir(dir.path()).mkpath("Images");
    // The names end in .gif but the data is PNG, named explicitly because Qt cannot write GIF. Its
    // image reader goes by the content, so the pictures still load.
    for (auto [name, icon, off] : {std::tuple{"Audio.gif", MediaIcon::Speaker, false}, {"AudioClose.gif", MediaIcon::Speaker, true},
                                   {"Video.gif", MediaIcon::Camera, false}, {"VideoClose.gif", MediaIcon::Camera, true}})
      mediaPixmap(icon, 16, off).save(dir.filePath(QStringLiteral("Images/") + name), "PNG");
    hub = std::make_unique<MediaHub>(*peer->session, peer->directory, *peer->peers, *store, dir.path());
    installMediaUi(*hub, nullptr);
    // Comes after installMediaUi so that this silent handler is the one that stays; a message box
    // would hold up an unattended run.
    hub->ui().inform = [](const QString&, const QString&) {};
    hub->setCameraFactory([] { return std::make_unique<SyntheticCamera>(); });
    hub->setWindowFinder([this](std::int32_t id) -> ChatHost* { return &window(id); });
  }
  // Left to member order, the windows would go first. The hub is dropped explicitly while the
  // windows it reaches through the finder still exist.
  ~ShotClient() {
    hub.reset();
    windows.clear();
  }
  // Makes the window at first use and returns the same one afterwards. The title is fixed at that
  // moment, with an empty name if the directory does not know the account. Call it after login,
  // since it needs myId().
  ShotHost& window(std::int32_t id) {
    auto& w = windows[id];
    if (!w) {
      const auto* e = peer->directory.FindAccount(id);
      w = std::make_unique<ShotHost>(peer->myId(), id,
                                     QStringLiteral("与 %1 对话").arg(e ? QString::fromStdString(e->UserName) : QString()));
    }
    return *w;
  }
};

TEST(MediaScreenshots, AudioAndVideoConversationsAndTheWizard) {
  test::RealServer server;
  QString why;
  ASSERT_TRUE(server.launch({}, why)) << why.toStdString();
  ShotClient a(server.port(), "user1"), b(server.port(), "user2");
  ASSERT_TRUE(a.peer->login());
  ASSERT_TRUE(b.peer->login());
  const auto aId = a.peer->myId(), bId = b.peer->myId();

  // The invitation crosses the server, so the accept link turns up in the other window only after
  // a while. The call counts as running once the inviter's hub names its peer.
  a.hub->audio().invite(a.window(bId), bId);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !b.window(aId).link("AHAccept_").isEmpty(); }, 8000));
  ASSERT_TRUE(b.hub->audio().handleLink(b.window(aId), b.window(aId).link("AHAccept_")));
  ASSERT_TRUE(QTest::qWaitFor([&] { return a.hub->currentAudioPeer() == bId; }, 8000));
  a.window(bId).widget.show();
  // Lets layout and painting settle before the picture is taken.
  QTest::qWait(100);
  save(&a.window(bId).widget, "audio-conversation.png");
  ASSERT_TRUE(a.hub->audio().handleLink(a.window(bId), a.window(bId).link("AHStop_")));
  // The audio session must be gone on the other side too before the video part begins.
  ASSERT_TRUE(QTest::qWaitFor([&] { return b.hub->audio().sessions().empty(); }, 8000));

  // Both directories must first show the other account with a video device; that news also arrives
  // through the server.
  ASSERT_TRUE(QTest::qWaitFor([&] {
    const auto* e = a.peer->directory.FindAccount(bId);
    const auto* f = b.peer->directory.FindAccount(aId);
    return e && f && e->HasVideoDevice && f->HasVideoDevice;
  }, 8000));
  a.hub->video().invite(a.window(bId), bId);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !b.window(aId).link("VHAccept_").isEmpty(); }, 8000));
  ASSERT_TRUE(b.hub->video().handleLink(b.window(aId), b.window(aId).link("VHAccept_")));
  TVideoHandShake* v = nullptr;
  // Looks the session up anew at every poll. Ten frames and a filled label ensure that the picture
  // shows moving video with its caption, not the connecting text.
  ASSERT_TRUE(QTest::qWaitFor([&] {
    v = b.hub->video().findByPeer(aId);
    return v && v->view->framesShown >= 10 && !v->view->label.isEmpty();
  }, 15000));
  b.window(aId).widget.show();
  QTest::qWait(100);
  save(&b.window(aId).widget, "video-conversation.png");
  ASSERT_TRUE(b.hub->video().handleLink(b.window(aId), b.window(aId).link("VHStop_")));

  Wizard w({"USB2.0 Camera"}, {"内置麦克风"}, {"扬声器 (内置音频)"});
  save(w.form.get(), "av-wizard-first.png");
  w.form->next();
  w.form->next();
  // Two steps lead to the camera page; waiting for the preview keeps an empty frame out of the
  // picture.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.form->VideoCap->pixmap().isNull(); }, 3000));
  save(w.form.get(), "av-wizard-camera.png");
  w.form->next();
  w.form->next();
  save(w.form.get(), "av-wizard-devices.png");
}

}  // namespace
