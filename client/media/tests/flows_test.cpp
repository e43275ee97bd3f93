// Audio and video conversations between clients logged in to the real mirelo-server on loopback:
// invitation, acceptance, decline, cancel, stop, the peer going offline and the own logout (plain
// and encrypted connections); sound (a synthetic
// sine fed where the microphone's samples enter) and synthetic camera frames across the peer
// path, measured on the receiving side. The sound latency is a figure of mirelo-media-bench.
#include <gtest/gtest.h>

#include <QPointer>
#include <QTemporaryDir>
#include <algorithm>

#include "client/core/server_link.h"
#include "client/core/settings_store.h"
#include "client/media/av_settings.h"
#include "client/media/frame_source.h"
#include "client/media/gsm_audio.h"
#include "client/media/sound_io.h"
#include "client/media/tests/fake_host.h"
#include "client/media/tests/measure.h"
#include "client/media/tests/media_client.h"
#include "client/peer/my_socket.h"
#include "client/peer/tests/real_server.h"

using namespace mirelo;
using namespace mirelo::client;
using mirelo::test::FakeHost;
using mirelo::test::MediaClient;
using mirelo::test::PeerClient;

namespace {

class MediaFlows : public test::PeerServerSuite<MediaFlows> {
 public:
  static mirelo::client::testing::ServerOptions serverOptions() {
    mirelo::client::testing::ServerOptions options;
    options.tls = true;  // beside the plain port, for the clients that connect encrypted
    return options;
  }

