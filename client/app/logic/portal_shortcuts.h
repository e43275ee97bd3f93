// Global shortcuts in a Wayland session, where a program cannot grab keys: the desktop portal's
// GlobalShortcuts interface. A session is made (CreateSession), the shortcuts are bound to it with
// the keys we would like (BindShortcuts; the desktop may ask the user or choose other keys), and
// the portal's Activated signal names the shortcut pressed. Desktops without the interface (GNOME
// before 47) leave the hot keys unavailable, which `status()` says.
//
// Threading: main thread; every call is asynchronous.
#pragma once

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>
#include <vector>

namespace mirelo::client {

class PortalShortcuts : public QObject {
  Q_OBJECT
 public:
  struct Shortcut {
    int id;
    QString name;         // the portal's id of it
    QString description;  // shown by the desktop
    QString trigger;      // the keys we would like, e.g. "CTRL+ALT+z"
  };
  enum class State { Idle, Binding, Bound, Unavailable };

  explicit PortalShortcuts(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);

  // Asks the portal for `shortcuts` (once; a second call while binding or bound does nothing).
  void bind(std::vector<Shortcut> shortcuts);
  State state() const { return state_; }
  // Why they are unavailable (empty otherwise).
  QString error() const { return error_; }
  // The keys the desktop bound, as it describes them ("" while unknown), by id.
  QString boundTrigger(int id) const;

 signals:
  void activated(int id);
  void stateChanged(PortalShortcuts::State state);

 private slots:
  void onActivated(const QDBusObjectPath& session, const QString& shortcut, qulonglong timestamp,
                   const QVariantMap& options);

 private:
  void fail(const QString& why);
  void createSession();
  void bindShortcuts();

  QDBusConnection bus_;
  std::vector<Shortcut> shortcuts_;
  std::vector<std::pair<QString, QString>> bound_;  // portal id, trigger description
  QString session_;
  State state_ = State::Idle;
  QString error_;
};

}  // namespace mirelo::client
