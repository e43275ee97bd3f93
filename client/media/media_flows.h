// Audio and video conversations between two users of a two-person conversation window.
//
// AudioFlow keeps AudioSessions (one TAudioHandShake per conversation), VideoFlow keeps
// VideoSessions (TVideoHandShake, with an audio and a video channel). Invitations, replies,
// cancels and stops go through the server; sound packets and video chunks take the pair's peer
// session (Announce off), or the server until a direct path is confirmed. MediaHub holds what is
// process-wide: the one sound stream (current audio peer, its session, the microphone and the
// speaker), the watchdog that asks a silent peer to use the server path, and the hooks of the
// windows (information boxes, the setup wizard, the panels). Without those hooks the flows run
// headless (tests), and the window controls live on as AudioControls and VideoView objects.
//
// Threading: main thread, except the video sender (TSendVideo), which compresses and sends
// chunks on its own thread and shares only the frame queue (locked) and the compressor.
#pragma once

#include <QElapsedTimer>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "client/core/chat_flows.h"
#include "client/core/client_session.h"
#include "client/media/media_records.h"
#include "client/media/video_codec.h"

class QWidget;

namespace mirelo::client {

class ClientSession;
class Directory;
class PeerSessions;
class SettingsStore;
class TMySocket;
class SoundInput;
class SoundOutput;
class FrameSource;
class AudioFlow;
class VideoFlow;

// The sound controls of one window (ImgMic, ImgSpk, the two sliders, LblQuitAudio).
class AudioControls : public QObject {
  Q_OBJECT
 public:
  bool shown() const { return shown_; }
  bool micOn() const { return micOn_; }
  bool speakerOn() const { return speakerOn_; }
  int inVolume() const { return in_; }    // 0..100
  int outVolume() const { return out_; }  // 0..100
  // From the panel.
  void setMicOn(bool on);
  void setSpeakerOn(bool on);
  void setInVolume(int v);
  void setOutVolume(int v);
  void quit() { emit quitRequested(); }
  // From the flows.
  void show();
  void hide();

 signals:
  void changed();
  void micToggled(bool on);
  void speakerToggled(bool on);
  void inVolumeChanged(int v);
  void outVolumeChanged(int v);
  void quitRequested();

 private:
  bool shown_ = false, micOn_ = true, speakerOn_ = true;
  int in_ = 80, out_ = 80;
};

// The pictures of one video conversation: the own camera (PnlMyCamera) and the peer's
// (PnlYourCamera with LblFPS), and the enlarged window's state.
class VideoView : public QObject {
  Q_OBJECT
 public:
  bool showOwn = false;     // PnlMyCamera
  bool showRemote = false;  // PnlYourCamera
  bool enlarged = false;    // the enlarged window is open
  QImage ownFrame, remoteFrame;
  QString label;            // LblFPS, or the enlarged window's caption
  int framesShown = 0;
  void requestClose() { emit closeRequested(); }
  void setEnlarged(bool on) {
    enlarged = on;
    emit changed();
  }

 signals:
  void changed();
  void ownFrameChanged();
  void remoteFrameChanged();
  void labelChanged(const QString& text);
  void closeRequested();  // the close image of a camera panel
  void ended();           // the conversation ended: panels and the enlarged window go
};

// What the windows install.
struct MediaUi {
  // An information box (caption, text).
  std::function<void(const QString&, const QString&)> inform;
  // The setup wizard, shown modally; afterwards the flows look for the saved key again.
  std::function<void()> runWizard;
  // The panels of a window's sound controls and of a video conversation (nullptr: none).
  std::function<QWidget*(ChatHost&, AudioControls&)> audioPanel;
  std::function<QWidget*(ChatHost&, VideoView&)> videoPanel;
  // Frees a panel the flows took out of its window.
  std::function<void(QWidget*)> disposePanel;
};

class MediaHub : public QObject {
  Q_OBJECT
 public:
  MediaHub(ClientSession& session, Directory& directory, PeerSessions& peers, SettingsStore& store,
           const QString& appDir, QObject* parent = nullptr);
  ~MediaHub() override;

  AudioFlow& audio() { return *audio_; }
  VideoFlow& video() { return *video_; }
  MediaUi& ui() { return ui_; }
  ClientSession& session() { return session_; }
  Directory& directory() { return directory_; }
  PeerSessions& peers() { return peers_; }
  SettingsStore& store() { return store_; }
  QString appDir() const { return appDir_; }
  // Where invitations find their window.
  void setWindowFinder(std::function<ChatHost*(std::int32_t)> f) { openWindowFor_ = std::move(f); }
  ChatHost* openWindowFor(std::int32_t personId) const { return openWindowFor_ ? openWindowFor_(personId) : nullptr; }
  // The camera used by video conversations (the real one unless replaced).
  void setCameraFactory(std::function<std::unique_ptr<FrameSource>()> f) { cameraFactory_ = std::move(f); }
  std::unique_ptr<FrameSource> makeCamera() const;

  // This computer's devices (what the login reported).
  bool hasAudioDevice() const;
  bool hasVideoDevice() const;

