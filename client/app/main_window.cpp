/*
 * Builds the main window with its pages, menus, tray icon and conversation environment, and
 * translates between the user and the ClientController behind it. User actions go down as
 * controller or session calls; results come back as signals, and the slots repaint from the
 * controller's state rather than from the click. The login panel and the contact page share one
 * stack, switched at login and logout. The constructor only assembles: ActiveFormCreate must
 * follow to place the window and start the controller. Two ids hold the chosen contact: the
 * current selection and the last account selected.
 */
#include "client/app/main_window.h"

#include <QActionGroup>
#include <QCheckBox>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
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

#include "client/app/artwork.h"
#include "client/app/assemble.h"
#include "client/app/logic/desktop_notifier.h"
#include "client/app/trust_dialog.h"
#include "client/capture/ui/screen_capture.h"
#include "client/media/media_flows.h"
#include "client/peer/ui/transfer_flow.h"
#include "client/media/ui/av_set_form.h"
#include "client/media/ui/media_ui.h"
#include "client/app/contacts_picker.h"
#include "client/app/login_panel.h"
#include "client/app/msg_form.h"
#include "client/app/name_password_form.h"
#include "client/app/system_set_form.h"
#include "client/app/user_detail_form.h"
#include "client/chat/ui/chat_windows.h"
#include "client/chat/ui/chating_form.h"
#include "client/contacts/ui/sel_user_form.h"
#include "client/contacts/contact_tree.h"
#include "client/contacts/presence.h"
#include "client/contacts/presence_rules.h"
#include "client/contacts/ui/contact_tree_view.h"
#include "client/core/colorize.h"
#include "client/core/settings_store.h"
#include "client/office/mail_check.h"
#include "client/office/office_services.h"
#include "client/office/ui/mail_web_window.h"
#include "client/office/ui/office_forms.h"
#include "client/office/ui/pop3_server_form.h"
#include "protocol/codes.h"
#include "protocol/datetime.h"

// Q_INIT_RESOURCE must be used outside any namespace, hence this wrapper at file scope. The call
// is needed when the resource is linked from a static library, where the linker could otherwise
// drop it.
static void initArtwork() { Q_INIT_RESOURCE(artwork); }

namespace mirelo::client {
namespace {

const QString kNotLoggedIn = QStringLiteral("未登录");

// A picture of the chrome tinted with the theme colour.
QPixmap tinted(QImage image, std::uint32_t colour, const QSize& size = {}) {
  // A missing picture gives an empty pixmap, which the callers can set without a check.
  if (image.isNull()) return {};
  // The copy must be taken before Colorize changes the image; it stays null for pictures without
  // transparency, and the merge below is then skipped.
  const QImage alpha = image.hasAlphaChannel() ? image.convertToFormat(QImage::Format_ARGB32) : QImage();
  Colorize(image, colour);
  if (!alpha.isNull()) {
    // Colorize works on 24 bits; keep the picture's own transparency.
    QImage withAlpha = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < withAlpha.height(); ++y)
      for (int x = 0; x < withAlpha.width(); ++x) {
        const QRgb c = withAlpha.pixel(x, y);
        // Colour comes from the tinted picture and alpha from the copy at the same x and y, so
        // this relies on Colorize keeping the image's size.
        withAlpha.setPixel(x, y, qRgba(qRed(c), qGreen(c), qBlue(c), qAlpha(alpha.pixel(x, y))));
      }
    image = withAlpha;
  }
  QPixmap p = QPixmap::fromImage(image);
  // The default QSize is invalid and means no scaling. With a size, the proportions are kept: a 32
  // by 16 picture fitted into 18 by 18 becomes 18 by 9.
  return size.isValid() ? p.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation) : p;
}

}  // namespace

