// The main window TFMain: tool strip, the "沟通" panel with the contact tree, the tabs, the login
// panel over everything while logged out, the tray icon with its menu and animations, the popup,
// and the contact commands' menus. A thin window: the ClientController owns the state and the
// flows; the handlers here read that state and call its operations. Main thread only.
#pragma once

#include <QCoreApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>

#include "client/app/logic/controller.h"
#include "client/app/name_password_form.h"
#include "client/app/system_set_form.h"
#include "client/app/user_detail_form.h"
#include "client/core/chat_flows.h"
#include "client/contacts/directory.h"

class QAction;
class QActionGroup;
class QLabel;
class QListWidget;
class QMenu;
class QProgressBar;
class QStackedWidget;
class QTabWidget;
class QTreeWidget;

namespace mirelo::client {

class BoardList;
class ChatWindows;
class ContactTreeView;
class ContactsPicker;
class LoginPanel;
class OfficeUi;
class PortalTab;
class WorkList;
class TFUserDetail;
class TMsgForm;
class TSystemSetForm;
class TChangeNameAndPasswordForm;

class TFMain : public QMainWindow {
  Q_OBJECT
 public:
  explicit TFMain(const ClientOptions& options, QWidget* parent = nullptr);
  ~TFMain() override;

  // The start-up sequence (ActiveFormCreate): geometry, the popup's background, then the
  // controller's start (automatic login or the login panel, the hot keys).
  void ActiveFormCreate();

  void ShowLoginPanel();
  void LoginClick();
  void openSettings();
  void openNamePassword();
  void ApplyColorScheme(std::uint32_t colour);
  void ExitClick();
  // "打开主窗口(&O)" when nothing waits, Ctrl+Alt+W: show, restore, bring to the front.
  void restoreFromTray();
  // Double click on the tray icon, "打开主窗口(&O)", Ctrl+Alt+Z.
  void TrayIconDblClick();
  void MHintClick();
  void MOtherClick();
  void LblMyStateClick();
  // "部门/用户", "在线/离线", "本部门".
  void MTreeClick();
  void MOnOrOffClick();
  void MGroupClick();
  // A presence caption of "我的状态(&S)" or of the presence menu.
  void MOfflineClick(const QString& caption);
  void MAutoLeaveClick();
  void MAutoBusyClick();
  // Double click on an account node of the contact tree.
  void TrevUserListDblClick(std::int32_t userId);
  // Shows, restores and raises `w`, and gives it the focus.
  static void BringToFront(QWidget* w);
  void ShowOwnState();
  // A popup: TMsgForm, or in a Wayland session the desktop's notification (same texts, same
  // click action; TMsgForm after all when the notification server refuses it).
  void showPopup(const QString& title, const QString& text, std::int32_t userId, int closingMode,
                 std::function<void()> open = {});

  ClientController& controller() { return *controller_; }
  OfficeUi& officeUi() { return *officeUi_; }
  ClientSession& session() { return controller_->session(); }
  Directory& directory() { return controller_->directory(); }
  TClientSettings& settings() { return controller_->settings(); }
  SettingsStore& store() { return controller_->store(); }
  const Folders& folders() const { return controller_->folders(); }
  LoginPanel* loginPanel() { return loginPanel_; }
  TSystemSetForm* settingsForm() { return settingsForm_; }
  TChangeNameAndPasswordForm* namePasswordForm() { return namePasswordForm_; }
  TFUserDetail* detailForm() { return detailForm_; }
  QMessageBox* questionBox() { return questionBox_; }
  TMsgForm* msgForm() { return msgForm_.get(); }
  // The conversation windows (the controller's ConversationProvider) and the flows they host:
  // the file, media and capture features install theirs here at start-up.
  ChatWindows& chatWindows() { return *chatWindows_; }
  void installChatFlows(const ChatFlows& flows);
  // The account node last clicked in the tree (SelectedContact), 0 before any.
  std::int32_t selectedContact() const { return selectedContact_; }
  // Notices and conversations waiting to be opened, as the title shows them where no tray is.
  int waitingItems();

  // Every message box and balloon goes through these; tests replace or read them.
  std::function<void(const QString& caption, const QString& text)> notify;
  QString lastMessage, lastBalloonTitle, lastBalloonText;
  // Closing hides the window into the tray; on a desktop without a notification area (where a
  // hidden window could not be found again) it is minimised instead.
  bool closeHidesToTray = QSystemTrayIcon::isSystemTrayAvailable();
  // What "退出(&X)" ends with once the logout has had its moment.
  std::function<void()> quitApplication = [] { QCoreApplication::quit(); };

