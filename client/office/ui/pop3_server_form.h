// TPop3ServerForm: the mail settings dialog ("POP3 邮件检测设置"). It shows the mail check's
// settings, refuses incomplete fields with a message box, and on OK stores and applies them.
//
// Threading: main thread.
#pragma once

#include <QDialog>
#include <functional>

class QLineEdit;
class QSpinBox;
class QPushButton;

namespace mirelo::client {

class MailCheck;
struct Pop3FormFields;

class TPop3ServerForm : public QDialog {
  Q_OBJECT
 public:
  explicit TPop3ServerForm(MailCheck& mail, QWidget* parent = nullptr);

  QLineEdit* EDServer = nullptr;
  QSpinBox* SEPort = nullptr;
  QLineEdit* EDUser = nullptr;
  QLineEdit* EDPassword = nullptr;
  QLineEdit* EDAddress = nullptr;
  QSpinBox* SEInterval = nullptr;
  QPushButton* BtnOk = nullptr;
  QPushButton* BtnCancel = nullptr;

  Pop3FormFields fields() const;
  // Shows a refusal; tests replace it to read the text instead of a message box.
  std::function<void(const QString&)> refuse;

 public slots:
  void accept() override;

 private:
  MailCheck& mail_;
};

// The dialog modally, as from the menu: on OK polling restarts with the new settings.
// Returns whether OK was pressed.
bool openMailSettings(MailCheck& mail, QWidget* parent);

}  // namespace mirelo::client
