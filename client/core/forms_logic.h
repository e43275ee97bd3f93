// The checks and value rules behind the client's dialogs, kept apart from the widgets so they
// run without a window.
#pragma once

#include <QString>
#include <optional>

namespace mirelo::client {

class SettingsStore;
class PasswordVault;
struct TClientSettings;

// ---- settings dialog (TSystemSetForm) ----

struct SystemSetInput {
  QString host;
  QString port;
  int proxyCategory = 0;
  QString proxyAddress;
  QString proxyPort;
  bool dontAutoConnect = false;
  QString autoConnectInterval;
};

// The first refusal of "确定", or nothing when every value is acceptable.
std::optional<QString> checkSystemSettings(const SystemSetInput& in);
// The text of the port field for a stored port ("9413" for 0 or nothing).
QString portShown(int storedPort);
// The proxy port a change of proxy type puts into its field.
QString proxyPortForCategory(int category);

// ---- login panel ----

enum class LoginAction { AskForName, Nothing, Proceed };
LoginAction loginButtonAction(const QString& name, const QString& password);

struct PanelValues {
  QString name, password, presence;
  bool savePassword = false;
};
// Stores the login panel's values under "Login" and into the settings record.
void storePanelValues(SettingsStore& store, PasswordVault* vault, TClientSettings& s, const PanelValues& v);

// ---- password dialog (TChangeNameAndPasswordForm) ----

struct NamePasswordInput {
  QString displayName, oldPassword, newPassword, confirm;
};
std::optional<QString> checkNamePassword(const NamePasswordInput& in, const QString& passwordInUse);

}  // namespace mirelo::client
