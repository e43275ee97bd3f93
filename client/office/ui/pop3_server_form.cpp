/*
 * Puts the mail check's settings into an editable dialog and hands the edited values back on OK.
 * The constructor copies the current settings into the fields, and fields() gathers them again as
 * one record. accept() passes that record to checkPop3Form and either shows the refusal and stays
 * open, or gives it to applyForm and closes. openMailSettings runs the dialog and restarts the
 * mail check only after acceptance, so the new values are in place before polling begins again.
 */
#include "client/office/ui/pop3_server_form.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QVBoxLayout>

#include "client/office/mail_check.h"

namespace mirelo::client {

namespace {

// Read-only text with up-down buttons, as the dialog's port and interval fields.
QSpinBox* upDown() {
  auto* s = new QSpinBox;
  // QSpinBox clamps whatever setValue gets, so a stored 0 shows as 1.
  s->setRange(1, 32767);
  // Blocks typing only; the arrows still step the value.
  if (auto* edit = s->findChild<QLineEdit*>()) edit->setReadOnly(true);
  return s;
}

}  // namespace

TPop3ServerForm::TPop3ServerForm(MailCheck& mail, QWidget* parent) : QDialog(parent), mail_(mail) {
  setObjectName("TPop3ServerForm");
  setWindowTitle(QStringLiteral("POP3 邮件检测设置"));
  setWindowFlag(Qt::WindowStaysOnTopHint, true);

  EDServer = new QLineEdit;
  EDServer->setObjectName("EDServer");
  SEPort = upDown();
  SEPort->setObjectName("SEPort");
  EDUser = new QLineEdit;
  EDUser->setObjectName("EDUser");
  EDPassword = new QLineEdit;
  EDPassword->setObjectName("EDPassword");
  EDPassword->setEchoMode(QLineEdit::Password);
  EDAddress = new QLineEdit;
  EDAddress->setObjectName("EDAddress");
  SEInterval = upDown();
  SEInterval->setObjectName("SEInterval");

  auto* form = new QFormLayout;
  form->addRow(QStringLiteral("POP3 邮件服务器:"), EDServer);
  form->addRow(QStringLiteral("端口:"), SEPort);
  form->addRow(QStringLiteral("POP3 邮箱帐号:"), EDUser);
  form->addRow(QStringLiteral("密码:"), EDPassword);
  form->addRow(QStringLiteral("网址:"), EDAddress);
  form->addRow(QStringLiteral("间隔时间:"), SEInterval);

  BtnOk = new QPushButton(QStringLiteral("确定"));
  BtnOk->setObjectName("BtnOk");
  BtnOk->setDefault(true);
  BtnCancel = new QPushButton(QStringLiteral("取消"));
  BtnCancel->setObjectName("BtnCancel");
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(BtnOk);
  buttons->addWidget(BtnCancel);
  auto* root = new QVBoxLayout(this);
  root->addLayout(form);
  root->addLayout(buttons);
  connect(BtnOk, &QPushButton::clicked, this, &TPop3ServerForm::accept);
  connect(BtnCancel, &QPushButton::clicked, this, &TPop3ServerForm::reject);

  const MailSettings& s = mail_.settings();
  EDServer->setText(s.host);
  SEPort->setValue(s.port);
  EDUser->setText(s.user);
  EDPassword->setText(s.password);
  EDAddress->setText(s.webMailAddress);
  SEInterval->setValue(s.interval);

  adjustSize();
  // Needs the size from adjustSize(). On a free area of 1920x1080 a 400x300 dialog lands at
  // (959,539) - (199,149) = (760,390).
  move(screen()->availableGeometry().center() - rect().center());  // centred on the desktop

  refuse = [this](const QString& text) { QMessageBox::information(this, QStringLiteral("提示"), text); };
}

Pop3FormFields TPop3ServerForm::fields() const {
  return {EDServer->text(), SEPort->text(), EDUser->text(),
          EDPassword->text(), EDAddress->text(), SEInterval->text()};
}

void TPop3ServerForm::accept() {
  const Pop3FormFields f = fields();
  const QString refusal = checkPop3Form(f);
  if (!refusal.isEmpty()) {
    // An emptied std::function would throw when called, hence the test.
    if (refuse) refuse(refusal);
    return;
  }
  mail_.applyForm(f);
  // Ends exec() with Accepted; the early return above skips it, which keeps the dialog open.
  QDialog::accept();
}

bool openMailSettings(MailCheck& mail, QWidget* parent) {
  TPop3ServerForm form(mail, parent);
  // Cancelling leaves settings and polling untouched.
  if (form.exec() != QDialog::Accepted) return false;
  mail.restart();
  return true;
}

}  // namespace mirelo::client