  // ---- the one sound stream ----
  std::int32_t currentAudioPeer() const { return audioPeer_; }
  TMySocket* currentSoundSession() const { return soundSession_; }
  SoundInput& soundIn() { return *in_; }
  SoundOutput& soundOut() { return *out_; }
  AudioControls& controls(ChatHost& host);
  AudioControls* findControls(const ChatHost* host) const;
  // StartAudio steps 5 to 8 on `session` with `peer`, shown in `host`.
  void startSound(ChatHost& host, TMySocket* session, std::int32_t peer);
  // Hides the controls, clears the stream and closes the devices.
  void endSound(ChatHost& host);
  // A sound packet from either path.
  void playSound(std::span<const std::uint8_t> record);
  // The playback reset interval (5000 ms; tests shorten it).
  int playbackResetMs = 5000;
  // Silence after which the watchdog asks the peer to use the server path (5000 ms; the
  // watchdog's interval follows it).
  void setSilenceMs(int ms) {
    silenceMs_ = ms;
    watchdog_.setInterval(ms);
  }
  int silenceMs() const { return silenceMs_; }
  std::uint64_t playbackResets() const { return resets_; }

  // ---- helpers of both flows ----
  // A record straight to the server; a failure is logged with the code and the peer.
  template <class R>
  bool send(std::uint8_t code, const R& record) {
    const bool ok = session_.send(code, record);
    if (!ok) logSendFailure(code, record.TargetID);
    return ok;
  }
  void logSendFailure(std::uint8_t code, std::int32_t target) const;
  qint64 now() const { return clock_.elapsed(); }
  std::int32_t ownId() const;
  QString peerName(std::int32_t id) const;
  QString imageSrc(const QString& file) const;  // AppDir + Images + file, as a link
  void inform(const QString& caption, const QString& text);
  // The setup check: true when AVSettingsKey exists, after opening the wizard once if not.
  bool ensureSetup();
  void setElement(ChatHost& host, const QString& id, const QString& html);
  // The invitation's action text with its state in red behind it, e.g. "（已结束）".
  void setStatus(ChatHost& host, const QString& id, const QString& actionText, const QString& state);
  // A red line led by an ended picture ("AudioClose.gif"...); `html` is already escaped.
  QString endedLine(const QString& image, const QString& html) const;
  void setImage(ChatHost& host, const QString& id, const QString& src);
  void watchdogOn();
  QTimer& watchdog() { return watchdog_; }
  void hostClosed(ChatHost& host);
  void disposePanel(QWidget* panel);

 private:
  void onSoundCaptured(const QByteArray& sound);
  void checkAVError();
  void onAccountChanged(std::int32_t userId);

  ClientSession& session_;
  Directory& directory_;
  PeerSessions& peers_;
  SettingsStore& store_;
  QString appDir_;
  MediaUi ui_;
  std::function<ChatHost*(std::int32_t)> openWindowFor_;
  std::function<std::unique_ptr<FrameSource>()> cameraFactory_;
  std::unique_ptr<SoundInput> in_;
  std::unique_ptr<SoundOutput> out_;
  std::int32_t audioPeer_ = 0;
  TMySocket* soundSession_ = nullptr;
  ChatHost* soundHost_ = nullptr;
  qint64 lastReset_ = 0;
  std::uint64_t resets_ = 0;
  int silenceMs_ = 5000;
  std::map<const ChatHost*, std::unique_ptr<AudioControls>> controls_;
  std::map<const ChatHost*, QWidget*> audioPanels_;
  QElapsedTimer clock_;
  QTimer watchdog_;
  std::unique_ptr<AudioFlow> audio_;
  std::unique_ptr<VideoFlow> video_;
};

// ---- audio ----

struct TAudioHandShake {
  bool invited = false;
  std::int32_t peerId = 0;
  QString peerName;
  ChatHost* window = nullptr;
  QString imageId, actionId, sessionId;
  bool active = false;
  std::unique_ptr<TMySocket> session;
  qint64 lastSound = 0;
  QString actionText;  // the action element's plain text
  bool announced = false;  // the fragment is shown (the inviting side waits for its address first)
  std::unique_ptr<QTimer> wait;
};

class AudioFlow : public QObject, public MediaFlow {
  Q_OBJECT
 public:
  explicit AudioFlow(MediaHub& hub);
  ~AudioFlow() override;

  // MediaFlow
  bool hasLocalDevice() const override;
  void invite(ChatHost& host, std::int32_t personId) override;  // InviteAudio
  bool handleLink(ChatHost& host, const QString& target) override;
  int runningTasks(const ChatHost& host) const override;
  void stopAll(ChatHost& host) override;
  void hostClosed(ChatHost& host) override;

  // The operations of the links and records.
  void StartAudio(TAudioHandShake& a);
  void DeclineAudio(TAudioHandShake& a);
  void CancelAudio(TAudioHandShake& a);
  void EndAudio(TAudioHandShake& a, std::int32_t by);
  void StopAudio(TAudioHandShake& a);

