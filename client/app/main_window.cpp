#include "client/app/main_window.h"

#include <QActionGroup>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QLineEdit>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScreen>
#include <QSplitter>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "client/app/login_panel.h"
#include "client/app/name_password_form.h"
#include "client/app/system_set_form.h"
#include "client/core/colorize.h"
#include "client/media/devices.h"
#include "client/core/forms_logic.h"
#include "client/core/password_vault.h"
#include "client/core/settings_store.h"
#include "protocol/text.h"

namespace mirelo::client {
namespace {

const QString kNotLoggedIn = QStringLiteral("未登录");

bool showsPresence(const std::string& state) {
  for (const char* s : {"忙碌", "马上回来", "离开", "接听电话", "外出就餐", "参加会议"})
    if (state == s) return true;
  return false;
}

QString bracketed(const std::string& name, const std::string& state) {
  // Length limits counted in GBK bytes, as the wire fields are.
  std::string t = fitGbk(name + "（", 42);
  t = fitGbk(t + state, 62);
  t = fitGbk(t + "）", 64);
  return QString::fromStdString(t);
}

// Presence colours of the icons (the pictures themselves come with the skin later).
QColor presenceColour(const std::string& state) {
  if (state == "联机") return QColor(0x00, 0x80, 0x00);
  if (state == "忙碌" || state == "接听电话" || state == "参加会议") return QColor(0xD0, 0x30, 0x30);
  if (state == "马上回来" || state == "离开" || state == "外出就餐") return QColor(0xE0, 0xA0, 0x00);
  return QColor(0xA0, 0xA0, 0xA0);
}

QIcon dotIcon(const QColor& c) {
  QPixmap p(16, 16);
  p.fill(Qt::transparent);
  QPainter g(&p);
  g.setRenderHint(QPainter::Antialiasing);
  g.setBrush(c);
  g.setPen(c.darker(150));
  g.drawEllipse(2, 2, 12, 12);
  return QIcon(p);
}

}  // namespace

QString contactText(const TEmployeeInfo& e) {
  if (!showsPresence(e.StateText)) return QString::fromStdString(e.UserName);
  return bracketed(e.UserName, e.StateText);
}

QString ownStateText(const TEmployeeInfo& e) { return bracketed(e.UserName, e.StateText); }

TFMain::TFMain(const ClientOptions& options, QWidget* parent) : QMainWindow(parent), options_(options) {
  folders_ = Folders::under(options.appDir.isEmpty() ? QCoreApplication::applicationDirPath() : options.appDir);
  store_ = SettingsStore::open(options.settingsPath);
  vault_ = std::make_unique<PasswordVault>(*store_, options.useKeychain);
  session_ = std::make_unique<ClientSession>(settings_);
  directory_ = std::make_unique<Directory>();
  directory_->attach(*session_);
  notify = [this](const QString& caption, const QString& text) {
    auto* box = new QMessageBox(caption == QStringLiteral("错误") ? QMessageBox::Critical : QMessageBox::Information,
                                caption, text, QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
  };
  setObjectName("TFMain");
  setWindowTitle(kAppTitle);
  setMinimumSize(158, 322);
  buildUi();
  buildMenu();

  connect(session_.get(), &ClientSession::progress, this, &TFMain::onProgress);
  connect(session_.get(), &ClientSession::balloon, this, &TFMain::onBalloon);
  connect(session_.get(), &ClientSession::loginCompleted, this, &TFMain::onLoginCompleted);
  connect(session_.get(), &ClientSession::loggedOut, this, &TFMain::onLoggedOut);
  connect(directory_.get(), &Directory::accountChanged, this, &TFMain::onAccountChanged);
  connect(session_.get(), &ClientSession::stateChanged, this, &TFMain::onStateChanged);
}

TFMain::~TFMain() = default;

void TFMain::buildUi() {
  stack_ = new QStackedWidget(this);
  setCentralWidget(stack_);

  mainPage_ = new QWidget;
  mainPage_->setObjectName("RootPanel");
  mainPage_->setAutoFillBackground(true);
  auto* v = new QVBoxLayout(mainPage_);
  v->setContentsMargins(4, 4, 4, 4);

  // Tool strip, 72 pixels high.
  auto* strip = new QWidget;
  strip->setFixedHeight(72);
  auto* sg = new QVBoxLayout(strip);
  sg->setContentsMargins(2, 2, 2, 2);
  auto* row1 = new QHBoxLayout;
  auto* menuButton = new QToolButton;
  menuButton->setText(QStringLiteral("≡"));
  menuButton->setAutoRaise(true);
  auto* fileLink = new QLabel(QStringLiteral("<a href=\"#\">文件</a>"));
  LblMyState = new QLabel(kNotLoggedIn);
  LblMyState->setTextFormat(Qt::PlainText);  // display names come from the server
  LblMyState->setObjectName("LblMyState");
  row1->addWidget(menuButton);
  row1->addWidget(fileLink);
  row1->addSpacing(8);
  row1->addWidget(LblMyState, 1);
  auto* row2 = new QHBoxLayout;
  LblMail = new QLabel(QStringLiteral("0 封电子邮件"));
  LblMail->setObjectName("LblMail");
  LblMail->setEnabled(false);
  FtpGauge = new QProgressBar;
  FtpGauge->setMaximumHeight(10);
  FtpGauge->setTextVisible(false);
  FtpGauge->hide();
  row2->addWidget(new QLabel(QStringLiteral("✉")));
  row2->addWidget(LblMail, 1);
  row2->addWidget(FtpGauge);
  sg->addLayout(row1);
  sg->addLayout(row2);
  v->addWidget(strip);

  auto* split = new QSplitter(Qt::Horizontal);
  auto* talk = new QWidget;
  talk->setObjectName("沟通");
  auto* tv = new QVBoxLayout(talk);
  tv->setContentsMargins(0, 0, 0, 0);
  TrevUserList = new QListWidget;
  TrevUserList->setObjectName("TrevUserList");
  TrevUserList->hide();
  tv->addWidget(TrevUserList);
  split->addWidget(talk);
  Pages = new QTabWidget;
  Pages->setTabPosition(QTabWidget::West);
  auto* board = new QListWidget;
  board->setObjectName("stBoard");
  auto* work = new QTreeWidget;
  work->setObjectName("tvWork");
  work->setHeaderHidden(true);
  Pages->addTab(board, QStringLiteral("公告"));
  Pages->addTab(work, QStringLiteral("工作日志"));
  Pages->addTab(new QWidget, QStringLiteral("网夹"));
  split->addWidget(Pages);
  split->setStretchFactor(0, 1);
  split->setStretchFactor(1, 1);
  split->setSizes({240, 168});
  v->addWidget(split, 1);
  stack_->addWidget(mainPage_);

  loginPanel_ = new LoginPanel;
  stack_->addWidget(loginPanel_);
  stack_->setCurrentWidget(loginPanel_);
  connect(loginPanel_, &LoginPanel::loginClicked, this, &TFMain::LoginClick);
  connect(loginPanel_, &LoginPanel::settingsClicked, this, &TFMain::openSettings);
  connect(loginPanel_, &LoginPanel::cancelClicked, this, [this] {
    session_->MConnectClick();
    if (!session_->attemptRunning() && session_->state() == ClientSession::State::LoggedOut) loginPanel_->hideProgress();
  });
  connect(fileLink, &QLabel::linkActivated, this, [this, fileLink] { PopFile->popup(fileLink->mapToGlobal(QPoint(0, fileLink->height()))); });
  connect(menuButton, &QToolButton::clicked, this, [this, fileLink] { PopFile->popup(fileLink->mapToGlobal(QPoint(0, fileLink->height()))); });
}

void TFMain::buildMenu() {
  PopFile = new QMenu(this);
  MOpen = PopFile->addAction(QStringLiteral("打开主窗口(&O)"), this, &TFMain::restoreFromTray);
  MOpen->setVisible(false);
  PopFile->setDefaultAction(MOpen);
  MConnect = PopFile->addAction(kConnectCaption, this, [this] {
    const bool running = session_->attemptRunning();
    session_->MConnectClick();
    if (!running) ShowLoginPanel();
  });
  MSettings = PopFile->addAction(QStringLiteral("系统设置(&C)..."), this, &TFMain::openSettings);
  MDisconnect = PopFile->addAction(QStringLiteral("注销(N)"), this, [this] { session_->MDisconnectClick(); });
  MDetails = PopFile->addAction(QStringLiteral("查看详细资料(&C)"));
  MChangeNameAndPassword = PopFile->addAction(QStringLiteral("更改呢称/密码(&P)"), this, &TFMain::openNamePassword);
  MMailSettings = PopFile->addAction(QStringLiteral("电子邮件提示设置"));
  MMyState = PopFile->addMenu(QStringLiteral("我的状态(&S)"));
  for (const QString& c : presenceCaptions()) MMyState->addAction(c)->setEnabled(false);
  MMyState->addAction(QStringLiteral("其它..."))->setEnabled(false);
  MMyState->addSeparator();
  MMyState->addAction(QStringLiteral("若 5 分钟内没有动作，显示为“离开”(&V)"))->setEnabled(false);
  MMyState->addAction(QStringLiteral("若正在运行全屏程序，显示为“忙碌”(&S)"))->setEnabled(false);
  MViewStyle = PopFile->addMenu(QStringLiteral("显示方式"));
  for (const char* t : {"部门/用户", "在线/离线", "本部门"}) MViewStyle->addAction(QString::fromUtf8(t))->setEnabled(false);
  MHint = PopFile->addAction(QStringLiteral("消息提示"));
  MHint->setCheckable(true);
  connect(MHint, &QAction::triggered, this, [this](bool on) {
    settings_.Hint = on;
    store_->write("Login", "Hint", on ? "1" : "0");
    store_->sync();
  });
  PopFile->addSeparator();
  QList<QAction*> later;
  for (const char* t : {"开始对话(&T)...", "发送文件或照片(&F)...", "音频对话(&M)...", "网络摄像机(&V)...",
                        "音频视频调节向导(&Z)...", "发公告", "查看历史沟通记录(&Y)...", "查看系统提示(&B)...",
                        "工作日志", "工作日志查询"})
    later << PopFile->addAction(QString::fromUtf8(t));
  PopFile->addSeparator();
  MExit = PopFile->addAction(QStringLiteral("退出(&X)"), this, &TFMain::ExitClick);
  // Items whose windows come later stay disabled for now.
  for (QAction* a : later) a->setEnabled(false);
  MDetails->setEnabled(false);
  MMailSettings->setEnabled(false);
  loginOnlyActions = {MDisconnect, MChangeNameAndPassword};

  Tray = new QSystemTrayIcon(dotIcon(QColor(0xA0, 0xA0, 0xA0)), this);
  Tray->setContextMenu(PopFile);
  Tray->setToolTip(kAppTitle + QStringLiteral(" -- 未登录"));
  connect(Tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::DoubleClick || r == QSystemTrayIcon::Trigger) restoreFromTray();
  });
  if (QSystemTrayIcon::isSystemTrayAvailable()) Tray->show();
  onStateChanged();
}

