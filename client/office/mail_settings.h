// The per-user mail settings ("<login name>/Init": POP3Server, POP3Port, POP3User, POP3Pass, http,
// PopTime, FName), the checks of the mail settings dialog, and the POP3 password's place: the
// system's secret store when one answers, enciphered in the settings otherwise (as the login
// password).
//
// Threading: main thread only (the settings store and QtKeychain's jobs live there).
#pragma once

#include <QObject>
#include <QString>
#include <functional>

namespace mirelo::client {

class SettingsStore;

inline const QString kMailDefaultFieldNames = QStringLiteral("用户名,邮箱名,帐号");
inline constexpr int kMailDefaultInterval = 60;  // seconds
inline constexpr int kMailDefaultPort = 110;

struct MailSettings {
  QString host;  // empty: the mail check is not set up
  int port = kMailDefaultPort;
  QString user;
  QString password;        // clear text, in memory only
  QString webMailAddress;  // "http"
  int interval = kMailDefaultInterval;  // seconds between two checks
  QString caFile;          // optional "POP3CAFile": certificates to trust for POP3 over TLS
};

struct MailSettingsRead {
  bool configured = false;       // "POP3Server" holds something
  bool passwordInVault = false;  // fetch the password with MailPasswordStore::load
  QString error;                 // a stored value that could not be used (the port), else empty
};

// Reads the mail values of `login` into `s` when "POP3Server" is set; leaves `s` as it is otherwise.
// A "PopTime" that is empty, 0 or not a number gives 60 seconds; a "POP3Port" that is not a number
// keeps the port in `s` and says so in `error`.
MailSettingsRead readMailSettings(const SettingsStore& store, const QString& login, MailSettings& s);

// The dialog's fields as typed.
struct Pop3FormFields {
  QString server, port, user, password, address, interval;
};
// The first refusal of the dialog's checks, in their order, or empty when the fields pass.
QString checkPop3Form(const Pop3FormFields& f);
// Writes the fields (trimmed; the password enciphered) to "<login>/Init" and returns the settings
// they give: the interval as a number, 60 when it is not one. Call after checkPop3Form passed.
MailSettings writeMailSettings(SettingsStore& store, const QString& login, const Pop3FormFields& f);

// "FName" of `login`, or the default list when it is empty.
QString readMailFieldNames(const SettingsStore& store, const QString& login);
void writeMailFieldNames(SettingsStore& store, const QString& login, const QString& names);

// Where the POP3 password lives: written enciphered to "POP3Pass" first and moved to the secret
// store (service "Mirelo", key "<login>/POP3") once it accepted it, marked by "POP3PassStore".
class MailPasswordStore : public QObject {
  Q_OBJECT
 public:
  MailPasswordStore(SettingsStore& store, bool useKeychain, QObject* parent = nullptr);

  // done(true) once the password sits in the secret store, done(false) when it stays enciphered.
  void save(const QString& login, const QString& password, std::function<void(bool)> done = {});
  // The password kept in the secret store (empty when there is none or it does not answer).
  void load(const QString& login, std::function<void(const QString&)> done);

  bool keychainEnabled() const { return useKeychain_; }
  static QString keychainKey(const QString& login) { return login + QStringLiteral("/POP3"); }

 private:
  SettingsStore& store_;
  bool useKeychain_;
};

}  // namespace mirelo::client
