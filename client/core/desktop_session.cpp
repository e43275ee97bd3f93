/*
 * Tells which desktop the program runs on, asks the session bus about service names, and carries a
 * portal call through to its answer. A PortalRequest subscribes to the expected answer path first
 * and then sends the call. The method reply can only report an error or correct the path, while
 * the result comes through onResponse. Whichever ends the request first sets `done_`, which
 * silences the other.
 */
#include "client/core/desktop_session.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QGuiApplication>
#include <QRandomGenerator>

namespace mirelo::client {

DesktopKind desktopKind() {
  const QString p = QGuiApplication::platformName();
  if (p == QLatin1String("xcb")) return DesktopKind::X11;
  if (p.startsWith(QLatin1String("wayland"))) return DesktopKind::Wayland;
  return DesktopKind::Other;
}

bool busHasName(const QDBusConnection& bus, const QString& name) {
  if (!bus.isConnected() || !bus.interface()) return false;
  const QDBusReply<bool> r = bus.interface()->isServiceRegistered(name);
  return r.isValid() && r.value();
}

bool busOffers(const QDBusConnection& bus, const QString& name) {
  if (busHasName(bus, name)) return true;
  // The first test is false both for a name without an owner and for an unreachable bus, so the
  // connection is checked again before the interface is used.
  if (!bus.isConnected() || !bus.interface()) return false;
  const QDBusReply<QStringList> r = bus.interface()->activatableServiceNames();
  return r.isValid() && r.value().contains(name);
}

QString PortalRequest::newToken() {
  static quint32 serial = 0;
  // The counter keeps tokens distinct within this process even if the random number repeats.
  return QStringLiteral("mirelo%1_%2").arg(++serial).arg(QRandomGenerator::global()->generate());
}

PortalRequest::PortalRequest(QDBusConnection bus, const QString& interface, const QString& method,
                             QVariantList args, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {
  const QString token = newToken();
  // The Request object lives at .../request/<our unique name without ':' and '.' as '_'>/<token>.
  QString sender = bus_.baseService();
  // A unique name such as ":1.42" becomes "1_42".
  sender.remove(0, sender.startsWith(QLatin1Char(':')) ? 1 : 0).replace(QLatin1Char('.'), QLatin1Char('_'));
  path_ = QStringLiteral("%1/request/%2/%3").arg(QLatin1String(kPortalPath), sender, token);
  // With no arguments there is no last element to take, so an empty options map is started
  // instead.
  QVariantMap options = args.isEmpty() ? QVariantMap() : args.takeLast().toMap();
  options.insert(QStringLiteral("handle_token"), token);
  args.append(options);
  listen(path_);

  QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(kPortalService), QLatin1String(kPortalPath),
                                                     interface, method);
  call.setArguments(args);
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    // The Response signal can arrive before the method reply; the request is then finished and the
    // reply is ignored.
    if (done_) return;
    const QDBusPendingReply<QDBusObjectPath> reply = *w;
    if (reply.isError()) {
      done_ = true;
      unlisten();
      emit failed(reply.error().message().isEmpty() ? reply.error().name() : reply.error().message());
      deleteLater();
      return;
    }
    // Older portals choose the path themselves: follow the one they name.
    const QString actual = reply.value().path();
    if (!actual.isEmpty() && actual != path_) {
      // `unlisten` works on `path_`, so the old subscription must go before the new path is
      // stored.
      unlisten();
      path_ = actual;
      listen(path_);
    }
  });
}

void PortalRequest::listen(const QString& path) {
  bus_.connect(QLatin1String(kPortalService), path, QStringLiteral("org.freedesktop.portal.Request"),
               QStringLiteral("Response"), this, SLOT(onResponse(uint, QVariantMap)));
}

void PortalRequest::unlisten() {
  bus_.disconnect(QLatin1String(kPortalService), path_, QStringLiteral("org.freedesktop.portal.Request"),
                  QStringLiteral("Response"), this, SLOT(onResponse(uint, QVariantMap)));
}

void PortalRequest::onResponse(uint response, const QVariantMap& results) {
  if (done_) return;
  // Set before emitting, so a second Response cannot be reported. Deletion is deferred because
  // this object's own slot is still running.
  done_ = true;
  unlisten();
  emit answered(response, results);
  deleteLater();
}

}  // namespace mirelo::client
