#include "client/app/logic/sounds.h"

#include <QFileInfo>
#include <QSoundEffect>
#include <QUrl>

namespace mirelo::client {

SoundPlayer::SoundPlayer(QObject* parent) : QObject(parent) {}
SoundPlayer::~SoundPlayer() = default;

void SoundPlayer::play(const QString& path) {
  if (!QFileInfo(path).isFile()) return;
  // The effect is created on first use: machines without a sound device never load the backend.
  if (!effect_) effect_ = std::make_unique<QSoundEffect>();
  effect_->stop();
  effect_->setSource(QUrl::fromLocalFile(path));
  effect_->play();  // starts once loaded; a file it cannot decode stays silent
}

}  // namespace mirelo::client
