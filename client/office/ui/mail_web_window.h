// TFEmail: the web-mail window ("pop3 电子邮件查看"). A bar with the field-name list ("帐号名") and
// "设置", and a real browser that opens the web-mail address and logs in once by filling the
// page's login form through its DOM — only on pages of the configured web-mail host.
//
// Threading: main thread. The window frees itself when closed (it writes "FName" first).
#pragma once

#include <QWidget>

class QLineEdit;
class QPushButton;
class QWebEngineView;

namespace mirelo::client {

class MailCheck;

class TFEmail : public QWidget {
  Q_OBJECT
 public:
  explicit TFEmail(MailCheck& mail, QWidget* parent = nullptr);

  QLineEdit* EDFName = nullptr;
  QPushButton* BtnSettings = nullptr;
  QWebEngineView* Browser = nullptr;

  bool WebMailLoginPending = false;

 signals:
  // After each page that finished loading was looked at: `filled` when the login form was filled
  // and sent ("clicked" or "submitted" in `how`), otherwise why not ("other host", "too short",
  // "moved on", "nothing to send", "failed"). Filling looks at the top document only.
  void pageHandled(const QUrl& url, bool filled, const QString& how);

 protected:
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  void onLoadFinished(bool ok);

  MailCheck& mail_;
  bool opened_ = false;
  bool filling_ = false;  // a fill is under way for the current page
};

}  // namespace mirelo::client
