/*
 * Builds a modal dialog of read-only fields from one account record; the values are copied in at
 * construction and not refreshed later.
 */
#include "client/app/user_detail_form.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace mirelo::client {

TFUserDetail::TFUserDetail(const TEmployeeInfo& a, const QString& deptName, QWidget* parent) : QDialog(parent) {
  setObjectName("TFUserDetail");
  setWindowTitle(QStringLiteral("用户资料"));
  setModal(true);
  auto* form = new QFormLayout;
  form->setLabelAlignment(Qt::AlignRight);
  // Line edits rather than labels, so the text can still be selected and copied. They have no
  // parent yet: adding the form to the dialog's own layout below gives them one, and with it their
  // owner.
  auto field = [&](const QString& label, const QString& value) {
    auto* e = new QLineEdit(value);
    e->setReadOnly(true);
    e->setMinimumWidth(190);
    form->addRow(label, e);
    return e;
  };
  EDUserCode = field(QStringLiteral("用户代号:"), QString::fromStdString(a.UserCode));
  EDUserName = field(QStringLiteral("用户名称:"), QString::fromStdString(a.UserName));
  EDDeptName = field(QStringLiteral("部门名称:"), deptName);
  EDLocalIP = field(QStringLiteral("本地IP:"), QString::fromStdString(a.LocalIP));
  EDPeerIP = field(QStringLiteral("外部IP:"), QString::fromStdString(a.PeerIP));
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
  buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("确定"));
  // Accepting hides the dialog but does not delete it.
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  auto* v = new QVBoxLayout(this);
  v->addLayout(form);
  v->addWidget(buttons);
}

}  // namespace mirelo::client
