/*
 * Carries a user's mail values between the settings store, the dialog's fields and MailSettings,
 * and looks after the POP3 password. The password is either enciphered in "POP3Pass" or kept in
 * the system's secret store, with "POP3PassStore" as the mark. readMailSettings goes by that mark
 * and leaves the password empty when it is there, so the caller has to follow with
 * MailPasswordStore::load. Saving writes the enciphered form first, and a keychain job blanks it
 * after success.
 */
#include "client/office/mail_settings.h"

#include <qt6keychain/keychain.h>

#include "client/core/settings_store.h"
#include "protocol/des_str.h"

namespace mirelo::client {

namespace {

QString initKey(const QString& login) { return login.trimmed() + QStringLiteral("/Init"); }

QString text(const SettingsStore& st, const QString& key, const QString& name) {
  return st.read(key, name).value_or(QString());
}

QString encipher(const QString& password) {
  try {
    return QString::fromStdString(mirelo::DesEncryptHex(password.toStdString(), mirelo::ChatKey));
  } catch (const std::exception&) {
    return {};
  }
}

// A value that cannot be deciphered reads as an empty password, so the other mail values still
// load.
QString decipher(const QString& hex) {
  try {
    return QString::fromStdString(mirelo::DesDecryptHex(hex.toStdString(), mirelo::ChatKey));
  } catch (const std::exception&) {
    return {};
  }
}

// "PopTime" is read with a "0" in front, so empty reads as 0; 0 and anything else unusable is 60.
int intervalFrom(const QString& value) {
  bool ok = false;
  // "5" becomes "05" and gives 5; "-5" becomes "0-5", which is no number and gives 60.
  const int n = (QStringLiteral("0") + value.trimmed()).toInt(&ok);
  return ok && n > 0 ? n : kMailDefaultInterval;
}

const QString kKeychainMark = QStringLiteral("keychain");

}  // namespace

MailSettingsRead readMailSettings(const SettingsStore& st, const QString& login, MailSettings& s) {
  MailSettingsRead r;
  if (login.trimmed().isEmpty()) return r;
  const QString key = initKey(login);
  const QString host = text(st, key, "POP3Server");
  if (host.isEmpty()) return r;
  r.configured = true;
  s.host = host;
  bool ok = false;
  const QString portText = text(st, key, "POP3Port").trimmed();
  const int port = portText.toInt(&ok);
  // The valid range is 1 to 65535. A stored 70000 parses as a number but still lands in the error
  // branch, and s keeps the port it came with.
  if (ok && port > 0 && port < 65536)
    s.port = port;
  else
    r.error = QStringLiteral("POP3Port \"%1\" is not a port number").arg(portText);
  s.user = text(st, key, "POP3User");
  if (text(st, key, "POP3PassStore") == kKeychainMark) {
    r.passwordInVault = true;
    s.password.clear();
  } else {
    s.password = decipher(text(st, key, "POP3Pass"));
  }
  s.webMailAddress = text(st, key, "http");
  s.interval = intervalFrom(text(st, key, "PopTime"));
  s.caFile = text(st, key, "POP3CAFile");
  return r;
}

QString checkPop3Form(const Pop3FormFields& f) {
  if (f.server.trimmed().isEmpty()) return QStringLiteral("请输入POP3 邮件服务器地址！");
  if (f.port.trimmed().isEmpty()) return QStringLiteral("请输入POP3 邮件服务器端口号！");
  bool ok = false;
  f.port.trimmed().toInt(&ok);
  if (!ok) return QStringLiteral("POP3 邮件服务器端口必须为数字！");
  if (f.user.trimmed().isEmpty()) return QStringLiteral("请输入POP3 邮件服务器帐号！");
  if (f.password.trimmed().isEmpty()) return QStringLiteral("请输入POP3 邮件服务器密码！");
  return {};
}

MailSettings writeMailSettings(SettingsStore& st, const QString& login, const Pop3FormFields& f) {
  const QString key = initKey(login);
  if (!login.trimmed().isEmpty()) {  // without a login the settings apply to this run only
    st.write(key, "POP3Server", f.server.trimmed());
    st.write(key, "POP3Port", f.port.trimmed());
    st.write(key, "POP3User", f.user.trimmed());
    st.write(key, "POP3Pass", encipher(f.password.trimmed()));
    // With the old mark left in place, readMailSettings would go on asking the secret store and
    // ignore the password just written.
    st.remove(key, "POP3PassStore");
    st.write(key, "http", f.address.trimmed());
    st.write(key, "PopTime", f.interval.trimmed());
    st.sync();
  }

  MailSettings s;
  s.host = f.server.trimmed();
  // Relies on checkPop3Form having passed: text that is no number would give port 0 here.
  s.port = f.port.trimmed().toInt();
  s.user = f.user.trimmed();
  s.password = f.password.trimmed();
  s.webMailAddress = f.address;
  bool ok = false;
  const int interval = f.interval.trimmed().toInt(&ok);
  s.interval = ok ? interval : kMailDefaultInterval;
  // The form has no field for this value, so it is read back from the store; otherwise applying
  // the form would drop it until the next load.
  s.caFile = login.trimmed().isEmpty() ? QString() : text(st, key, "POP3CAFile");
  return s;
}

QString readMailFieldNames(const SettingsStore& st, const QString& login) {
  const QString names = text(st, initKey(login), "FName");
  return names.isEmpty() ? kMailDefaultFieldNames : names;
}

void writeMailFieldNames(SettingsStore& st, const QString& login, const QString& names) {
  if (login.trimmed().isEmpty()) return;
  st.write(initKey(login), "FName", names.trimmed());
  st.sync();
}

MailPasswordStore::MailPasswordStore(SettingsStore& store, bool useKeychain, QObject* parent)
    : QObject(parent), store_(store), useKeychain_(useKeychain) {}

void MailPasswordStore::save(const QString& login, const QString& password, std::function<void(bool)> done) {
  if (login.trimmed().isEmpty()) {
    if (done) done(false);
    return;
  }
  const QString key = initKey(login);
  // Written before the keychain is tried, so the password is still stored if the job fails or
  // never finishes.
  store_.write(key, "POP3Pass", encipher(password));
  store_.remove(key, "POP3PassStore");
  store_.sync();
  if (!useKeychain_) {
    if (done) done(false);
    return;
  }
  // The job is a child of this object and its callback is bound to it, so destroying the store
  // also ends the wait for an answer.
  auto* job = new QKeychain::WritePasswordJob(QStringLiteral("Mirelo"), this);
  job->setAutoDelete(true);
  job->setKey(keychainKey(login.trimmed()));
  job->setTextData(password);
  connect(job, &QKeychain::Job::finished, this, [this, key, done](QKeychain::Job* j) {
    const bool ok = j->error() == QKeychain::NoError;
    if (ok) {
      // The plain settings copy is blanked only after the secret store took the password, and the
      // mark goes in with it, so a reader knows where to look.
      store_.write(key, "POP3Pass", QString());
      store_.write(key, "POP3PassStore", kKeychainMark);
      store_.sync();
    }
    if (done) done(ok);
  });
  job->start();
}

void MailPasswordStore::load(const QString& login, std::function<void(const QString&)> done) {
  // done runs before load() returns in this case, and later from the event loop otherwise. Unlike
  // in save(), it is called without a test and must be set.
  if (!useKeychain_) {
    done({});
    return;
  }
  auto* job = new QKeychain::ReadPasswordJob(QStringLiteral("Mirelo"), this);
  job->setAutoDelete(true);
  job->setKey(keychainKey(login.trimmed()));
  connect(job, &QKeychain::Job::finished, this, [done](QKeychain::Job* j) {
    auto* r = static_cast<QKeychain::ReadPasswordJob*>(j);
    // An error gives an empty password instead of no call, so a caller waiting for the answer is
    // released either way.
    done(r->error() == QKeychain::NoError ? r->textData() : QString());
  });
  job->start();
}

}  // namespace mirelo::client
