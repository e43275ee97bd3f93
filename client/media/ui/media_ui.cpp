/*
 * Fills the hub's MediaUi with callbacks that show message boxes, the setup wizard and the sound
 * and video panels, all parented to existing widgets.
 */
#include "client/media/ui/media_ui.h"

#include <QMessageBox>
#include <QPointer>

#include "client/media/media_flows.h"
#include "client/media/ui/av_set_form.h"
#include "client/media/ui/media_panels.h"

namespace mirelo::client {

void installMediaUi(MediaHub& hub, QWidget* parent, QColor scheme) {
  // The callbacks outlive this call. The QPointer turns null once the widget is deleted, and the
  // message box then opens without a parent.
  QPointer<QWidget> owner(parent);
  MediaUi& ui = hub.ui();
  ui.inform = [owner](const QString& caption, const QString& text) {
    QMessageBox::information(owner, caption, text);
  };
  ui.runWizard = [&hub, owner] { TAVSetForm::run(hub.store(), hub.appDir(), owner); };
  ui.audioPanel = [scheme](ChatHost& host, AudioControls& c) -> QWidget* {
    return new AudioPanel(c, scheme, host.hostWidget());
  };
  ui.videoPanel = [](ChatHost& host, VideoView& v) -> QWidget* { return new VideoPanel(v, host.hostWidget()); };
  ui.disposePanel = [](QWidget* w) { w->deleteLater(); };
}

}  // namespace mirelo::client
