#include "client/app/assemble.h"

#include "client/app/contacts_picker.h"
#include "client/app/logic/controller.h"
#include "client/capture/ui/screen_capture.h"
#include "client/contacts/presence.h"
#include "client/media/media_flows.h"
#include "client/media/ui/media_ui.h"
#include "client/office/ui/office_forms.h"
#include "client/peer/ui/transfer_flow.h"

namespace mirelo::client {

ServiceWindows assembleServiceWindows(ClientController& c, QWidget& mainWindow, std::function<QString()> loginName) {
  ServiceWindows w;
  w.picker = std::make_unique<ContactsPicker>(c.directory(), c.store(), std::move(loginName));
  w.office = new OfficeUi(c.office(), &mainWindow, w.picker.get());
  installMediaUi(c.media(), &mainWindow);
  return w;
}

std::unique_ptr<ChatWindows> assembleConversations(ClientController& c, ChatEnvironment env,
                                                   std::function<QString()> loginName) {
  env.conversations = &c.conversations();
  env.directory = &c.directory();
  env.peers = &c.peers();
  env.session = &c.session();
  env.store = &c.store();
  env.loginName = loginName;
  env.folders = c.folders();
  auto windows = std::make_unique<ChatWindows>(std::move(env));
  windows->attach();
  c.setConversationProvider(windows.get());

  // The flows the conversation windows host. An incoming offer or invitation finds its window
  // through the same finder the windows give their flows, which exists once the windows have
  // their (still empty) flows.
  windows->setFlows({});
  const auto finder = windows->flows().openWindowFor;
  auto files = std::make_unique<TransferFlow>(c.transfers(), finder, c.folders().AppDir);
  files->setSaveFolderStore(&c.store(), std::move(loginName));
  files->setArtDir(c.folders().ArtDir);
  c.setFlows(std::move(files), std::make_unique<ScreenCapture>());
  ChatFlows flows;
  flows.files = c.fileFlow();
  flows.capture = c.captureFlow();
  // The capture window covers the screen: while it is up that is no full-screen program.
  c.presence()->setCaptureOpen([&c] {
    const CaptureFlow* f = c.captureFlow();
    return f && f->captureOpen();
  });
  flows.audio = c.audioFlow();
  flows.video = c.videoFlow();
  windows->setFlows(flows);
  c.media().setWindowFinder(finder);
  return windows;
}

}  // namespace mirelo::client
