// The desktop session the client runs in and the desktop's services on the session bus.
//
// X11 lets a program read the screen, the input idle time and grab keys by itself; a Wayland
// session does not, and offers those things as services instead: the desktop portal
// (org.freedesktop.portal.Desktop: screenshots, global shortcuts), the idle monitors of GNOME and
// KDE and the notification server. `PortalRequest` runs one portal call to its answer.
//
// Threading: main thread; every D-Bus call is asynchronous except the question whether a name is
// on the bus, which the bus daemon answers at once.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariantMap>

namespace mirelo::client {

enum class DesktopKind { X11, Wayland, Other };

// From the Qt platform the application runs on: "xcb" is X11, "wayland…" Wayland, the rest
// (offscreen, minimal) neither.
DesktopKind desktopKind();
inline bool waylandSession() { return desktopKind() == DesktopKind::Wayland; }

// Whether `name` is owned on `bus` now (false when the bus is not reachable).
bool busHasName(const QDBusConnection& bus, const QString& name);
// Whether `name` is owned or can be started on `bus` (portals and notification servers are
// usually started by the bus on the first call).
bool busOffers(const QDBusConnection& bus, const QString& name);

// The desktop portal's bus name and object.
inline constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

// One call of the portal that answers through a Request object: the options map (the last
// argument) gets a fresh "handle_token", the Request's Response signal is listened to before the
// call goes out (so an early answer is not missed), and exactly one of `answered` or `failed` is
// emitted; then the object deletes itself.
class PortalRequest : public QObject {
  Q_OBJECT
 public:
  // `args` ends with the options map. Starts at once.
  PortalRequest(QDBusConnection bus, const QString& interface, const QString& method, QVariantList args,
                QObject* parent = nullptr);

  // The object path the portal is expected to answer on.
  QString requestPath() const { return path_; }
  // A new token (letters, digits and underscores, as the portal wants it).
  static QString newToken();

 signals:
  // response 0: success, 1: the user cancelled, 2: otherwise ended.
  void answered(uint response, const QVariantMap& results);
  // The call itself failed (no portal, no such interface): the D-Bus error text.
  void failed(const QString& error);

 private slots:
  void onResponse(uint response, const QVariantMap& results);

 private:
  void listen(const QString& path);
  void unlisten();

  QDBusConnection bus_;
  QString path_;
  bool done_ = false;
};

}  // namespace mirelo::client
