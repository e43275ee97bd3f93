/*
 * Binds global shortcuts through the desktop portal in a chain of asynchronous steps: check that
 * the interface exists, create a session, bind the list, then turn Activated signals into
 * activated(id). Each step starts from the answer to the one before, and a failing step ends in
 * fail(). The portal knows shortcuts by name only, so the stored list translates between names and
 * the caller's ids.
 */
#include "client/app/logic/portal_shortcuts.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

#include "client/core/desktop_session.h"

namespace mirelo::client {
namespace {

const QString kInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");

// One entry of BindShortcuts' a(sa{sv}) and of its answer.
struct Entry {
  QString id;
  // Outgoing: description and preferred_trigger; in the answer, trigger_description is read from
  // it.
  QVariantMap props;
};
using Entries = QList<Entry>;

}  // namespace
}  // namespace mirelo::client

// The macro must stand at global scope and before the first use of the type in a QVariant, which
// is why the namespaces are closed and reopened around it.
Q_DECLARE_METATYPE(mirelo::client::Entry)

namespace mirelo::client {
namespace {

// The order of the fields fixes the wire signature (sa{sv}); the reading operator below must
// mirror it.
QDBusArgument& operator<<(QDBusArgument& a, const Entry& e) {
  a.beginStructure();
  a << e.id << e.props;
  a.endStructure();
  return a;
}

const QDBusArgument& operator>>(const QDBusArgument& a, Entry& e) {
  a.beginStructure();
  a >> e.id >> e.props;
  a.endStructure();
  return a;
}

void registerTypes() {
  // The static's initializer runs once per process, however many objects are constructed.
  static const bool done = [] {
    qDBusRegisterMetaType<Entry>();
    qDBusRegisterMetaType<Entries>();
    return true;
  }();
  (void)done;
}

}  // namespace

PortalShortcuts::PortalShortcuts(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {
  registerTypes();
}

void PortalShortcuts::fail(const QString& why) {
  // State and error are set before the signal, so a slot can read both. Unavailable does not block
  // bind(), so a later call may try again.
  state_ = State::Unavailable;
  error_ = why;
  qWarning("hot keys not registered: %s", qPrintable(why));
  emit stateChanged(state_);
}

void PortalShortcuts::bind(std::vector<Shortcut> shortcuts) {
  // A call during a running or finished binding is ignored, and its list is dropped.
  if (state_ == State::Binding || state_ == State::Bound) return;
  shortcuts_ = std::move(shortcuts);
  state_ = State::Binding;
  error_.clear();
  emit stateChanged(state_);
  if (!busOffers(bus_, QLatin1String(kPortalService))) return fail(QStringLiteral("此桌面没有桌面门户（xdg-desktop-portal）"));
  // Whether the portal has the interface at all: its "version" property.
  QDBusMessage m = QDBusMessage::createMethodCall(QLatin1String(kPortalService), QLatin1String(kPortalPath),
                                                  QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  m << kInterface << QStringLiteral("version");
  auto* w = new QDBusPendingCallWatcher(bus_.asyncCall(m), this);
  connect(w, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    // Only success or error counts; the version number itself is not looked at.
    if (w->isError()) return fail(QStringLiteral("此桌面不提供全局快捷键（GlobalShortcuts）"));
    createSession();
  });
}

void PortalShortcuts::createSession() {
  QVariantMap options;
  options.insert(QStringLiteral("session_handle_token"), PortalRequest::newToken());
  auto* r = new PortalRequest(bus_, kInterface, QStringLiteral("CreateSession"), {options}, this);
  connect(r, &PortalRequest::failed, this, [this](const QString& e) { fail(QStringLiteral("桌面拒绝了快捷键会话：") + e); });
  connect(r, &PortalRequest::answered, this, [this](uint response, const QVariantMap& results) {
    const QVariant handle = results.value(QStringLiteral("session_handle"));
    // The handle is accepted as an object path or as a plain string. A missing one becomes an
    // empty string and fails the test below.
    session_ = handle.canConvert<QDBusObjectPath>() ? handle.value<QDBusObjectPath>().path() : handle.toString();
    if (response != 0 || session_.isEmpty()) return fail(QStringLiteral("桌面没有建立快捷键会话"));
    // Subscribed before binding, so that no activation can arrive unheard once the shortcuts are
    // in force.
    bus_.connect(QLatin1String(kPortalService), QLatin1String(kPortalPath), kInterface, QStringLiteral("Activated"), this,
                 SLOT(onActivated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
    bindShortcuts();
  });
}

void PortalShortcuts::bindShortcuts() {
  Entries list;
  for (const Shortcut& s : shortcuts_) {
    QVariantMap props;
    props.insert(QStringLiteral("description"), s.description);
    // Only a preference: the desktop may assign another key, so the trigger in effect is taken
    // from the answer.
    props.insert(QStringLiteral("preferred_trigger"), s.trigger);
    list.push_back({s.name, props});
  }
  // The list can be marshalled only because the constructor has registered Entry and Entries with
  // Qt D-Bus.
  auto* r = new PortalRequest(bus_, kInterface, QStringLiteral("BindShortcuts"),
                              {QVariant::fromValue(QDBusObjectPath(session_)), QVariant::fromValue(list), QString(),
                               QVariantMap()},
                              this);
  connect(r, &PortalRequest::failed, this, [this](const QString& e) { fail(QStringLiteral("桌面拒绝了快捷键：") + e); });
  connect(r, &PortalRequest::answered, this, [this](uint response, const QVariantMap& results) {
    if (response != 0) return fail(response == 1 ? QStringLiteral("用户没有同意设置快捷键") : QStringLiteral("桌面没有设置快捷键"));
    bound_.clear();
    const QVariant v = results.value(QStringLiteral("shortcuts"));
    // A nested D-Bus structure arrives as an undecoded QDBusArgument and is unpacked through the
    // operator above. Without a list bound_ stays empty, yet the state still becomes Bound.
    if (v.canConvert<QDBusArgument>()) {
      Entries got;
      v.value<QDBusArgument>() >> got;
      for (const Entry& e : got)
        bound_.emplace_back(e.id, e.props.value(QStringLiteral("trigger_description")).toString());
    }
    state_ = State::Bound;
    emit stateChanged(state_);
  });
}

// Goes from id to name in the requested list, then from name to trigger in the desktop's answer;
// empty when either lookup finds nothing.
QString PortalShortcuts::boundTrigger(int id) const {
  for (const Shortcut& s : shortcuts_)
    if (s.id == id)
      for (const auto& [name, trigger] : bound_)
        if (name == s.name) return trigger;
  return {};
}

void PortalShortcuts::onActivated(const QDBusObjectPath& session, const QString& shortcut, qulonglong,
                                  const QVariantMap&) {
  // The signal carries its session's path, and activations belonging to another session are
  // ignored.
  if (state_ != State::Bound || session.path() != session_) return;
  for (const Shortcut& s : shortcuts_)
    if (s.name == shortcut) emit activated(s.id);
}

}  // namespace mirelo::client
