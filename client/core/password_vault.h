// Where the saved login password lives. The system's secret store (through QtKeychain) when one
// answers; otherwise the enciphered hexadecimal value under "Login"/"Password" that older clients
// read. The value is written enciphered first and moved into the secret store once it has
// accepted it, so a missing or slow secret store never loses the password.
#pragma once

#include <QObject>
#include <QString>
#include <functional>

namespace mirelo::client {

class SettingsStore;

class PasswordVault : public QObject {
  Q_OBJECT
 public:
  // `useKeychain` false keeps everything in the settings store (tests, machines without one).
  PasswordVault(SettingsStore& store, bool useKeychain, QObject* parent = nullptr);

  // Saves the password of `user`; done(true) once it sits in the secret store, done(false) when
  // it stays enciphered in the settings.
  void save(const QString& user, const QString& password, std::function<void(bool)> done = {});
  // Removes a saved password from both places.
  void clear(const QString& user);
  // Fetches the password kept in the secret store (empty when there is none).
  void load(const QString& user, std::function<void(const QString&)> done);

  bool keychainEnabled() const { return useKeychain_; }
  static QString serviceName() { return QStringLiteral("Mirelo"); }

 private:
  SettingsStore& store_;
  bool useKeychain_;
};

}  // namespace mirelo::client
