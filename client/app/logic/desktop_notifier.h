// The popup of a Wayland session: there a window cannot place itself in the corner of the screen,
// so the popup's title and text go to the desktop's notification server
// (org.freedesktop.Notifications) instead. A click on the notification does what a click on the
// popup's text does; a popup that slides away by itself becomes a notification that expires after
// the same seconds, the others stay until the user closes them; a new one replaces the one shown.
// When the server refuses, the caller's own popup shows it after all.
//
// Threading: main thread; the calls are asynchronous.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <functional>

namespace mirelo::client {

class DesktopNotifier : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* kService = "org.freedesktop.Notifications";
  static constexpr const char* kPath = "/org/freedesktop/Notifications";

  explicit DesktopNotifier(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);

  // A notification server is on the bus (or can be started by it).
  bool available() const { return available_; }

  // Shows `title` and `text`. `click`: what a click does (none: the notification only informs).
  // `fallback` runs when the server refuses it.
  void show(const QString& title, const QString& text, int closingMode, int staySeconds,
            std::function<void()> click, std::function<void()> fallback);
  // The server's number of the notification shown last (0: none).
  uint current() const { return current_; }

 signals:
  // A notification was shown (its number).
  void shown(uint id);

 private slots:
  void onActionInvoked(uint id, const QString& action);
  void onClosed(uint id, uint reason);

 private:
  QDBusConnection bus_;
  bool available_ = false;
  bool markup_ = false;  // the server reads the body as markup: names are escaped
  uint current_ = 0;   // shown and not closed: the next one replaces it
  uint clickFor_ = 0;  // the notification `click_` belongs to
  quint64 serial_ = 0;   // of the last show(), so a late answer of an older one is ignored
  std::function<void()> click_;
};

}  // namespace mirelo::client
