// The client's own pictures, embedded as Qt resources (drawn by assets/make_artwork.cpp): tray
// icons by presence, the tray animation frames, the contact-tree icons, the popup's pictures and
// the chrome. Main thread (QPixmap).
#pragma once

#include <QIcon>
#include <QImage>
#include <QPixmap>

#include "client/app/logic/tray.h"

namespace mirelo::client::art {

// ImgLstTrayIcon: 0 not logged in, 1 online, 2 away-like, 3 busy-like, 4 appears offline.
QIcon trayIcon(int index);
// A frame of ImgLstMsgAlert or ImgMbList.
QIcon animationFrame(TrayAnimator::Animation a, int frame);
int animationFrames();
// ImglstTreeIcons 2..9.
QIcon treeIcon(int index);
QIcon appIcon();
QPixmap popupIcon();
QPixmap popupClose();
// The popup background that ships in SkinDir, for a SkinDir without one.
QImage popupBackground();
// Chrome pictures the theme colour tints.
QImage toolStrip();
QImage mailIcon();

}  // namespace mirelo::client::art
