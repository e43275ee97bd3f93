// Installs the windows of the media flows: information boxes, the setup wizard, the sound
// controls and the video panels.
//
// Threading: main thread.
#pragma once

#include <QColor>
#include <QWidget>

namespace mirelo::client {

class MediaHub;

// `parent` owns the boxes; `scheme` is the theme colour the volume sliders are tinted with.
void installMediaUi(MediaHub& hub, QWidget* parent, QColor scheme = QColor(0x66, 0x99, 0xCC));

}  // namespace mirelo::client