// The order matters. The controller comes first because the pages, menus and services take parts
// of it; the service windows precede buildMenu, which connects items to officeUi_; the session and
// controller signals are connected last, when the widgets their slots touch exist.
TFMain::TFMain(const ClientOptions& options, QWidget* parent) : QMainWindow(parent) {
  initArtwork();
  controller_ = std::make_unique<ClientController>(options);
  {
    // The services' windows exist before the menus that open them.
    ServiceWindows services = assembleServiceWindows(*controller_, *this, [this] { return controller_->settings().UserName; });
    picker_ = std::move(services.picker);
    // A plain pointer, unlike picker_, which is moved into a member; the destructor deletes it
    // explicitly.
    officeUi_ = services.office;
  }
  // open() returns at once, so the caller goes on while the message is still showing, and the box
  // frees itself when closed. The critical icon depends on the caption being exactly "错误".
  notify = [this](const QString& caption, const QString& text) {
    auto* box = new QMessageBox(caption == QStringLiteral("错误") ? QMessageBox::Critical : QMessageBox::Information,
                                caption, text, QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
  };
  // The member is looked up when the controller calls, so the owner can set quitApplication after
  // construction. While it is unset, the call does nothing.
  controller_->quitApplication = [this] {
    if (quitApplication) quitApplication();
  };
  setObjectName("TFMain");
  setWindowTitle(kAppTitle);
  setWindowIcon(art::appIcon());
  setMinimumSize(158, 322);
  buildUi();
  buildMenu();
  msgForm_ = std::make_unique<TMsgForm>();
  msgForm_->openConversation = [this](std::int32_t id) { controller_->OpenContactConversation(id); };
  // Answers 0 while there is no own account, so the popup form needs no null check.
  msgForm_->ownUserId = [this] {
    const TEmployeeInfo* me = controller_->me();
    return me ? me->UserID : 0;
  };

  buildChatWindows();
  installNoticeServices();

  ClientSession& s = controller_->session();
  connect(&s, &ClientSession::progress, this, &TFMain::onProgress);
  connect(&s, &ClientSession::balloon, this, &TFMain::onBalloon);
  connect(&s, &ClientSession::loginCompleted, this, &TFMain::onLoginCompleted);
  connect(&s, &ClientSession::loggedOut, this, &TFMain::onLoggedOut);
  connect(&s, &ClientSession::stateChanged, this, &TFMain::onStateChanged);
  s.setTrustQuestion([this](const QString& server, const QString& fingerprint) {
    return askServerTrust(this, server, fingerprint);
  });
  ClientController& c = *controller_;
  connect(c.presence(), &PresenceController::balloon, this, &TFMain::onBalloon);
  connect(&c, &ClientController::ownStateChanged, this, &TFMain::ShowOwnState);
  connect(&c, &ClientController::notice, this, &TFMain::showNotice);
  connect(&c, &ClientController::loginPanelWanted, this, &TFMain::ShowLoginPanel);
  // Unlike ShowLoginPanel, this neither switches the stack nor calls panelShown; it fills in the
  // name, shows the window and applies the colour.
  connect(&c, &ClientController::autoLoginStarting, this, [this] {
    loginPanel_->EDUserName->setText(settings().UserName);
    show();
    ApplyColorScheme(settings().CustomColor);
  });
  connect(&c, &ClientController::restoreMainWindowWanted, this, &TFMain::restoreFromTray);
  connect(&c, &ClientController::detailsWanted, this, &TFMain::showDetails);
  connect(&c, &ClientController::historyWanted, this, [this](std::int32_t id) {
    const TEmployeeInfo* me = controller_->me();
    const TEmployeeInfo* e = directory().FindAccount(id);
    if (me && e) OpenHistoryViewer(this, folders().HistoryDir, me->UserID, id, QString::fromStdString(e->UserName));
  });
  // The dialog does not block. The id is captured with it, so the file goes to the contact it was
  // opened for even if the selection changes meanwhile.
  connect(&c, &ClientController::sendFileDialogWanted, this, [this](std::int32_t id) {
    auto* d = new QFileDialog(this, QStringLiteral("发送文件"));
    d->setAttribute(Qt::WA_DeleteOnClose);
    d->setFileMode(QFileDialog::ExistingFile);
    connect(d, &QFileDialog::fileSelected, this, [this, id](const QString& f) { controller_->sendFileTo(id, f); });
    d->open();
  });
  connect(&c, &ClientController::popupWanted, this,
          [this](const QString& title, const QString& text, std::int32_t id, int mode) { showPopup(title, text, id, mode); });
  connect(&c, &ClientController::sysMessageWanted, this, [this](std::int32_t id) {
    const TEmployeeInfo* e = directory().FindAccount(id);
    if (e) officeUi_->sendMessageTo(id, QString::fromStdString(e->UserName));
  });
  connect(&c, &ClientController::noticesWanted, officeUi_, &OfficeUi::showNotices);
  // The office feature: its balloons, the FTP gauge of the tool strip.
  OfficeServices& office = c.office();
  connect(&office, &OfficeServices::balloon, this, &TFMain::onBalloon);
  // The range is set again on each change because a transfer of unknown size leaves it at 0 to 0,
  // the busy indicator.
  connect(&office, &OfficeServices::ftpBusyChanged, this, [this](bool busy) {
    FtpGauge->setRange(0, 100);
    FtpGauge->setValue(0);
    FtpGauge->setVisible(busy);
  });
  connect(&office, &OfficeServices::ftpProgress, this, [this](qint64 done, qint64 total) {
    if (total <= 0) {
      FtpGauge->setRange(0, 0);  // size unknown: a busy indicator
      return;
    }
    FtpGauge->setRange(0, 100);
    // 512 of 2048 bytes gives 25. The cap holds the gauge at 100 if more arrives than was
    // announced, and the early return above keeps total from being zero here.
    FtpGauge->setValue(static_cast<int>(std::min<qint64>(100, done * 100 / total)));
  });
  connect(&office, &OfficeServices::workQueryProgress, this, [this](int index, int count) {
    // A long query answer fills the same gauge while its rows arrive, unless a transfer holds it.
    if (controller_->office().ftp().busy()) return;
    // The gauge shows at index 3 of 10 and disappears at 10 of 10. The range's minimum of 1 keeps
    // a count of 0 from turning it into a busy indicator.
    FtpGauge->setVisible(index < count);
    FtpGauge->setRange(0, std::max(1, count));
    FtpGauge->setValue(index);
  });
  // The mailbox check: its label in the tool strip.
  connect(&c.mail(), &MailCheck::labelChanged, this, [this](const QString& t) {
    // A label that arrives after logout is dropped, so it cannot overwrite the text onLoggedOut
    // has reset.
    if (session().loggedIn()) LblMail->setText(t);
  });
  // This close ends the window only because exiting() is true by then; otherwise closeEvent would
  // turn it into hiding or minimising.
  connect(&c, &ClientController::exitNow, this, [this] { close(); });
  connect(&c.trayAnimator(), &TrayAnimator::frameChanged, this, [this](TrayAnimator::Animation a, int f) {
    // The closing signal with None changes nothing here. The state icon is set by ShowOwnState,
    // which in turn leaves the icon alone while an animation runs.
    if (a != TrayAnimator::Animation::None) Tray->setIcon(art::animationFrame(a, f));
  });
}

// Qt deletes child widgets in the base class destructor, which runs after the members, controller_
// among them, are destroyed. Whatever still refers to the controller must therefore be deleted by
// hand here.
TFMain::~TFMain() {
  // Child windows go before the controller whose model, session and office they use.
  qDeleteAll(findChildren<QDialog*>(Qt::FindDirectChildrenOnly));
  delete Pages;
  Pages = nullptr;
  delete officeUi_;
  officeUi_ = nullptr;
  delete namePasswordForm_;
  delete detailForm_;
  delete TrevUserList;
  TrevUserList = nullptr;
}

// The widgets are created without a parent; adding the layouts to the strip's own layout hands
// them over to the strip.
QWidget* TFMain::buildToolStrip() {
  // 72 pixels: the menu button and "文件"; the own state; the mail count and the FTP gauge.
  auto* strip = new QWidget;
  strip->setObjectName("ToolStrip");
  strip->setFixedHeight(72);
  strip->setAutoFillBackground(true);
  auto* g = new QVBoxLayout(strip);
  g->setContentsMargins(6, 3, 6, 3);
  g->setSpacing(1);

  auto* row1 = new QHBoxLayout;
  auto* menuButton = new QToolButton;
  menuButton->setObjectName("BtnMenu");
  menuButton->setIcon(art::appIcon());
  menuButton->setIconSize(QSize(18, 18));
  menuButton->setAutoRaise(true);
  menuButton->setToolTip(QStringLiteral("菜单 (Alt+F)"));
  fileLink_ = new QLabel(QStringLiteral("<a href=\"#\" style=\"color:#1B3F6E; text-decoration:none;\"><b>文件</b></a>"));
  fileLink_->setObjectName("LinkFile");
  row1->addWidget(menuButton);
  row1->addWidget(fileLink_);
  row1->addStretch(1);

  auto* row2 = new QHBoxLayout;
  ImgMyState = new QLabel;
  ImgMyState->setObjectName("ImgMyState");
  ImgMyState->setFixedSize(18, 18);
  ImgMyState->setCursor(Qt::PointingHandCursor);
  LblMyState = new QLabel(kNotLoggedIn);
  LblMyState->setTextFormat(Qt::PlainText);  // display names come from the server
  LblMyState->setObjectName("LblMyState");
  LblMyState->setCursor(Qt::PointingHandCursor);
  LblMyState->setMinimumWidth(40);
  // The Ignored policy keeps a long name from widening the window. The label takes whatever width
  // is left, and ShowOwnState shortens the text to fit it.
  LblMyState->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  QFont bold = LblMyState->font();
  bold.setBold(true);
  LblMyState->setFont(bold);
  // A QLabel has no click signal, so eventFilter turns mouse presses on these labels into the menu
  // or mail action.
  ImgMyState->installEventFilter(this);
  LblMyState->installEventFilter(this);
  row2->addWidget(ImgMyState);
  row2->addWidget(LblMyState, 1);

  auto* row3 = new QHBoxLayout;
  ImgMail = new QLabel;
  ImgMail->setObjectName("ImgMail");
  ImgMail->setFixedSize(18, 18);
  LblMail = new QLabel(QStringLiteral("0 封电子邮件"));
  LblMail->setObjectName("LblMail");
  LblMail->setEnabled(false);
  LblMail->setCursor(Qt::PointingHandCursor);
  LblMail->installEventFilter(this);
  ImgMail->installEventFilter(this);
  FtpGauge = new QProgressBar;
  FtpGauge->setObjectName("FtpGauge");
  FtpGauge->setMaximumHeight(10);
  FtpGauge->setMaximumWidth(90);
  FtpGauge->setTextVisible(false);
  FtpGauge->hide();
  row3->addWidget(ImgMail);
  row3->addWidget(LblMail, 1);
  row3->addWidget(FtpGauge);

  g->addLayout(row1);
  g->addLayout(row2);
  g->addLayout(row3);
  // PopFile does not exist yet when the strip is built. The lambda reads the member at click time,
  // after buildMenu has set it, and works out the position then, so the menu follows the window.
  auto openMenu = [this] { PopFile->popup(fileLink_->mapToGlobal(QPoint(0, fileLink_->height()))); };
  connect(fileLink_, &QLabel::linkActivated, this, openMenu);
  connect(menuButton, &QToolButton::clicked, this, openMenu);
  return strip;
}

void TFMain::buildUi() {
  stack_ = new QStackedWidget(this);
  setCentralWidget(stack_);

  mainPage_ = new QWidget;
  mainPage_->setObjectName("RootPanel");
  mainPage_->setAutoFillBackground(true);
  auto* v = new QVBoxLayout(mainPage_);
  v->setContentsMargins(3, 3, 3, 3);
  v->setSpacing(3);
  toolStrip_ = buildToolStrip();
  v->addWidget(toolStrip_);

  auto* split = new QSplitter(Qt::Horizontal);
  split->setObjectName("Splitter");
  split->setChildrenCollapsible(false);
  auto* talk = new QWidget;
  talk->setObjectName("PnlTalk");
  auto* tv = new QVBoxLayout(talk);
  tv->setContentsMargins(0, 0, 0, 0);
  tv->setSpacing(0);
  auto* header = new QLabel(QStringLiteral("沟通"));
  header->setObjectName("LblTalk");
  header->setContentsMargins(6, 3, 6, 3);
  header->setStyleSheet(QStringLiteral("background:#F4F6F9; border:1px solid #C9CED6; border-bottom:none; color:#1B3F6E; font-weight:bold;"));
  TrevUserList = new ContactTreeView;
  // The view works on the controller's own tree, so it must go before the controller; the
  // destructor sees to that.
  TrevUserList->setContactModel(&controller_->tree());
  TrevUserList->installEventFilter(this);
  tv->addWidget(header);
  tv->addWidget(TrevUserList, 1);
  split->addWidget(talk);

  Pages = new QTabWidget;
  Pages->setObjectName("Pages");
  Pages->setTabPosition(QTabWidget::West);
  stBoard = new BoardList(controller_->office());
  tvWork = new WorkList(controller_->office());
  Portal = new PortalTab(controller_->office());
  Portal->setObjectName("Portal");
  Pages->addTab(stBoard, QStringLiteral("公告"));
  Pages->addTab(tvWork, QStringLiteral("工作日志"));
  Pages->addTab(Portal, QStringLiteral("网夹"));
  split->addWidget(Pages);
  // setSizes below gives the starting widths; these factors share out later width changes 3 to 2.
  split->setStretchFactor(0, 3);
  split->setStretchFactor(1, 2);
  split->setSizes({250, 160});
  v->addWidget(split, 1);
  stack_->addWidget(mainPage_);

  loginPanel_ = new LoginPanel;
  stack_->addWidget(loginPanel_);
  stack_->setCurrentWidget(loginPanel_);
  connect(loginPanel_, &LoginPanel::loginClicked, this, &TFMain::LoginClick);
  connect(loginPanel_, &LoginPanel::settingsClicked, this, &TFMain::openSettings);
  // Cancel uses the same session call as the connect item of the menu. The progress is hidden here
  // only if the session is already logged out when that call returns.
  connect(loginPanel_, &LoginPanel::cancelClicked, this, [this] {
    session().MConnectClick();
    if (session().state() == ClientSession::State::LoggedOut) loginPanel_->hideProgress();
  });

  connect(TrevUserList, &ContactTreeView::accountActivated, this, &TFMain::TrevUserListDblClick);
  connect(TrevUserList, &ContactTreeView::selectedAccountChanged, this, &TFMain::onSelectionChanged);
  // The actions are refreshed right before the menu opens, so what is enabled matches the
  // selection and the login of that moment.
  connect(TrevUserList, &ContactTreeView::contextMenuRequested, this, [this](const QPoint& at) {
    updateContactActions();
    pmSend->popup(at);
  });
}

void TFMain::buildMenu() {
  ClientController& c = *controller_;
  PopFile = new QMenu(this);
  PopFile->setObjectName("PopFile");
  // Hidden while the window is on screen: closeEvent shows the item when the window goes to the
  // tray, and restoreFromTray hides it again.
  MOpen = PopFile->addAction(QStringLiteral("打开主窗口(&O)"), this, &TFMain::TrayIconDblClick);
  MOpen->setVisible(false);
  PopFile->setDefaultAction(MOpen);
  MConnect = PopFile->addAction(kConnectCaption, this, [this] {
    // Read before MConnectClick, which may change the answer. If an attempt was running, the click
    // goes to the session alone; otherwise the login panel is opened as well.
    const bool running = session().attemptRunning();
    session().MConnectClick();
    if (!running) ShowLoginPanel();
  });
  MSettings = PopFile->addAction(QStringLiteral("系统设置(&C)..."), this, &TFMain::openSettings);
  MDisconnect = PopFile->addAction(QStringLiteral("注销(N)"), this, [this] {
    session().MDisconnectClick();
    // The next person at this desk must not find the previous password in the field.
    if (!loginPanel_->CBSavePass->isChecked()) loginPanel_->EDPassword->clear();
  });
  MDetails = PopFile->addAction(QStringLiteral("查看详细资料(&C)"), this,
                                [this] { controller_->runContactCommand(ContactCommand::Details, selected_); });
  MChangeNameAndPassword = PopFile->addAction(QStringLiteral("更改呢称/密码(&P)"), this, &TFMain::openNamePassword);
  MMailSettings = PopFile->addAction(QStringLiteral("电子邮件提示设置"), this,
                                     [this] { openMailSettings(controller_->mail(), this); });

  // "我的状态(&S)": the eight captions, "其它...", and the two automatic options.
  MMyState = PopFile->addMenu(QStringLiteral("我的状态(&S)"));
  PresenceMenu = new QMenu(this);
  PresenceMenu->setObjectName("PresenceMenu");
  auto* stateGroup = new QActionGroup(this);
  auto* presenceGroup = new QActionGroup(this);
  QStringList captions = presenceCaptions();
  captions << kOtherCaption;
  // Each caption gets two actions, one per menu, because each menu keeps a check group of its own.
  // Both lists are filled in the same order, so ShowOwnState can use one index for both; a new
  // caption must keep that order.
  for (const QString& caption : captions) {
    const bool other = caption == kOtherCaption;
    for (QMenu* m : {MMyState, PresenceMenu}) {
      QAction* a = m->addAction(caption);
      a->setCheckable(true);
      (m == MMyState ? stateGroup : presenceGroup)->addAction(a);
      (m == MMyState ? MStates : PresenceStates) << a;
      if (other)
        connect(a, &QAction::triggered, this, &TFMain::MOtherClick);
      else
        connect(a, &QAction::triggered, this, [this, caption] { MOfflineClick(caption); });
    }
  }
  // ExclusiveOptional permits a group with nothing checked, the state ShowOwnState sets when there
  // is no own account.
  stateGroup->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
  presenceGroup->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
  MMyState->addSeparator();
  MAutoLeave = MMyState->addAction(QStringLiteral("若 5 分钟内没有动作，显示为“离开”(&V)"), this, &TFMain::MAutoLeaveClick);
  MAutoBusy = MMyState->addAction(QStringLiteral("若正在运行全屏程序，显示为“忙碌”(&S)"), this, &TFMain::MAutoBusyClick);
  MAutoLeave->setCheckable(true);
  MAutoBusy->setCheckable(true);

  MViewStyle = PopFile->addMenu(QStringLiteral("显示方式"));
  viewGroup_ = new QActionGroup(this);
  MTree = MViewStyle->addAction(QStringLiteral("部门/用户"), this, &TFMain::MTreeClick);
  MOnOrOff = MViewStyle->addAction(QStringLiteral("在线/离线"), this, &TFMain::MOnOrOffClick);
  MGroup = MViewStyle->addAction(QStringLiteral("本部门"), this, &TFMain::MGroupClick);
  for (QAction* a : {MTree, MOnOrOff, MGroup}) {
    a->setCheckable(true);
    viewGroup_->addAction(a);
  }
  MTree->setChecked(true);

  MHint = PopFile->addAction(QStringLiteral("消息提示"), this, &TFMain::MHintClick);
  MHint->setCheckable(true);
  PopFile->addSeparator();
  // The command is fixed when the item is built, but selected_ is read when it is clicked, so each
  // item acts on the selection of that moment.
  auto command = [this](ContactCommand cmd) { return [this, cmd] { controller_->runContactCommand(cmd, selected_); }; };
  MTalk = PopFile->addAction(QStringLiteral("开始对话(&T)..."), this, command(ContactCommand::Talk));
  MSendFile = PopFile->addAction(QStringLiteral("发送文件或照片(&F)..."), this, command(ContactCommand::SendFile));
  MAudio = PopFile->addAction(QStringLiteral("音频对话(&M)..."), this, command(ContactCommand::Audio));
  MVideo = PopFile->addAction(QStringLiteral("网络摄像机(&V)..."), this, command(ContactCommand::Video));
  MWizard = PopFile->addAction(QStringLiteral("音频视频调节向导(&Z)..."), this, [this] {
    TAVSetForm::run(controller_->store(), controller_->media().appDir(), this);
  });
  MBoard = PopFile->addAction(QStringLiteral("发公告"), officeUi_, &OfficeUi::newBoard);
  MSendMsg = PopFile->addAction(QStringLiteral("发送短消息"), officeUi_, &OfficeUi::sendMessage);
  MHistory = PopFile->addAction(QStringLiteral("查看历史沟通记录(&Y)..."), this, command(ContactCommand::History));
  MSysInfo = PopFile->addAction(QStringLiteral("查看系统提示(&B)..."), officeUi_, &OfficeUi::showNoticeLog);
  MWork = PopFile->addAction(QStringLiteral("工作日志"), officeUi_, &OfficeUi::newWork);
  MWorkQuery = PopFile->addAction(QStringLiteral("工作日志查询"), officeUi_, &OfficeUi::workQuery);
  PopFile->addSeparator();
  MExit = PopFile->addAction(QStringLiteral("退出(&X)"), this, &TFMain::ExitClick);

  // The contact tree's menu; its items act on the account node last clicked.
  pmSend = new QMenu(this);
  pmSend->setObjectName("pmSend");
  auto onContact = [this](ContactCommand cmd) {
    return [this, cmd] { controller_->runContactCommand(cmd, selectedContact_); };
  };
  MSysMsgSend = pmSend->addAction(QStringLiteral("消息发送"), this, onContact(ContactCommand::SysMessage));
  MSendFileTo = pmSend->addAction(QStringLiteral("发送文件"), this, onContact(ContactCommand::SendFileMenu));
  pmSend->addSeparator();
  MWorkToday = pmSend->addAction(QStringLiteral("查询本日工作志记"), this, onContact(ContactCommand::WorkToday));
  MWorkYesterday = pmSend->addAction(QStringLiteral("查询昨日工作志记"), this, onContact(ContactCommand::WorkYesterday));
  MWorkWeek = pmSend->addAction(QStringLiteral("查询本周工作志记"), this, onContact(ContactCommand::WorkWeek));

  // Alt+F opens the tray menu below "文件".
  auto* altF = new QAction(this);
  altF->setShortcut(QKeySequence(Qt::ALT | Qt::Key_F));
  connect(altF, &QAction::triggered, this, [this] { PopFile->popup(fileLink_->mapToGlobal(QPoint(0, fileLink_->height()))); });
  // A shortcut works only once its action belongs to a widget, and this action is in no menu, so
  // the window itself holds it.
  addAction(altF);

  Tray = new QSystemTrayIcon(art::trayIcon(kTrayIconLoggedOut), this);
  Tray->setContextMenu(PopFile);
  Tray->setToolTip(kAppTitle + QStringLiteral(" -- 未登录"));
  // Desktops report either a click (StatusNotifierItem "activate") or, on the old tray protocol, a
  // click followed by a double click; one gesture is one step of the waiting list.
  connect(Tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    static QElapsedTimer lastClick;
    if (r == QSystemTrayIcon::Trigger) {
      lastClick.start();
      TrayIconDblClick();
    } else if (r == QSystemTrayIcon::DoubleClick) {
      // With an interval of 400 ms, a double click reported 200 ms after a click is swallowed,
      // since the click has already acted. A double click with no recent click before it still
      // counts.
      if (lastClick.isValid() && lastClick.elapsed() <= QApplication::doubleClickInterval()) return;
      TrayIconDblClick();
    }
  });
  // Without a notification area the icon stays invisible; onBalloon and queueForTray test
  // isVisible() and take their other route.
  if (QSystemTrayIcon::isSystemTrayAvailable()) Tray->show();
  (void)c;
  // Sets the first enabled states. It must come last, because it touches actions of both menus and
  // the contact items.
  onStateChanged();
}