void TFMain::placeWindow() {
  const QRect work = screen() ? screen()->availableGeometry() : QRect(0, 0, 1280, 800);
  // 416 pixels wide, flush with the right edge of the work area, vertically centred.
  const int height = std::min(640, work.height());
  WindowBounds b{work.x() + work.width() - 416, work.y() + (work.height() - height) / 2, 416, height};
  readFormStore(*store_, b);
  resize(std::max(b.width, minimumWidth()), height);
  move(b.left, b.top);
}

void TFMain::storeFormBounds() {
  const QRect scr = screen() ? screen()->geometry() : QRect();
  if (scr.width() == width()) return;
  writeFormStore(*store_, {x(), y(), width(), height()});
}

void TFMain::ActiveFormCreate() {
  settings_.MachineId = computeMachineId();
  settings_.HasAudioDevice = detectAudioDevice();
  settings_.HasVideoDevice = detectVideoDevice();
  Tray->setToolTip(kAppTitle + QStringLiteral(" -- 未登录"));
  placeWindow();
  const LoadResult r = loadLoginSettings(*store_, folders_, settings_);
  MHint->setChecked(settings_.Hint);
  if (QFileInfo::exists(folders_.SkinDir + "login.jpg")) loginPanel_->setPicture(folders_.SkinDir + "login.jpg");
  if (!r.repaired.isEmpty())
    notify(QStringLiteral("提示"), QStringLiteral("以下设置的值无效，已恢复为默认值：") + r.repaired.join(", "));
  if (settings_.SavePass && !settings_.UserName.isEmpty() && !settings_.HostName.isEmpty()) {
    if (r.passwordInVault) {
      vault_->load(settings_.UserName, [this](const QString& password) {
        settings_.Password = password;
        autoLogin();
      });
    } else {
      autoLogin();
    }
    return;
  }
  ShowLoginPanel();
}

