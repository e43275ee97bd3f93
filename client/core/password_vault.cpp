/*
 * Keeps a login password enciphered in the settings until the system's secret store has taken it
 * over. Saving writes the settings first, then starts a keychain job whose success replaces the
 * enciphered value with the marker "keychain" under "PasswordStore". Clearing uses that marker to
 * decide whether a keychain entry must be deleted too. The jobs finish later through the event
 * loop, are children of the vault and delete themselves.
 */
#include "client/core/password_vault.h"

#include <qt6keychain/keychain.h>

#include "client/core/settings_store.h"
#include "protocol/des_str.h"

namespace mirelo::client {

PasswordVault::PasswordVault(SettingsStore& store, bool useKeychain, QObject* parent)
    : QObject(parent), store_(store), useKeychain_(useKeychain) {}

void PasswordVault::save(const QString& user, const QString& password, std::function<void(bool)> done) {
  QString hex;
  try {
    hex = QString::fromStdString(mirelo::DesEncryptHex(password.toStdString(), mirelo::ChatKey));
  } catch (const std::exception&) {
    hex.clear();
  }
  store_.write("Login", "Password", hex);
  store_.remove("Login", "PasswordStore");
  store_.sync();
  if (!useKeychain_) {
    if (done) done(false);
    return;
  }
  auto* job = new QKeychain::WritePasswordJob(serviceName(), this);
  job->setAutoDelete(true);
  job->setKey(user);
  job->setTextData(password);
  connect(job, &QKeychain::Job::finished, this, [this, done](QKeychain::Job* j) {
    const bool ok = j->error() == QKeychain::NoError;
    if (ok) {
      // Reached only when the keychain accepted the password; after an error the enciphered value
      // written above stays.
      store_.write("Login", "Password", QString());
      store_.write("Login", "PasswordStore", "keychain");
      store_.sync();
    }
    if (done) done(ok);
  });
  job->start();
}

void PasswordVault::clear(const QString& user) {
  // Must be read before the marker is removed below, or the keychain entry would never be deleted.
  const bool wasInKeychain = store_.read("Login", "PasswordStore").value_or(QString()) == QLatin1String("keychain");
  store_.write("Login", "Password", QString());
  store_.remove("Login", "PasswordStore");
  store_.sync();
  if (!useKeychain_ || !wasInKeychain) return;
  auto* job = new QKeychain::DeletePasswordJob(serviceName(), this);
  job->setAutoDelete(true);
  job->setKey(user);
  job->start();
}

void PasswordVault::load(const QString& user, std::function<void(const QString&)> done) {
  // Here done runs before load returns, and gets an empty string even if the settings hold an
  // enciphered value.
  if (!useKeychain_) {
    done({});
    return;
  }
  auto* job = new QKeychain::ReadPasswordJob(serviceName(), this);
  job->setAutoDelete(true);
  job->setKey(user);
  connect(job, &QKeychain::Job::finished, this, [done](QKeychain::Job* j) {
    auto* r = static_cast<QKeychain::ReadPasswordJob*>(j);
    done(r->error() == QKeychain::NoError ? r->textData() : QString());
  });
  job->start();
}

}  // namespace mirelo::client
