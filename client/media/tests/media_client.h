// One client with its media side, logged in to the real server of the test support: the media
// flows' tests and mirelo-media-bench share it. Its conversation windows are FakeHosts made on
// demand; what its speaker is given is kept in `heard`.
#pragma once

#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <map>
#include <memory>

#include "client/core/settings_store.h"
#include "client/media/av_settings.h"
#include "client/media/frame_source.h"
#include "client/media/media_flows.h"
#include "client/media/sound_io.h"
#include "client/media/tests/fake_host.h"
#include "client/peer/tests/real_server.h"

namespace mirelo::test {

struct MediaClient {
  std::unique_ptr<PeerClient> peer;
  QTemporaryDir dir;
  std::unique_ptr<client::SettingsStore> store;
  std::unique_ptr<client::MediaHub> hub;
  std::map<std::int32_t, std::unique_ptr<FakeHost>> windows;
  QStringList informed;
  int wizardRuns = 0;
  bool wizardSaves = true;
  std::vector<std::int16_t> heard;  // what the speaker was given
  std::vector<std::pair<std::int32_t, QString>> finished;

  // `tlsPort`: the connection to the server goes encrypted there (its certificate trusted).
  MediaClient(quint16 port, const char* user, bool setup = true, quint16 tlsPort = 0) {
    peer = std::make_unique<PeerClient>("127.0.0.1", port, user);
    if (tlsPort) {
      peer->s.Encrypted = true;
      peer->s.TlsPort = tlsPort;
      peer->session->setTrustQuestion([](const QString&, const QString&) { return true; });
    }
    peer->s.HasAudioDevice = true;
    peer->s.HasVideoDevice = true;
    store = client::SettingsStore::open(dir.filePath("settings.ini"));
    if (setup) client::writeAVSettings(*store, 0, 0, 0);
    hub = std::make_unique<client::MediaHub>(*peer->session, peer->directory, *peer->peers, *store, dir.path());
    hub->setWindowFinder([this](std::int32_t id) { return &window(id); });
    hub->setCameraFactory([] { return std::make_unique<client::SyntheticCamera>(); });
    hub->ui().inform = [this](const QString&, const QString& text) { informed << text; };
    hub->ui().runWizard = [this] {
      ++wizardRuns;
      if (wizardSaves) client::writeAVSettings(*store, 0, 0, 0);
    };
    hub->soundOut().pcmTap = [this](std::span<const std::int16_t> s) { heard.insert(heard.end(), s.begin(), s.end()); };
    QObject::connect(&hub->audio(), &client::AudioFlow::finished, [this](std::int32_t p, const QString& how) { finished.emplace_back(p, how); });
    QObject::connect(&hub->video(), &client::VideoFlow::finished, [this](std::int32_t p, const QString& how) { finished.emplace_back(p, how); });
  }
  ~MediaClient() {
    hub.reset();
    windows.clear();
  }
  FakeHost& window(std::int32_t id) {
    auto& w = windows[id];
    if (!w) w = std::make_unique<FakeHost>(myId(), id);
    return *w;
  }
  std::int32_t myId() const { return peer->myId(); }
  bool login() { return peer->login(); }
  // Follows a link of its window with `other` (as the window would).
  bool click(std::int32_t other, const QString& prefix, client::MediaFlow& flow) {
    FakeHost& w = window(other);
    const QString l = w.link(prefix);
    if (l.isEmpty()) return false;
    return flow.handleLink(w, l);
  }
  bool waitFor(std::function<bool()> f, int ms = 8000) { return QTest::qWaitFor(f, ms); }
  // Panels as the windows would get them (plain widgets), and the camera kept in sight.
  void watchPanelsAndCamera() {
    hub->ui().audioPanel = [](client::ChatHost&, client::AudioControls&) -> QWidget* { return new QWidget; };
    hub->ui().videoPanel = [](client::ChatHost&, client::VideoView&) -> QWidget* { return new QWidget; };
    hub->ui().disposePanel = [](QWidget* w) { delete w; };
    hub->setCameraFactory([this] {
      auto c = std::make_unique<client::SyntheticCamera>();
      camera = c.get();
      return c;
    });
  }
  QPointer<client::FrameSource> camera;  // null once the flows let the camera go
};

}  // namespace mirelo::test
