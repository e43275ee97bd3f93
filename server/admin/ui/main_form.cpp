/*
 * Shows the state of the service in one window and passes the operator's actions to worker
 * threads, so that the window keeps responding. Actions go through runInBackground(), which chains
 * them in click order through busy_. Status reports come back as queued calls and end in
 * applyStatus(), which sets the buttons, labels and caption together; between reports a timer
 * refreshes the online counter alone. The organisation window and the link list run modally on the
 * GUI thread, and a restart afterwards makes the service take up what they changed. Closing or
 * minimising hides the window when there is a system tray.
 */
#include "server/admin/ui/main_form.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrent>

#include "server/admin/ui/org_forms.h"
#include "server/core/config.h"

namespace mirelo::server {

namespace {

// The state picture: a server cabinet with its light green (running) or grey (stopped).
QPixmap statePicture(bool running) {
  QPixmap p(48, 48);
  p.fill(Qt::transparent);
  QPainter g(&p);
  g.setRenderHint(QPainter::Antialiasing);
  g.setPen(QPen(QColor(70, 80, 95), 1.5));
  g.setBrush(QColor(220, 225, 232));
  g.drawRoundedRect(QRectF(10, 4, 28, 40), 4, 4);
  g.setBrush(QColor(160, 168, 180));
  for (int y : {12, 20, 28}) g.drawRect(QRectF(15, y, 18, 3));
  g.setPen(Qt::NoPen);
  // The lamp is the one part that depends on the state: green while running, red while stopped.
  g.setBrush(running ? QColor(40, 180, 70) : QColor(200, 60, 50));
  g.drawEllipse(QPointF(24, 37), 3.5, 3.5);
  return p;
}

QPixmap buttonPicture(bool start) {
  QPixmap p(24, 24);
  p.fill(Qt::transparent);
  QPainter g(&p);
  g.setRenderHint(QPainter::Antialiasing);
  g.setPen(Qt::NoPen);
  if (start) {
    g.setBrush(QColor(40, 160, 70));
    QPolygonF tri{QPointF(7, 4), QPointF(20, 12), QPointF(7, 20)};
    g.drawPolygon(tri);
  } else {
    g.setBrush(QColor(200, 60, 50));
    g.drawRoundedRect(QRectF(5, 5, 14, 14), 2, 2);
  }
  return p;
}

}  // namespace

// There is no default branch, so the compiler can warn when a new DbKind has no label; a value
// outside the enum gives an empty string.
QString dbKindLabel(DbKind k) {
  switch (k) {
    case DbKind::SqlServer: return "Sql Server";
    case DbKind::Oracle: return "ORACLE";
    case DbKind::MySql: return "MYSQL";
    case DbKind::Access: return "Access";
    case DbKind::SQLite: return "SQLite";
    case DbKind::PostgreSQL: return "PostgreSQL";
  }
  return {};
}

TMainForm::TMainForm(ServerService& service, std::function<std::size_t()> online, QWidget* parent)
    : QWidget(parent), service_(service), online_(std::move(online)) {
  setWindowTitle(kAppTitle);
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(360, 350);

  auto* box = new QGroupBox(this);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(8, 8, 8, 8);
  outer->addWidget(box);

  ImgServerState = new QLabel;
  ImgServerState->setFixedSize(48, 48);
  // The members are passed as references to pointers because the lambda creates the widgets and
  // stores them there.
  auto makeButton = [](QToolButton*& b, QLabel*& l, const QString& text, bool start) {
    b = new QToolButton;
    b->setIcon(buttonPicture(start));
    b->setIconSize(QSize(24, 24));
    b->setAutoRaise(true);
    l = new QLabel(text);
  };
  makeButton(SBStart, LblStart, "启动", true);
  makeButton(SBStop, LblStop, "停止", false);
  LblState = new QLabel;
  LblState->setWordWrap(true);
  LblState->setMinimumHeight(32);

  auto* top = new QHBoxLayout;
  top->addWidget(ImgServerState);
  top->addSpacing(8);
  for (auto [b, l] : {std::pair{SBStart, LblStart}, {SBStop, LblStop}}) {
    top->addWidget(b);
    top->addWidget(l);
    top->addSpacing(6);
  }
  top->addStretch();

  Label4 = new QLabel("自动连接数据库时间间隔（分钟）：");
  EDConnectInterval = new QLineEdit(QString::number(service_.config().ConnectInterval));
  // Three characters limit the interval to 999 minutes.
  EDConnectInterval->setMaxLength(3);
  EDConnectInterval->setFixedWidth(48);
  auto* interval = new QHBoxLayout;
  interval->addWidget(Label4);
  interval->addWidget(EDConnectInterval);
  interval->addStretch();

  auto pair = [](QLabel*& caption, QLabel*& value, const QString& text) {
    caption = new QLabel(text);
    caption->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    value = new QLabel;
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
  };
  pair(Label1, LblPort, "绑定端口：");
  pair(Label2, LblProt, "协议名称：");
  pair(Label3, LblDBType, "数据库服务器类型：");
  pair(Label6, LblDataBase, "数据库名：");
  pair(Label7, LblBranchCount, "部门数目：");
  pair(Label8, LblEmployeeCount, "用户数目：");
  pair(Label9, LblOnlineCount, "当前在线：");
  LblProt->setText("UDP/TCP");
  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(6);
  grid->setVerticalSpacing(5);
  int row = 0;
  for (auto [c, v] : {std::pair{Label1, LblPort}, {Label2, LblProt}, {Label3, LblDBType}, {Label6, LblDataBase},
                      {Label7, LblBranchCount}, {Label8, LblEmployeeCount}, {Label9, LblOnlineCount}}) {
    // Only the second call advances row, so a caption and its value share a line.
    grid->addWidget(c, row, 0);
    grid->addWidget(v, row++, 1);
  }
  grid->setColumnStretch(1, 1);

  Button4 = new QPushButton("部门管理");
  Button2 = new QPushButton("设置");
  // The button is hidden but still connected below, so its action stays in place.
  Button2->setVisible(false);
  BTOK = new QPushButton("确定");
  Button1 = new QPushButton("取消");
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(Button4);
  buttons->addWidget(Button2);
  buttons->addStretch();
  buttons->addWidget(BTOK);
  buttons->addWidget(Button1);

  // The widgets above were created without a parent. Adding their layouts to this one makes box
  // their parent, and they are deleted with the window.
  auto* v = new QVBoxLayout(box);
  v->addLayout(top);
  v->addWidget(LblState);
  v->addLayout(interval);
  v->addLayout(grid);
  v->addStretch();
  v->addLayout(buttons);

  connect(SBStart, &QToolButton::clicked, this, &TMainForm::SBStartClick);
  connect(SBStop, &QToolButton::clicked, this, &TMainForm::SBStopClick);
  connect(BTOK, &QPushButton::clicked, this, &TMainForm::BTOKClick);
  connect(Button1, &QPushButton::clicked, this, &TMainForm::Button1Click);
  connect(Button4, &QPushButton::clicked, this, &TMainForm::Button4Click);
  connect(Button2, &QPushButton::clicked, this, &TMainForm::Button2Click);

  // The online counter follows the sessions between the service's own status reports.
  counters_.setInterval(2000);
  // While the service is stopped the timer leaves the 0 set by applyStatus() alone.
  connect(&counters_, &QTimer::timeout, this, [this] {
    if (service_.running() && online_) LblOnlineCount->setText(QString::number(online_()));
  });
  counters_.start();
  // Fills the labels at once, since no listener has reported anything yet.
  applyStatus(service_.status());
}

// Queued work uses this window and service_, so it has to finish before the members are destroyed.
TMainForm::~TMainForm() { waitIdle(); }

// The status is copied into the call because the caller's object may be gone when the event loop
// gets to it. The window must exist when this is called, so the listener has to be removed before
// the window is destroyed.
void TMainForm::statusChanged(const ServerStatus& s) {
  QPointer<TMainForm> self(this);
  QMetaObject::invokeMethod(this, [self, s] {
    if (self) self->applyStatus(s);
  }, Qt::QueuedConnection);
}

void TMainForm::applyStatus(const ServerStatus& s) {
  ImgServerState->setPixmap(statePicture(s.running));
  SBStart->setEnabled(!s.running);
  LblStart->setEnabled(!s.running);
  SBStop->setEnabled(s.running);
  LblStop->setEnabled(s.running);
  LblState->setText(QString::fromStdString(s.stateText));
  LblPort->setText(QString::fromStdString(s.portLabel));
  LblDBType->setText(dbKindLabel(service_.database().target().kind));
  LblDataBase->setText(QString::fromStdString(s.dbName));
  LblBranchCount->setText(QString::number(s.running ? s.deptCount : 0));
  LblEmployeeCount->setText(QString::number(s.running ? s.accountCount : 0));
  // && binds tighter than ?:, so online_ is called only when it is set and the service runs.
  LblOnlineCount->setText(QString::number(s.running && online_ ? online_() : 0));
  setWindowTitle(QString::fromStdString(s.caption));
  emit captionChanged(windowTitle());
}

// Call this on the GUI thread only, as busy_ has no lock. A default-constructed future counts as
// finished, so the first action starts without waiting.
void TMainForm::runInBackground(std::function<void()> work) {
  // One action at a time: a click while one runs waits its turn on the worker.
  QFuture<void> previous = busy_;
  busy_ = QtConcurrent::run([previous, work = std::move(work)]() mutable {
    previous.waitForFinished();
    // An exception that left the task would be thrown again by waitForFinished(), in the next
    // action or in the destructor.
    try {
      work();
    } catch (...) {
      // The service reports its own failures in the state text and the log.
    }
  });
}

// The last task waits for the one before it, so waiting for busy_ covers the whole chain. Status
// calls queued meanwhile still need the event loop.
void TMainForm::waitIdle() { busy_.waitForFinished(); }

void TMainForm::SBStartClick() {
  runInBackground([this] { service_.start(); });
}

void TMainForm::SBStopClick() {
  runInBackground([this] { service_.stop(true); });
}

// Both steps are one task, so no other click can get between them. If stop() throws, start() is
// skipped.
void TMainForm::restart() {
  runInBackground([this] {
    service_.stop(false);
    service_.start();
  });
}

void TMainForm::inform(const QString& text) {
  lastMessage_ = text;
  if (!quiet_) QMessageBox::information(this, "提示", text);
}

void TMainForm::BTOKClick() {
  const QString text = EDConnectInterval->text().trimmed();
  std::string error = checkIntervalError(text.toStdString());
  if (!error.empty()) {
    inform(QString::fromStdString(error));
    return;
  }
  // The number is read here because the worker must not touch widgets; " 15 " is trimmed and gives
  // 15.
  int minutes = text.toInt();
  runInBackground([this, minutes] { service_.setCheckInterval(minutes); });
  showMinimized();
}

void TMainForm::Button1Click() {
  EDConnectInterval->setText(QString::number(service_.config().ConnectInterval));
  showMinimized();
}

void TMainForm::Button4Click() {
  {
    // The inner block destroys the dialog before the restart is queued. The restart follows every
    // time, whether or not anything was changed.
    TFDept dept(service_.database(), this);
    dept.exec();
  }
  // The running server takes the new organisation: clients reconnect and get it.
  restart();
}

void TMainForm::Button2Click() {
  TFset links(service_.database(), this);
  // Links are stored as they are added, so 取消 skips only the restart.
  if (links.exec() == QDialog::Accepted) restart();
}

void TMainForm::closeEvent(QCloseEvent* e) {
  // Without a tray a hidden window could not be brought back, so closing it is then allowed.
  if (quitting_ || !QSystemTrayIcon::isSystemTrayAvailable()) {
    e->accept();
    return;
  }
  // Closing hides the window to the tray; the server keeps running.
  e->ignore();
  hide();
}

void TMainForm::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  if (e->type() == QEvent::WindowStateChange && isMinimized() &&
      QSystemTrayIcon::isSystemTrayAvailable()) {
    // Minimising also goes to the tray.
    QTimer::singleShot(0, this, [this] {
      // The work is put off until the state change has been handled. Clearing the minimised flag
      // lets the next show() bring up a normal window, and the change event this causes ends at
      // the isMinimized() test.
      setWindowState(windowState() & ~Qt::WindowMinimized);
      hide();
    });
  }
}

}  // namespace mirelo::server