void TFMain::placeWindow() {
  const QRect work = screen() ? screen()->availableGeometry() : QRect(0, 0, 1280, 800);
  // 416 pixels wide, flush with the right edge of the work area, vertically centred.
  const int height = std::min(640, work.height());
  // These are the defaults handed to readFormStore. A work area of 1920 by 1040 at 0,0 gives left
  // 1504, top 200 and height 640; on a screen lower than 640 the height shrinks to the work area.
  WindowBounds b{work.x() + work.width() - 416, work.y() + (work.height() - height) / 2, 416, height};
  readFormStore(store(), b);
  // A stored width below the window's minimum is raised to it.
  resize(std::max(b.width, minimumWidth()), height);
  move(b.left, b.top);
}

void TFMain::storeFormBounds() {
  const QRect scr = screen() ? screen()->geometry() : QRect();
  // A window as wide as its screen, as when maximised, is not stored, so the bounds saved earlier
  // remain for the next start.
  if (scr.width() == width()) return;
  writeFormStore(store(), {x(), y(), width(), height()});
}

void TFMain::ActiveFormCreate() {
  msgForm_->setBackground(QImage(folders().SkinDir + "pw.bmp"));
  Tray->setToolTip(kAppTitle + QStringLiteral(" -- 未登录"));
  placeWindow();
  if (QFileInfo::exists(folders().SkinDir + "login.jpg")) loginPanel_->setPicture(folders().SkinDir + "login.jpg");
  // The "\Login" values are read by the controller's start; the menu check follows them.
  connect(controller_.get(), &ClientController::loginPanelWanted, this, [this] { MHint->setChecked(settings().Hint); });
  connect(controller_.get(), &ClientController::autoLoginStarting, this, [this] { MHint->setChecked(settings().Hint); });
  // Called after the window is placed and the handlers are connected, so that a signal raised
  // during the start finds both ready.
  controller_->start();
  MHint->setChecked(settings().Hint);
  // The video codec is part of the program; the message only appears when its library is broken.
  checkVideoCodec(this);
}

