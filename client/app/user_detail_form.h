// The details dialog TFUserDetail ("用户资料"): code, name, department and the two addresses of
// one account, read-only. Modal, freed by its opener.
#pragma once

#include <QDialog>

#include "protocol/records.h"

class QLineEdit;

namespace mirelo::client {

class TFUserDetail : public QDialog {
  Q_OBJECT
 public:
  TFUserDetail(const TEmployeeInfo& account, const QString& deptName, QWidget* parent = nullptr);

  QLineEdit* EDUserCode = nullptr;
  QLineEdit* EDUserName = nullptr;
  QLineEdit* EDDeptName = nullptr;
  QLineEdit* EDLocalIP = nullptr;
  QLineEdit* EDPeerIP = nullptr;
};

}  // namespace mirelo::client
