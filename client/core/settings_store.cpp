/*
 * Maps a key and a value name to one QSettings path, "key/name", on whichever backend open()
 * chose. Reads, writes and removals first pass the name through storedName(), so a different
 * casing still reaches the existing entry. The listings enter the key as a group and leave it
 * before returning, because the group is state of the shared QSettings object and would prefix
 * later paths.
 */
#include "client/core/settings_store.h"

#include <QSettings>

namespace mirelo::client {

SettingsStore::SettingsStore(std::unique_ptr<QSettings> settings) : s_(std::move(settings)) {}
SettingsStore::~SettingsStore() = default;

std::unique_ptr<SettingsStore> SettingsStore::open(const QString& iniPath) {
  if (!iniPath.isEmpty())
    return std::make_unique<SettingsStore>(std::make_unique<QSettings>(iniPath, QSettings::IniFormat));
#ifdef Q_OS_WIN
  return std::make_unique<SettingsStore>(
      std::make_unique<QSettings>(QStringLiteral("HKEY_CURRENT_USER\\Software\\ZOVEROZA"), QSettings::NativeFormat));
#else
  return std::make_unique<SettingsStore>(std::make_unique<QSettings>(
      QSettings::IniFormat, QSettings::UserScope, QStringLiteral("ZOVEROZA"), QStringLiteral("Mirelo")));
#endif
}

// The first spelling that matches wins. With "hostname" stored under "Login", writing "HostName"
// goes to "Login/hostname" and adds no second entry; with nothing stored, the caller's spelling is
// used.
QString SettingsStore::storedName(const QString& key, const QString& name) const {
  s_->beginGroup(key);
  const QStringList keys = s_->childKeys();
  s_->endGroup();
  for (const QString& k : keys)
    if (k.compare(name, Qt::CaseInsensitive) == 0) return k;
  return name;
}

std::optional<QString> SettingsStore::read(const QString& key, const QString& name) const {
  const QString path = key + '/' + storedName(key, name);
  // Keeps a missing value apart from one stored as empty text, since both would convert to an
  // empty string.
  if (!s_->contains(path)) return std::nullopt;
  return s_->value(path).toString();
}

void SettingsStore::write(const QString& key, const QString& name, const QVariant& value) {
  s_->setValue(key + '/' + storedName(key, name), value);
}

void SettingsStore::remove(const QString& key, const QString& name) {
  s_->remove(key + '/' + storedName(key, name));
}

QStringList SettingsStore::names(const QString& key) const {
  s_->beginGroup(key);
  QStringList r = s_->childKeys();
  s_->endGroup();
  return r;
}

QStringList SettingsStore::subkeys(const QString& key) const {
  s_->beginGroup(key);
  QStringList r = s_->childGroups();
  s_->endGroup();
  return r;
}

void SettingsStore::sync() { s_->sync(); }
QString SettingsStore::location() const { return s_->fileName(); }

}  // namespace mirelo::client