 protected:
  static std::unique_ptr<MediaClient> client(const char* user, bool setup = true, bool tls = false) {
    auto c = std::make_unique<MediaClient>(server_->port(), user, setup, tls ? server_->tlsPort() : 0);
    EXPECT_TRUE(c->login()) << user;
    return c;
  }
  // a invites b, b accepts: both sides run.
  static void connectAudio(MediaClient& a, MediaClient& b) {
    a.hub->audio().invite(a.window(b.myId()), b.myId());
    ASSERT_TRUE(b.waitFor([&] { return !b.window(a.myId()).link("AHAccept_").isEmpty(); }));
    ASSERT_TRUE(b.click(a.myId(), "AHAccept_", b.hub->audio()));
    ASSERT_TRUE(a.waitFor([&] { return a.hub->currentAudioPeer() == b.myId(); }));
    ASSERT_EQ(b.hub->currentAudioPeer(), a.myId());
  }
  // a invites b to video, b accepts: both sides run, with their cameras.
  static void connectVideo(MediaClient& a, MediaClient& b) {
    const auto aId = a.myId(), bId = b.myId();
    ASSERT_TRUE(a.waitFor([&] {
      const auto* e = a.peer->directory.FindAccount(bId);
      const auto* f = b.peer->directory.FindAccount(aId);
      return e && f && e->HasVideoDevice && f->HasVideoDevice;
    }));
    a.hub->video().invite(a.window(bId), bId);
    ASSERT_TRUE(b.waitFor([&] { return !b.window(aId).link("VHAccept_").isEmpty(); }));
    ASSERT_TRUE(b.click(aId, "VHAccept_", b.hub->video()));
    ASSERT_TRUE(a.waitFor([&] {
      const auto* v = a.hub->video().findByPeer(bId);
      return v && v->active;
    }));
  }
};

TEST_F(MediaFlows, AudioInvitationAcceptedCarriesASineAndEndsByEitherSide) {
  auto a = client("user1");
  auto b = client("user2");
  const auto aId = a->myId(), bId = b->myId();
  a->hub->audio().invite(a->window(bId), bId);
  ASSERT_TRUE(b->waitFor([&] { return !b->window(aId).link("AHAccept_").isEmpty(); }));
  FakeHost& wa = a->window(bId);
  FakeHost& wb = b->window(aId);
  EXPECT_TRUE(wa.audio);
  EXPECT_TRUE(wb.audio);
  EXPECT_TRUE(wa.saw("您已邀请 "));
  EXPECT_TRUE(wb.saw(" 邀请您开始音频对话，您可以选择 "));
  EXPECT_EQ(wb.shown, 1);
  EXPECT_TRUE(wb.link("AHAccept_").startsWith(QStringLiteral("AHAccept_A%1_").arg(aId)));
  ASSERT_TRUE(b->click(aId, "AHAccept_", b->hub->audio()));
  ASSERT_TRUE(a->waitFor([&] { return a->hub->currentAudioPeer() == bId; }));
  EXPECT_TRUE(wa.saw(" 接受了您的音频对话邀请。"));
  EXPECT_TRUE(wa.saw("进行音频对话"));
  EXPECT_TRUE(a->hub->controls(wa).shown());
  EXPECT_TRUE(a->hub->watchdog().isActive());

  // Let both media sessions find their direct path, then speak: 3 s of 440 Hz in 58 ms pieces.
  TAudioHandShake* sa = a->hub->audio().findByPeer(bId);
  ASSERT_TRUE(sa);
  ASSERT_TRUE(a->waitFor([&] { return !sa->session->Connecting; }, 4000));
  const bool direct = !sa->session->Connecting;
  const auto pcm = test::sine(440, 11025, 3.0, 9000);
  for (std::size_t i = 0; i < pcm.size(); i += 640) {
    a->hub->soundIn().feedPcm(std::span(pcm).subspan(i, std::min<std::size_t>(640, pcm.size() - i)));
    QTest::qWait(20);
  }
  ASSERT_TRUE(b->waitFor([&] { return b->heard.size() >= pcm.size() * 9 / 10; }, 5000)) << b->heard.size();
  const double f = test::dominantFrequency(b->heard, 11025);
  std::printf("[measure] sine 440 Hz through capture encoding, the %s path and playback decoding: %.1f Hz "
              "(%zu of %zu samples arrived)\n", direct ? "direct UDP" : "server", f, b->heard.size(), pcm.size());
  EXPECT_NEAR(f, 440, 5);

  // A count beyond the record's 260 sound bytes plays at most those 260 (four blocks).
  {
    const std::size_t before = b->heard.size();
    TAudioData big;
    big.TargetID = bId;
    big.SenderID = aId;
    GsmEncoder enc;
    for (int blk = 0; blk < 4; ++blk) {
      const auto block = enc.encodeBlock(std::span<const std::int16_t, 320>(pcm.data() + 320 * blk, 320));
      std::copy(block.begin(), block.end(), big.Data.begin() + 65 * blk);
    }
    big.DataLen = 1 << 30;
    ASSERT_TRUE(a->peer->session->send(cmdAudioData, big));
    ASSERT_TRUE(b->waitFor([&] { return b->heard.size() > before; }, 3000));
    EXPECT_EQ(b->heard.size() - before, 4u * 320u);
  }

  // The output queue is flushed when the reset interval has passed (5 s in use).
  b->hub->playbackResetMs = 100;
  const auto resets = b->hub->playbackResets();
  QTest::qWait(150);
  a->hub->soundIn().feedPcm(std::span(pcm).subspan(0, 640));
  ASSERT_TRUE(b->waitFor([&] { return b->hub->playbackResets() > resets; }, 2000));
  b->hub->playbackResetMs = 5000;

  // The speaker switched off drops sound; switched on it plays again.
  b->hub->controls(wb).setSpeakerOn(false);
  const std::size_t muted = b->heard.size();
  a->hub->soundIn().feedPcm(std::span(pcm).subspan(0, 1280));
  QTest::qWait(400);
  EXPECT_EQ(b->heard.size(), muted);
  b->hub->controls(wb).setSpeakerOn(true);
  a->hub->soundIn().feedPcm(std::span(pcm).subspan(0, 1280));
  ASSERT_TRUE(b->waitFor([&] { return b->heard.size() > muted; }, 3000));

  // The invited side ends it.
  ASSERT_TRUE(b->click(aId, "AHStop_", b->hub->audio()));
  ASSERT_TRUE(a->waitFor([&] { return a->hub->audio().sessions().empty(); }));
  EXPECT_TRUE(wa.saw(" 结束了音频对话。"));
  EXPECT_TRUE(wb.saw("（已结束）"));
  EXPECT_FALSE(wa.audio);
  EXPECT_FALSE(wb.audio);
  EXPECT_EQ(a->hub->currentAudioPeer(), 0);
  EXPECT_FALSE(a->hub->controls(wa).shown());
  // Sound after the end is dropped.
  const std::size_t after = b->heard.size();
  TAudioData stray;
  stray.TargetID = bId;
  stray.SenderID = aId;
  stray.DataLen = 130;
  a->peer->session->send(cmdAudioData, stray);
  QTest::qWait(300);
  EXPECT_EQ(b->heard.size(), after);
}

// A side that hears nothing asks the peer to send through the server; the sound then arrives
// that way.
TEST_F(MediaFlows, SilentPeerIsAskedToUseTheServerPath) {
  auto a = client("user7");
  auto b = client("user8");
  const auto bId = b->myId();
  connectAudio(*a, *b);
  TMySocket* s = a->hub->audio().findByPeer(bId)->session.get();
  ASSERT_TRUE(a->waitFor([&] { return !s->Connecting; }, 4000));
  // a's sound stops reaching b: b's watchdog (shortened here) sends cmdMediaRelay.
  b->hub->setSilenceMs(300);
  ASSERT_TRUE(a->waitFor([&] { return s->Connecting; }, 5000));
  const auto viaServer = s->serverPackets;
  const std::size_t before = b->heard.size();
  const auto pcm = test::sine(440, 11025, 0.3, 8000);
  a->hub->soundIn().feedPcm(pcm);
  ASSERT_TRUE(b->waitFor([&] { return b->heard.size() > before; }, 3000));
  EXPECT_GT(s->serverPackets, viaServer);
}

// Decline and cancel, each seen from both sides; the links of an ended invitation do nothing.
TEST_F(MediaFlows, DeclineAndCancelEndTheInvitationOnBothSides) {
  auto a = client("user3");
  auto b = client("user4");
  const auto aId = a->myId(), bId = b->myId();
  for (const char* how : {"decline", "cancel"}) {
    SCOPED_TRACE(how);
    a->finished.clear();
    b->finished.clear();
    a->hub->audio().invite(a->window(bId), bId);
    ASSERT_TRUE(b->waitFor([&] { return b->hub->audio().findByPeer(aId) != nullptr; }));
    if (std::string(how) == "decline") {
      ASSERT_TRUE(b->click(aId, "AHdecline_", b->hub->audio()));
      ASSERT_TRUE(a->waitFor([&] { return !a->finished.empty(); }));
      EXPECT_EQ(a->finished[0].second, "declined");
      EXPECT_TRUE(a->window(bId).saw(" 拒绝了您的音频对话邀请。"));
      EXPECT_TRUE(a->window(bId).saw("（已被拒绝）"));
      EXPECT_TRUE(b->window(aId).saw("（已拒绝）"));
    } else {
      ASSERT_TRUE(a->click(bId, "AHCancel_", a->hub->audio()));
      ASSERT_TRUE(b->waitFor([&] { return !b->finished.empty(); }));
      EXPECT_EQ(b->finished[0].second, "cancelled");
      EXPECT_TRUE(b->window(aId).saw("（已取消）"));
      EXPECT_TRUE(a->window(bId).saw("（已取消）"));
    }
    EXPECT_TRUE(a->hub->audio().sessions().empty());
    EXPECT_TRUE(b->hub->audio().sessions().empty());
    EXPECT_FALSE(a->window(bId).audio);
    EXPECT_FALSE(b->window(aId).audio);
    EXPECT_EQ(a->hub->currentAudioPeer(), 0);
    // A stale link is taken and ignored.
    EXPECT_TRUE(b->click(aId, "AHAccept_", b->hub->audio()));
    EXPECT_EQ(b->hub->currentAudioPeer(), 0);
  }
}

// Accepting an invitation while another conversation runs ends the other; an invitation for a
// window that already has a conversation shows the message and is otherwise ignored.
TEST_F(MediaFlows, OneAudioStreamAtATimeAndOneConversationPerWindow) {
  auto a = client("user5");
  auto b = client("user6");
  auto c = client("user7");
  const auto aId = a->myId(), cId = c->myId();
  connectAudio(*a, *b);
  c->hub->audio().invite(c->window(aId), aId);
  ASSERT_TRUE(a->waitFor([&] { return !a->window(cId).link("AHAccept_").isEmpty(); }));
  ASSERT_TRUE(a->click(cId, "AHAccept_", a->hub->audio()));
  ASSERT_TRUE(b->waitFor([&] { return b->hub->audio().sessions().empty(); }));
  EXPECT_TRUE(b->window(aId).saw(" 结束了音频对话。"));
  EXPECT_EQ(a->hub->currentAudioPeer(), cId);
  ASSERT_TRUE(c->waitFor([&] { return c->hub->currentAudioPeer() == aId; }));

  // c's window with a already runs audio: a second invitation from a is refused there.
  c->informed.clear();
  a->hub->audio().StopAudio(*a->hub->audio().findByPeer(cId));
  ASSERT_TRUE(c->waitFor([&] { return c->hub->audio().sessions().empty(); }));
  c->hub->video().invite(c->window(aId), aId);  // pending video in c's window with a
  ASSERT_TRUE(c->waitFor([&] { return c->window(aId).video; }));
  a->hub->audio().invite(a->window(cId), cId);
  ASSERT_TRUE(c->waitFor([&] { return !c->informed.isEmpty(); }));
  EXPECT_EQ(c->informed.last(), QStringLiteral("当前对话窗口已经打开了音频视频对话功能！"));
  EXPECT_TRUE(c->hub->audio().sessions().empty());
  QTest::qWait(300);
  EXPECT_FALSE(a->hub->audio().findByPeer(cId)->active);  // no answer came
  // The same window asked twice by its own user.
  a->hub->audio().invite(a->window(cId), cId);
  EXPECT_EQ(a->hub->audio().sessions().size(), 1u);
}

// The peer going offline ends a running conversation as if he had ended it and withdraws a
// pending one.
TEST_F(MediaFlows, PeerGoingOfflineEndsOrWithdraws) {
  auto a = client("user1");
  const std::int32_t bId = a->peer->idOf("user8"), cId = a->peer->idOf("user2");
  {
    auto b = client("user8");
    auto c = client("user2");
    ASSERT_TRUE(a->waitFor([&] { return a->peer->directory.FindAccount(bId)->StateText != "断开"; }));
    connectAudio(*a, *b);
    c->hub->audio().invite(c->window(a->myId()), a->myId());
    ASSERT_TRUE(a->waitFor([&] { return a->hub->audio().findByPeer(cId) != nullptr; }));
    b->peer->session->MDisconnectClick();
    c->peer->session->MDisconnectClick();
    ASSERT_TRUE(a->waitFor([&] { return a->hub->audio().sessions().empty(); }));
  }
  EXPECT_TRUE(a->window(bId).saw(" 结束了音频对话。"));
  EXPECT_TRUE(a->window(cId).saw("（已取消）"));
  EXPECT_EQ(a->hub->currentAudioPeer(), 0);
}

// Without a saved device choice the wizard opens; cancelled, nothing is sent (inviting) or the
// invitation is declined (invited).
TEST_F(MediaFlows, MissingSetupOpensTheWizardAndCancelledDropsTheConversation) {
  auto a = client("user3", false);
  auto b = client("user4", false);
  a->wizardSaves = b->wizardSaves = false;
  const auto aId = a->myId(), bId = b->myId();
  a->hub->audio().invite(a->window(bId), bId);
  ASSERT_TRUE(a->waitFor([&] { return a->wizardRuns == 1; }));
  EXPECT_TRUE(a->hub->audio().sessions().empty());
  EXPECT_FALSE(a->window(bId).audio);
  QTest::qWait(300);
  EXPECT_TRUE(b->hub->audio().sessions().empty());

  a->wizardSaves = true;
  a->hub->audio().invite(a->window(bId), bId);
  ASSERT_TRUE(b->waitFor([&] { return b->hub->audio().findByPeer(aId) != nullptr; }));
  EXPECT_EQ(a->wizardRuns, 2);
  ASSERT_TRUE(b->click(aId, "AHAccept_", b->hub->audio()));
  EXPECT_EQ(b->wizardRuns, 1);
  ASSERT_TRUE(a->waitFor([&] { return !a->finished.empty(); }));
  EXPECT_EQ(a->finished[0].second, "declined");
  EXPECT_FALSE(avSettingsExist(*b->store));
}

// The setup wizard runs its own event loop: the call it was opened for may end meanwhile (the
// inviter withdraws or goes offline, the window closes). Once it closes nothing more happens to
// that call: it does not start, nothing is sent for it.
TEST_F(MediaFlows, CallEndedWhileTheWizardIsOpenStaysEnded) {
  enum class While { InviterWithdraws, InviterGoesOffline, WindowCloses };
  const std::pair<const char*, While> rows[] = {{"accepting, the inviter withdraws", While::InviterWithdraws},
                                                {"accepting, the inviter goes offline", While::InviterGoesOffline},
                                                {"inviting, the window closes", While::WindowCloses}};
  for (const auto& [name, what] : rows) {
    SCOPED_TRACE(name);
    const bool accepting = what != While::WindowCloses;
    auto a = client("user6", accepting);
    auto b = client("user7", !accepting);
    const auto aId = a->myId(), bId = b->myId();
    if (accepting) {
      b->hub->ui().runWizard = [&, what = what] {
        ++b->wizardRuns;
        if (what == While::InviterWithdraws)
          ASSERT_TRUE(a->click(bId, "AHCancel_", a->hub->audio()));
        else
          a->peer->session->MDisconnectClick();
        ASSERT_TRUE(QTest::qWaitFor([&] { return b->hub->audio().sessions().empty(); }, 8000));
        writeAVSettings(*b->store, 0, 0, 0);
      };
      a->hub->audio().invite(a->window(bId), bId);
      ASSERT_TRUE(b->waitFor([&] { return !b->window(aId).link("AHAccept_").isEmpty(); }));
      ASSERT_TRUE(b->click(aId, "AHAccept_", b->hub->audio()));
      EXPECT_EQ(b->wizardRuns, 1);
      EXPECT_TRUE(b->hub->audio().sessions().empty());
      EXPECT_TRUE(b->window(aId).saw("（已取消）"));
      EXPECT_FALSE(b->window(aId).saw("进行音频对话"));  // it never started
      EXPECT_EQ(b->hub->currentAudioPeer(), 0);
      EXPECT_FALSE(b->hub->watchdog().isActive());
    } else {
      a->hub->ui().runWizard = [&] {
        ++a->wizardRuns;
        a->hub->audio().stopAll(a->window(bId));
        writeAVSettings(*a->store, 0, 0, 0);
      };
      a->hub->audio().invite(a->window(bId), bId);
      ASSERT_TRUE(a->waitFor([&] { return a->wizardRuns == 1; }));
      EXPECT_TRUE(a->hub->audio().sessions().empty());
      EXPECT_TRUE(a->window(bId).html.isEmpty());  // no fragment for a call that is gone
      QTest::qWait(300);
      EXPECT_TRUE(b->hub->audio().sessions().empty());  // and no invitation went out
    }
  }
}

// Video with synthetic cameras on both sides: frames cross the video channel in 460-byte chunks,
// are put together and decoded close to what the camera saw; the label shows the rate.
TEST_F(MediaFlows, VideoConversationShowsThePeersPictures) {
  auto a = client("user5");
  auto b = client("user6");
  const auto aId = a->myId(), bId = b->myId();
  ASSERT_TRUE(a->waitFor([&] {
    const auto* e = a->peer->directory.FindAccount(bId);
    const auto* f = b->peer->directory.FindAccount(aId);
    return e && f && e->HasVideoDevice && f->HasVideoDevice;
  }));
  a->hub->video().invite(a->window(bId), bId);
  ASSERT_TRUE(b->waitFor([&] { return !b->window(aId).link("VHAccept_").isEmpty(); }));
  EXPECT_TRUE(b->window(aId).saw(" 邀请您开始视频对话，您可以选择 "));
  ASSERT_TRUE(b->click(aId, "VHAccept_", b->hub->video()));
  ASSERT_TRUE(a->waitFor([&] { return a->hub->video().findByPeer(bId) && a->hub->video().findByPeer(bId)->active; }));
  EXPECT_TRUE(a->window(bId).saw(" 接受了您的视频对话邀请。"));
  // Sound of a video conversation runs on its audio channel.
  EXPECT_EQ(a->hub->currentAudioPeer(), bId);

  TVideoHandShake* vb = b->hub->video().findByPeer(aId);
  TVideoHandShake* va = a->hub->video().findByPeer(bId);
  ASSERT_TRUE(vb && va);
  EXPECT_TRUE(vb->view->showRemote);
  EXPECT_TRUE(vb->view->showOwn);
  double best = 0;
  QString label;
  ASSERT_TRUE(b->waitFor(
      [&] {
        if (!vb->view->remoteFrame.isNull()) {
          for (int n = 0; n < 200; ++n)
            best = std::max(best, test::psnr(SyntheticCamera::pattern(n), vb->view->remoteFrame));
        }
        label = vb->view->label;
        return vb->view->framesShown >= 12 && !label.isEmpty();
      },
      15000))
      << vb->view->framesShown;
  std::printf("[measure] video over the %s path: %d frames shown at b, %d at a, label \"%s\", PSNR of the last "
              "picture against the camera's %.1f dB\n",
              vb->videoChannel->Connecting ? "server" : "direct UDP", vb->view->framesShown, va->view->framesShown,
              label.toUtf8().constData(), best);
  EXPECT_GT(best, 28.0);
  EXPECT_TRUE(label.contains(QStringLiteral("FPS，")));
  EXPECT_GT(va->view->framesShown, 0);

  // A sender slower than the camera keeps a bounded queue (the oldest frames go).
  a->hub->video().chunkGapMs = 1000;
  QTest::qWait(2500);
  EXPECT_LE(a->hub->video().queuedFrames(), VideoFlow::kMaxQueuedFrames);
  EXPECT_GE(a->hub->video().queuedFrames(), 2u);

  ASSERT_TRUE(a->click(bId, "VHStop_", a->hub->video()));
  ASSERT_TRUE(b->waitFor([&] { return b->hub->video().sessions().empty(); }));
  EXPECT_TRUE(b->window(aId).saw(" 结束了视频对话。"));
  EXPECT_FALSE(a->window(bId).video);
  EXPECT_EQ(a->hub->currentAudioPeer(), 0);
  EXPECT_EQ(b->hub->currentAudioPeer(), 0);
}

TEST_F(MediaFlows, VideoDeclineAndCancel) {
  auto a = client("user7");
  auto b = client("user8");
  const auto aId = a->myId(), bId = b->myId();
  a->hub->video().invite(a->window(bId), bId);
  ASSERT_TRUE(b->waitFor([&] { return b->hub->video().findByPeer(aId) != nullptr; }));
  ASSERT_TRUE(b->click(aId, "VHdecline_", b->hub->video()));
  ASSERT_TRUE(a->waitFor([&] { return a->hub->video().sessions().empty(); }));
  EXPECT_TRUE(a->window(bId).saw(" 拒绝了您的视频对话邀请。"));
  a->hub->video().invite(a->window(bId), bId);
  ASSERT_TRUE(b->waitFor([&] { return b->hub->video().findByPeer(aId) != nullptr; }));
  ASSERT_TRUE(a->click(bId, "VHCancel_", a->hub->video()));
  ASSERT_TRUE(b->waitFor([&] { return b->hub->video().sessions().empty(); }));
  EXPECT_TRUE(b->window(aId).saw("（已取消）"));
  EXPECT_FALSE(b->window(aId).video);
}

// Logout in the middle of a call: the controller ends every call while the connection is still
// open, then closes it. The partner hears of it through the server before he learns that the
// user went offline (so the record was not lost with the connection); the leaving side shows
// the end and lets microphone, speaker, camera and panels go. When the connection is already
// gone the calls end here only and the partner learns it from the presence change.
TEST_F(MediaFlows, LogoutEndsEveryCallOnBothSides) {
  enum class Call { AudioRunning, VideoRunning, AudioInviting, VideoInvited };
  struct Row {
    const char* name;
    Call call;
    bool connectionOpen;
    bool tls;  // the leaving side's connection is encrypted
    const char* partnerSees;  // how the partner's flow ends the call
    QString partnerText, ownStatus;
  };
  const Row rows[] = {
      {"audio running", Call::AudioRunning, true, false, "ended", " 结束了音频对话。", "（已结束）"},
      {"audio running, encrypted", Call::AudioRunning, true, true, "ended", " 结束了音频对话。", "（已结束）"},
      {"video running", Call::VideoRunning, true, false, "ended", " 结束了视频对话。", "（已结束）"},
      {"audio invitation sent", Call::AudioInviting, true, false, "cancelled", "（已取消）", "（已取消）"},
      {"video invitation received", Call::VideoInvited, true, false, "declined", " 拒绝了您的视频对话邀请。", "（已拒绝）"},
      {"audio running, connection already lost", Call::AudioRunning, false, false, "ended", " 结束了音频对话。",
       "（已结束）"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QString partnerHow;
    bool partnerToldFirst = false;
    auto a = client("user1", true, row.tls);
    auto b = client("user2");
    const auto aId = a->myId(), bId = b->myId();
    ASSERT_EQ(a->peer->session->link().encrypted(), row.tls);
    a->watchPanelsAndCamera();
    const bool video = row.call == Call::VideoRunning || row.call == Call::VideoInvited;
    CallFlow& partnerFlow = video ? static_cast<CallFlow&>(b->hub->video()) : b->hub->audio();
    QObject::connect(&partnerFlow, &CallFlow::finished, [&](std::int32_t peer, const QString& how) {
      if (peer != aId) return;
      partnerHow = how;
      const TEmployeeInfo* e = b->peer->directory.FindAccount(aId);
      partnerToldFirst = e && e->StateText != "断开";
    });
    switch (row.call) {
      case Call::AudioRunning:
        connectAudio(*a, *b);
        ASSERT_FALSE(a->window(bId).panels.empty());
        break;
      case Call::VideoRunning:
        connectVideo(*a, *b);
        ASSERT_TRUE(a->camera);
        ASSERT_TRUE(a->camera->running());
        ASSERT_EQ(a->hub->currentAudioPeer(), bId);
        break;
      case Call::AudioInviting:
        a->hub->audio().invite(a->window(bId), bId);
        ASSERT_TRUE(b->waitFor([&] { return b->hub->audio().findByPeer(aId) != nullptr; }));
        break;
      case Call::VideoInvited:
        b->hub->video().invite(b->window(aId), aId);
        ASSERT_TRUE(a->waitFor([&] { return a->hub->video().findByPeer(bId) != nullptr; }));
        break;
    }

    // The controller's logout, or the connection lost first.
    if (row.connectionOpen) {
      a->hub->endAll();
      a->peer->session->MDisconnectClick();
    } else {
      a->peer->session->MDisconnectClick();
      a->hub->endAll();
    }

    // The leaving side: nothing runs, nothing is held, the fragment shows the end.
    FakeHost& wa = a->window(bId);
    EXPECT_TRUE(a->hub->audio().sessions().empty());
    EXPECT_TRUE(a->hub->video().sessions().empty());
    EXPECT_TRUE(wa.saw(row.ownStatus));
    EXPECT_FALSE(wa.saw(video ? " 结束了视频对话。" : " 结束了音频对话。"));  // he did not end it
    EXPECT_FALSE(wa.audio);
    EXPECT_FALSE(wa.video);
    EXPECT_TRUE(wa.panels.empty());
    EXPECT_EQ(a->hub->currentAudioPeer(), 0);
    EXPECT_EQ(a->hub->currentSoundSession(), nullptr);
    EXPECT_FALSE(a->hub->soundIn().isOpen());
    EXPECT_FALSE(a->hub->soundOut().isOpen());
    EXPECT_FALSE(a->camera);  // the camera was stopped and let go
    EXPECT_FALSE(a->hub->video().capturing());
    EXPECT_FALSE(a->hub->controls(wa).shown());

    // The partner's flow sees the end.
    ASSERT_TRUE(b->waitFor([&] { return !partnerHow.isEmpty(); }));
    EXPECT_EQ(partnerHow.toStdString(), row.partnerSees);
    EXPECT_EQ(partnerToldFirst, row.connectionOpen)
        << (row.connectionOpen ? "the call's own record never reached the partner: he learnt it from the presence change"
                               : "a record went out on a connection that was gone");
    EXPECT_TRUE(b->window(aId).saw(row.partnerText));
    EXPECT_TRUE(b->hub->audio().sessions().empty());
    EXPECT_TRUE(b->hub->video().sessions().empty());
    EXPECT_EQ(b->hub->currentAudioPeer(), 0);
  }
}

// A contact going offline ends his calls only: a running one as if he had ended it, with the
// devices it held; a pending one withdrawn. Calls with others go on; a second notice does nothing.
TEST_F(MediaFlows, EndWithEndsOnlyThatPartnersCalls) {
  auto a = client("user3");
  auto b = client("user4");
  auto c = client("user5");
  const auto aId = a->myId(), bId = b->myId(), cId = c->myId();
  a->watchPanelsAndCamera();
  connectVideo(*a, *b);
  ASSERT_TRUE(a->camera);
  c->hub->audio().invite(c->window(aId), aId);
  ASSERT_TRUE(a->waitFor([&] { return a->hub->audio().findByPeer(cId) != nullptr; }));

  a->hub->endWith(cId);
  EXPECT_TRUE(a->hub->audio().sessions().empty());
  EXPECT_TRUE(a->window(cId).saw("（已取消）"));
  EXPECT_FALSE(a->window(cId).audio);
  // The call with b runs on, with its devices.
  ASSERT_EQ(a->hub->video().sessions().size(), 1u);
  EXPECT_TRUE(a->hub->video().findByPeer(bId)->active);
  EXPECT_TRUE(a->camera && a->camera->running());
  EXPECT_EQ(a->hub->currentAudioPeer(), bId);
  EXPECT_FALSE(a->window(bId).panels.empty());

  a->hub->endWith(bId);
  EXPECT_TRUE(a->hub->video().sessions().empty());
  EXPECT_TRUE(a->window(bId).saw(" 结束了视频对话。"));
  EXPECT_TRUE(a->window(bId).saw("（已结束）"));
  EXPECT_FALSE(a->window(bId).video);
  EXPECT_FALSE(a->window(bId).audio);
  EXPECT_TRUE(a->window(bId).panels.empty());
  EXPECT_FALSE(a->camera);
  EXPECT_EQ(a->hub->currentAudioPeer(), 0);
  EXPECT_EQ(a->hub->currentSoundSession(), nullptr);

  const auto lines = a->window(bId).html.size();
  a->hub->endWith(bId);
  EXPECT_EQ(a->window(bId).html.size(), lines);
}

}  // namespace