void TFMain::showEvent(QShowEvent* e) {
  QMainWindow::showEvent(e);
  // The window is shown again each time it returns from the tray; the user list and the first
  // colouring are needed once. If the list file cannot be opened, the memo stays hidden.
  if (firstShowDone_) return;
  firstShowDone_ = true;
  QFile list(folders().AppDir + "UserList.txt");
  if (list.open(QIODevice::ReadOnly)) {
    loginPanel_->Memo->setPlainText(QString::fromUtf8(list.readAll()));
    loginPanel_->Memo->show();
  }
  ApplyColorScheme(settings().CustomColor);
}

PanelValues TFMain::panelValues() const {
  // The values go by position, so their order must match PanelValues: name, password, presence,
  // save mark.
  return {loginPanel_->EDUserName->text(), loginPanel_->EDPassword->text(), loginPanel_->presence(),
          loginPanel_->CBSavePass->isChecked()};
}

void TFMain::ShowLoginPanel() {
  // The name is filled in first because panelValues() reads it back from the field for panelShown
  // below.
  loginPanel_->EDUserName->setText(settings().UserName);
  show();
  stack_->setCurrentWidget(loginPanel_);
  controller_->panelShown(panelValues());
}

void TFMain::LoginClick() {
  switch (controller_->login(panelValues())) {
    case ClientController::LoginOutcome::AskForName:
      lastMessage = QStringLiteral("请输入用户名！");
      notify(QStringLiteral("提示"), lastMessage);
      return;
    case ClientController::LoginOutcome::NeedsServer:
      openSettings();
      return;
    case ClientController::LoginOutcome::Started:
      // The colour is stored per user name, so a login under another name may bring a different
      // one.
      ApplyColorScheme(settings().CustomColor);
      return;
    default:
      return;
  }
}

