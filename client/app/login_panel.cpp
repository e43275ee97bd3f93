/*
 * Builds the login form from top to bottom in its constructor and gives the owner small setters
 * for the caption, picture, notice and progress. The panel performs no login itself: the login
 * button, the Enter key in the password field and the settings and cancel links leave it as
 * signals, and the owner reads the input fields directly. The chosen presence is held in the check
 * marks of the menu's actions, and setPresence keeps the link text and the icon in step with them.
 */
#include "client/app/login_panel.h"

#include <QActionGroup>
#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/app/artwork.h"
#include "client/contacts/presence_rules.h"
#include "client/core/client_settings.h"

namespace mirelo::client {
namespace {

// A label serves as the link. The href is a dummy, because the click is handled through
// linkActivated. The text is escaped since it lands inside rich text.
QLabel* link(const QString& text, QWidget* parent) {
  auto* l = new QLabel(QStringLiteral("<a href=\"#\">%1</a>").arg(text.toHtmlEscaped()), parent);
  l->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  return l;
}

}  // namespace

LoginPanel::LoginPanel(QWidget* parent) : QWidget(parent) {
  setObjectName("spLogin");
  setAutoFillBackground(true);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(16, 12, 16, 8);

  Caption = new QLabel(QStringLiteral("登录"), this);
  // showProgress puts its caption here too, so the label must not interpret a text as markup.
  Caption->setTextFormat(Qt::PlainText);
  Caption->setObjectName("LoginCaption");
  QFont f = Caption->font();
  f.setBold(true);
  f.setPointSize(f.pointSize() + 2);
  Caption->setFont(f);
  Caption->setAlignment(Qt::AlignCenter);
  v->addWidget(Caption);

  Picture = new QLabel(this);
  Picture->setObjectName("LoginPicture");
  Picture->setAlignment(Qt::AlignCenter);
  Picture->setMinimumHeight(96);
  // Without a login picture in the skin folder: the program's icon and name.
  Picture->setText(QStringLiteral("<table align='center'><tr><td valign='middle'><img src=':/mirelo/chrome/app.png' "
                                  "width='48' height='48'></td><td valign='middle'>&nbsp;<span style='font-size:20pt;"
                                  "color:#3E639A'><b>Mirelo</b></span><br>&nbsp;<span style='color:#6A7686'>"
                                  "企业即时通讯</span></td></tr></table>"));
  v->addWidget(Picture);

  auto* form = new QFormLayout;
  EDUserName = new QLineEdit(this);
  EDUserName->setObjectName("EDUserName");
  EDUserName->setMaxLength(20);
  EDPassword = new QLineEdit(this);
  EDPassword->setObjectName("EDPassword");
  EDPassword->setEchoMode(QLineEdit::Password);
  EDPassword->setMaxLength(20);
  form->addRow(QStringLiteral("用户名:"), EDUserName);
  form->addRow(QStringLiteral("密码:"), EDPassword);
  v->addLayout(form);

  auto* row = new QHBoxLayout;
  ImgState = new QLabel(this);
  ImgState->setObjectName("ImgState");
  ImgState->setPixmap(art::trayIcon(presenceInfo(presence::kOnline).trayIcon).pixmap(16, 16));
  slLogin = link(kOnline, this);
  slLogin->setObjectName("slLogin");
  PresenceMenu = new QMenu(this);
  presenceGroup_ = new QActionGroup(this);
  for (const QString& c : presenceCaptions()) {
    QAction* a = PresenceMenu->addAction(c);
    a->setCheckable(true);
    a->setChecked(c == kOnline);
    // The group is exclusive by default, so choosing one state clears the mark on the previous
    // one.
    presenceGroup_->addAction(a);
    // The caption is captured by value, because the loop's reference is gone when the user clicks.
    connect(a, &QAction::triggered, this, [this, c] { setPresence(c); });
  }
  connect(slLogin, &QLabel::linkActivated, this,
          [this] { PresenceMenu->popup(slLogin->mapToGlobal(QPoint(0, slLogin->height()))); });
  CBSavePass = new QCheckBox(QStringLiteral("保存密码"), this);
  CBSavePass->setObjectName("CBSavePass");
  row->addWidget(ImgState);
  row->addWidget(slLogin);
  row->addStretch();
  row->addWidget(CBSavePass);
  v->addLayout(row);

  auto* buttons = new QHBoxLayout;
  BtnLogin = new QPushButton(QStringLiteral("登录"), this);
  BtnLogin->setObjectName("BtnLogin");
  BtnLogin->setDefault(true);
  LinkSettings = link(QStringLiteral("系统设置"), this);
  LinkSettings->setObjectName("LinkSettings");
  buttons->addWidget(BtnLogin);
  buttons->addStretch();
  buttons->addWidget(LinkSettings);
  v->addLayout(buttons);

  Gauge = new QProgressBar(this);
  Gauge->setObjectName("Gauge");
  Gauge->setTextVisible(false);
  Gauge->setMaximumHeight(10);
  Gauge->hide();
  v->addWidget(Gauge);

  Notice = new QLabel(this);
  Notice->setObjectName("LoginNotice");
  Notice->setTextFormat(Qt::PlainText);
  Notice->setWordWrap(true);
  Notice->hide();
  v->addWidget(Notice);

  Memo = new QPlainTextEdit(this);
  Memo->setReadOnly(true);
  Memo->hide();
  v->addWidget(Memo, 1);
  v->addStretch();

  // The status text and the cancel link share one widget, so a single show or hide covers both.
  StatusStrip = new QWidget(this);
  auto* s = new QHBoxLayout(StatusStrip);
  s->setContentsMargins(0, 0, 0, 0);
  StatusLabel = new QLabel(QStringLiteral("正在登录..."), StatusStrip);
  StatusLabel->setTextFormat(Qt::PlainText);
  StatusLabel->setObjectName("StatusLabel");
  LinkCancel = link(QStringLiteral("取消登录"), StatusStrip);
  LinkCancel->setObjectName("LinkCancel");
  s->addWidget(StatusLabel);
  s->addStretch();
  s->addWidget(LinkCancel);
  StatusStrip->hide();
  v->addWidget(StatusStrip);

  connect(BtnLogin, &QPushButton::clicked, this, &LoginPanel::loginClicked);
  // It is QDialog that passes Enter on to a default button. This panel is a plain widget, so the
  // password field needs its own connection.
  connect(EDPassword, &QLineEdit::returnPressed, this, &LoginPanel::loginClicked);
  connect(LinkSettings, &QLabel::linkActivated, this, &LoginPanel::settingsClicked);
  connect(LinkCancel, &QLabel::linkActivated, this, &LoginPanel::cancelClicked);
}

QString LoginPanel::presence() const {
  for (QAction* a : presenceGroup_->actions())
    if (a->isChecked()) return a->text();
  // Reached when no action is checked, which setPresence causes for a caption the menu does not
  // contain.
  return kOnline;
}

void LoginPanel::setPresence(const QString& caption) {
  // setChecked emits toggled but not triggered, so this does not call setPresence again through
  // the menu's connections.
  for (QAction* a : presenceGroup_->actions()) a->setChecked(a->text() == caption);
  slLogin->setText(QStringLiteral("<a href=\"#\">%1</a>").arg(caption.toHtmlEscaped()));
  ImgState->setPixmap(art::trayIcon(presenceInfo(caption.toStdString()).trayIcon).pixmap(16, 16));
}

void LoginPanel::setCaption(const QString& text) { Caption->setText(text); }

void LoginPanel::setPicture(const QString& path) {
  QPixmap p(path);
  // An unreadable file leaves the built-in text in place. A picture 720 wide is halved to 360 with
  // its proportions kept; one of 300 keeps its size.
  if (!p.isNull()) Picture->setPixmap(p.scaledToWidth(std::min(p.width(), 360), Qt::SmoothTransformation));
}

void LoginPanel::showProgress(const QString& caption, int position, int maximum) {
  // A QProgressBar whose range is 0 to 0 becomes a busy indicator, so a maximum of 0 is raised to
  // 1 and the gauge stays empty. The same minimum keeps the clamp's bounds in order.
  Gauge->setMaximum(std::max(maximum, 1));
  Gauge->setValue(std::clamp(position, 0, std::max(maximum, 1)));
  Gauge->show();
  StatusStrip->show();
  StatusLabel->setText(caption);
  // hideProgress does not restore the heading; the owner sets it back through setCaption.
  setCaption(caption);
}

void LoginPanel::showNotice(const QString& title, const QString& text, bool error) {
  // An empty title clears the notice, whatever the text is.
  if (title.isEmpty()) {
    Notice->hide();
    return;
  }
  Notice->setText(title + QStringLiteral("：") + text);
  // The empty style sheet removes the red left by an earlier error.
  Notice->setStyleSheet(error ? QStringLiteral("color:#C00000;") : QString());
  Notice->show();
}

void LoginPanel::hideProgress() {
  Gauge->hide();
  StatusStrip->hide();
}

}  // namespace mirelo::client
