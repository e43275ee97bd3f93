// The input idle time of a Wayland session from the desktop's service on the session bus: GNOME's
// org.gnome.Mutter.IdleMonitor (GetIdletime, milliseconds) or KDE's org.freedesktop.ScreenSaver
// (GetSessionIdleTime, milliseconds as KDE answers it). Such a session tells neither where the
// mouse is nor which window is in front.
//
// The question is asked asynchronously on every tick of the idle timer; each tick reads the
// latest answer (so it is at most one tick old) and never waits. No answer yet, or an error,
// reads as no idle time.
//
// Threading: main thread.
#pragma once

#include <QDBusConnection>
#include <QString>
#include <memory>

#include "client/contacts/presence.h"

namespace mirelo::client {

class SessionIdleProbe : public DesktopProbe {
 public:
  enum class Source { MutterIdleMonitor, ScreenSaver };

  // The first source that is on `bus`, or nullptr when there is none.
  static std::unique_ptr<SessionIdleProbe> open(QDBusConnection bus = QDBusConnection::sessionBus());
  SessionIdleProbe(QDBusConnection bus, Source source);
  ~SessionIdleProbe() override;

  Source source() const { return source_; }
  // How the settings window names the source.
  QString sourceName() const;

  std::optional<std::int64_t> inputIdleMs() override;
  std::optional<QPoint> cursorPos() override { return std::nullopt; }
  std::optional<bool> foregroundFullScreen() override { return std::nullopt; }
  bool tellsFullScreen() const override { return false; }

 private:
  struct State;
  void ask();

  QDBusConnection bus_;
  Source source_;
  std::shared_ptr<State> state_;
};

}  // namespace mirelo::client
