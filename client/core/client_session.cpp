/*
 * Carries a login from connection to logout over one ServerLink. ConnectAndLogin opens the link,
 * onOpened sends the login record, and the dispatcher hands the answer, the departments and the
 * accounts to their handlers until the last account leads to ClientLogin, which starts the
 * heartbeat. Failures and logouts meet in ClientLogout, which stops the timers, empties the
 * directory and arms the automatic retry unless DontAutoConnect is set. Code that wants no retry
 * must therefore stop timerAutoConnect_ after calling it, not before.
 */
#include "client/core/client_session.h"

#include "client/core/settings_store.h"
#include "protocol/codes.h"
#include "protocol/text.h"

namespace mirelo::client {

ClientSession::ClientSession(TClientSettings& settings, QObject* parent)
    : QObject(parent), settings_(settings), link_(this) {
  clock_.start();
  hartTimer_.setInterval(timings_.heartbeatMs);
  timerLoging_.setInterval(timings_.loginWatchMs);
  timerLoging_.setSingleShot(true);
  // Three minutes, until a start with an interval from the settings replaces it.
  timerAutoConnect_.setInterval(180000);
  connect(&hartTimer_, &QTimer::timeout, this, &ClientSession::HartTimerTimer);
  connect(&timerLoging_, &QTimer::timeout, this, &ClientSession::TimerLogingTimer);
  connect(&timerAutoConnect_, &QTimer::timeout, this, &ClientSession::TimerAutoConnectTimer);
  connect(&link_, &ServerLink::opened, this, &ClientSession::onOpened);
  connect(&link_, &ServerLink::failed, this, &ClientSession::onFailed);
  connect(&link_, &ServerLink::closed, this, &ClientSession::onClosed);
  // Without a trust store the fingerprint lasts for this run. The key is lower-cased because
  // ConnectAndLogin looks it up that way.
  connect(&link_, &ServerLink::trusted, this, [this](const QString& server, const QString& fingerprint) {
    if (trustStore_)
      storeTrustedFingerprint(*trustStore_, server, fingerprint);
    else
      trustedThisRun_.insert(server.toLower(), fingerprint);
  });
  link_.setMessageHandler([this](const MessageView& m) { dispatcher_.dispatch(m); });

  dispatcher_.on(cmdLoginResult, [this](auto p) { onLoginResult(p); });
  dispatcher_.on(cmdDeptItem, [this](auto p) { onDeptItem(p); });
  dispatcher_.on(cmdUserItem, [this](auto p) { onUserItem(p); });
  dispatcher_.on(cmdHeartbeat, [this](auto) { lastReplyTick_ = now(); });
}

ClientSession::~ClientSession() {
  link_.close();
}

// The queued call runs in the thread that owns the session, so other threads can hand over a
// message without touching the link. The message is moved into the call, and the result of send is
// not reported back to the poster.
void ClientSession::post(std::vector<std::uint8_t> message) {
  QMetaObject::invokeMethod(
      this, [this, m = std::move(message)] { link_.send(m); }, Qt::QueuedConnection);
}

// The two timers take their new intervals at once; the number of attempts and their timeout are
// read at the next ConnectAndLogin.
void ClientSession::setTimings(const Timings& t) {
  timings_ = t;
  hartTimer_.setInterval(t.heartbeatMs);
  timerLoging_.setInterval(t.loginWatchMs);
}

void ClientSession::setState(State s) {
  if (state_ == s) return;
  state_ = s;
  emit stateChanged(s);
}

// On a link that is already open just the login record is sent again. Otherwise the settings are
// copied into LinkOptions, so later changes to them wait for the next attempt.
void ClientSession::ConnectAndLogin() {
  if (link_.isOpen()) {
    sendLogin();
    return;
  }
  LinkOptions o;
  // The address wins over the name, which serves when no address is set.
  o.host = settings_.HostAddress.isEmpty() ? settings_.HostName : settings_.HostAddress;
  o.tls = settings_.Encrypted;
  o.port = static_cast<quint16>(settings_.Encrypted ? settings_.TlsPort : settings_.ServerPort);
  if (o.tls) {
    // Host and port form the key, lower-cased so that the spelling of the host does not matter:
    // Server1 with port 9000 gives server1:9000.
    const QString server = (o.host + QLatin1Char(':') + QString::number(o.port)).toLower();
    o.pinnedFingerprint = trustStore_ ? trustedFingerprint(*trustStore_, server) : trustedThisRun_.value(server);
  }
  // Keeps a bad setting inside the range before the cast: 7 becomes 4 and -1 becomes 0.
  o.proxy = static_cast<ProxyKind>(std::clamp(settings_.ProxyCategory, 0, 4));
  o.proxyHost = settings_.ProxyAddress;
  o.proxyPort = static_cast<quint16>(settings_.ProxyPort);
  o.proxyUser = settings_.ProxyUsername;
  o.proxyPassword = settings_.ProxyPassword;
  o.attempts = timings_.attempts;
  o.attemptTimeoutMs = timings_.attemptTimeoutMs;
  setState(State::Connecting);
  emit progress(QStringLiteral("正在连接..."), QStringLiteral("正在连接..."), 0, 0);
  link_.open(o);
}

void ClientSession::onOpened() {
  // The connection is up: watch the login answer and the directory.
  timerLoging_.start(timings_.loginWatchMs);
  sendLogin();
}

// Needs an open link, since the local port is part of the record. The state moves to LoggingIn
// after the record was accepted for sending; a failed send ends in ClientLogout, with the retry
// armed as after other failures.
void ClientSession::sendLogin() {
  TLoginInfo info;
  info.UserCode = settings_.UserName.toStdString();
  info.Password = settings_.Password.toStdString();
  info.StateText = settings_.LoginState.toStdString();
  info.LocalIP = localAddress().toStdString();
  info.LocalPort = link_.localPort();
  info.MachineId = settings_.MachineId.toStdString();
  info.HasAudioDevice = settings_.HasAudioDevice;
  info.HasVideoDevice = settings_.HasVideoDevice;
  info.Version = ProtocolVersion;
  if (!link_.send(buildMessage(cmdLogin, info))) {
    ClientLogout();
    connectionFailedBalloon();
    return;
  }
  // These count the items of this login alone, for the limits in directoryTooLarge.
  deptsReceived_ = accountsReceived_ = 0;
  setState(State::LoggingIn);
  emit progress(QStringLiteral("正在登录..."), QStringLiteral("正在登录..."), 0, 0);
}

void ClientSession::connectionFailedBalloon() {
  emit balloon(QStringLiteral("连接失败"), QStringLiteral("未能连接至服务器，请检查网络设置！"), 10, true);
}

void ClientSession::onFailed(const QString& reason) {
  // Comes first because it arms the retry. The certificate branch then disarms it, while a refused
  // port or a general failure is tried again.
  ClientLogout();
  if (link_.certificateRefused()) {
    // Trying again would meet the same certificate.
    timerAutoConnect_.stop();
    emit balloon(QStringLiteral("连接失败"), reason, 30, true);
    return;
  }
  if (link_.connectionRefused() && settings_.Encrypted) {
    // The server's host answered, but nothing listens on its encrypted port: say so, with what
    // the administrator can do. Never a quiet switch to the plain port, which would send the
    // password in clear.
    const QString host = settings_.HostName.isEmpty() ? settings_.HostAddress : settings_.HostName;
    emit balloon(QStringLiteral("连接失败"),
                 QStringLiteral("无法以加密连接登录：服务器 %1 没有开放加密端口 %2。\n"
                                "请联系管理员在服务器上开启加密端口（Server.ini 中 [ServerInfo] 的 TlsPort=%2），"
                                "或在系统设置中核对加密端口。")
                     .arg(host)
                     .arg(settings_.TlsPort),
                 30, true);
    return;
  }
  connectionFailedBalloon();
}

void ClientSession::onClosed() {
  // The server or the network ended the connection.
  ClientLogout();
}

// Fires after a silence, not after a total time: onDeptItem and onUserItem restart the timer, so a
// long directory is fine as long as items keep coming.
void ClientSession::TimerLogingTimer() {
  if (state_ == State::LoggedIn) return;
  ClientLogout();
  connectionFailedBalloon();
}

void ClientSession::onLoginResult(std::span<const std::uint8_t> p) {
  const auto r = decode<TLoginResult>(p);
  if (!r.Success) {
    // Arms the retry by the general rule; the check of the message further down then keeps or
    // stops it, so it has to follow this call.
    ClientLogout();
    const QString msg = QString::fromStdString(r.Message);
    emit balloon(QStringLiteral("登录失败"), msg, 15, true);
    if (msg == kTooOld) emit updateRequested(r);
    // Only a stopped server is worth trying again; a refused login is not.
    if (!settings_.DontAutoConnect && msg == kServerStopped)
      timerAutoConnect_.start(settings_.AutoConnectInterval * 1000);
    else
      timerAutoConnect_.stop();
    return;
  }
  // Success does not finish the login: the state stays LoggingIn until the account list is
  // complete.
  loginAnswer_ = r;
  ftp_.portalUrl = QString::fromStdString(r.UrlName);
  ftp_.path = QString::fromStdString(r.FtpPath);
  ftp_.enabled = r.FtpEnabled;
  if (r.FtpEnabled) {
    ftp_.port = r.FtpPort;
    ftp_.user = QString::fromStdString(r.FtpUser);
    ftp_.password = QString::fromStdString(r.FtpPassword);
    const QString own = QString::fromStdString(r.FtpHost).trimmed();
    // The host the link reached is used when the server says the file service runs beside it or
    // names no host.
    ftp_.host = (r.FtpOnServerHost || own.isEmpty()) ? link_.peerHost() : own;
    ftp_.tls = link_.encrypted();
    // On the link's own host an encrypted link makes encryption compulsory and passes on its
    // fingerprint. For a different host tls is still set, but tlsRequired is not and the pin stays
    // empty.
    ftp_.tlsRequired = ftp_.tls && ftp_.host == link_.peerHost();
    ftp_.pinnedFingerprint = ftp_.tlsRequired ? link_.peerFingerprint() : QString();
  }
}

// Checks both the items counted and the total announced. With a limit of 5000, an announced 6000
// ends the login at the first item, and an announced 10 does not help once item 5001 arrives. On
// true the login is already over and the directory cleared, so the caller must return without
// adding the item.
bool ClientSession::directoryTooLarge(std::int32_t received, std::int32_t announced, std::int32_t limit,
                                      const QString& what) {
  if (received <= limit && announced <= limit) return false;
  qWarning("login of %s ended: the server's directory holds more than %d %s (announced %d)",
           qPrintable(settings_.UserName), limit, qPrintable(what), announced);
  ClientLogout();
  timerAutoConnect_.stop();  // the next attempt would bring the same directory
  emit balloon(QStringLiteral("登录失败"),
               QStringLiteral("服务器发送的组织目录过大（超过 %1 个%2），登录已中止，请与管理员联系！")
                   .arg(limit)
                   .arg(what == QLatin1String("accounts") ? QStringLiteral("帐号") : QStringLiteral("部门")),
               15, true);
  return true;
}

void ClientSession::onDeptItem(std::span<const std::uint8_t> p) {
  if (state_ == State::LoggedOut) return;  // the rest of a login that has ended
  const auto item = decode<TDeptListItem>(p);
  if (directoryTooLarge(++deptsReceived_, item.Count, limits_.maxDepts, QStringLiteral("departments"))) return;
  if (directory_) directory_->addDept(item.Dept);
  timerLoging_.start(timings_.loginWatchMs);
  emit progress(QStringLiteral("正在下载部门列表..."), QStringLiteral("正在连接..."), item.Index, item.Count);
}

void ClientSession::onUserItem(std::span<const std::uint8_t> p) {
  if (state_ == State::LoggedOut) return;
  const auto item = decode<TEmployeeListItem>(p);
  if (directoryTooLarge(++accountsReceived_, item.Count, limits_.maxAccounts, QStringLiteral("accounts"))) return;
  if (directory_) directory_->addAccount(item.Employee, settings_.UserName.toStdString());
  timerLoging_.start(timings_.loginWatchMs);
  const QString t = QStringLiteral("正在下载帐号列表...");
  emit progress(t, t, item.Index, item.Count);
  // The last item has Index equal to Count, as in 3 of 3. The state check keeps a list that
  // arrives after login from completing it a second time.
  if (item.Index == item.Count && state_ == State::LoggingIn) ClientLogin();
}

void ClientSession::ClientLogin() {
  const TEmployeeInfo* me = directory_ ? directory_->ownAccount() : nullptr;
  if (!me) {
    // Without the own account there is no ListIndex for the heartbeat and no identity to show;
    // the login cannot complete. Say so instead of waiting for the watchdog.
    ClientLogout();
    timerAutoConnect_.stop();
    emit balloon(QStringLiteral("登录失败"), QStringLiteral("服务器的用户列表中没有您的帐号！"), 15, true);
    return;
  }
  timerAutoConnect_.stop();
  timerLoging_.stop();
  loginTick_ = now();
  // No heartbeat has been answered yet; a tick left from an earlier connection could make
  // HartTimerTimer end the new login at its first run.
  lastReplyTick_ = now();
  hartTimer_.start(timings_.heartbeatMs);
  // Set before the signal, so that its listeners already find the session logged in.
  setState(State::LoggedIn);
  emit loginCompleted();
  emit balloon(QStringLiteral("登录成功"),
               QStringLiteral("您好：") + QString::fromStdString(me->UserName) + "\n" + QStringLiteral("您已登录至 ") +
                   kAppTitle + QStringLiteral(" 服务器！"),
               10, false);
}

// Sends a heartbeat while the link is open, then checks the silence in either case. With a
// heartbeat of 10000 ms, more than 50000 ms without an answer ends the login.
void ClientSession::HartTimerTimer() {
  if (link_.isOpen()) {
    THeartbeat hb;
    if (const TEmployeeInfo* me = directory_ ? directory_->ownAccount() : nullptr) hb.ListIndex = me->ListIndex;
    if (!link_.send(buildMessage(cmdHeartbeat, hb))) {
      ClientLogout();
      return;
    }
  }
  // Five intervals without an answer: the line is dead even if the socket has not noticed.
  if (now() - lastReplyTick_ > 5LL * timings_.heartbeatMs) ClientLogout();
}

void ClientSession::ClientLogout() {
  // The login's owners end their state first, while the account is still known and, at an
  // ordinary logout, the connection still takes their last messages.
  if (state_ == State::LoggedIn && !endingLogin_) {
    // The state is still LoggedIn during the signal, so without this flag a listener that leads
    // back into ClientLogout would raise it again without end.
    endingLogin_ = true;
    // The argument tells listeners whether a last message can still be sent.
    emit loggingOut(link_.isOpen());
    endingLogin_ = false;
  }
  if (link_.isOpen())
    link_.closeAfterWrites();
  else
    link_.close();
  timerAutoConnect_.stop();
  timerLoging_.stop();
  hartTimer_.stop();
  // Follows loggingOut, whose listeners may still need the account, and precedes the state change,
  // whose listeners find the directory empty.
  if (directory_) directory_->clear();
  setState(State::LoggedOut);
  // At least one second: an interval of 0 gives 1000 ms, where a zero timer would fire on each
  // pass of the event loop.
  if (!settings_.DontAutoConnect) timerAutoConnect_.start(std::max(1, settings_.AutoConnectInterval) * 1000);
  emit loggedOut();
}

// During an attempt this cancels it, and ClientLogout leaves the retry armed unless
// DontAutoConnect is set.
void ClientSession::MConnectClick() {
  if (attemptRunning()) {
    ClientLogout();
    return;
  }
  timerAutoConnect_.stop();
}

void ClientSession::MDisconnectClick() {
  ClientLogout();
  // Must follow ClientLogout, which arms the timer; otherwise a user who chose to disconnect would
  // be logged in again.
  timerAutoConnect_.stop();
}

void ClientSession::TimerAutoConnectTimer() {
  if (state_ != State::LoggedOut) return;  // logged in, or an attempt is already running
  // Incomplete settings skip this turn without stopping the timer, so a later turn can connect
  // once they are filled in.
  if (settings_.DontAutoConnect || settings_.HostName.isEmpty() || settings_.ServerPort <= 0) return;
  if (settings_.UserName.isEmpty() || settings_.Password.isEmpty()) return;
  // The timer keeps running: a failed attempt is repeated every interval.
  ConnectAndLogin();
}

}  // namespace mirelo::client
