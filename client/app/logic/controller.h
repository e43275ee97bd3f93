// The client's start-up controller: everything of the main window that is not drawing. It owns
// the settings store, the settings record, the password vault, the session, the directory and
// presence, the alert queue, the tray's waiting list and animation, and the hot keys; it runs the
// start-up flow, the login and exit flows, the contact commands and the work-log quick queries.
// The main window reads its state, calls its operations and shows what its signals ask for.
// Main thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "client/app/logic/alert_queue.h"
#include "client/app/logic/desktop_features.h"
#include "client/core/conversation_window.h"
#include "client/app/logic/tray.h"
#include "client/app/logic/work_query.h"
#include "client/core/client_session.h"
#include "client/core/chat_flows.h"
#include "client/core/client_settings.h"
#include "client/core/forms_logic.h"

namespace mirelo::client {

class ContactTreeModel;
class Conversations;
class DeviceWatcher;
class MailCheck;
class OfficeServices;
class PeerSessions;
class FileTransfers;
class Directory;
class PasswordVault;
class PresenceController;
class SettingsStore;
class SoundPlayer;
class GlobalHotKeys;
class DesktopNotifier;
class PortalShortcuts;
class MediaHub;
class MediaFlow;

struct ClientOptions {
  QString appDir;        // AppDir; the program's folder by default
  QString settingsPath;  // an INI file instead of the platform's settings store
  bool useKeychain = true;
};

// The commands that act on the contact selected in the tree.
enum class ContactCommand {
  Talk,          // double click, "开始对话(&T)..."
  SendFile,      // "发送文件或照片(&F)..."
  Audio,         // "音频对话(&M)..."
  Video,         // "网络摄像机(&V)..."
  History,       // "查看历史沟通记录(&Y)..."
  Details,       // "查看详细资料(&C)"
  SendFileMenu,  // "发送文件" (context menu)
  SysMessage,    // "消息发送"
  WorkToday,     // "查询本日工作志记"
  WorkYesterday, // "查询昨日工作志记"
  WorkWeek,      // "查询本周工作志记"
};

// What a contact command says instead of acting when the contact is the own account; nothing for
// the commands that act on the own account too.
std::optional<QString> ownAccountMessage(ContactCommand c);

// Text of a box for an entry whose window a later version brings.
QString notYetAvailable(const QString& what);

class ClientController : public QObject {
  Q_OBJECT
 public:
  enum HotKey { HotKeyOpen = 1, HotKeyRestore = 2 };  // Ctrl+Alt+Z, Ctrl+Alt+W

  explicit ClientController(const ClientOptions& options, QObject* parent = nullptr);
  ~ClientController() override;

  // ---- start, login, exit ----

  // The start-up sequence after the window exists: machine facts, "\Login", then the automatic
  // login (autoLoginStarting) or the login panel (loginPanelWanted); then the hot keys.
  void start();
  // The login panel became visible: its values are stored and, with a password, it logs in.
  void panelShown(const PanelValues& v);
  enum class LoginOutcome { AskForName, Nothing, Running, NeedsServer, Started };
  // The login button.
  LoginOutcome login(const PanelValues& v);
  // After the settings dialog's OK: true when the server or port changed while logged in, in
  // which case the login has ended and the user is to be asked about logging in again.
  bool logoutForServerChange(bool serverChanged);
  void reconnectAfterServerChange();
  // "退出(&X)": logout, then quit after the logout has had its moment.
  void beginExit();
  bool exiting() const { return exiting_; }

  // ---- "消息提示" ----
  // One click: toggles, stores "Login/Hint" as "1"/"0". Returns the new value.
  bool toggleHint();
  // Esc: off for this run, not stored.
  void silenceHint();
  bool hint() const { return settings_.Hint; }

  // ---- tray and conversations ----
  // Double click on the tray icon, "打开主窗口(&O)" and Ctrl+Alt+Z.
  void TrayIconDblClick();
  // QueueForTray: a hidden conversation window received something.
  void QueueForTray(ConversationWindow* w);
  // A new system message arrived: the tray shows the system-message animation.
  void systemMessageArrived();
  // OpenContactConversation: the conversation with the contact, shown and focused.
  ConversationWindow* OpenContactConversation(std::int32_t userId);
  void setConversationProvider(ConversationProvider* p) { conversations_ = p; }
  TrayWaitingList& waitingList() { return waiting_; }
  TrayAnimator& trayAnimator() { return *animator_; }

  // ---- contacts and presence ----
  // "部门/用户", "在线/离线", "本部门": stores "ViewStyle" for the login and rebuilds the main tree.
  void setView(ViewStyle v);
  // A presence caption of the menus, or the text of "其它..." (trimmed; empty sends nothing).
  void chooseState(const QString& text);
  ContactTreeModel& tree() { return *tree_; }
  // Runs a contact command for `userId` (0 = nothing selected: nothing happens). Commands that
  // need a window of their own ask for it through the signals below.
  void runContactCommand(ContactCommand c, std::int32_t userId);
  // "发送文件" after the file dialog.
  void sendFileTo(std::int32_t userId, const QString& path);
  // The department name of an account (empty when its department is unknown).
  QString deptName(std::int32_t deptId) const;

  // The new-mail notice, run on each idle tick with the mail poller's counts (-1 = unknown): when the
  // previous count is known and smaller, a popup "您收到 N 封新邮件" (while "消息提示" is on); the
  // previous count then becomes the current one, also when the mailbox shrank.
  void newMailNotice(int& previous, int current);

