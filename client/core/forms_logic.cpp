/*
 * Checks what the user typed into the dialogs and stores the login panel's values. The check
 * functions change nothing and return the message for the first value they refuse, so the order of
 * the tests decides what the user reads. Storing writes both the settings store and the record in
 * memory.
 */
#include "client/core/forms_logic.h"

#include "client/core/client_settings.h"
#include "client/core/password_vault.h"
#include "client/core/settings_store.h"

namespace mirelo::client {
namespace {

// A decimal number as the dialog accepts it (optional sign, digits only).
std::optional<long long> number(const QString& text) {
  // Surrounding blanks are accepted; empty text, "12a" and numbers too large for the type leave
  // `ok` false.
  bool ok = false;
  const long long n = text.trimmed().toLongLong(&ok);
  if (!ok) return std::nullopt;
  return n;
}

}  // namespace

std::optional<QString> checkSystemSettings(const SystemSetInput& in) {
  if (in.host.trimmed().isEmpty()) return QStringLiteral("请输入服务器地址！");
  auto port = number(in.port);
  if (!port) return QStringLiteral("端口号必须为数字！");
  if (*port < 1 || *port > 32767) return QStringLiteral("端口号必须为大于0且小于32768的数字！");
  if (in.proxyCategory != 0) {
    if (in.proxyAddress.trimmed().isEmpty()) return QStringLiteral("请输入代理服务器地址！");
    auto pp = number(in.proxyPort);
    if (!pp) return QStringLiteral("代理服务器端口号必须为数字！");
    if (*pp < 1 || *pp > 32767) return QStringLiteral("代理服务器端口号必须为大于0且小于32768的数字！");
  }
  // The interval is checked only while automatic connection is on, so a leftover bad value does
  // not block the dialog.
  if (!in.dontAutoConnect) {
    auto iv = number(in.autoConnectInterval);
    if (!iv) return QStringLiteral("自动连接时间必须为数字！");
    if (*iv <= 0) return QStringLiteral("自动连接时间必须为大于0的数字！");
  }
  return std::nullopt;
}

QString portShown(int storedPort) { return QString::number(storedPort == 0 ? kDefaultServerPort : storedPort); }

QString proxyPortForCategory(int category) { return category == 4 ? QStringLiteral("808") : QStringLiteral("1080"); }

LoginAction loginButtonAction(const QString& name, const QString& password) {
  if (name.trimmed().isEmpty()) return LoginAction::AskForName;
  if (password.trimmed().isEmpty()) return LoginAction::Nothing;
  return LoginAction::Proceed;
}

void storePanelValues(SettingsStore& store, PasswordVault* vault, TClientSettings& s, const PanelValues& v) {
  const QString name = v.name.trimmed();
  const QString password = v.password.trimmed();
  store.write("Login", "UserName", name);
  if (v.savePassword) {
    store.write("Login", "SavePass", "1");
    store.write("Login", "LoginState", v.presence.trimmed());
    s.LoginState = v.presence.trimmed();
    // Without a vault from the caller, a temporary one over the same store does the work, so the
    // password is saved or cleared either way.
    if (vault)
      vault->save(name, password);
    else
      PasswordVault(store, false).save(name, password);
  } else {
    store.write("Login", "SavePass", "0");
    store.write("Login", "LoginState", kOnline);
    // The chosen presence applies to the record in memory, while the store receives `kOnline`.
    s.LoginState = v.presence.trimmed();
    if (vault)
      vault->clear(name);
    else
      PasswordVault(store, false).clear(name);
  }
  store.sync();
  s.SavePass = v.savePassword;
  s.UserName = name;
  s.Password = password;
}

std::optional<QString> checkNamePassword(const NamePasswordInput& in, const QString& passwordInUse) {
  if (in.displayName.trimmed().isEmpty()) return QStringLiteral("呢称不能为空！");
  // Three empty password fields mean that only the display name changes; text in one of them
  // demands the whole set.
  if (!in.oldPassword.isEmpty() || !in.newPassword.isEmpty() || !in.confirm.isEmpty()) {
    if (in.oldPassword.trimmed() != passwordInUse) return QStringLiteral("原密码输入错误！");
    if (in.newPassword.trimmed().isEmpty()) return QStringLiteral("密码不能为空！");
    // Compared untrimmed, so "abc" and "abc " do not match, although the old password is trimmed
    // before its comparison.
    if (in.newPassword != in.confirm) return QStringLiteral("两次输入的密码不一致！");
  }
  return std::nullopt;
}

}  // namespace mirelo::client
