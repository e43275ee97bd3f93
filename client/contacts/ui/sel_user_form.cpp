#include "client/contacts/ui/sel_user_form.h"

#include "client/contacts/ui/contact_tree_view.h"

namespace mirelo::client {

TSelUserForm::TSelUserForm(Directory& d, SettingsStore* store, const QString& login, QWidget* parent)
    : QDialog(parent), model_(std::make_unique<ContactTreeModel>(d)) {
  model_->setGroupStore(store, login);
  setWindowTitle(QStringLiteral("选择用户"));
}
TSelUserForm::~TSelUserForm() = default;
void TSelUserForm::showEvent(QShowEvent* e) { QDialog::showEvent(e); }
void TSelUserForm::rebuild(ViewStyle) {}

}  // namespace mirelo::client