// Shows a message through the desktop's notifications where they are available and in the
// program's own popup otherwise. The notifier also receives a callback that opens the own popup
// with the same contents, as the way back when a notification is not shown.
void TFMain::showPopup(const QString& title, const QString& text, std::int32_t userId, int closingMode,
                       std::function<void()> open) {
  DesktopNotifier* n = controller_->notifier();
  if (!n || !n->available()) {
    msgForm_->setStaySeconds(settings().MsgTime);
    msgForm_->ShowPopup(title, text, userId, closingMode, std::move(open));
    return;
  }
  // What a click on the popup's text does: the sender's conversation, or the popup's own action.
  std::function<void()> click;
  const TEmployeeInfo* me = controller_->me();
  // A message from user 7 opens the conversation with 7, and one that carries the own id gets no
  // click action. Id 0 marks a popup without a sender, which uses its own action if it has one.
  // With no own account, a nonzero id counts as someone else.
  if (userId != 0 && (!me || me->UserID != userId))
    click = [this, userId] { controller_->OpenContactConversation(userId); };
  else if (userId == 0 && open)
    click = open;
  // The callback may run after this window is gone, and the weak pointer is then null. The values
  // are captured as copies, open included, because the click action may need it too.
  QPointer<TFMain> self(this);
  n->show(title, text, closingMode, settings().MsgTime, std::move(click), [self, title, text, userId, closingMode, open] {
    if (!self) return;
    self->msgForm_->setStaySeconds(self->settings().MsgTime);
    self->msgForm_->ShowPopup(title, text, userId, closingMode, open);
  });
}