  // ---- alerts and sounds ----
  AlertQueue& alerts() { return alerts_; }
  // A sound file inside SoundDir, unless sounds are off.
  void playSound(const QString& soundFile);
  // Tests replace the player.
  std::function<void(const QString& path)> soundSink;

  // ---- state ----
  ClientSession& session() { return *session_; }
  Directory& directory() { return *directory_; }
  PresenceController* presence() { return presence_.get(); }
  OfficeServices& office() { return *office_; }
  MailCheck& mail() { return *mail_; }
  PeerSessions& peers() { return *peers_; }
  // The chat state of the login: conversations, their send queues, receiving, history writes.
  Conversations& conversations() { return *chats_; }
  // ---- file transfer and screen capture ----
  FileTransfers& transfers() { return *transfers_; }
  // The flows the conversation windows are given (ChatFlows::files / ::capture); nullptr until
  // the window layer has made them over transfers().
  FileFlow* fileFlow() const { return fileFlow_.get(); }
  CaptureFlow* captureFlow() const { return captureFlow_.get(); }
  void setFlows(std::unique_ptr<FileFlow> files, std::unique_ptr<CaptureFlow> capture);
  TClientSettings& settings() { return settings_; }
  SettingsStore& store() { return *store_; }
  PasswordVault& vault() { return *vault_; }
  const Folders& folders() const { return folders_; }
  GlobalHotKeys& hotKeys() { return *hotKeys_; }
  // ---- the desktop ----
  // In a Wayland session: the notification server the popups go to, and the portal's global
  // shortcuts that stand for the X11 hot keys; nullptr elsewhere.
  DesktopNotifier* notifier() { return notifier_.get(); }
  PortalShortcuts* portalShortcuts() { return shortcuts_.get(); }
  // What works on this desktop: screen capture, the two automatic presence options, the hot keys
  // and the popup (the settings window lists them).
  std::vector<DesktopFeature> desktopFeatures() const;
  // ---- audio and video conversations ----
  // The flows the conversation windows are given, and what they share (the windows of the media
  // flows are installed on it by the main window).
  MediaHub& media() { return *media_; }
  MediaFlow* audioFlow();
  MediaFlow* videoFlow();
  bool loggedIn() const;
  // The own account while logged in, else nullptr.
  const TEmployeeInfo* me() const;

  // What "退出(&X)" ends with; tests replace it.
  std::function<void()> quitApplication;

 signals:
  void loginPanelWanted();
  void autoLoginStarting();
  // Start-up repaired settings: a message for the user.
  void notice(const QString& caption, const QString& text);
  void restoreMainWindowWanted();
  // The tray animation stopped or the own presence changed: show the own state again.
  void ownStateChanged();
  void detailsWanted(std::int32_t userId);
  // "查看历史沟通记录": the history viewer for that contact.
  void historyWanted(std::int32_t userId);
  void sendFileDialogWanted(std::int32_t userId);
  void popupWanted(const QString& title, const QString& text, std::int32_t userId, int closingMode);
  // "消息发送" on a contact: the notice dialog with that one recipient.
  void sysMessageWanted(std::int32_t userId);
  // Notices are waiting: the notice window shows the first (the tray's double click).
  void noticesWanted();
  void exitNow();

 private:
  void autoLogin();
  // Ctrl+Alt+Z and Ctrl+Alt+W: X11 key grabs, or the portal's shortcuts in a Wayland session.
  void registerHotKeys();
  // The end of a login, in order, before the connection closes (see the table in controller.cpp).
  void onLoggingOut(bool connectionOpen);
  void onLoggedOut();
  // A contact went "断开": what runs with him ends.
  void contactDisconnected(std::int32_t userId);
  void onLoginCompleted();
  // The per-user settings of the login in use (presence options, view, mail).
  void loadUserSettings();
  void idleTick();
  void sendWorkQuery(std::int32_t userId, WorkRange r);
  void stopTrayAnimation();
  // Shows a conversation window as OpenContactConversation does.
  void present(ConversationWindow* w);

  ClientOptions options_;
  Folders folders_;
  std::unique_ptr<SettingsStore> store_;
  TClientSettings settings_;
  std::unique_ptr<PasswordVault> vault_;
  std::unique_ptr<Directory> directory_;  // outlives the session, which clears it at logout
  std::unique_ptr<ClientSession> session_;
  std::unique_ptr<ContactTreeModel> tree_;
  std::unique_ptr<PresenceController> presence_;
  std::unique_ptr<OfficeServices> office_;
  std::unique_ptr<MailCheck> mail_;
  std::unique_ptr<PeerSessions> peers_;
  std::unique_ptr<Conversations> chats_;
  // ---- file transfer and screen capture ----
  std::unique_ptr<FileTransfers> transfers_;
  std::unique_ptr<FileFlow> fileFlow_;
  std::unique_ptr<CaptureFlow> captureFlow_;
  std::unique_ptr<DeviceWatcher> devices_;
  std::unique_ptr<MediaHub> media_;  // audio and video conversations
  std::unique_ptr<SoundPlayer> sounds_;
  std::unique_ptr<GlobalHotKeys> hotKeys_;
  QString hotKeyError_;  // why an X11 hot key was not registered (empty: both are)
  std::unique_ptr<DesktopNotifier> notifier_;
  std::unique_ptr<PortalShortcuts> shortcuts_;
  std::unique_ptr<TrayAnimator> animator_;
  AlertQueue alerts_;
  TrayWaitingList waiting_;
  ConversationProvider* conversations_ = nullptr;
  bool exiting_ = false;
};

}  // namespace mirelo::client
