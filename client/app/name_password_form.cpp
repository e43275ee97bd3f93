/*
 * Sends the name and password and learns the outcome by watching the directory. UpdateClick checks
 * the input, sends the request and puts a placeholder in the own account's name; check() then
 * polls until the sent name stands there or the tries run out. Both buttons are disabled during
 * the wait, and either outcome goes out through notify and updateDone.
 */
#include "client/app/name_password_form.h"
#include "client/contacts/directory.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/core/client_session.h"
#include "client/core/forms_logic.h"
#include "protocol/codes.h"

namespace mirelo::client {

TChangeNameAndPasswordForm::TChangeNameAndPasswordForm(ClientSession& session, Directory& directory, QWidget* parent)
    : QDialog(parent), session_(session), directory_(directory) {
  setObjectName("TChangeNameAndPasswordForm");
  setWindowTitle(QStringLiteral("更改呢称/密码"));
  setWindowFlag(Qt::WindowStaysOnTopHint);
  setAttribute(Qt::WA_DeleteOnClose, false);
  // UpdateClick and check() call notify without testing it, so a replacement must not be empty.
  // The caption 错误 alone selects the critical box.
  notify = [this](const QString& caption, const QString& text) {
    if (caption == QStringLiteral("错误"))
      QMessageBox::critical(this, caption, text);
    else
      QMessageBox::information(this, caption, text);
  };

  auto* v = new QVBoxLayout(this);
  auto* top = new QFormLayout;
  EDName = new QLineEdit;
  EDName->setReadOnly(true);
  EDName->setMaxLength(40);
  if (const auto* me = directory_.MyAccount()) EDName->setText(QString::fromStdString(me->UserName));
  top->addRow(QStringLiteral("用户呢称"), EDName);
  v->addLayout(top);

  auto* group = new QGroupBox(QStringLiteral("更改密码"));
  auto* gf = new QFormLayout(group);
  for (QLineEdit** e : {&EDOldPassword, &EDNewPassword, &EDConfirm}) {
    *e = new QLineEdit;
    (*e)->setEchoMode(QLineEdit::Password);
    (*e)->setMaxLength(20);
  }
  gf->addRow(QStringLiteral("原密码"), EDOldPassword);
  gf->addRow(QStringLiteral("新密码"), EDNewPassword);
  gf->addRow(QStringLiteral("确认密码"), EDConfirm);
  gf->addRow(new QLabel(QStringLiteral("注：以上内容为空表示不修改密码")));
  v->addWidget(group);

  auto* buttons = new QHBoxLayout;
  BtnUpdate = new QPushButton(QStringLiteral("更新"));
  BtnUpdate->setEnabled(false);
  BtnClose = new QPushButton(QStringLiteral("关闭"));
  buttons->addStretch();
  buttons->addWidget(BtnUpdate);
  buttons->addWidget(BtnClose);
  v->addLayout(buttons);

  // Connected after the name was filled in above, so that filling does not enable the update
  // button; only a later edit does, and not while a request is pending.
  for (QLineEdit* e : {EDName, EDOldPassword, EDNewPassword, EDConfirm})
    connect(e, &QLineEdit::textChanged, this, [this] {
      if (!waiting()) BtnUpdate->setEnabled(true);
    });
  connect(BtnUpdate, &QPushButton::clicked, this, &TChangeNameAndPasswordForm::UpdateClick);
  connect(BtnClose, &QPushButton::clicked, this, &QDialog::reject);
  waitTimer_.setInterval(checkIntervalMs);
  connect(&waitTimer_, &QTimer::timeout, this, &TChangeNameAndPasswordForm::check);
}

void TChangeNameAndPasswordForm::UpdateClick() {
  const NamePasswordInput in{EDName->text(), EDOldPassword->text(), EDNewPassword->text(), EDConfirm->text()};
  // The old password is checked here against the one the session is using; a refusal comes back as
  // the text to show, and nothing is sent.
  if (auto refusal = checkNamePassword(in, session_.settings().Password)) {
    notify(QStringLiteral("提示"), *refusal);
    return;
  }
  TEmployeeInfo* me = directory_.MyAccount();
  if (!me) {
    notify(QStringLiteral("错误"), QStringLiteral("更改呢称/密码失败！"));
    return;
  }
  BtnUpdate->setText(QStringLiteral("正在更新..."));
  BtnUpdate->setEnabled(false);
  BtnClose->setEnabled(false);
  TNamePassword np;
  np.UserID = me->UserID;
  np.UserName = EDName->text().trimmed().toStdString();
  np.Password = EDNewPassword->text().trimmed().toStdString();
  if (!session_.send(cmdChangeNamePassword, np)) {
    notify(QStringLiteral("错误"), QStringLiteral("更改呢称/密码失败！"));
    BtnUpdate->setText(QStringLiteral("更新"));
    BtnUpdate->setEnabled(true);
    BtnClose->setEnabled(true);
    return;
  }
  sentName_ = np.UserName;
  newPassword_ = np.Password;
  previousName_ = me->UserName;
  // The placeholder makes the wait work when the name is unchanged: without it check() would find
  // the sent name at once and report success before any notice came. previousName_ is kept to undo
  // this on failure.
  me->UserName = "正在更新呢称...";
  checks_ = 0;
  // Passing the interval again picks up a checkIntervalMs changed after construction.
  waitTimer_.start(checkIntervalMs);
}

void TChangeNameAndPasswordForm::check() {
  ++checks_;
  const TEmployeeInfo* me = directory_.MyAccount();
  if (me && me->UserName == sentName_) {
    // Stopped before notify, because the default message box runs its own event loop and a live
    // timer would enter check() again from inside it.
    waitTimer_.stop();
    // The password in use changes; the saved one in the settings stays as it was.
    if (!newPassword_.empty()) session_.settings().Password = QString::fromStdString(newPassword_);
    notify(QStringLiteral("提示"), QStringLiteral("更改呢称/密码成功！"));
    BtnUpdate->setText(QStringLiteral("更新"));
    BtnUpdate->setEnabled(false);
    BtnClose->setEnabled(true);
    emit updateDone(true);
    accept();
    return;
  }
  // 200 tries at 30 ms give the server about 6 seconds. A vanished own account ends the wait at
  // once, which is why the name is restored only if the account can be found.
  if (!me || checks_ >= maxChecks) {
    waitTimer_.stop();
    if (TEmployeeInfo* mine = directory_.MyAccount()) mine->UserName = previousName_;
    notify(QStringLiteral("错误"), QStringLiteral("更改呢称/密码失败（超时）！"));
    BtnUpdate->setText(QStringLiteral("更新"));
    BtnUpdate->setEnabled(true);
    BtnClose->setEnabled(true);
    emit updateDone(false);
  }
}

}  // namespace mirelo::client
