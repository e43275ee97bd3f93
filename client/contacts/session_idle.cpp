/*
 * Reads how long the user has been idle by asking a desktop service over D-Bus without blocking.
 * inputIdleMs() starts a call through ask() and at once returns the last stored answer; the
 * watcher's handler stores the new one when the event loop delivers it. Both sides meet in a
 * shared State, which also limits the probe to one outstanding call.
 */
#include "client/contacts/session_idle.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include "client/core/desktop_session.h"

namespace mirelo::client {
namespace {

struct Endpoint {
  const char* service;
  const char* path;
  const char* interface;
  const char* method;
};

constexpr Endpoint kMutter{"org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
                           "org.gnome.Mutter.IdleMonitor", "GetIdletime"};
constexpr Endpoint kScreenSaver{"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                "org.freedesktop.ScreenSaver", "GetSessionIdleTime"};

const Endpoint& endpoint(SessionIdleProbe::Source s) {
  return s == SessionIdleProbe::Source::MutterIdleMonitor ? kMutter : kScreenSaver;
}

}  // namespace

// Held by shared_ptr because the reply handler keeps its own reference: a reply that arrives after
// the probe is destroyed still writes to live memory.
struct SessionIdleProbe::State {
  std::optional<std::int64_t> last;
  bool pending = false;
  // One warning per outage: set by the first failure, cleared by the next good answer.
  bool warned = false;
};

// The order of the list is the preference: where both services are on the bus, Mutter's is taken.
std::unique_ptr<SessionIdleProbe> SessionIdleProbe::open(QDBusConnection bus) {
  for (Source s : {Source::MutterIdleMonitor, Source::ScreenSaver})
    if (busOffers(bus, QLatin1String(endpoint(s).service))) return std::make_unique<SessionIdleProbe>(bus, s);
  return nullptr;
}

SessionIdleProbe::SessionIdleProbe(QDBusConnection bus, Source source)
    : bus_(std::move(bus)), source_(source), state_(std::make_shared<State>()) {}

SessionIdleProbe::~SessionIdleProbe() = default;

QString SessionIdleProbe::sourceName() const { return QLatin1String(endpoint(source_).service); }

std::optional<std::int64_t> SessionIdleProbe::inputIdleMs() {
  ask();
  // Until the desktop answers, and while it does not, the user counts as present: nothing that
  // cannot be told sends him away.
  return state_->last.value_or(0);
}

void SessionIdleProbe::ask() {
  // At most one call is in flight. Ticks that come while the desktop is slow send nothing and go
  // on reading the previous answer; the 5000 ms timeout bounds the wait, since a timed-out call
  // also finishes and clears the flag.
  if (state_->pending) return;
  const Endpoint& e = endpoint(source_);
  state_->pending = true;
  auto* w = new QDBusPendingCallWatcher(
      bus_.asyncCall(QDBusMessage::createMethodCall(QLatin1String(e.service), QLatin1String(e.path),
                                                    QLatin1String(e.interface), QLatin1String(e.method)),
                     5000));
  // Copied so that the handler captures neither `this` nor a member; it may run after the probe is
  // gone.
  const Source source = source_;
  QObject::connect(w, &QDBusPendingCallWatcher::finished, [state = state_, source](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    state->pending = false;
    const QDBusMessage reply = w->reply();
    bool ok = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty();
    qint64 ms = 0;
    if (ok) {
      const QVariant v = reply.arguments().first();
      // The two services answer with different integer widths, 64 bits and 32 bits unsigned. The
      // conversion overwrites `ok`, so an argument that is no number takes the failure path below.
      ms = source == Source::MutterIdleMonitor ? static_cast<qint64>(v.toULongLong(&ok)) : static_cast<qint64>(v.toUInt(&ok));
    }
    if (!ok) {
      // The desktop went away or refuses: no idle time until it answers again.
      if (!state->warned)
        qWarning("automatic presence: the idle time could not be read from %s: %s", endpoint(source).service,
                 qPrintable(w->error().message()));
      state->warned = true;
      // Dropping the old value matters: a large idle time kept through an outage would go on
      // reporting the user as absent, whereas an empty one reads as 0.
      state->last.reset();
      return;
    }
    state->warned = false;
    state->last = ms;
  });
}

}  // namespace mirelo::client
