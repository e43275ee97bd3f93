// Audio and video conversations between two users of a two-person conversation window.
//
// AudioFlow keeps AudioSessions (one TAudioHandShake per conversation), VideoFlow keeps
// VideoSessions (TVideoHandShake, with an audio and a video channel); both run the call handshake
// of CallFlow (call_flow.h) and add their channels and data. Invitations, replies, cancels and
// stops go through the server; sound packets and video chunks take the pair's peer session
// (Announce off), or the server until a direct path is confirmed. MediaHub holds what is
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
#include "client/media/call_flow.h"
#include "protocol/records.h"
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
  // The stop link of either kind, LblQuitAudio and the close images of the camera panels: the
  // window's audio call ends by the own user, then its running video call.
  void quitCalls(ChatHost& host);

  // ---- what the controller calls ----
  // What the events of a working day do to calls (a call never outlives its login):
  //   logout, connection still open   endAll(): every call stopped as its user would stop it, so
  //                                   the partner is told; devices and panels go
  //   connection lost                 endAll(): every call ends here only; the partner learns it
  //                                   from the server's presence change
  //   a contact goes "断开"            endWith(id), also run by the directory's accountChanged:
  //                                   his running call ends as if he had ended it, his pending
  //                                   ones are withdrawn
  //   a window closes                 CallFlow::hostClosed(): its calls stopped, partner told
  //   reconnection                    nothing to restore
  // Logout or a lost connection: every audio and video call ends. While the server connection
  // is open (an ordinary logout calls this before closing it) each partner is told as by a stop
  // (a running call ends, an invitation is withdrawn or declined) and the records are handed to
  // the network at once; without it the calls end here only. Microphone, speaker and camera are
  // released, the panels go, each fragment shows the call's end.
  void endAll();
  // That contact went offline ("断开"): his calls of both kinds end, a running one as if he had
  // ended it, a pending one withdrawn; the devices go when they were his. Calling it again, or
  // for someone without calls, does nothing.
  void endWith(std::int32_t userId);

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
  std::map<ChatHost*, QWidget*> audioPanels_;
  QElapsedTimer clock_;
  QTimer watchdog_;
  std::unique_ptr<AudioFlow> audio_;
  std::unique_ptr<VideoFlow> video_;
};

// ---- audio ----

struct TAudioHandShake : TCallHandShake {
  ~TAudioHandShake() override;
  std::unique_ptr<TMySocket> session;  // Announce off; sound goes both ways on it
};

class AudioFlow : public CallFlow {
  Q_OBJECT
 public:
  explicit AudioFlow(MediaHub& hub);
  ~AudioFlow() override;

  bool hasLocalDevice() const override;

  // The operations of the links and records, by their long-standing names.
  void StartAudio(TAudioHandShake& a) { start(a); }
  void DeclineAudio(TAudioHandShake& a) { decline(a); }
  void CancelAudio(TAudioHandShake& a) { cancel(a); }
  void EndAudio(TAudioHandShake& a, std::int32_t by) { end(a, by); }
  void StopAudio(TAudioHandShake& a) { stop(a); }

  TAudioHandShake* findBySession(const QString& id) const { return as(findCallBySession(id)); }
  TAudioHandShake* findByPeer(std::int32_t peerId) const { return as(findCallByPeer(peerId)); }
  TAudioHandShake* findByWindow(const ChatHost& host) const { return as(findCallByWindow(host)); }
  void onMediaRelay(const TMediaRelayRequest& r);
  void checkWatchdog();

 protected:
  std::unique_ptr<TCallHandShake> newCall() override;
  bool openChannels(TCallHandShake& c, std::span<const TChannelAddress> peer) override;
  std::vector<TMySocket*> channels(TCallHandShake& c) const override;
  bool refusedByOtherKind(ChatHost& host) override;
  void writeInvite(TCallHandShake& c, const TRecipientSet& recipients) override;
  void writeReply(TCallHandShake& c, bool accepted) override;
  CallRecord readInvite(std::span<const std::uint8_t> record) const override;
  CallRecord readReply(std::span<const std::uint8_t> record) const override;
  void run(TCallHandShake& c) override;
  void releaseMedia(TCallHandShake& c) override;
  void dispose(TCallHandShake& c) override;

 private:
  static TAudioHandShake* as(TCallHandShake* c) { return static_cast<TAudioHandShake*>(c); }
};

// ---- video ----

class TSendVideo;

struct TVideoHandShake : TCallHandShake {
  ~TVideoHandShake() override;
  FrameAssembler frame;
  RateMeter stats;
  std::unique_ptr<TMySocket> audioChannel, videoChannel;
  bool peerHasCamera = false, ownCamera = false, ownSound = false;
  std::unique_ptr<VideoView> view;
  QWidget* panel = nullptr;
};

class VideoFlow : public CallFlow {
  Q_OBJECT
 public:
  explicit VideoFlow(MediaHub& hub);
  ~VideoFlow() override;

  bool hasLocalDevice() const override;

  void StartVideo(TVideoHandShake& v) { start(v); }
  void DeclineVideo(TVideoHandShake& v) { decline(v); }
  void CancelVideo(TVideoHandShake& v) { cancel(v); }
  void EndVideo(TVideoHandShake& v, std::int32_t by) { end(v, by); }
  void StopVideo(TVideoHandShake& v) { stop(v); }

  TVideoHandShake* findBySession(const QString& id) const { return as(findCallBySession(id)); }
  TVideoHandShake* findByPeer(std::int32_t peerId) const { return as(findCallByPeer(peerId)); }
  TVideoHandShake* findByWindow(const ChatHost& host) const { return as(findCallByWindow(host)); }
  void onMediaRelay(const TMediaRelayRequest& r);
  void checkWatchdog();
  // A chunk from either path: put together with the others of its frame, decoded and shown.
  void onData(std::span<const std::uint8_t> record);
  // The camera, the compressor and the decompressor let go (logout; ending a call does it too).
  void releaseDevices();
  bool capturing() const { return camera_ != nullptr; }

  // Frames waiting for the sender thread are bounded: past this the oldest are dropped.
  static constexpr std::size_t kMaxQueuedFrames = 8;
  // The pause after each chunk (50 ms; the measurements may shorten it).
  std::atomic<int> chunkGapMs{50};
  std::uint64_t framesSent() const { return framesSent_.load(); }
  std::size_t queuedFrames() {
    std::lock_guard lock(queueLock_);
    return frameQueue_.size();
  }

 protected:
  std::unique_ptr<TCallHandShake> newCall() override;
  bool openChannels(TCallHandShake& c, std::span<const TChannelAddress> peer) override;
  std::vector<TMySocket*> channels(TCallHandShake& c) const override;
  void writeInvite(TCallHandShake& c, const TRecipientSet& recipients) override;
  void writeReply(TCallHandShake& c, bool accepted) override;
  CallRecord readInvite(std::span<const std::uint8_t> record) const override;
  CallRecord readReply(std::span<const std::uint8_t> record) const override;
  void run(TCallHandShake& c) override;
  void stopMedia(TCallHandShake& c) override;
  void releaseMedia(TCallHandShake& c) override;
  void dispose(TCallHandShake& c) override;

 private:
  friend class TSendVideo;
  static TVideoHandShake* as(TCallHandShake* c) { return static_cast<TVideoHandShake*>(c); }
  void onFormat(std::span<const std::uint8_t> r);
  void onCodec(std::span<const std::uint8_t> r);
  void startSending(TVideoHandShake& v);
  void stopSending();
  void onFrameCaptured(const QImage& frame);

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