  const std::vector<std::unique_ptr<TAudioHandShake>>& sessions() const { return sessions_; }
  TAudioHandShake* findBySession(const QString& id);
  TAudioHandShake* findByPeer(std::int32_t peerId);
  TAudioHandShake* findByWindow(const ChatHost& host);
  void onMediaRelay(const TMediaRelayRequest& r);
  void peerOffline(std::int32_t peerId);
  void checkWatchdog();

 signals:
  // For tests and the log: a conversation reached an end state ("ended", "declined", "cancelled").
  void finished(std::int32_t peerId, const QString& how);
  void started(std::int32_t peerId);

 private:
  TAudioHandShake* create(ChatHost& host, std::int32_t peerId, bool invited, const TChannelAddress* peerAddress);
  void announce(TAudioHandShake& a);
  void remove(TAudioHandShake& a);
  void onInvite(std::span<const std::uint8_t> r);
  void onReply(std::span<const std::uint8_t> r);
  void onCancel(std::span<const std::uint8_t> r);
  void onStop(std::span<const std::uint8_t> r);
  void notice(std::uint8_t code, std::int32_t peer);

  MediaHub& hub_;
  std::vector<std::unique_ptr<TAudioHandShake>> sessions_;
};

// ---- video ----

class TSendVideo;

struct TVideoHandShake {
  bool invited = false;
  std::int32_t peerId = 0;
  QString peerName;
  ChatHost* window = nullptr;
  QString imageId, actionId, sessionId;
  bool active = false;
  FrameAssembler frame;
  RateMeter stats;
  std::unique_ptr<TMySocket> audioChannel, videoChannel;
  qint64 lastSound = 0, lastFrame = 0;
  QString actionText;
  bool announced = false;
  bool peerHasCamera = false, ownCamera = false, ownSound = false;
  std::unique_ptr<QTimer> wait;
  std::unique_ptr<VideoView> view;
  QWidget* panel = nullptr;
};

class VideoFlow : public QObject, public MediaFlow {
  Q_OBJECT
 public:
  explicit VideoFlow(MediaHub& hub);
  ~VideoFlow() override;

  bool hasLocalDevice() const override;
  void invite(ChatHost& host, std::int32_t personId) override;  // InviteVideo
  bool handleLink(ChatHost& host, const QString& target) override;
  int runningTasks(const ChatHost& host) const override;
  void stopAll(ChatHost& host) override;
  void hostClosed(ChatHost& host) override;

  void StartVideo(TVideoHandShake& v);
  void DeclineVideo(TVideoHandShake& v);
  void CancelVideo(TVideoHandShake& v);
  void EndVideo(TVideoHandShake& v, std::int32_t by);
  void StopVideo(TVideoHandShake& v);

  const std::vector<std::unique_ptr<TVideoHandShake>>& sessions() const { return sessions_; }
  TVideoHandShake* findBySession(const QString& id);
  TVideoHandShake* findByPeer(std::int32_t peerId);
  TVideoHandShake* findByWindow(const ChatHost& host);
  void onMediaRelay(const TMediaRelayRequest& r);
  void peerOffline(std::int32_t peerId);
  void checkWatchdog();
  // A chunk from either path (algorithm 7).
  void onData(std::span<const std::uint8_t> record);

  // Frames waiting for the sender thread are bounded: past this the oldest are dropped.
  static constexpr std::size_t kMaxQueuedFrames = 8;
  // The pause after each chunk (50 ms; the measurements may shorten it).
  std::atomic<int> chunkGapMs{50};
  std::uint64_t framesSent() const { return framesSent_.load(); }
  std::size_t queuedFrames() {
    std::lock_guard lock(queueLock_);
    return frameQueue_.size();
  }

 signals:
  void finished(std::int32_t peerId, const QString& how);
  void started(std::int32_t peerId);

 private:
  friend class TSendVideo;
  TVideoHandShake* create(ChatHost& host, std::int32_t peerId, bool invited, const TChannelAddress* audio,
                          const TChannelAddress* video);
  void announce(TVideoHandShake& v);
  void remove(TVideoHandShake& v);
  void onInvite(std::span<const std::uint8_t> r);
  void onReply(std::span<const std::uint8_t> r);
  void onCancel(std::span<const std::uint8_t> r);
  void onStop(std::span<const std::uint8_t> r);
  void onFormat(std::span<const std::uint8_t> r);
  void onCodec(std::span<const std::uint8_t> r);
  void notice(std::uint8_t code, std::int32_t peer);
  void startSending(TVideoHandShake& v);
  void stopSending();
  void onFrameCaptured(const QImage& frame);

  MediaHub& hub_;
  std::vector<std::unique_ptr<TVideoHandShake>> sessions_;
  // Process-wide: one video conversation at a time.
  VideoCompressor compressor_;
  VideoDecompressor decompressor_;
  std::array<std::uint8_t, 44> peerFormat_{};
  bool havePeerFormat_ = false;
  std::mutex queueLock_;
  std::deque<QImage> frameQueue_;
  std::atomic<std::uint64_t> framesSent_{0};
  std::int32_t videoPeer_ = 0;
  TMySocket* sendingChannel_ = nullptr;
  std::unique_ptr<FrameSource> camera_;
  std::unique_ptr<TSendVideo> sender_;
};

}  // namespace mirelo::client