  ContactTreeView* TrevUserList = nullptr;
  QTabWidget* Pages = nullptr;
  BoardList* stBoard = nullptr;
  WorkList* tvWork = nullptr;
  PortalTab* Portal = nullptr;
  QLabel* ImgMyState = nullptr;
  QLabel* LblMyState = nullptr;
  QLabel* ImgMail = nullptr;
  QLabel* LblMail = nullptr;
  QProgressBar* FtpGauge = nullptr;
  QMenu* PopFile = nullptr;
  QAction* MOpen = nullptr;
  QAction* MConnect = nullptr;
  QAction* MSettings = nullptr;
  QAction* MDisconnect = nullptr;
  QAction* MDetails = nullptr;
  QAction* MChangeNameAndPassword = nullptr;
  QAction* MMailSettings = nullptr;
  QMenu* MMyState = nullptr;
  QList<QAction*> MStates;  // the eight captions, then "其它..."
  QAction* MAutoLeave = nullptr;
  QAction* MAutoBusy = nullptr;
  QMenu* MViewStyle = nullptr;
  QAction* MTree = nullptr;
  QAction* MOnOrOff = nullptr;
  QAction* MGroup = nullptr;
  QAction* MHint = nullptr;
  QAction* MTalk = nullptr;
  QAction* MSendFile = nullptr;
  QAction* MAudio = nullptr;
  QAction* MVideo = nullptr;
  QAction* MWizard = nullptr;
  QAction* MBoard = nullptr;
  QAction* MSendMsg = nullptr;  // "发送短消息": an empty notice (own SendID > 0)
  QAction* MHistory = nullptr;
  QAction* MSysInfo = nullptr;
  QAction* MWork = nullptr;
  QAction* MWorkQuery = nullptr;
  QAction* MExit = nullptr;
  QMenu* PresenceMenu = nullptr;  // the presence popup under the own-state label
  QList<QAction*> PresenceStates;
  QMenu* pmSend = nullptr;
  QAction* MSysMsgSend = nullptr;
  QAction* MSendFileTo = nullptr;
  QAction* MWorkToday = nullptr;
  QAction* MWorkYesterday = nullptr;
  QAction* MWorkWeek = nullptr;
  QSystemTrayIcon* Tray = nullptr;

 protected:
  void closeEvent(QCloseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  void buildUi();
  QWidget* buildToolStrip();
  void buildMenu();
  void placeWindow();
  void storeFormBounds();
  void onProgress(const QString& caption, const QString& ownState, int position, int maximum);
  void onBalloon(const QString& title, const QString& text, int seconds, bool error);
  // main_window_notices.cpp: failed history writes, notices and the waiting count without a tray.
  void installNoticeServices();
  void updateWaitingTitle();
  void showInStatus(const QString& title, const QString& text, int seconds);
  void onLoginCompleted();
  void onLoggedOut();
  void onStateChanged();
  void onSelectionChanged(std::int32_t userId);
  void updateContactActions();
  void showDetails(std::int32_t userId);
  void LblMailClick();
  void popupFile();
  void settingsAccepted();
  void showNotice(const QString& caption, const QString& text);
  PanelValues panelValues() const;

  std::unique_ptr<ClientController> controller_;
  std::unique_ptr<TMsgForm> msgForm_;
  std::unique_ptr<ChatWindows> chatWindows_;
  void buildChatWindows();
  std::unique_ptr<ContactsPicker> picker_;
  OfficeUi* officeUi_ = nullptr;
  QStackedWidget* stack_ = nullptr;
  QWidget* mainPage_ = nullptr;
  QWidget* toolStrip_ = nullptr;
  QLabel* fileLink_ = nullptr;
  LoginPanel* loginPanel_ = nullptr;
  QActionGroup* viewGroup_ = nullptr;
  QPointer<TSystemSetForm> settingsForm_;
  QPointer<TChangeNameAndPasswordForm> namePasswordForm_;
  QPointer<TFUserDetail> detailForm_;
  QPointer<QMessageBox> questionBox_;
  std::int32_t selected_ = 0;         // account node selected now (0: none)
  std::int32_t selectedContact_ = 0;  // account node last clicked
  bool firstShowDone_ = false;
};

}  // namespace mirelo::client