void TFMain::autoLogin() {
  if (settings_.Password.isEmpty()) {
    ShowLoginPanel();
    return;
  }
  loginPanel_->EDUserName->setText(settings_.UserName);
  show();
  loadUserSettings(*store_, settings_);
  ApplyColorScheme(settings_.CustomColor);
  session_->ConnectAndLogin();
}

void TFMain::showEvent(QShowEvent* e) {
  QMainWindow::showEvent(e);
  if (firstShowDone_) return;
  firstShowDone_ = true;
  QFile list(folders_.AppDir + "UserList.txt");
  if (list.open(QIODevice::ReadOnly)) {
    loginPanel_->Memo->setPlainText(QString::fromUtf8(list.readAll()));
    loginPanel_->Memo->show();
  }
  ApplyColorScheme(settings_.CustomColor);
}

void TFMain::ShowLoginPanel() {
  loginPanel_->EDUserName->setText(settings_.UserName);
  show();
  stack_->setCurrentWidget(loginPanel_);
  storePanelValues(*store_, vault_.get(), settings_,
                   {loginPanel_->EDUserName->text(), loginPanel_->EDPassword->text(), loginPanel_->presence(),
                    loginPanel_->CBSavePass->isChecked()});
  if (!settings_.Password.isEmpty()) {
    loadUserSettings(*store_, settings_);
    session_->ConnectAndLogin();
  }
}

