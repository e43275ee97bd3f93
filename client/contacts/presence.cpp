#include "client/contacts/presence.h"

#include "client/contacts/contact_tree.h"
#include "client/core/client_session.h"

namespace mirelo::client {

namespace {
class NoDesktop : public DesktopProbe {
 public:
  std::optional<std::int64_t> inputIdleMs() override { return std::nullopt; }
  std::optional<QPoint> cursorPos() override { return std::nullopt; }
  std::optional<bool> foregroundFullScreen() override { return std::nullopt; }
};
}  // namespace

std::unique_ptr<DesktopProbe> makeDesktopProbe() { return std::make_unique<NoDesktop>(); }

PresenceController::PresenceController(ClientSession& session, Directory& directory, SettingsStore* store,
                                       std::unique_ptr<DesktopProbe> probe, QObject* parent)
    : QObject(parent), session_(session), directory_(directory), store_(store), probe_(std::move(probe)) {
  directory_.setPresenceSink(this);
}
PresenceController::~PresenceController() { directory_.setPresenceSink(nullptr); }
bool PresenceController::SendStateChange(const QString&, bool) { return false; }
bool PresenceController::autoLeave() const { return session_.settings().AutoLeave; }
bool PresenceController::autoBusy() const { return session_.settings().AutoBusy; }
void PresenceController::MAutoLeaveClick() {}
void PresenceController::MAutoBusyClick() {}
void PresenceController::STimerTimer() {}
void PresenceController::devicesChanged(bool, bool) {}
void PresenceController::onUserState(const TStateInfo& s) {
  if (directory_.applyState(s)) { directory_.notifyAccountChanged(s.UserID); emit accountChanged(s.UserID); }
}
void PresenceController::onUserRenamed(const TUserRenamed& r) {
  if (directory_.applyRename(r)) { directory_.notifyAccountChanged(r.UserID); emit accountChanged(r.UserID); }
}
void PresenceController::onLoginCompleted() {}
void PresenceController::onLoggedOut() {}
void PresenceController::startIdleTimer() {}
void PresenceController::storeOption(const QString&, bool) {}
std::string PresenceController::ownState() const { return {}; }

}  // namespace mirelo::client