void TFMain::showNotice(const QString& caption, const QString& text) {
  lastMessage = text;
  notify(caption, text);
}

void TFMain::openSettings() {
  // A form that is still open is replaced rather than reused. deleteLater lets it finish an event
  // it may be handling.
  if (settingsForm_) settingsForm_->deleteLater();
  settingsForm_ = new TSystemSetForm(store(), settings(), controller_->folders(), this);
  settingsForm_->setAttribute(Qt::WA_DeleteOnClose);
  settingsForm_->programPath = QCoreApplication::applicationFilePath();
  // The form's messages pass through showNotice, so they are also kept in lastMessage.
  settingsForm_->notify = [this](const QString& caption, const QString& text) { showNotice(caption, text); };
  settingsForm_->applyColour = [this](std::uint32_t c) { ApplyColorScheme(c); };
  settingsForm_->showDesktopFeatures(controller_->desktopFeatures());
  connect(settingsForm_, &QDialog::accepted, this, &TFMain::settingsAccepted);
  // open() does not block; a confirmed form comes back through accepted and settingsAccepted.
  settingsForm_->open();
}

void TFMain::settingsAccepted() {
  // The theme may have tinted the popup background.
  msgForm_->setBackground(QImage(folders().SkinDir + "pw.bmp"));
  // The question about logging in again follows only when logoutForServerChange returns true. If
  // the form is already gone, nothing is asked.
  if (!settingsForm_ || !controller_->logoutForServerChange(settingsForm_->serverChanged())) return;
  if (questionBox_) questionBox_->deleteLater();
  questionBox_ = new QMessageBox(QMessageBox::Question, QStringLiteral("提示"),
                                 QStringLiteral("服务器信息已改动，当前登录已注销，是否使用当前的帐号自动重新登录？"),
                                 QMessageBox::Yes | QMessageBox::No, this);
  questionBox_->setAttribute(Qt::WA_DeleteOnClose);
  connect(questionBox_, &QMessageBox::finished, this, [this](int result) {
    if (result != QMessageBox::Yes) return;
    // Keeps the user from starting another attempt from the menu before the reconnect is under
    // way; the next onStateChanged sets the item again from the login state.
    MConnect->setEnabled(false);
    controller_->reconnectAfterServerChange();
  });
  questionBox_->open();
}

void TFMain::openNamePassword() {
  if (!session().loggedIn()) return;
  // An open form is brought forward instead of being replaced, so what was typed in it is kept.
  if (namePasswordForm_) {
    BringToFront(namePasswordForm_);
    return;
  }
  namePasswordForm_ = new TChangeNameAndPasswordForm(session(), directory(), this);
  namePasswordForm_->setAttribute(Qt::WA_DeleteOnClose);
  namePasswordForm_->notify = [this](const QString& caption, const QString& text) { showNotice(caption, text); };
  connect(namePasswordForm_, &TChangeNameAndPasswordForm::updateDone, this, [this](bool) { ShowOwnState(); });
  namePasswordForm_->show();
}

// Repaints the chrome from one colour through the widgets' palettes. It can be called repeatedly:
// the pictures are fetched anew and tinted from the original each time, so tints do not add up.
void TFMain::ApplyColorScheme(std::uint32_t colour) {
  const QColor c = QColor::fromRgb(rgbFromColorRef(colour));
  QPalette p = mainPage_->palette();
  p.setColor(QPalette::Window, c);
  mainPage_->setPalette(p);
  // The chrome pictures take the colour's hue and saturation.
  QPalette sp = toolStrip_->palette();
  // A pixmap brush repeats, so a tile 16 wide fills any width, while 72 matches the strip's fixed
  // height and leaves no vertical seam.
  sp.setBrush(QPalette::Window, QBrush(tinted(art::toolStrip(), colour).scaled(16, 72)));
  toolStrip_->setPalette(sp);
  ImgMyState->setPixmap(tinted(art::treeIcon(kIconOffline).pixmap(32, 32).toImage(), colour, QSize(18, 18)));
  ImgMail->setPixmap(tinted(art::mailIcon(), colour, QSize(18, 18)));
  QPalette lp = loginPanel_->palette();
  // lighter(115) brightens the colour by 15 percent for the panel, and darker(140) below divides
  // its brightness by 1.4, so the gauge stands out against it.
  lp.setColor(QPalette::Window, c.lighter(115));
  loginPanel_->setPalette(lp);
  QPalette gp = loginPanel_->Gauge->palette();
  gp.setColor(QPalette::Highlight, c.darker(140));
  loginPanel_->Gauge->setPalette(gp);
  TrevUserList->viewport()->update();
  update();
  // The conversation windows are made after the pages and menus, so a colour applied before that
  // finds none.
  if (chatWindows_) chatWindows_->ApplyColorScheme(colour);
}

void TFMain::buildChatWindows() {
  // What the conversation windows need of the main window; assembleConversations adds the
  // controller's parts and the flows.
  ChatEnvironment env;
  env.owner = this;
  // The environment holds functions rather than copies, so a colour or sound setting changed later
  // takes effect in conversations already open.
  env.themeColour = [this] { return settings().CustomColor; };
  env.applyColorScheme = [this](std::uint32_t colour) { ApplyColorScheme(colour); };
  env.storeCustomColour = [this](const QString& value) {
    // The key is built from the user name, so without a name there is nowhere to store the colour.
    if (settings().UserName.isEmpty()) return;
    store().write(settings().UserName + "/Init", "CustomColor", value);
    store().sync();
    bool ok = false;
    // The text is stored as given but parsed for use now: " 255 " gives 255, while an empty text
    // or "red" fails and selects the default colour.
    const std::uint32_t v = value.trimmed().toUInt(&ok);
    settings().CustomColor = ok ? v : kDefaultChromeColour;
  };
  env.dontPlaySound = [this] { return settings().DontPlaySound; };
  env.playMessageSound = [this] { controller_->playSound(settings().MsgSound); };
  env.queueForTray = [this](ConversationWindow* w) {
    // Without a notification area a queued window could not be found again: it shows instead.
    if (Tray->isVisible() && closeHidesToTray)
      controller_->QueueForTray(w);
    else if (auto* conv = qobject_cast<ChatConversation*>(w))
      conv->form().show();
  };
  env.pickUsers = [this](QWidget* parent) -> std::optional<std::vector<std::int32_t>> {
    TSelUserForm form(directory(), &store(), settings().UserName, parent);
    form.PickMode = 10;
    // exec() blocks here, because the caller expects the choice as the return value. Cancelling
    // gives nullopt, which differs from an empty list: confirmed with no account checked.
    if (form.exec() != QDialog::Accepted) return std::nullopt;
    std::vector<std::int32_t> ids;
    for (const ContactTreeModel::Picked& p : form.checkedNodes())
      if (p.account) ids.push_back(p.account->UserID);
    return ids;
  };
  chatWindows_ = assembleConversations(*controller_, std::move(env), [this] { return settings().UserName; });
}

