// The office windows choose recipients through the contact tree's own picker (TSelUserForm): this
// adapter opens it with the caller's scope and mode and hands back the ticked departments and
// accounts in tree order. Main thread only.
#pragma once

#include <QString>

#include "client/office/ui/office_forms.h"

namespace mirelo::client {

class Directory;
class SettingsStore;

class ContactsPicker : public RecipientPicker {
 public:
  // `loginName` reads the login in use when the picker opens (its local groups live under it).
  ContactsPicker(Directory& directory, SettingsStore& store, std::function<QString()> loginName)
      : directory_(directory), store_(store), loginName_(std::move(loginName)) {}
  void pick(QWidget* parent, int scope, int mode,
            std::function<void(bool ok, const std::vector<PickedNode>& ticked)> done) override;

 private:
  Directory& directory_;
  SettingsStore& store_;
  std::function<QString()> loginName_;
};

}  // namespace mirelo::client
