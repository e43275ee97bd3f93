// "更改呢称/密码" (TChangeNameAndPasswordForm): sends the new display name and password and
// waits, on a timer, for the server's rename notice about the own account.
#pragma once

#include <QDialog>
#include <QTimer>
#include <functional>

class QLineEdit;
class QPushButton;

namespace mirelo::client {

class ClientSession;
class Directory;

class TChangeNameAndPasswordForm : public QDialog {
  Q_OBJECT
 public:
  TChangeNameAndPasswordForm(ClientSession& session, Directory& directory, QWidget* parent = nullptr);

  std::function<void(const QString& caption, const QString& text)> notify;
  int checkIntervalMs = 30;
  int maxChecks = 200;

  QLineEdit* EDName = nullptr;
  QLineEdit* EDOldPassword = nullptr;
  QLineEdit* EDNewPassword = nullptr;
  QLineEdit* EDConfirm = nullptr;
  QPushButton* BtnUpdate = nullptr;
  QPushButton* BtnClose = nullptr;

  void UpdateClick();
  bool waiting() const { return waitTimer_.isActive(); }

 signals:
  void updateDone(bool success);

 private:
  void check();
  void endWait();

  ClientSession& session_;
  Directory& directory_;
  QTimer waitTimer_;
  int checks_ = 0;
  std::string sentName_, previousName_, newPassword_;
};

}  // namespace mirelo::client
