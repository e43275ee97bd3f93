// mirelo-media-bench [packets]: two clients logged in to the real mirelo-server on loopback hold an
// audio conversation; one sound packet at a time (200 by default) goes from the microphone's
// samples to the other side's speaker, over the direct path and then over the server path.
// Prints the median, p95 and largest time each took.
#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>

#include "client/media/tests/measure.h"
#include "client/media/tests/media_client.h"
#include "client/peer/my_socket.h"

using namespace mirelo;
using namespace mirelo::client;
using mirelo::test::MediaClient;

namespace {

bool measure(const char* path, MediaClient& a, MediaClient& b, int packets) {
  const auto pcm = test::sine(440, 11025, 0.1, 9000);
  std::vector<double> ms;
  for (int i = 0; i < packets; ++i) {
    const std::size_t before = b.heard.size();
    QElapsedTimer t;
    t.start();
    a.hub->soundIn().feedPcm(std::span(pcm).subspan(0, 640));
    if (!b.waitFor([&] { return b.heard.size() > before; }, 5000)) {
      std::printf("%s path: packet %d never arrived\n", path, i);
      return false;
    }
    ms.push_back(t.nsecsElapsed() / 1e6);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("sound packet latency, %s path, %zu packets: median %.2f ms, p95 %.2f ms, max %.2f ms\n", path,
              ms.size(), ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.back());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int packets = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  test::RealServer server;
  QString why;
  if (!server.launch({}, why)) {
    std::printf("mirelo-server: %s\n", qPrintable(why));
    return 1;
  }
  MediaClient a(server.port(), "user1"), b(server.port(), "user2");
  if (!a.login() || !b.login()) {
    std::printf("no login\n");
    return 1;
  }
  const auto aId = a.myId(), bId = b.myId();
  a.hub->audio().invite(a.window(bId), bId);
  if (!b.waitFor([&] { return !b.window(aId).link("AHAccept_").isEmpty(); }) ||
      !b.click(aId, "AHAccept_", b.hub->audio()) || !a.waitFor([&] { return a.hub->currentAudioPeer() == bId; })) {
    std::printf("the call did not start\n");
    return 1;
  }
  TMySocket* s = a.hub->audio().findByPeer(bId)->session.get();
  if (!a.waitFor([&] { return !s->Connecting; }, 8000)) {
    std::printf("no direct path confirmed\n");
    return 1;
  }
  if (!measure("direct UDP", a, b, packets)) return 1;
  s->Socket().setActive(false);
  s->forceServerPath();
  return measure("server", a, b, packets) ? 0 : 1;
}
