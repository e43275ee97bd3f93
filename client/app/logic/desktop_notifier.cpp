/*
 * Sends popups to the desktop's notification server over D-Bus and runs the caller's click when
 * the user activates one. Each show() sends an asynchronous Notify, and the number in its answer
 * ties later ActionInvoked and NotificationClosed signals to the stored click. The serial lets an
 * answer that a newer show() has overtaken be dropped.
 */
#include "client/app/logic/desktop_notifier.h"

#include <QDBusMessage>
#include <algorithm>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include "client/core/desktop_session.h"

namespace mirelo::client {
namespace {

const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

QDBusMessage call(const QString& method) {
  return QDBusMessage::createMethodCall(QLatin1String(DesktopNotifier::kService), QLatin1String(DesktopNotifier::kPath),
                                        kInterface, method);
}

}  // namespace

DesktopNotifier::DesktopNotifier(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {
  // Asked once here: available_ does not follow a server that comes or goes later.
  available_ = busOffers(bus_, QLatin1String(kService));
  if (!available_) return;
  bus_.connect(QLatin1String(kService), QLatin1String(kPath), kInterface, QStringLiteral("ActionInvoked"), this,
               SLOT(onActionInvoked(uint, QString)));
  bus_.connect(QLatin1String(kService), QLatin1String(kPath), kInterface, QStringLiteral("NotificationClosed"), this,
               SLOT(onClosed(uint, uint)));
  auto* w = new QDBusPendingCallWatcher(bus_.asyncCall(call(QStringLiteral("GetCapabilities"))), this);
  connect(w, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    const QDBusPendingReply<QStringList> r = *w;
    if (r.isValid()) markup_ = r.value().contains(QStringLiteral("body-markup"));
  });
}

void DesktopNotifier::show(const QString& title, const QString& text, int closingMode, int staySeconds,
                           std::function<void()> click, std::function<void()> fallback) {
  QDBusMessage m = call(QStringLiteral("Notify"));
  QStringList actions;
  // The list alternates key and label; "default" is the key servers report for a click on the
  // notification itself.
  if (click) actions << QStringLiteral("default") << QStringLiteral("打开");
  QVariantMap hints;
  // The urgency hint has to travel as a D-Bus byte, hence the uchar; a plain 1 would go out as a
  // 32-bit integer.
  hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(1));
  hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("mirelo-client"));
  // In milliseconds: mode 1 with 5 seconds gives 5000, and with 0 seconds still 1000, since 0
  // would mean no expiry.
  const int expire = closingMode == 1 ? std::max(1, staySeconds) * 1000 : 0;  // 0: until closed
  m << QStringLiteral("Mirelo客户端") << current_ << QString() << title
    << (markup_ ? text.toHtmlEscaped() : text) << actions << hints << expire;
  const quint64 serial = ++serial_;
  // Until the answer brings the new number no signal matches, so a late click on the old
  // notification cannot run the new action.
  clickFor_ = 0;
  click_ = std::move(click);
  auto* w = new QDBusPendingCallWatcher(bus_.asyncCall(m), this);
  connect(w, &QDBusPendingCallWatcher::finished, this,
          [this, serial, fallback = std::move(fallback)](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            const QDBusPendingReply<uint> r = *w;
            if (serial != serial_) return;  // a newer one is on its way
            if (!r.isValid()) {
              qWarning("popup: the notification server refused it: %s", qPrintable(r.error().message()));
              current_ = clickFor_ = 0;
              click_ = nullptr;
              if (fallback) fallback();
              return;
            }
            current_ = clickFor_ = r.value();
            emit shown(current_);
          });
}

void DesktopNotifier::onActionInvoked(uint id, const QString& action) {
  if (id == 0 || id != clickFor_ || action != QLatin1String("default") || !click_) return;
  // Moved out before the call, so a click that itself calls show() keeps the action it stores
  // there.
  const auto click = std::move(click_);
  click_ = nullptr;
  click();
}

void DesktopNotifier::onClosed(uint id, uint) {
  if (id != current_) return;
  current_ = 0;
  // A server may tell about the close before the click: the click is forgotten a moment later.
  QMetaObject::invokeMethod(
      this, [this, id] {
        // A show() made in the meantime has changed clickFor_, and its action must survive this
        // delayed cleanup.
        if (clickFor_ == id) {
          clickFor_ = 0;
          click_ = nullptr;
        }
      },
      Qt::QueuedConnection);
}

}  // namespace mirelo::client
