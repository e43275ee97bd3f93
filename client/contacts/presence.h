// The own presence and everybody else's: sending a change (by hand or automatically), the server's
// presence and rename notices (directory, main tree, alerts), and automatic presence from the
// desktop: away after five minutes without input, busy while a full-screen program has the focus.
// Main thread only; every wait is a timer.
#pragma once

#include <QObject>
#include <QPoint>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "client/contacts/directory.h"

namespace mirelo::client {

class ClientSession;
class ContactTreeModel;
class SettingsStore;

// What automatic presence asks of the desktop. On X11 the X server (screen-saver extension for the
// input idle time, EWMH for the active window); in a Wayland session the desktop's idle monitor
// on the session bus (session_idle.h), and nothing tells about the front window there; tests
// drive their own.
class DesktopProbe {
 public:
  virtual ~DesktopProbe() = default;
  // Milliseconds since the last keyboard or mouse input, when the desktop can tell.
  virtual std::optional<std::int64_t> inputIdleMs() = 0;
  // The mouse position, when known (the fallback for the idle time).
  virtual std::optional<QPoint> cursorPos() = 0;
  // Whether the focused window covers the whole screen (the desktop itself never does); nothing
  // when the desktop cannot tell.
  virtual std::optional<bool> foregroundFullScreen() = 0;
  // Whether this desktop can tell the idle time at all (its own count or the mouse), and whether
  // it can tell a full-screen program: without, the option is not offered and never acts.
  virtual bool tellsIdle() const { return true; }
  virtual bool tellsFullScreen() const { return true; }
};

// The desktop of this session: X11 when a display is reachable; in a Wayland session the idle
// monitor on the session bus, or nothing at all; otherwise only the mouse position (one log line
// says which).
std::unique_ptr<DesktopProbe> makeDesktopProbe();

class PresenceController : public QObject, public PresenceSink {
  Q_OBJECT
 public:
  // Automatic "离开" after this long without input.
  static constexpr std::int64_t kIdleAwayMs = 300000;
  static constexpr int kIdleTickMs = 1000;
  // Presence alerts stay quiet this long after login.
  static constexpr std::int64_t kAlertQuietMs = 10000;

  // `directory` must be attached to `session`; the controller becomes its presence sink.
  PresenceController(ClientSession& session, Directory& directory, SettingsStore* store,
                     std::unique_ptr<DesktopProbe> probe = makeDesktopProbe(), QObject* parent = nullptr);
  ~PresenceController() override;

  // The main tree, refreshed on every notice (may be nullptr).
  void setMainTree(ContactTreeModel* tree) { mainTree_ = tree; }
  // Milliseconds since the login completed (tests replace the session's clock).
  void setSinceLogin(std::function<std::int64_t()> f) { sinceLogin_ = std::move(f); }
  // Whether a screen-capture window is open (no automatic "忙碌" then).
  void setCaptureOpen(std::function<bool()> f) { captureOpen_ = std::move(f); }
  // Another desktop to ask (tests drive a full-screen window of their own).
  void setDesktopProbe(std::unique_ptr<DesktopProbe> probe);
  // What the desktop can tell: the menus offer the automatic options only where it can.
  bool idleKnown() const { return probe_->tellsIdle(); }
  bool fullScreenKnown() const { return probe_->tellsFullScreen(); }

  // Sends the own presence (text cut to 20 bytes). A failed write shows "连接失败"/"更改状态失败！"
  // and logs out. The own state shown changes when the server's echo arrives. False when not sent.
  bool SendStateChange(const QString& text, bool automatic);
  bool AutoStateFlag() const { return autoStateFlag_; }

  // The two automatic options ("\Init" AutoLeave/AutoBusy). A click toggles and stores the option
  // and starts the idle timer when it is now on.
  bool autoLeave() const;
  bool autoBusy() const;
  void MAutoLeaveClick();
  void MAutoBusyClick();

  // The idle timer (STimer) and one tick of it.
  QTimer& idleTimer() { return sTimer_; }
  void STimerTimer();
  std::int64_t idleMs() const { return idleMs_; }

  // The machine's sound devices or cameras changed: they travel with the own presence again.
  void devicesChanged(bool hasAudio, bool hasVideo);

  // PresenceSink: the server's notices.
  void onUserState(const TStateInfo& s) override;
  void onUserRenamed(const TUserRenamed& r) override;

 signals:
  // A popup is due (the alert queue plays the sound and shows it). closingMode 1: slides away.
  void alert(const QString& title, const QString& text, const QString& soundFile, std::int32_t userId,
             int closingMode);
  // The own presence or name changed (ShowOwnState).
  void ownStateChanged();
  // Any account's presence or name changed, after the directory and the main tree.
  void accountChanged(std::int32_t userId);
  // The user is gone ("断开"): transfers, calls and the peer session with him end.
  void userDisconnected(std::int32_t userId);
  // A tray balloon (title, text, seconds, error icon).
  void balloon(const QString& title, const QString& text, int seconds, bool error);
  // End of each idle tick (the new-mail notice runs after the automatic presence).
  void idleTicked();

 private:
  void onLoginCompleted();
  void onLoggedOut();
  void startIdleTimer();
  void storeOption(const QString& name, bool on);
  std::string ownState() const;

  ClientSession& session_;
  Directory& directory_;
  SettingsStore* store_;
  std::unique_ptr<DesktopProbe> probe_;
  ContactTreeModel* mainTree_ = nullptr;
  std::function<std::int64_t()> sinceLogin_;
  std::function<bool()> captureOpen_;
  QTimer sTimer_;
  std::int64_t idleMs_ = 0;
  std::optional<QPoint> lastCursor_;
  bool autoStateFlag_ = false;
};

}  // namespace mirelo::client
