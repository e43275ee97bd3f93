#include "client/app/logic/controller.h"

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QStandardPaths>
#include <QTimer>
#include <utility>

#include "client/app/logic/desktop_notifier.h"
#include "client/app/logic/hotkeys.h"
#include "client/app/logic/portal_shortcuts.h"
#include "client/app/logic/sounds.h"
#include "client/chat/conversations.h"
#include "client/contacts/contact_tree.h"
#include "client/contacts/directory.h"
#include "client/contacts/presence.h"
#include "client/core/desktop_session.h"
#include "client/core/password_vault.h"
#include "client/core/settings_store.h"
#include "client/media/devices.h"
#include "client/media/media_flows.h"
#include "client/office/mail_check.h"
#include "client/office/office_services.h"
#include "client/peer/file_transfers.h"
#include "client/peer/peer_sessions.h"
#include "protocol/codes.h"

namespace mirelo::client {

std::optional<QString> ownAccountMessage(ContactCommand c) {
  switch (c) {
    case ContactCommand::Talk:
    case ContactCommand::SendFileMenu:
      return QStringLiteral("不能与您自己对话！");
    case ContactCommand::SendFile:
      return QStringLiteral("不能给您自己发送文件！");
    case ContactCommand::Audio:
      return QStringLiteral("不能与您自己进行音频对话！");
    case ContactCommand::Video:
      return QStringLiteral("不能与您自己进行视频对话！");
    case ContactCommand::History:
      return QStringLiteral("不存在与您自己的对话记录！");
    default:
      return std::nullopt;
  }
}

QString notYetAvailable(const QString& what) {
  return what + QStringLiteral("尚未提供，将在后续版本中加入。");
}

ClientController::ClientController(const ClientOptions& options, QObject* parent)
    : QObject(parent), options_(options) {
  folders_ = Folders::under(options.appDir.isEmpty()
                                ? defaultAppDir(QCoreApplication::applicationDirPath(),
                                                QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                                                    QStringLiteral("/mirelo-client"))
                                : options.appDir,
                            shippedArtDir(QCoreApplication::applicationDirPath()));
  store_ = SettingsStore::open(options.settingsPath);
  vault_ = std::make_unique<PasswordVault>(*store_, options.useKeychain);
  session_ = std::make_unique<ClientSession>(settings_);
  session_->setTrustStore(store_.get());  // "TrustedServers" beside the other settings
  directory_ = std::make_unique<Directory>();
  directory_->attach(*session_);
  tree_ = std::make_unique<ContactTreeModel>(*directory_);
  presence_ = std::make_unique<PresenceController>(*session_, *directory_, store_.get());
  presence_->setMainTree(tree_.get());
  office_ = std::make_unique<OfficeServices>(*session_, *directory_, folders_);
  mail_ = std::make_unique<MailCheck>(*store_, options.useKeychain);
  peers_ = std::make_unique<PeerSessions>(*session_, *directory_);
  // What a login could not send waits here, per account, for that account's next login.
  peers_->setOutboxFolder(folders_.CacheDir + QStringLiteral("Outbox/"));
  {
    ConversationsLink link;
    link.directory = directory_.get();
    link.peers = peers_.get();
    link.session = session_.get();
    link.historyDir = folders_.HistoryDir;
    chats_ = std::make_unique<Conversations>(std::move(link));
    chats_->attach();
  }
  connect(office_.get(), &OfficeServices::noticeReceived, this, [this] { systemMessageArrived(); });
  connect(office_.get(), &OfficeServices::quitRequested, this, [this] { beginExit(); });
  connect(presence_.get(), &PresenceController::idleTicked, this, &ClientController::idleTick);
  devices_ = std::make_unique<DeviceWatcher>();
  connect(devices_.get(), &DeviceWatcher::changed, this, [this] {
    settings_.HasAudioDevice = detectAudioDevice();
    settings_.HasVideoDevice = detectVideoDevice();
    presence_->devicesChanged(settings_.HasAudioDevice, settings_.HasVideoDevice);
  });
  // ---- audio and video conversations ----
  {
    QString artDir = folders_.ArtDir;  // the fragments' pictures and the test sound
    if (artDir.endsWith('/')) artDir.chop(1);
    media_ = std::make_unique<MediaHub>(*session_, *directory_, *peers_, *store_, artDir);
  }
  // ---- file transfers and screen pictures ----
  {
    FileTransfers::Options o;
    o.cacheDir = folders_.CacheDir;
    o.appDir = folders_.AppDir;
    transfers_ = std::make_unique<FileTransfers>(*session_, *directory_, *peers_, o);
  }
  // ----
  connect(presence_.get(), &PresenceController::alert, this,
          [this](const QString& title, const QString& text, const QString& sound, std::int32_t userId, int mode) {
            alerts_.push({title, text, sound, mode, userId});
          });
  connect(presence_.get(), &PresenceController::ownStateChanged, this, &ClientController::ownStateChanged);
  sounds_ = std::make_unique<SoundPlayer>();
  hotKeys_ = std::make_unique<GlobalHotKeys>();
  animator_ = std::make_unique<TrayAnimator>(4);
  quitApplication = [] { QCoreApplication::quit(); };

  alerts_.playSound = [this](const QString& f) { playSound(f); };
  alerts_.showPopup = [this](const TAlertItem& a) { emit popupWanted(a.title, a.text, a.userId, a.closingMode); };
  connect(animator_.get(), &TrayAnimator::frameChanged, this, [this](TrayAnimator::Animation a, int) {
    if (a == TrayAnimator::Animation::None) emit ownStateChanged();
  });
  connect(session_.get(), &ClientSession::loggingOut, this, &ClientController::onLoggingOut);
  connect(session_.get(), &ClientSession::loggedOut, this, &ClientController::onLoggedOut);
  connect(presence_.get(), &PresenceController::userDisconnected, this, &ClientController::contactDisconnected);
  connect(session_.get(), &ClientSession::loginCompleted, this, &ClientController::onLoginCompleted);
  auto hotKey = [this](int id) {
    if (id == HotKeyOpen) TrayIconDblClick();
    if (id == HotKeyRestore) emit restoreMainWindowWanted();
  };
  connect(hotKeys_.get(), &GlobalHotKeys::activated, this, hotKey);
  if (waylandSession()) {
    notifier_ = std::make_unique<DesktopNotifier>();
    shortcuts_ = std::make_unique<PortalShortcuts>();
    connect(shortcuts_.get(), &PortalShortcuts::activated, this, hotKey);
  }
}

// The window layer makes the flows (they have dialogs and panels); they live as long as the
// transfers they drive.
void ClientController::setFlows(std::unique_ptr<FileFlow> files, std::unique_ptr<CaptureFlow> capture) {
  fileFlow_ = std::move(files);
  captureFlow_ = std::move(capture);
}

ClientController::~ClientController() {
  // The features and the session's connection go before the directory they fill.
  mail_.reset();
  media_.reset();  // its conversations hold peer sessions
  fileFlow_.reset();
  captureFlow_.reset();
  transfers_.reset();  // its sessions belong to the peer sessions
  chats_.reset();
  peers_.reset();
  office_.reset();
  presence_.reset();
  session_.reset();
}

MediaFlow* ClientController::audioFlow() { return &media_->audio(); }
MediaFlow* ClientController::videoFlow() { return &media_->video(); }

void ClientController::loadUserSettings() {
  mirelo::client::loadUserSettings(*store_, settings_);
  mail_->loadUserSettings(settings_.UserName);
}

bool ClientController::loggedIn() const { return session_->loggedIn(); }

const TEmployeeInfo* ClientController::me() const { return loggedIn() ? directory_->MyAccount() : nullptr; }

void ClientController::start() {
  settings_.MachineId = computeMachineId();
  settings_.HasAudioDevice = detectAudioDevice();
  settings_.HasVideoDevice = detectVideoDevice();
  const LoadResult r = loadLoginSettings(*store_, folders_, settings_);
  if (!r.repaired.isEmpty())
    emit notice(QStringLiteral("提示"), QStringLiteral("以下设置的值无效，已恢复为默认值：") + r.repaired.join(", "));
  const bool automatic = settings_.SavePass && !settings_.UserName.isEmpty() && !settings_.HostName.isEmpty();
  if (automatic && r.passwordInVault) {
    vault_->load(settings_.UserName, [this](const QString& password) {
      settings_.Password = password;
      autoLogin();
    });
  } else if (automatic) {
    autoLogin();
  } else {
    emit loginPanelWanted();
  }
  registerHotKeys();
}

void ClientController::registerHotKeys() {
  if (shortcuts_) {
    shortcuts_->bind({{HotKeyOpen, QStringLiteral("open"), QStringLiteral("打开等待中的对话或主窗口"),
                       QStringLiteral("CTRL+ALT+z")},
                      {HotKeyRestore, QStringLiteral("restore"), QStringLiteral("显示主窗口"), QStringLiteral("CTRL+ALT+w")}});
    return;
  }
  QStringList errors;
  for (const auto& [id, letter] : {std::pair{HotKeyOpen, 'Z'}, std::pair{HotKeyRestore, 'W'}})
    if (!hotKeys_->registerCtrlAlt(id, letter)) errors << QStringLiteral("Ctrl+Alt+%1（%2）").arg(QString(QChar(letter)), hotKeys_->lastError());
  hotKeyError_ = errors.join(QStringLiteral("；"));
}

std::vector<DesktopFeature> ClientController::desktopFeatures() const {
  const DesktopKind kind = desktopKind();
  std::vector<DesktopFeature> out;
  // Screen capture.
  DesktopFeature capture{QStringLiteral("屏幕截图"), false, {}};
  if (kind == DesktopKind::Wayland) {
    capture.available = busOffers(QDBusConnection::sessionBus(), QLatin1String(kPortalService));
    capture.detail = capture.available ? QStringLiteral("通过桌面门户（xdg-desktop-portal）截屏")
                                       : QStringLiteral("没有桌面门户（xdg-desktop-portal），程序不能读取屏幕");
  } else {
    capture.available = kind == DesktopKind::X11;
    capture.detail = capture.available ? QStringLiteral("直接读取屏幕") : QStringLiteral("没有可以读取的屏幕");
  }
  out.push_back(capture);
  // Automatic presence.
  const bool idle = presence_->idleKnown();
  out.push_back({QStringLiteral("若 5 分钟内没有动作，显示为“离开”"), idle,
                 idle ? (kind == DesktopKind::Wayland ? QStringLiteral("空闲时间来自桌面的空闲监视服务")
                                                      : QStringLiteral("空闲时间来自键盘和鼠标"))
                      : QStringLiteral("桌面没有提供空闲时间的服务（GNOME 的 Mutter 或 KDE 的屏幕保护服务）")});
  const bool full = presence_->fullScreenKnown();
  out.push_back({QStringLiteral("若正在运行全屏程序，显示为“忙碌”"), full,
                 full ? QStringLiteral("检查当前的前台窗口")
                      : (kind == DesktopKind::Wayland ? QStringLiteral("Wayland 桌面不让程序查看其它程序的窗口")
                                                      : QStringLiteral("桌面不告知前台窗口"))});
  // Hot keys.
  DesktopFeature keys{QStringLiteral("全局热键 Ctrl+Alt+Z、Ctrl+Alt+W"), false, {}};
  if (shortcuts_) {
    switch (shortcuts_->state()) {
      case PortalShortcuts::State::Bound:
        keys.available = true;
        keys.detail = QStringLiteral("桌面门户的全局快捷键（按键以桌面的设置为准）");
        break;
      case PortalShortcuts::State::Unavailable:
        keys.detail = shortcuts_->error();
        break;
      default:
        keys.detail = QStringLiteral("正在向桌面申请快捷键");
    }
  } else {
    keys.available = hotKeyError_.isEmpty();
    keys.detail = keys.available ? QStringLiteral("X11 全局按键") : QStringLiteral("未能登记 ") + hotKeyError_;
  }
  out.push_back(keys);
  // The popup.
  DesktopFeature popup{QStringLiteral("消息提示框"), false, {}};
  if (kind == DesktopKind::Wayland) {
    popup.available = notifier_ && notifier_->available();
    popup.detail = popup.available ? QStringLiteral("由桌面的通知服务显示")
                                   : QStringLiteral("桌面没有通知服务，提示框的位置由桌面决定");
  } else {
    popup.available = true;
    popup.detail = QStringLiteral("从屏幕右下角滑出");
  }
  out.push_back(popup);
  return out;
}

void ClientController::autoLogin() {
  if (settings_.Password.isEmpty()) {
    emit loginPanelWanted();
    return;
  }
  loadUserSettings();
  emit autoLoginStarting();
  session_->ConnectAndLogin();
}

void ClientController::panelShown(const PanelValues& v) {
  storePanelValues(*store_, vault_.get(), settings_, v);
  if (!settings_.Password.isEmpty()) {
    loadUserSettings();
    session_->ConnectAndLogin();
  }
}

ClientController::LoginOutcome ClientController::login(const PanelValues& v) {
  switch (loginButtonAction(v.name, v.password)) {
    case LoginAction::AskForName:
      return LoginOutcome::AskForName;
    case LoginAction::Nothing:
      return LoginOutcome::Nothing;
    case LoginAction::Proceed:
      break;
  }
  if (session_->attemptRunning()) return LoginOutcome::Running;
  storePanelValues(*store_, vault_.get(), settings_, v);
  if (settings_.HostName.isEmpty() || settings_.ServerPort == 0) return LoginOutcome::NeedsServer;
  loadUserSettings();
  session_->ConnectAndLogin();
  return LoginOutcome::Started;
}

bool ClientController::logoutForServerChange(bool serverChanged) {
  if (!serverChanged || !session_->loggedIn()) return false;
  session_->MDisconnectClick();
  return true;
}

void ClientController::reconnectAfterServerChange() {
  session_->autoConnectTimer().stop();
  session_->ConnectAndLogin();
}

void ClientController::beginExit() {
  exiting_ = true;
  if (session_->state() != ClientSession::State::LoggedOut) session_->MDisconnectClick();
  session_->autoConnectTimer().stop();
  hotKeys_->unregisterAll();
  QTimer::singleShot(500, this, [this] {
    emit exitNow();
    if (quitApplication) quitApplication();
  });
}

void ClientController::onLoginCompleted() {
  // The view read by LoadUserSettings for this login (the tree view when none was read).
  tree_->setGroupStore(store_.get(), settings_.UserName);
  tree_->BuildContactTree(settings_.View);
  // Messages the server kept for this user come next: they are its last copy, so they wait on disk
  // until a conversation window takes them.
  if (const TEmployeeInfo* self = directory_->MyAccount()) {
    const QString dir = folders_.CacheDir + QStringLiteral("Inbox/");
    QDir().mkpath(dir);
    peers_->inbox().setFile(dir + QString::number(self->UserID) + QStringLiteral(".dat"));
  }
  mail_->start();
}

void ClientController::idleTick() {
  int previous = mail_->previousCount();
  newMailNotice(previous, mail_->currentCount());
  mail_->takeNewMail();  // the poller's previous count becomes its current one too
}

void ClientController::setView(ViewStyle v) {
  static const char* const kStored[] = {"Tree", "OnOrOff", "Group"};
  settings_.View = v;
  if (!settings_.UserName.isEmpty()) {
    store_->write(settings_.UserName + QStringLiteral("/Init"), QStringLiteral("ViewStyle"),
                  QString::fromLatin1(kStored[static_cast<int>(v)]));
    store_->sync();
  }
  if (loggedIn()) tree_->BuildContactTree(v);
}

void ClientController::chooseState(const QString& text) {
  const QString t = text.trimmed();
  if (t.isEmpty() || !loggedIn()) return;
  presence_->SendStateChange(t, false);
}

// What the end of a login does to the state it leaves, in this order, while the account is still
// known and (at an ordinary logout) the connection still takes writes:
//
//   state                       logout (connection open)                 connection lost
//   --------------------------  ---------------------------------------  -----------------------------------
//   conversation windows        closed; queued pieces sent and written   the same (the peer side keeps them)
//   transfers, calls            end (a running one interrupted, an offer the same, nobody told (each partner
//                               or invitation withdrawn or declined),    learns it from our "断开")
//                               the partner told
//   unacknowledged messages     handed to the server's store             kept for the same account's next login
//   received notices, alerts,   freed (after the close)                  freed
//   tray waiting list
//
// A contact going "断开" ends his transfers and calls and frees his chat peer session, so that the
// next message to him after his return takes the peer path at once.
void ClientController::onLoggingOut(bool connectionOpen) {
  waiting_.clear();  // it points at windows that are about to close
  // Transfers and calls end first, while their windows still show them and the partners can be
  // told; then the windows close with their conversations; last, what nobody acknowledged goes
  // to the server's store (without a connection the peer side keeps it for this account).
  transfers_->interruptAll();
  media_->endAll();
  chats_->endLogin(connectionOpen);
  if (connectionOpen) peers_->handOverPending();
}

void ClientController::contactDisconnected(std::int32_t userId) {
  transfers_->interruptWith(userId);
  media_->endWith(userId);
  peers_->forgetPeer(userId);
}

void ClientController::onLoggedOut() {
  mail_->stop();
  waiting_.clear();
  alerts_.clear();
  animator_->stop();
  emit ownStateChanged();
}

bool ClientController::toggleHint() {
  settings_.Hint = !settings_.Hint;
  store_->write(QStringLiteral("Login"), QStringLiteral("Hint"), settings_.Hint ? "1" : "0");
  store_->sync();
  return settings_.Hint;
}

void ClientController::silenceHint() { settings_.Hint = false; }

void ClientController::stopTrayAnimation() {
  animator_->stop();
  emit ownStateChanged();  // ShowOwnState, also when no animation ran
}

void ClientController::TrayIconDblClick() {
  // Received notices come first: the notice window shows the first of them, then the waiting
  // conversations follow as usual.
  if (!office_->receivedNotices().empty()) {
    emit noticesWanted();
  } else if (waiting_.empty()) {
    stopTrayAnimation();
    emit restoreMainWindowWanted();
    return;
  }
  if (waiting_.empty()) {
    emit restoreMainWindowWanted();
    return;
  }
  if (ConversationWindow* w = waiting_.takeFirst()) w->showAndFocus();
  if (waiting_.empty()) {
    stopTrayAnimation();
    emit restoreMainWindowWanted();
  }
}

void ClientController::QueueForTray(ConversationWindow* w) {
  if (waiting_.QueueForTray(w)) animator_->start(TrayAnimator::Animation::MsgAlert);
}

void ClientController::systemMessageArrived() { animator_->start(TrayAnimator::Animation::MbList); }

void ClientController::present(ConversationWindow* w) {
  waiting_.remove(w);
  if (waiting_.empty() && animator_->animation() == TrayAnimator::Animation::MsgAlert) stopTrayAnimation();
  w->FAnnounced = true;
  w->showAndFocus();
}

ConversationWindow* ClientController::OpenContactConversation(std::int32_t userId) {
  const TEmployeeInfo* self = me();
  ConversationWindow* w =
      conversations_ && self ? conversations_->FindOrCreateChatWindow({self->UserID, userId}) : nullptr;
  if (!w) {
    emit notice(QStringLiteral("提示"), notYetAvailable(QStringLiteral("对话窗口")));
    return nullptr;
  }
  present(w);
  return w;
}

void ClientController::runContactCommand(ContactCommand c, std::int32_t userId) {
  if (userId == 0) return;
  const TEmployeeInfo* self = me();
  if (self && self->UserID == userId) {
    if (auto m = ownAccountMessage(c)) {
      emit notice(QStringLiteral("提示"), *m);
      return;
    }
  }
  switch (c) {
    case ContactCommand::Talk:
      OpenContactConversation(userId);
      return;
    case ContactCommand::SendFile:
      if (ConversationWindow* w = OpenContactConversation(userId)) w->sendFile({});
      return;
    case ContactCommand::Audio:
      if (ConversationWindow* w = OpenContactConversation(userId)) w->startAudio();
      return;
    case ContactCommand::Video:
      if (ConversationWindow* w = OpenContactConversation(userId)) w->startVideo();
      return;
    case ContactCommand::History:
      emit historyWanted(userId);
      return;
    case ContactCommand::Details:
      emit detailsWanted(userId);
      return;
    case ContactCommand::SendFileMenu:
      emit sendFileDialogWanted(userId);
      return;
    case ContactCommand::SysMessage:
      emit sysMessageWanted(userId);
      return;
    case ContactCommand::WorkToday:
      sendWorkQuery(userId, WorkRange::Today);
      return;
    case ContactCommand::WorkYesterday:
      sendWorkQuery(userId, WorkRange::Yesterday);
      return;
    case ContactCommand::WorkWeek:
      sendWorkQuery(userId, WorkRange::ThisWeek);
      return;
  }
}

void ClientController::sendFileTo(std::int32_t userId, const QString& path) {
  if (path.isEmpty()) return;
  if (ConversationWindow* w = OpenContactConversation(userId)) w->sendFile(path);
}

void ClientController::sendWorkQuery(std::int32_t userId, WorkRange r) {
  const TEmployeeInfo* e = directory_->FindAccount(userId);
  if (!e) return;
  // The rows come back to the office feature, which shows them in its result window.
  office_->queryWork(workQuery(e->UserCode, workRangeDays(r, QDate::currentDate())));
}

QString ClientController::deptName(std::int32_t deptId) const {
  for (const TDeptInfo& d : directory_->depts())
    if (d.DeptID == deptId) return QString::fromStdString(d.DeptName);
  return {};
}

void ClientController::newMailNotice(int& previous, int current) {
  if (previous < 0 || current < 0) return;
  // The count follows the mailbox down as well (mail read and deleted elsewhere), so that the next
  // new mail is announced even while the box holds fewer than its old maximum.
  if (previous < current && settings_.Hint)
    emit popupWanted(QStringLiteral("系统信息"), QStringLiteral("您收到 %1 封新邮件").arg(current - previous), 0, 1);
  previous = current;
}

void ClientController::playSound(const QString& soundFile) {
  if (settings_.DontPlaySound || soundFile.isEmpty()) return;
  const QString path = folders_.soundFile(soundFile);
  if (soundSink)
    soundSink(path);
  else
    sounds_->play(path);
}

}  // namespace mirelo::client