void TFMain::installChatFlows(const ChatFlows& flows) { chatWindows_->setFlows(flows); }


void TFMain::onProgress(const QString& caption, const QString& ownState, int position, int maximum) {
  if (maximum == 0) loginPanel_->showNotice({}, {}, false);  // a new attempt
  loginPanel_->showProgress(caption, position, maximum);
  // The label shows the progress of the attempt until ShowOwnState replaces it at login or logout.
  LblMyState->setText(ownState);
}

void TFMain::onBalloon(const QString& title, const QString& text, int seconds, bool error) {
  lastBalloonTitle = title;
  lastBalloonText = text;
  // Failures also stay on the login panel, where the user looks next (and where no tray exists).
  if (error) loginPanel_->showNotice(title, text, true);
  // showMessage takes milliseconds, so 5 seconds become 5000. With no visible tray icon the
  // message goes to showInStatus, which takes seconds.
  if (Tray->isVisible())
    Tray->showMessage(title, text, error ? QSystemTrayIcon::Critical : QSystemTrayIcon::Information, seconds * 1000);
  else
    showInStatus(title, text, seconds);
}

// Derives the enabled state of the menu items from the session, the own account and what the
// desktop can detect. It keeps nothing between calls, so it can run after any change.
void TFMain::onStateChanged() {
  const bool in = session().loggedIn();
  MConnect->setText(session().connectCaption());
  MConnect->setEnabled(!in);
  MSettings->setEnabled(true);
  for (QAction* a : {MDisconnect, MChangeNameAndPassword, MMailSettings, MWizard, MSysInfo, MWork, MWorkQuery})
    a->setEnabled(in);
  for (QAction* a : MStates) a->setEnabled(in);
  for (QAction* a : {MTree, MOnOrOff, MGroup}) a->setEnabled(in);
  // The automatic options only where the desktop can tell; elsewhere the item says so.
  PresenceController& p = *controller_->presence();
  for (auto [a, known] : {std::pair{MAutoLeave, p.idleKnown()}, std::pair{MAutoBusy, p.fullScreenKnown()}}) {
    a->setEnabled(in && known);
    // The caption is cut at the suffix before the suffix may be added again; without this, each
    // call on a desktop lacking the feature would append another copy.
    const QString base = a->text().section(QStringLiteral("（此桌面不支持）"), 0, 0);
    a->setText(known ? base : base + QStringLiteral("（此桌面不支持）"));
  }
  const TEmployeeInfo* me = controller_->me();
  // The own account is null when there is none, hence the test first. A BoardID of 0 or less
  // leaves the item disabled.
  MBoard->setEnabled(me && me->BoardID > 0);
  MSendMsg->setEnabled(in && me && me->SendID > 0);
  updateContactActions();
}

void TFMain::onSelectionChanged(std::int32_t userId) {
  selected_ = userId;
  // An id of 0 means that no account is selected. After account 12 and then such a row, selected_
  // is 0 and the contact items of PopFile are disabled, while the items of pmSend still act on 12.
  if (userId != 0) selectedContact_ = userId;
  updateContactActions();
}

// Two groups follow two ids: the items of PopFile need a current selection, while those of pmSend
// need an account selected at some time since login. Both need a login.
void TFMain::updateContactActions() {
  const bool in = session().loggedIn();
  const bool account = in && selected_ != 0;
  for (QAction* a : {MDetails, MTalk, MSendFile, MAudio, MVideo, MHistory}) a->setEnabled(account);
  const bool clicked = in && selectedContact_ != 0;
  const TEmployeeInfo* me = controller_->me();
  MSysMsgSend->setEnabled(clicked && me && me->SendID > 0);
  for (QAction* a : {MSendFileTo, MWorkToday, MWorkYesterday, MWorkWeek}) a->setEnabled(clicked);
}

void TFMain::onLoginCompleted() {
  loginPanel_->hideProgress();
  loginPanel_->setCaption(QStringLiteral("登录"));
  stack_->setCurrentWidget(mainPage_);
  Pages->setCurrentIndex(0);
  const ViewStyle v = settings().View;
  (v == ViewStyle::OnOrOff ? MOnOrOff : v == ViewStyle::Group ? MGroup : MTree)->setChecked(true);
  MAutoLeave->setChecked(controller_->presence()->autoLeave());
  MAutoBusy->setChecked(controller_->presence()->autoBusy());
  LblMail->setEnabled(true);
  LblMail->setText(controller_->mail().labelText());
  // Ids from an earlier login must not carry over. They are cleared before onStateChanged, which
  // enables the contact items from them.
  selected_ = selectedContact_ = 0;
  ShowOwnState();
  onStateChanged();
}

void TFMain::onLoggedOut() {
  // Nothing of the login that ended stays on the screen for the next account on this client.
  CloseHistoryViewer();
  loginPanel_->hideProgress();
  loginPanel_->setCaption(QStringLiteral("登录"));
  loginPanel_->EDUserName->setText(settings().UserName);
  stack_->setCurrentWidget(loginPanel_);
  LblMail->setText(QStringLiteral("0 封电子邮件"));
  LblMail->setEnabled(false);
  selected_ = selectedContact_ = 0;
  ShowOwnState();
  onStateChanged();
  // A window hidden in the tray comes back so that the user sees the login panel, but not while
  // the program is exiting.
  if (!controller_->exiting() && !isVisible()) show();
}

