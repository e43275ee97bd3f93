// The connection and login state machine of the client: connecting (directly or through a
// proxy), the login request and answer, the directory arriving, the heartbeat and its watchdog,
// logging out and the automatic reconnection. No widgets: windows watch the signals and call the
// operations. Every wait is a timer.
#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QTimer>

#include "client/core/client_settings.h"
#include "client/core/directory_store.h"
#include "client/core/dispatcher.h"
#include "client/core/server_link.h"
#include "protocol/records.h"

namespace mirelo::client {

inline const QString kConnectCaption = QStringLiteral("登录(&I)");
inline const QString kCancelCaption = QStringLiteral("取消登录(&I)");
inline const QString kServerStopped = QStringLiteral("服务器已停止！");
inline const QString kTooOld = QStringLiteral("你的程序太老了，请从服务器下载最新版程序！");

// What the login answer says about the FTP service and the portal, for the FTP client and the
// portal tab.
struct FtpSettings {
  bool enabled = false;
  QString host;  // the server's host when the service runs there or names no host of its own
  int port = 0;
  QString user, password, path;
  QString portalUrl;
  // The server connection is encrypted: transfers use explicit TLS too (AUTH TLS, PROT P),
  // required on the server's own host, whose FTP service has the same certificate: that
  // certificate's fingerprint is accepted like the server link accepted it.
  bool tls = false;
  bool tlsRequired = false;
  QString pinnedFingerprint;
};

class ClientSession : public QObject {
  Q_OBJECT
 public:
  enum class State { LoggedOut, Connecting, LoggingIn, LoggedIn };

  struct Timings {
    int heartbeatMs = 50000;   // HartTimer; the watchdog allows five intervals without an answer
    int loginWatchMs = 15000;  // TimerLoging
    int attemptTimeoutMs = 8000;
    int attempts = 3;
  };

  // What one login's directory may hold. A server that announces or sends more ends the login
  // with a message instead of letting the lists grow without end; both bounds are far above any
  // organisation that runs one server.
  struct Limits {
    std::int32_t maxDepts = 20000;
    std::int32_t maxAccounts = 100000;
  };

  explicit ClientSession(TClientSettings& settings, QObject* parent = nullptr);
  ~ClientSession() override;

  void setTimings(const Timings& t);
  const Timings& timings() const { return timings_; }
  void setLimits(const Limits& l) { limits_ = l; }
  // Where certificates trusted on first use are kept (per server host:port); without a store
  // they are trusted for this run only. The question is the app's dialog.
  void setTrustStore(SettingsStore* store) { trustStore_ = store; }
  void setTrustQuestion(ServerLink::TrustQuestion q) { link_.setTrustQuestion(std::move(q)); }
  const Limits& limits() const { return limits_; }

  // Opens the connection if needed and sends the login request.
  void ConnectAndLogin();
  // Closes the connection and returns to the logged-out state; arms the automatic reconnection
  // unless it is switched off.
  void ClientLogout();
  // "登录(&I)" / "取消登录(&I)": cancels a running attempt (which may reconnect later), or asks for
  // the login panel.
  void MConnectClick();
  // "注销(N)": log out and never reconnect by itself.
  void MDisconnectClick();

  // Sends one message record; false when not connected or the write failed.
  template <class R>
  bool send(std::uint8_t code, const R& record) {
    return link_.send(buildMessage(code, record));
  }

  // From any thread (file blocks, video chunks): the message is written whole by the main thread,
  // after everything posted before it. Dropped when the connection is gone by then.
  void post(std::vector<std::uint8_t> message);

  State state() const { return state_; }
  bool loggedIn() const { return state_ == State::LoggedIn; }
  bool attemptRunning() const { return state_ == State::Connecting || state_ == State::LoggingIn; }
  QString connectCaption() const { return attemptRunning() ? kCancelCaption : kConnectCaption; }

  // The directory of the logins to come is kept there (it must outlive the session).
  void setDirectory(DirectoryStore* store) { directory_ = store; }
  DirectoryStore* directory() const { return directory_; }
  Dispatcher& dispatcher() { return dispatcher_; }
  ServerLink& link() { return link_; }
  TClientSettings& settings() { return settings_; }
  // The last successful login answer: FTP settings and the portal address.
  const TLoginResult& loginAnswer() const { return loginAnswer_; }
  const FtpSettings& ftp() const { return ftp_; }

  QTimer& autoConnectTimer() { return timerAutoConnect_; }
  QTimer& heartbeatTimer() { return hartTimer_; }
  QTimer& loginTimer() { return timerLoging_; }
  qint64 lastReplyTick() const { return lastReplyTick_; }
  qint64 loginTick() const { return loginTick_; }
  qint64 now() const { return clock_.elapsed(); }

 signals:
  void stateChanged(State state);
  // Texts of the login panel while connecting: caption of the panel and of the status strip, the
  // own-state label, and the gauge (maximum 0: no directory progress yet).
  void progress(const QString& caption, const QString& ownState, int position, int maximum);
  void balloon(const QString& title, const QString& text, int seconds, bool error);
  void loginCompleted();
  // A completed login is ending (logout, lost connection, heartbeat failure, exit): the account and
  // the directory are still there; `connectionOpen` tells whether the server still takes writes.
  // Followed by loggedOut once the connection is closed.
  void loggingOut(bool connectionOpen);
  void loggedOut();
  void updateRequested(const TLoginResult& answer);

 private:
  void setState(State s);
  void sendLogin();
  void onOpened();
  void onFailed(const QString& reason);
  void onClosed();
  void onLoginResult(std::span<const std::uint8_t> p);
  void onDeptItem(std::span<const std::uint8_t> p);
  void onUserItem(std::span<const std::uint8_t> p);
  void ClientLogin();
  void HartTimerTimer();
  void TimerAutoConnectTimer();
  void TimerLogingTimer();
  void connectionFailedBalloon();
  // Ends the login when the directory passes its bound; true when it did.
  bool directoryTooLarge(std::int32_t received, std::int32_t announced, std::int32_t limit, const QString& what);

  TClientSettings& settings_;
  SettingsStore* trustStore_ = nullptr;
  QHash<QString, QString> trustedThisRun_;
  Timings timings_;
  Limits limits_;
  std::int32_t deptsReceived_ = 0, accountsReceived_ = 0;
  State state_ = State::LoggedOut;
  bool endingLogin_ = false;  // loggingOut is being emitted
  ServerLink link_;
  Dispatcher dispatcher_;
  DirectoryStore* directory_ = nullptr;
  TLoginResult loginAnswer_;
  FtpSettings ftp_;
  QTimer hartTimer_, timerLoging_, timerAutoConnect_;
  QElapsedTimer clock_;
  qint64 lastReplyTick_ = 0;
  qint64 loginTick_ = 0;
};

}  // namespace mirelo::client
