/*
 * Opens the contact tree's dialog without blocking and answers through the caller's callback when
 * it finishes: the ticked nodes on acceptance, otherwise false with an empty list.
 */
#include "client/app/contacts_picker.h"

#include "client/contacts/ui/sel_user_form.h"

namespace mirelo::client {

void ContactsPicker::pick(QWidget* parent, int scope, int mode,
                          std::function<void(bool, const std::vector<PickedNode>&)> done) {
  auto* form = new TSelUserForm(directory_, &store_, loginName_(), parent);
  form->setAttribute(Qt::WA_DeleteOnClose);
  form->PickScope = scope;
  form->PickMode = mode;
  // The connection owns done and ends with the form, which deletes itself on closing, so the ticks
  // are copied out here.
  QObject::connect(form, &QDialog::finished, form, [form, done = std::move(done)](int result) {
    std::vector<PickedNode> ticked;
    if (result == QDialog::Accepted) {
      for (const ContactTreeModel::Picked& p : form->checkedNodes()) {
        if (p.dept)
          ticked.push_back({true, p.dept->DeptID, QString::fromStdString(p.dept->DeptName)});
        else if (p.account)
          ticked.push_back({false, p.account->UserID, QString::fromStdString(p.account->UserName)});
      }
    }
    done(result == QDialog::Accepted, ticked);
  });
  form->open();
}

}  // namespace mirelo::client
