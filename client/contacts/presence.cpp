/*
 * Keeps the own presence in step with the server and turns server notices into record updates,
 * tree refreshes and signals. A change goes out through SendStateChange, but the stored record
 * moves only when the notice comes back through onUserState. A one-second timer measures idle
 * time, asks the probe about full screen and sends automatic changes. autoStateFlag_ links these
 * paths: it marks the current state as set automatically, and only such a state is undone
 * automatically.
 */
#include "client/contacts/presence.h"

#include <QCursor>
#include <QGuiApplication>

#include "client/contacts/contact_tree.h"
#include "client/contacts/presence_rules.h"
#include "client/core/client_session.h"
#include "client/core/settings_store.h"
#include "protocol/codes.h"
#include "protocol/presence.h"
#include "protocol/text.h"

namespace mirelo::client {

PresenceController::PresenceController(ClientSession& session, Directory& directory, SettingsStore* store,
                                       std::unique_ptr<DesktopProbe> probe, QObject* parent)
    : QObject(parent), session_(session), directory_(directory), store_(store), probe_(std::move(probe)) {
  directory_.setPresenceSink(this);
  // Reports 0 while logged out, which keeps alerts inside their quiet period.
  sinceLogin_ = [this]() -> std::int64_t {
    return session_.loggedIn() ? session_.now() - session_.loginTick() : 0;
  };
  sTimer_.setInterval(kIdleTickMs);
  connect(&sTimer_, &QTimer::timeout, this, &PresenceController::STimerTimer);
  connect(&session_, &ClientSession::loginCompleted, this, &PresenceController::onLoginCompleted);
  connect(&session_, &ClientSession::loggedOut, this, &PresenceController::onLoggedOut);
}

// The directory holds a plain pointer to this object, so it must outlive the controller. Once the
// pointer is cleared it applies notices itself again.
PresenceController::~PresenceController() { directory_.setPresenceSink(nullptr); }

// Empty when there is no own account, so the comparisons with online, away and busy in the tick
// all fail.
std::string PresenceController::ownState() const {
  const TEmployeeInfo* me = directory_.MyAccount();
  return me ? me->StateText : std::string();
}

bool PresenceController::SendStateChange(const QString& text, bool automatic) {
  const TEmployeeInfo* me = directory_.MyAccount();
  if (!me) return false;
  const TClientSettings& s = session_.settings();
  TStateInfo info;
  info.UserID = me->UserID;
  info.StateText = fitGbk(text.toStdString(), 20);
  info.HasAudioDevice = s.HasAudioDevice;
  info.HasVideoDevice = s.HasVideoDevice;
  info.StateFlag = automatic ? 1 : 0;
  // Set before the write, so the next tick already knows who chose the state; the server's echo
  // sets it again from StateFlag.
  autoStateFlag_ = automatic;
  if (session_.send(cmdUserState, info)) return true;
  qWarning("presence change of user %d to \"%s\" could not be written; logging out", info.UserID,
           info.StateText.c_str());
  emit balloon(QStringLiteral("连接失败"), QStringLiteral("更改状态失败！"), 10, true);
  session_.ClientLogout();
  return false;
}

// ---------------------------------------------------------------------------------------------
// Notices from the server

void PresenceController::onUserState(const TStateInfo& s) {
  // A notice for an unknown account is dropped before any signal goes out.
  TEmployeeInfo* a = directory_.FindAccount(s.UserID);
  if (!a) return;
  if (s.StateText == presence::kOffline) emit userDisconnected(s.UserID);

  const TEmployeeInfo* me = directory_.MyAccount();
  const bool own = me && me->UserID == s.UserID;
  // Alerts concern other users only, need the Hint setting, and start once more than 10000 ms have
  // passed since login.
  if (!own && sinceLogin_() > kAlertQuietMs && session_.settings().Hint) {
    // Compares the stored text with the new one, so this must run before applyState overwrites the
    // record. A change between two offline-like states, or between two others, raises no alert.
    const bool wasOff = presence::isOfflineLike(a->StateText);
    const bool isOff = presence::isOfflineLike(s.StateText);
    if (isOff && !wasOff)
      emit alert(QStringLiteral("系统信息"), wentOfflineText(a->UserName), QStringLiteral("out.wav"), s.UserID, 1);
    else if (wasOff && !isOff)
      emit alert(QStringLiteral("系统信息"), cameOnlineText(a->UserName), QStringLiteral("in.wav"), s.UserID, 1);
  }

  // The record is updated first, because the tree refresh and the signals below lead their
  // receivers to read it.
  directory_.applyState(s);
  if (mainTree_) mainTree_->RefreshContactNode(s.UserID);
  directory_.notifyAccountChanged(s.UserID);  // the picker follows
  if (own) {
    autoStateFlag_ = s.StateFlag != 0;
    emit ownStateChanged();
  }
  emit accountChanged(s.UserID);
}

void PresenceController::onUserRenamed(const TUserRenamed& r) {
  if (!directory_.applyRename(r)) return;
  if (mainTree_) mainTree_->RefreshContactNode(r.UserID);
  directory_.notifyAccountChanged(r.UserID);
  const TEmployeeInfo* me = directory_.MyAccount();
  if (me && me->UserID == r.UserID) emit ownStateChanged();
  emit accountChanged(r.UserID);
}

// ---------------------------------------------------------------------------------------------
// Automatic presence

bool PresenceController::autoLeave() const { return session_.settings().AutoLeave; }
bool PresenceController::autoBusy() const { return session_.settings().AutoBusy; }

// Saves under the user's own "/Init" section; without a store or a user name the option lasts only
// in the session settings. Switching an option off leaves the timer running, and a timer already
// active is not restarted, so the idle count so far is kept.
void PresenceController::storeOption(const QString& name, bool on) {
  if (store_ && !session_.settings().UserName.isEmpty())
    store_->write(session_.settings().UserName + QStringLiteral("/Init"), name, on ? "1" : "0");
  if (on && !sTimer_.isActive()) startIdleTimer();
}

void PresenceController::MAutoLeaveClick() {
  bool& on = session_.settings().AutoLeave;
  on = !on;
  storeOption(QStringLiteral("AutoLeave"), on);
}

void PresenceController::MAutoBusyClick() {
  bool& on = session_.settings().AutoBusy;
  on = !on;
  storeOption(QStringLiteral("AutoBusy"), on);
}

// Forgets the old position as well, so the first tick has nothing to compare with and only records
// where the mouse is.
void PresenceController::startIdleTimer() {
  idleMs_ = 0;
  lastCursor_.reset();
  sTimer_.start();
}

// A null probe is ignored, because the tick and the menu queries use probe_ without checking it.
void PresenceController::setDesktopProbe(std::unique_ptr<DesktopProbe> probe) {
  if (probe) probe_ = std::move(probe);
}

void PresenceController::onLoginCompleted() {
  if (autoLeave() || autoBusy()) startIdleTimer();
}

// Clearing the flag keeps an automatic state of this login from being undone in the next one.
void PresenceController::onLoggedOut() {
  sTimer_.stop();
  autoStateFlag_ = false;
}

void PresenceController::STimerTimer() {
  // Acts while logged in with the directory present (the contact tree is shown then).
  if (session_.loggedIn() && directory_.MyAccount()) {
    // 1. Idle time: the desktop's own count of time without input when it has one, else the time
    // the mouse has not moved.
    // A desktop that cannot tell (a Wayland session without an idle monitor) never counts: the
    // user there would go "离开" while working in other programs.
    if (probe_->tellsIdle()) {
      // Counts up by one interval per tick and falls to 0 when the mouse has moved. With a still
      // mouse and no count from the desktop, tick 300 reaches 300000, which is not yet over the
      // limit; tick 301 makes it 301000 and triggers away.
      idleMs_ += sTimer_.interval();
      if (const auto pos = probe_->cursorPos()) {
        if (lastCursor_ && *lastCursor_ != *pos) idleMs_ = 0;
        lastCursor_ = pos;
      }
      // The desktop's own count replaces the mouse estimate, since it also sees keyboard input.
      if (const auto idle = probe_->inputIdleMs()) idleMs_ = *idle;
    } else {
      idleMs_ = 0;
    }

    // 2. Away after five minutes; back on the first tick with input, unless "离开" was chosen by hand.
    const std::string state = ownState();
    // Only an online user is sent away, so a state such as busy stays. The other branch also runs
    // when AutoLeave is switched off, so an automatic away ends on the next tick.
    if (idleMs_ > kIdleAwayMs && autoLeave()) {
      if (state == presence::kOnline) SendStateChange(QString::fromUtf8(presence::kAway.data(), presence::kAway.size()), true);
    } else if (autoStateFlag_ && state == presence::kAway) {
      SendStateChange(kOnline, false);
    }

    // 3. Busy while a full-screen program has the focus.
    if (const auto full = probe_->foregroundFullScreen()) {
      // Read again because a failed send in step 2 logs out and empties the directory; the state
      // is then empty and nothing more is sent.
      const std::string now = ownState();
      if (*full) {
        if (now == presence::kOnline && autoBusy() && !(captureOpen_ && captureOpen_()))
          SendStateChange(QString::fromUtf8(presence::kBusy.data(), presence::kBusy.size()), true);
      } else if (autoStateFlag_ && now == presence::kBusy) {
        // Needs the flag, so a busy state chosen by hand survives the end of full screen.
        SendStateChange(kOnline, false);
      }
    }
  }
  // Emitted on every tick, logged in or not, and after any presence change above.
  emit idleTicked();
}

void PresenceController::devicesChanged(bool hasAudio, bool hasVideo) {
  TClientSettings& s = session_.settings();
  s.HasAudioDevice = hasAudio;
  s.HasVideoDevice = hasVideo;
  // The settings are updated even while logged out, so the next presence sent carries them. When
  // logged in, the unchanged state text is sent again just to deliver the device flags.
  if (session_.loggedIn() && directory_.MyAccount())
    SendStateChange(QString::fromStdString(ownState()), false);
}

}  // namespace mirelo::client