void TFMain::ShowOwnState() {
  const TEmployeeInfo* me = controller_->me();
  // While the animation runs it owns the tray icon, so both branches below update the texts and
  // marks but leave the icon alone.
  const bool animating = controller_->trayAnimator().animating();
  if (!me) {
    LblMyState->setText(kNotLoggedIn);
    LblMyState->setToolTip({});
    Tray->setToolTip(kAppTitle + QStringLiteral(" -- 未登录"));
    if (!animating) Tray->setIcon(art::trayIcon(kTrayIconLoggedOut));
    // With no own account, no state is in force, so every mark in both menus is removed.
    for (QAction* a : MStates + PresenceStates) a->setChecked(false);
    return;
  }
  const QString full = ownStateText(*me);
  const int room = LblMyState->width();
  // The function tells whether a candidate text, measured in the label's bold font, fits the
  // label's present width. The full text stays available in the tooltips.
  LblMyState->setText(fitOwnStateText(
      *me, [&](const QString& t) { return LblMyState->fontMetrics().horizontalAdvance(t) <= room; }));
  LblMyState->setToolTip(full);
  Tray->setToolTip(kAppTitle + " -- " + full);
  const int checked = ownStateMenuIndex(me->StateText);
  // An index of 2 checks the third item of each menu and clears the rest; an index outside the
  // list clears them all.
  for (int i = 0; i < MStates.size(); ++i) MStates[i]->setChecked(i == checked);
  for (int i = 0; i < PresenceStates.size(); ++i) PresenceStates[i]->setChecked(i == checked);
  if (!animating) Tray->setIcon(art::trayIcon(presenceInfo(me->StateText).trayIcon));
}

void TFMain::resizeEvent(QResizeEvent* e) {
  QMainWindow::resizeEvent(e);
  // The state text was fitted to the old width and has to be fitted again. Before a login there is
  // nothing to shorten.
  if (controller_ && session().loggedIn()) ShowOwnState();
}

// The click has already flipped the checkable item. Setting the returned value makes the mark show
// what the controller holds, as the two automatic options do further down.
void TFMain::MHintClick() { MHint->setChecked(controller_->toggleHint()); }

void TFMain::MOtherClick() {
  ShowOwnState();  // the check stays on the state in force until the server's echo
  auto* box = new QInputDialog(this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowTitle(QStringLiteral("输入"));
  box->setLabelText(QStringLiteral("您要将当前的状态更改为："));
  box->setTextValue({});
  box->setOkButtonText(QStringLiteral("确定"));
  box->setCancelButtonText(QStringLiteral("取消"));
  // QInputDialog offers no length limit of its own, so the limit is set on the line edit inside
  // it.
  if (auto* edit = box->findChild<QLineEdit*>()) edit->setMaxLength(20);
  connect(box, &QInputDialog::textValueSelected, this, [this](const QString& t) { controller_->chooseState(t); });
  box->open();
}

void TFMain::LblMyStateClick() {
  const TEmployeeInfo* me = controller_->me();
  // There is no menu without an own account or while the state is offline.
  if (!me || me->StateText == presence::kOffline) return;
  PresenceMenu->popup(LblMyState->mapToGlobal(QPoint(0, LblMyState->height())));
}

void TFMain::TrayIconDblClick() { controller_->TrayIconDblClick(); }
void TFMain::MTreeClick() { controller_->setView(ViewStyle::Tree); }
void TFMain::MOnOrOffClick() { controller_->setView(ViewStyle::OnOrOff); }
void TFMain::MGroupClick() { controller_->setView(ViewStyle::Group); }
void TFMain::MOfflineClick(const QString& caption) {
  ShowOwnState();  // the check follows the server's echo, not the click
  controller_->chooseState(caption);
}
void TFMain::MAutoLeaveClick() {
  controller_->presence()->MAutoLeaveClick();
  MAutoLeave->setChecked(controller_->presence()->autoLeave());
}
void TFMain::MAutoBusyClick() {
  controller_->presence()->MAutoBusyClick();
  MAutoBusy->setChecked(controller_->presence()->autoBusy());
}
void TFMain::TrevUserListDblClick(std::int32_t userId) {
  controller_->runContactCommand(ContactCommand::Talk, userId);
}

void TFMain::BringToFront(QWidget* w) {
  if (!w) return;
  // Only the minimised flag is cleared, so a window that was maximised before returns maximised.
  if (w->isMinimized()) w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
  w->show();
  w->raise();
  w->activateWindow();
}

void TFMain::restoreFromTray() {
  show();
  BringToFront(this);
  // The window is on screen again, so the item that opens it is not needed.
  MOpen->setVisible(false);
}

void TFMain::showDetails(std::int32_t userId) {
  const TEmployeeInfo* e = directory().FindAccount(userId);
  if (!e) return;
  // One details form exists at a time: opening another contact replaces the one on screen.
  if (detailForm_) detailForm_->deleteLater();
  detailForm_ = new TFUserDetail(*e, controller_->deptName(e->DeptID), this);
  detailForm_->setAttribute(Qt::WA_DeleteOnClose);
  detailForm_->open();
}

void TFMain::LblMailClick() {
  if (!session().loggedIn()) return;
  MailCheck& mail = controller_->mail();
  // Without a mail host there is nothing to show yet, so the click opens the settings instead.
  if (mail.settings().host.isEmpty()) {
    openMailSettings(mail, this);
    return;
  }
  (new TFEmail(mail, this))->show();  // frees itself when closed
}

// Returning true consumes the event, so the label or tree does not handle it as well; other events
// go on to the base class.
bool TFMain::eventFilter(QObject* o, QEvent* e) {
  if ((o == LblMyState || o == ImgMyState) && e->type() == QEvent::MouseButtonPress) {
    LblMyStateClick();
    return true;
  }
  if ((o == LblMail || o == ImgMail) && e->type() == QEvent::MouseButtonPress) {
    LblMailClick();
    return true;
  }
  // The tree has the keyboard focus in normal use and sees Esc before the window does, so the key
  // is caught here as well as in keyPressEvent.
  if (o == TrevUserList && e->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(e)->key() == Qt::Key_Escape) {
    controller_->silenceHint();
    MHint->setChecked(false);
    return true;
  }
  return QMainWindow::eventFilter(o, e);
}

void TFMain::keyPressEvent(QKeyEvent* e) {
  // Esc silences the popups for this run without changing the stored choice.
  if (e->key() == Qt::Key_Escape) {
    controller_->silenceHint();
    // Unchecking in code does not trigger MHintClick, so toggleHint is not called.
    MHint->setChecked(false);
    return;
  }
  QMainWindow::keyPressEvent(e);
}

void TFMain::closeEvent(QCloseEvent* e) {
  if (controller_->exiting()) {
    // The popup is a top-level window without a parent, so it would not close along with this one.
    msgForm_->closePopup();
    e->accept();
    return;
  }
  // Closing only hides the window into the tray.
  e->ignore();
  if (!closeHidesToTray) {
    // With hiding to the tray switched off, the window is minimised instead, so it stays within
    // reach.
    showMinimized();
    return;
  }
  hide();
  MOpen->setVisible(true);
}

void TFMain::ExitClick() {
  // The bounds are stored first, while the window still has them; beginExit starts the exit, and
  // the window closes when exitNow arrives.
  storeFormBounds();
  controller_->beginExit();
}

}  // namespace mirelo::client