void TFMain::LoginClick() {
  switch (loginButtonAction(loginPanel_->EDUserName->text(), loginPanel_->EDPassword->text())) {
    case LoginAction::AskForName:
      lastMessage = QStringLiteral("请输入用户名！");
      notify(QStringLiteral("提示"), lastMessage);
      return;
    case LoginAction::Nothing:
      return;
    case LoginAction::Proceed:
      break;
  }
  if (session_->attemptRunning()) return;
  storePanelValues(*store_, vault_.get(), settings_,
                   {loginPanel_->EDUserName->text(), loginPanel_->EDPassword->text(), loginPanel_->presence(),
                    loginPanel_->CBSavePass->isChecked()});
  if (!settings_.HostName.isEmpty() && settings_.ServerPort != 0) {
    loadUserSettings(*store_, settings_);
    ApplyColorScheme(settings_.CustomColor);
    session_->ConnectAndLogin();
  } else {
    openSettings();
  }
}

void TFMain::openSettings() {
  if (settingsForm_) settingsForm_->deleteLater();
  settingsForm_ = new TSystemSetForm(*store_, settings_, folders_, this);
  settingsForm_->setAttribute(Qt::WA_DeleteOnClose);
  settingsForm_->programPath = QCoreApplication::applicationFilePath();
  settingsForm_->notify = [this](const QString& caption, const QString& text) {
    lastMessage = text;
    notify(caption, text);
  };
  settingsForm_->applyColour = [this](std::uint32_t c) { ApplyColorScheme(c); };
  connect(settingsForm_, &QDialog::accepted, this, &TFMain::settingsAccepted);
  settingsForm_->open();
}

