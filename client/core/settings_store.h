// The client's settings tree: the registry on Windows, an INI file elsewhere, with the same key
// layout ("Login", "FormStore", "<login name>/Init", ...). Value names are matched without regard
// to case, as the registry does, so a hand-edited "hostname" is still found.
#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <memory>
#include <optional>

class QSettings;

namespace mirelo::client {

class SettingsStore {
 public:
  explicit SettingsStore(std::unique_ptr<QSettings> settings);
  ~SettingsStore();

  // The platform's store under the root Software\ZOVEROZA (on Linux an INI file under the user's
  // configuration folder), or an INI file at `iniPath` when it is not empty.
  static std::unique_ptr<SettingsStore> open(const QString& iniPath = {});

  // The value, or nothing when it does not exist.
  std::optional<QString> read(const QString& key, const QString& name) const;
  void write(const QString& key, const QString& name, const QVariant& value);
  void remove(const QString& key, const QString& name);
  bool contains(const QString& key, const QString& name) const { return read(key, name).has_value(); }

  QStringList names(const QString& key) const;
  QStringList subkeys(const QString& key) const;

  void sync();
  QString location() const;

 private:
  // The stored spelling of `name` under `key`, or `name` itself when absent.
  QString storedName(const QString& key, const QString& name) const;
  std::unique_ptr<QSettings> s_;
};

}  // namespace mirelo::client
