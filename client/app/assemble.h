// The client's window layer put together over the controller's logic, the same way for the program
// and the tests that build a whole main window: the services' windows (the picker of contacts, the
// office windows, the call panels) and the conversation windows with the flows they host (file
// offers, screen pictures, audio and video calls). The main window keeps only what is its own
// (its menus, tray, panels and what they show); it calls these once, in its constructor.
//
// Main thread only.
#pragma once

#include <QString>
#include <functional>
#include <memory>

#include "client/chat/ui/chat_windows.h"

class QWidget;

namespace mirelo::client {

class ClientController;
class ContactsPicker;
class OfficeUi;

struct ServiceWindows {
  std::unique_ptr<ContactsPicker> picker;  // the notice and work-log pickers use it
  OfficeUi* office = nullptr;              // a child of the main window
};

// Before the main window builds its menus (they open these windows).
ServiceWindows assembleServiceWindows(ClientController& c, QWidget& mainWindow,
                                      std::function<QString()> loginName);

// The conversation windows over the controller's Conversations, with the flows installed on both
// sides: `env` brings what the windows need of the main window (theme, tray, dialogs); the
// controller's parts are filled in here.
std::unique_ptr<ChatWindows> assembleConversations(ClientController& c, ChatEnvironment env,
                                                   std::function<QString()> loginName);

}  // namespace mirelo::client
