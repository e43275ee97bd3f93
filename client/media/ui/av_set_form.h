// TAVSetForm, the audio and video setup wizard: eight pages that pick a camera (with a preview),
// a microphone and a speaker, test the speaker with a looping sound and the microphone with a
// level meter and the user's own voice played back, and save the choice under AVSettingsKey.
// One instance at a time, shown modally.
//
// Threading: main thread.
#pragma once

#include <QAudioSink>
#include <QAudioSource>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QSoundEffect>
#include <QStackedWidget>
#include <QTemporaryFile>
#include <functional>
#include <memory>

namespace mirelo::client {

class SettingsStore;
class FrameSource;

class TAVSetForm : public QDialog {
  Q_OBJECT
 public:
  enum Page { First, SelCamera, SetCamera, AudioSetAttension, SelAudioDevice, TestSpeaker, TestMic, Competed };

  TAVSetForm(SettingsStore& store, const QString& appDir, QWidget* parent = nullptr);
  ~TAVSetForm() override;

  // What the wizard uses of the machine; tests and screenshots replace them.
  std::function<QStringList()> cameras, microphones, speakers;
  std::function<std::unique_ptr<FrameSource>()> makeCamera;
  std::function<void(const QString& caption, const QString& text)> inform;

  // Shows the one wizard modally (creating it when none is open); returns when it closed.
  static void run(SettingsStore& store, const QString& appDir, QWidget* parent,
                  std::function<void(TAVSetForm&)> prepare = {});
  static TAVSetForm* current() { return current_; }

  int page() const { return Notebook1->currentIndex(); }
  void next();
  void prev();

  QStackedWidget* Notebook1;
  QPushButton* BTPrev;
  QPushButton* BTNext;
  QPushButton* BTCancel;
  QComboBox* CBCamera;
  QComboBox* CBMic;
  QComboBox* CBSpeaker;
  QLabel* VideoCap;
  QPushButton* BTTestSpeaker;
  QSlider* SpeakerVolume;
  QSlider* MicVolume;
  QProgressBar* MMLevel;

 private:
  void pageChanged();
  void go(int page);
  void finish();
  void stopPreview();
  void toggleSpeakerTest();
  void stopSpeakerTest();
  void startRecorder();
  void stopRecorder();
  void recorded();
  QWidget* textPage(const QStringList& lines);

  SettingsStore& store_;
  QString appDir_;
  std::unique_ptr<FrameSource> preview_;
  std::unique_ptr<QSoundEffect> player_;
  std::unique_ptr<QTemporaryFile> testSound_;
  std::unique_ptr<QAudioSource> recorder_;
  std::unique_ptr<QAudioSink> loopback_;
  QIODevice* recIo_ = nullptr;
  QIODevice* loopIo_ = nullptr;
  int lastPage_ = 0;
  static inline TAVSetForm* current_ = nullptr;
};

// The start-up check of the video codec: the message appears only when the codec library of
// this program cannot encode or decode (nothing is installed: the codec is part of the program).
bool checkVideoCodec(QWidget* parent);

}  // namespace mirelo::client
