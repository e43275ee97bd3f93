// The settings dialog "系统设置" (TSystemSetForm): basic, server and appearance tabs, and what
// works on this desktop.
#pragma once

#include <QDialog>
#include <functional>
#include <vector>

#include "client/app/logic/desktop_features.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;

namespace mirelo::client {

class SettingsStore;
struct TClientSettings;
struct Folders;

class TSystemSetForm : public QDialog {
  Q_OBJECT
 public:
  TSystemSetForm(SettingsStore& store, TClientSettings& settings, const Folders& folders,
                 QWidget* parent = nullptr);

  // How refusals and notices are shown (a message box by default; tests record them).
  std::function<void(const QString& caption, const QString& text)> notify;
  // Called with a colour whenever the appearance tab changes the theme colour.
  std::function<void(std::uint32_t colour)> applyColour;
  // Path of the program written into the autostart entry.
  QString programPath;

  // Whether the last accepted "确定" changed the server host, a port or encryption.
  bool serverChanged() const { return serverChanged_; }

  QTabWidget* Tabs = nullptr;
  // basic
  QSpinBox* SEMsgTime = nullptr;
  QLineEdit* EDMsgSound = nullptr;
  QPushButton* BtnPickSound = nullptr;
  QPushButton* BtnPlaySound = nullptr;
  QCheckBox* CBDontPlaySound = nullptr;
  QLineEdit* EDAutoConnect = nullptr;
  QCheckBox* CBDontAutoConnect = nullptr;
  QCheckBox* CBRunAtLogin = nullptr;
  // server
  QLineEdit* EDHostName = nullptr;
  QLineEdit* EDServerPort = nullptr;
  QCheckBox* CBEncrypted = nullptr;   // "加密连接"
  QLineEdit* EDTlsPort = nullptr;
  QPushButton* BtnForgetTrust = nullptr;  // forgets the server's trusted certificates
  QComboBox* CBProxyCategory = nullptr;
  QGroupBox* GBProxy = nullptr;
  QLineEdit* EDProxyAddress = nullptr;
  QLineEdit* EDProxyPort = nullptr;
  QLineEdit* EDProxyUser = nullptr;
  QLineEdit* EDProxyPassword = nullptr;
  // appearance
  QPushButton* BtnApply = nullptr;
  QPushButton* BtnMore = nullptr;
  QPushButton* BtnDefault = nullptr;
  QPushButton* BtnLoginPicture = nullptr;
  std::uint32_t gridColour() const { return gridColour_; }
  void setGridColour(std::uint32_t c) { gridColour_ = c; }

  // desktop: one line per feature that depends on the desktop (what works, or why not)
  QWidget* DesktopTab = nullptr;
  std::vector<QLabel*> DesktopLines;
  void showDesktopFeatures(const std::vector<DesktopFeature>& features);

  // "确定": checks, stores and closes; false (dialog stays open) on a refusal.
  bool OkClick();
  // The appearance algorithm for one colour; false when the files could not be written.
  bool applyTheme(std::uint32_t colour, bool restoreDefault);

 private:
  void fill();
  void syncEnabled();

  SettingsStore& store_;
  TClientSettings& s_;
  const Folders& folders_;
  std::uint32_t gridColour_;
  bool serverChanged_ = false;
};

// The thirteen skin bitmaps tinted by the appearance tab.
extern const char* const kSkinBitmaps[13];

}  // namespace mirelo::client