void TFMain::settingsAccepted() {
  if (!settingsForm_ || !settingsForm_->serverChanged() || !session_->loggedIn()) return;
  session_->MDisconnectClick();
  if (questionBox_) questionBox_->deleteLater();
  questionBox_ = new QMessageBox(QMessageBox::Question, QStringLiteral("提示"),
                                 QStringLiteral("服务器信息已改动，当前登录已注销，是否使用当前的帐号自动重新登录？"),
                                 QMessageBox::Yes | QMessageBox::No, this);
  questionBox_->setAttribute(Qt::WA_DeleteOnClose);
  connect(questionBox_, &QMessageBox::finished, this, [this](int result) {
    if (result != QMessageBox::Yes) return;
    session_->autoConnectTimer().stop();
    MConnect->setEnabled(false);
    session_->ConnectAndLogin();
  });
  questionBox_->open();
}

void TFMain::openNamePassword() {
  if (!session_->loggedIn()) return;
  if (namePasswordForm_) {
    namePasswordForm_->raise();
    namePasswordForm_->activateWindow();
    return;
  }
  namePasswordForm_ = new TChangeNameAndPasswordForm(*session_, *directory_, this);
  namePasswordForm_->setAttribute(Qt::WA_DeleteOnClose);
  namePasswordForm_->notify = [this](const QString& caption, const QString& text) {
    lastMessage = text;
    notify(caption, text);
  };
  connect(namePasswordForm_, &TChangeNameAndPasswordForm::updateDone, this, [this](bool) { ShowOwnState(); });
  namePasswordForm_->show();
}

void TFMain::ApplyColorScheme(std::uint32_t colour) {
  QPalette p = mainPage_->palette();
  p.setColor(QPalette::Window, QColor::fromRgb(rgbFromColorRef(colour)));
  mainPage_->setPalette(p);
  QPalette lp = loginPanel_->palette();
  lp.setColor(QPalette::Window, QColor::fromRgb(rgbFromColorRef(colour)).lighter(115));
  loginPanel_->setPalette(lp);
  QPalette gp = loginPanel_->Gauge->palette();
  gp.setColor(QPalette::Highlight, QColor::fromRgb(rgbFromColorRef(colour)).darker(140));
  loginPanel_->Gauge->setPalette(gp);
  update();
}

void TFMain::onProgress(const QString& caption, const QString& ownState, int position, int maximum) {
  if (maximum == 0) loginPanel_->showNotice({}, {}, false);  // a new attempt
  loginPanel_->showProgress(caption, position, maximum);
  LblMyState->setText(ownState);
}

void TFMain::onBalloon(const QString& title, const QString& text, int seconds, bool error) {
  lastBalloonTitle = title;
  lastBalloonText = text;
  // Failures also stay on the login panel, where the user looks next (and where no tray exists).
  if (error) loginPanel_->showNotice(title, text, true);
  if (Tray->isVisible())
    Tray->showMessage(title, text, error ? QSystemTrayIcon::Critical : QSystemTrayIcon::Information, seconds * 1000);
}

void TFMain::onStateChanged() {
  const bool in = session_->loggedIn();
  MConnect->setText(session_->connectCaption());
  MConnect->setEnabled(!in);
  for (QAction* a : loginOnlyActions) a->setEnabled(in);
  MSettings->setEnabled(true);
}

