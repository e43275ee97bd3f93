// The main window TFMain: tool strip, contact area, tabs, the login panel over everything while
// logged out, the tray icon with its menu, and the start-up sequence. The logic lives in
// client/core; this window shows its state and calls its operations.
#pragma once

#include <QCoreApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>

#include "client/app/name_password_form.h"
#include "client/app/system_set_form.h"
#include "client/contacts/directory.h"
#include "client/core/client_session.h"
#include "client/core/client_settings.h"

class QAction;
class QLabel;
class QListWidget;
class QMenu;
class QProgressBar;
class QStackedWidget;
class QTabWidget;
class QTreeWidget;


namespace mirelo::client {

class LoginPanel;
class PasswordVault;
class SettingsStore;
class TSystemSetForm;
class TChangeNameAndPasswordForm;

struct ClientOptions {
  QString appDir;        // AppDir; the program's folder by default
  QString settingsPath;  // an INI file instead of the platform's settings store
  bool useKeychain = true;
};

class TFMain : public QMainWindow {
  Q_OBJECT
 public:
  explicit TFMain(const ClientOptions& options, QWidget* parent = nullptr);
  ~TFMain() override;

  // The start-up sequence: settings, geometry, then automatic login or the login panel.
  void ActiveFormCreate();

  void ShowLoginPanel();
  void LoginClick();
  void openSettings();
  void openNamePassword();
  void ApplyColorScheme(std::uint32_t colour);
  void ExitClick();
  void restoreFromTray();

  ClientSession& session() { return *session_; }
  Directory& directory() { return *directory_; }
  TClientSettings& settings() { return settings_; }
  SettingsStore& store() { return *store_; }
  const Folders& folders() const { return folders_; }
  LoginPanel* loginPanel() { return loginPanel_; }
  TSystemSetForm* settingsForm() { return settingsForm_; }
  TChangeNameAndPasswordForm* namePasswordForm() { return namePasswordForm_; }
  QMessageBox* questionBox() { return questionBox_; }

  // Every message box and balloon goes through these; tests replace or read them.
  std::function<void(const QString& caption, const QString& text)> notify;
  QString lastMessage, lastBalloonTitle, lastBalloonText;
  // What "退出(&X)" ends with once the logout has had its moment.
  std::function<void()> quitApplication = [] { QCoreApplication::quit(); };

  QListWidget* TrevUserList = nullptr;
  QTabWidget* Pages = nullptr;
  QLabel* LblMyState = nullptr;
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
  QAction* MHint = nullptr;
  QAction* MExit = nullptr;
  QMenu* MMyState = nullptr;
  QMenu* MViewStyle = nullptr;
  QList<QAction*> loginOnlyActions;
  QSystemTrayIcon* Tray = nullptr;

 protected:
  void closeEvent(QCloseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void showEvent(QShowEvent* e) override;

 private:
  void buildUi();
  void buildMenu();
  void placeWindow();
  void storeFormBounds();
  void onProgress(const QString& caption, const QString& ownState, int position, int maximum);
  void onBalloon(const QString& title, const QString& text, int seconds, bool error);
  void onLoginCompleted();
  void onLoggedOut();
  void onAccountChanged(std::int32_t id);
  void onStateChanged();
  void fillContacts();
  void ShowOwnState();
  void autoLogin();
  void settingsAccepted();

  ClientOptions options_;
  Folders folders_;
  std::unique_ptr<SettingsStore> store_;
  TClientSettings settings_;
  std::unique_ptr<PasswordVault> vault_;
  std::unique_ptr<Directory> directory_;  // outlives the session, which clears it at logout
  std::unique_ptr<ClientSession> session_;
  QStackedWidget* stack_ = nullptr;
  QWidget* mainPage_ = nullptr;
  LoginPanel* loginPanel_ = nullptr;
  QPointer<TSystemSetForm> settingsForm_;
  QPointer<TChangeNameAndPasswordForm> namePasswordForm_;
  QPointer<QMessageBox> questionBox_;
  bool firstShowDone_ = false;
  bool exiting_ = false;
};

// The contact's text in the tree: the display name, with the presence in full-width brackets
// for the six presence texts that show it.
QString contactText(const TEmployeeInfo& e);
// The own-state label: display name and presence in full-width brackets.
QString ownStateText(const TEmployeeInfo& e);

}  // namespace mirelo::client
