// What the main window and the tray need of conversation windows, as an interface: the window
// itself belongs to the chat feature, which sits beside the main window, not below it. Until a
// provider is installed, opening a conversation says that conversations are not available yet.
// Main thread only.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <vector>

namespace mirelo::client {

// One conversation window as the tray and the contact commands see it.
class ConversationWindow : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // Shown on the screen (not hidden, not closed).
  virtual bool isShown() const = 0;
  // Show it, restore it when minimised, bring it to the front and give it the focus.
  virtual void showAndFocus() = 0;
  // Its commands used by the main window's contact commands.
  virtual void sendFile(const QString& path) = 0;  // empty: ask for a file
  virtual void startAudio() = 0;
  virtual void startVideo() = 0;

  // Queued for the tray or opened by the user (FAnnounced).
  bool FAnnounced = false;
};

// The only way to get a conversation window: the existing one for that set of participants or a
// new one. Returns nullptr when it cannot be made.
class ConversationProvider {
 public:
  virtual ~ConversationProvider() = default;
  virtual ConversationWindow* FindOrCreateChatWindow(const std::vector<std::int32_t>& participants) = 0;
};

}  // namespace mirelo::client
