// Notification sounds: WAV files played asynchronously through Qt Multimedia. One sound at a
// time (a new one stops the one playing); missing or unplayable files are ignored. Main thread.
#pragma once

#include <QObject>
#include <QString>
#include <memory>

class QSoundEffect;

namespace mirelo::client {

class SoundPlayer : public QObject {
  Q_OBJECT
 public:
  explicit SoundPlayer(QObject* parent = nullptr);
  ~SoundPlayer() override;

  // Starts the file; a sound still playing stops first.
  void play(const QString& path);

 private:
  std::unique_ptr<QSoundEffect> effect_;
};

}  // namespace mirelo::client