void TFMain::fillContacts() {
  TrevUserList->clear();
  for (const TEmployeeInfo& e : directory_->accounts()) {
    auto* item = new QListWidgetItem(dotIcon(presenceColour(e.StateText)), contactText(e));
    item->setData(Qt::UserRole, e.UserID);
    TrevUserList->addItem(item);
  }
}

void TFMain::onLoginCompleted() {
  loginPanel_->hideProgress();
  loginPanel_->setCaption(QStringLiteral("登录"));
  fillContacts();
  stack_->setCurrentWidget(mainPage_);
  TrevUserList->show();
  Pages->setCurrentIndex(0);
  LblMail->setEnabled(true);
  LblMail->setText(settings_.Pop3Server.isEmpty() ? QStringLiteral("点击设置您的邮箱") : QStringLiteral("0 封电子邮件"));
  ShowOwnState();
  onStateChanged();
}

void TFMain::onLoggedOut() {
  TrevUserList->clear();
  TrevUserList->hide();
  loginPanel_->hideProgress();
  loginPanel_->setCaption(QStringLiteral("登录"));
  loginPanel_->EDUserName->setText(settings_.UserName);
  stack_->setCurrentWidget(loginPanel_);
  LblMail->setText(QStringLiteral("0 封电子邮件"));
  LblMail->setEnabled(false);
  ShowOwnState();
  onStateChanged();
  if (!exiting_ && !isVisible()) show();
}

void TFMain::onAccountChanged(std::int32_t id) {
  for (int i = 0; i < TrevUserList->count(); ++i) {
    QListWidgetItem* item = TrevUserList->item(i);
    if (item->data(Qt::UserRole).toInt() != id) continue;
    if (const TEmployeeInfo* e = directory_->FindAccount(id)) {
      item->setText(contactText(*e));
      item->setIcon(dotIcon(presenceColour(e->StateText)));
    }
  }
  const TEmployeeInfo* me = directory_->MyAccount();
  if (me && me->UserID == id) ShowOwnState();
}

void TFMain::ShowOwnState() {
  const TEmployeeInfo* me = session_->loggedIn() ? directory_->MyAccount() : nullptr;
  if (!me) {
    LblMyState->setText(kNotLoggedIn);
    Tray->setToolTip(kAppTitle + QStringLiteral(" -- 未登录"));
    Tray->setIcon(dotIcon(QColor(0xA0, 0xA0, 0xA0)));
    return;
  }
  LblMyState->setText(ownStateText(*me));
  Tray->setToolTip(kAppTitle + " -- " + ownStateText(*me));
  Tray->setIcon(dotIcon(presenceColour(me->StateText)));
}

void TFMain::restoreFromTray() {
  show();
  setWindowState(windowState() & ~Qt::WindowMinimized);
  raise();
  activateWindow();
  MOpen->setVisible(false);
}

void TFMain::keyPressEvent(QKeyEvent* e) {
  // Esc silences the popups for this run without changing the stored choice.
  if (e->key() == Qt::Key_Escape) {
    settings_.Hint = false;
    MHint->setChecked(false);
    return;
  }
  QMainWindow::keyPressEvent(e);
}

void TFMain::closeEvent(QCloseEvent* e) {
  if (exiting_) {
    e->accept();
    return;
  }
  // Closing only hides the window into the tray.
  e->ignore();
  hide();
  MOpen->setVisible(true);
}

void TFMain::ExitClick() {
  exiting_ = true;
  if (session_->state() != ClientSession::State::LoggedOut) session_->MDisconnectClick();
  session_->autoConnectTimer().stop();
  storeFormBounds();
  QTimer::singleShot(500, this, [this] {
    close();
    if (quitApplication) quitApplication();
  });
}

}  // namespace mirelo::client
