// The login panel that covers the main window while the user is not logged in (spLogin).
#pragma once

#include <QWidget>

class QLabel;
class QLineEdit;
class QCheckBox;
class QPushButton;
class QProgressBar;
class QMenu;
class QPlainTextEdit;
class QActionGroup;

namespace mirelo::client {

class LoginPanel : public QWidget {
  Q_OBJECT
 public:
  explicit LoginPanel(QWidget* parent = nullptr);

  QLineEdit* EDUserName = nullptr;
  QLineEdit* EDPassword = nullptr;
  QLabel* slLogin = nullptr;  // the presence link
  QLabel* ImgState = nullptr;  // the tray icon of the chosen presence
  QCheckBox* CBSavePass = nullptr;
  QPushButton* BtnLogin = nullptr;
  QLabel* LinkSettings = nullptr;
  QProgressBar* Gauge = nullptr;
  QWidget* StatusStrip = nullptr;
  QLabel* StatusLabel = nullptr;
  QLabel* LinkCancel = nullptr;
  QLabel* Caption = nullptr;
  QLabel* Picture = nullptr;
  QPlainTextEdit* Memo = nullptr;
  QLabel* Notice = nullptr;  // the last connection or login message, also where no tray exists
  QMenu* PresenceMenu = nullptr;

  QString presence() const;
  void setPresence(const QString& caption);
  void setCaption(const QString& text);
  void setPicture(const QString& path);
  // Progress while connecting; maximum 0 hides nothing but shows an empty gauge.
  void showProgress(const QString& caption, int position, int maximum);
  void hideProgress();
  void showNotice(const QString& title, const QString& text, bool error);

 signals:
  void loginClicked();
  void settingsClicked();
  void cancelClicked();

 private:
  QActionGroup* presenceGroup_ = nullptr;
};

}  // namespace mirelo::client
