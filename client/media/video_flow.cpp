// Video calls: an audio channel that carries the sound as an audio call does and a video channel
// for the camera's frames in chunks, a sender thread, the compressor and the decompressor; the
// handshake is CallFlow's.
#include <QLoggingCategory>
#include <QThread>

#include "client/contacts/directory.h"
#include "client/core/client_session.h"
#include "client/media/av_settings.h"
#include "client/media/frame_source.h"
#include "client/media/media_flows.h"
#include "client/peer/my_socket.h"
#include "client/peer/peer_sessions.h"
#include "protocol/framing.h"

Q_DECLARE_LOGGING_CATEGORY(lcMedia)

namespace mirelo::client {

namespace {

// The texts, message codes and window setter that make the common call handshake a video call. The
// object is static so that the returned reference stays valid.
const CallKind& videoCall() {
  static const CallKind kind{
      .idLetter = QLatin1Char('V'),
      .linkPrefix = QStringLiteral("VH"),
      .what = QStringLiteral("视频"),
      .image = QStringLiteral("Video.gif"),
      .closedImage = QStringLiteral("VideoClose.gif"),
      .alreadyOpen = QStringLiteral("当前对话窗口已经打开了网络摄像机功能！"),
      .inviteCode = cmdVideoInvite,
      .replyCode = cmdVideoReply,
      .cancelCode = cmdVideoCancel,
      .stopCode = cmdVideoStop,
      .setOpen = &ChatHost::setVideoOpen,
  };
  return kind;
}

}  // namespace

// The sender: takes frames from FrameQueue (once two are queued), compresses them as a sequence
// and sends each compressed frame in chunks over the video channel, a pause after each chunk.
class TSendVideo {
 public:
  // The thread starts inside the initialiser list. thread_ is declared last so that the
  // references, ids and stop flag that run() reads are already set; moving it up would let the
  // thread read them too early.
  TSendVideo(VideoFlow& flow, TMySocket* channel, std::int32_t peer, std::int32_t own)
      : flow_(flow), channel_(channel), peer_(peer), own_(own), thread_([this] { run(); }) {}
  // Waits for the thread, which looks at stop_ between chunks and at least every 10 ms while it
  // pauses. The channel and the compressor must stay alive until this returns.
  ~TSendVideo() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    // Each sender counts from 0, and the receiving side restarts its rate meter on frame 0.
    std::int32_t frameNumber = 0;
    while (!stop_) {
      QImage frame;
      {
        // The lock covers just the removal from the queue. Compressing and sending happen outside
        // it, so the camera's callback does not wait for them.
        std::lock_guard lock(flow_.queueLock_);
        if (flow_.frameQueue_.size() >= 2) {
          frame = std::move(flow_.frameQueue_.front());
          flow_.frameQueue_.pop_front();
        }
      }
      if (frame.isNull()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      bool key = false;
      // Uses the flow's compressor without a lock. This holds because stopSending joins this
      // thread before it closes the compressor.
      const auto bytes = flow_.compressor_.compress(frame, key);
      // Frames the receiver cannot hold are skipped.
      const auto chunks = chunkFrame(bytes, peer_, own_, frameNumber, key);
      // An empty result means the codec gave nothing or the frame was too large. The frame number
      // is not used up, so the frames that are sent stay numbered without gaps.
      if (chunks.empty()) continue;
      for (const auto& c : chunks) {
        if (stop_) return;
        if (!channel_->SendBuf(buildMessage(cmdVideoData, c), false)) qCDebug(lcMedia) << "video chunk not sent";
        // The pause is cut into slices of at most 10 ms so that a stop is noticed quickly: a gap
        // of 25 sleeps 10, 10 and 5.
        for (int waited = 0; waited < flow_.chunkGapMs && !stop_; waited += 10)
          std::this_thread::sleep_for(std::chrono::milliseconds(std::min(10, flow_.chunkGapMs - waited)));
      }
      ++frameNumber;
      ++flow_.framesSent_;
    }
  }

  VideoFlow& flow_;
  TMySocket* channel_;
  std::int32_t peer_, own_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TVideoHandShake::~TVideoHandShake() = default;

VideoFlow::VideoFlow(MediaHub& hub) : CallFlow(hub, videoCall()) {
  // Frames relayed by the server arrive through this dispatcher, those on a direct channel through
  // packetReceived in openChannels. Both end in onData.
  auto& d = hub_.session().dispatcher();
  d.on(cmdVideoData, [this](auto p) { onData(p); });
  d.on(cmdVideoFormat, [this](auto p) { onFormat(p); });
  d.on(cmdVideoCodec, [this](auto p) { onCodec(p); });
}

// The sender thread works on this flow's queue and compressor, so it has to be joined before the
// members are destroyed.
VideoFlow::~VideoFlow() {
  stopEverything();
  stopSending();
}

std::unique_ptr<TCallHandShake> VideoFlow::newCall() { return std::make_unique<TVideoHandShake>(); }

bool VideoFlow::hasLocalDevice() const { return hub_.hasVideoDevice(); }

// Makes both channels and the view for a call. A false result can leave one channel already
// created in the handshake, where dispose() will find it.
bool VideoFlow::openChannels(TCallHandShake& c, std::span<const TChannelAddress> peer) {
  auto& v = static_cast<TVideoHandShake&>(c);
  ChatHost* host = v.window;
  v.audioChannel = hub_.peers().createSession(v.peerId);
  v.videoChannel = hub_.peers().createSession(v.peerId);
  if (!v.audioChannel || !v.videoChannel) return false;
  // The addresses come audio first, video second, the order readInvite and readReply put them in.
  // With fewer than two, no peer address is stored.
  if (peer.size() >= 2) {
    storePeerAddress(*v.audioChannel, peer[0]);
    storePeerAddress(*v.videoChannel, peer[1]);
  }
  v.view = std::make_unique<VideoView>();
  connect(v.view.get(), &VideoView::closeRequested, this, [this, host] { hub_.quitCalls(*host); });
  for (TMySocket* s : {v.audioChannel.get(), v.videoChannel.get()}) {
    // Both channels share one handler that goes by the message code, not by the channel. The span
    // points into rec and is valid only during the call.
    connect(s, &TMySocket::packetReceived, this, [this](std::uint8_t code, const QByteArray& rec) {
      const std::span<const std::uint8_t> r(reinterpret_cast<const std::uint8_t*>(rec.constData()),
                                            static_cast<std::size_t>(rec.size()));
      if (code == cmdAudioData) hub_.playSound(r);
      if (code == cmdVideoData) onData(r);
    });
  }
  return true;
}

std::vector<TMySocket*> VideoFlow::channels(TCallHandShake& c) const {
  auto& v = static_cast<TVideoHandShake&>(c);
  if (!v.audioChannel || !v.videoChannel) return {};
  return {v.audioChannel.get(), v.videoChannel.get()};
}

void VideoFlow::writeInvite(TCallHandShake& c, const TRecipientSet& recipients) {
  auto& v = static_cast<TVideoHandShake&>(c);
  TVideoInvite r;
  r.TargetID = v.peerId;
  r.SenderID = hub_.ownId();
  r.Recipients = recipients;
  r.Audio = addressOf(*v.audioChannel);
  r.Video = addressOf(*v.videoChannel);
  hub_.send(cmdVideoInvite, r);
}

void VideoFlow::writeReply(TCallHandShake& c, bool accepted) {
  auto& v = static_cast<TVideoHandShake&>(c);
  TVideoReply r;
  r.TargetID = v.peerId;
  r.SenderID = hub_.ownId();
  r.Accepted = accepted;
  // The channels are read only for an acceptance, so a refusal can be written when none were
  // opened.
  if (accepted) {
    r.Audio = addressOf(*v.audioChannel);
    r.Video = addressOf(*v.videoChannel);
  }
  hub_.send(cmdVideoReply, r);
}

CallRecord VideoFlow::readInvite(std::span<const std::uint8_t> rec) const {
  const auto r = decode<TVideoInvite>(rec);
  // An invitation carries no answer, so the accepted field is a plain false.
  return {r.TargetID, r.SenderID, false, {r.Audio, r.Video}};
}

CallRecord VideoFlow::readReply(std::span<const std::uint8_t> rec) const {
  const auto r = decode<TVideoReply>(rec);
  return {r.TargetID, r.SenderID, r.Accepted, {r.Audio, r.Video}};
}

// Starts the media of an accepted call. What the peer can show comes from the directory, and what
// is sent depends on the local devices, so a call may run in one direction only.
void VideoFlow::run(TCallHandShake& c) {
  auto& v = static_cast<TVideoHandShake&>(c);
  ChatHost& host = *v.window;
  const TEmployeeInfo* peer = hub_.directory().FindAccount(v.peerId);
  // Remembered in the handshake because releaseMedia later decides by it whether this call's end
  // closes the decompressor.
  v.peerHasCamera = peer && peer->HasVideoDevice;
  if (v.peerHasCamera) {
    v.view->showRemote = true;
    v.frame.clear();
    decompressor_.close();
    havePeerFormat_ = false;
  }
  if (hub_.ui().videoPanel && !v.panel) {
    v.panel = hub_.ui().videoPanel(host, *v.view);
    if (v.panel) host.addTaskPanel(v.panel);
  }
  if (hub_.hasVideoDevice()) startSending(v);
  // If the window already has a sound session, that one is left alone. ownSound records that this
  // call started the sound, and releaseMedia ends it only then.
  if (hub_.hasAudioDevice() && !hub_.audio().findByWindow(host)) {
    v.ownSound = true;
    hub_.startSound(host, v.audioChannel.get(), v.peerId);
  }
  emit v.view->changed();
}

// The flow has one camera, one compressor and one sender, so whatever was being sent before is
// stopped first.
void VideoFlow::startSending(TVideoHandShake& v) {
  stopSending();
  ChatHost& host = *v.window;
  const QString failed = hub_.endedLine(QStringLiteral("VideoClose.gif"), QStringLiteral("打开视频捕获设备时出错。"));
  {
    std::lock_guard lock(queueLock_);
    frameQueue_.clear();
  }
  videoPeer_ = v.peerId;
  sendingChannel_ = v.videoChannel.get();
  // Must precede the two messages below, because open() fills in the format and settings they
  // carry.
  if (!compressor_.open()) {
    hub_.inform(QStringLiteral("MPEG4"), QStringLiteral("点击 [确定] 开始安装MPEG4解码器"));
    host.AppendHtml(failed);
    return;
  }
  // The format goes out before the codec settings: the receiver opens its decompressor on the
  // settings message and uses the format it has by then.
  TVideoFormatInfo f;
  f.TargetID = v.peerId;
  f.Format = compressor_.outputFormat();
  hub_.send(cmdVideoFormat, f);
  TVideoCodecInfo c;
  c.TargetID = v.peerId;
  c.Settings = compressor_.settings();
  hub_.send(cmdVideoCodec, c);
  camera_ = hub_.makeCamera();
  connect(camera_.get(), &FrameSource::frameCaptured, this, &VideoFlow::onFrameCaptured);
  const int device = readAVSettings(hub_.store()).video;
  if (!camera_->start(device)) {
    camera_.reset();
    host.AppendHtml(failed);
    compressor_.close();
    return;
  }
  v.ownCamera = true;
  v.view->showOwn = true;
  // The thread starts last, when the compressor is open and the camera is running.
  sender_ = std::make_unique<TSendVideo>(*this, sendingChannel_, v.peerId, hub_.ownId());
}

// Also works when nothing is running, which startSending relies on. The queue is emptied at the
// end, when neither the camera nor the sender uses it any longer.
void VideoFlow::stopSending() {
  sender_.reset();  // joins the thread before the compressor closes
  if (camera_) camera_->stop();
  camera_.reset();
  compressor_.close();
  std::lock_guard lock(queueLock_);
  frameQueue_.clear();
  videoPeer_ = 0;
  sendingChannel_ = nullptr;
}

void VideoFlow::onFrameCaptured(const QImage& frame) {
  {
    std::lock_guard lock(queueLock_);
    // A full queue loses its oldest pictures, so a slow sender falls behind by a bounded number of
    // frames instead of by an ever longer delay.
    frameQueue_.push_back(frame);
    while (frameQueue_.size() > kMaxQueuedFrames) frameQueue_.pop_front();
  }
  for (auto& c : sessions()) {
    auto* v = static_cast<TVideoHandShake*>(c.get());
    if (v->active && v->ownCamera) {
      v->view->ownFrame = frame;
      emit v->view->ownFrameChanged();
    }
  }
}

void VideoFlow::releaseDevices() {
  stopSending();
  decompressor_.close();
  havePeerFormat_ = false;
}

// Camera and sender belong to the flow, not to the call. A call that never started the camera must
// not stop another's.
void VideoFlow::stopMedia(TCallHandShake& c) {
  // The sender thread ends before its channel goes.
  if (static_cast<TVideoHandShake&>(c).ownCamera) stopSending();
}

void VideoFlow::releaseMedia(TCallHandShake& c) {
  auto& v = static_cast<TVideoHandShake&>(c);
  if (v.peerHasCamera) {
    decompressor_.close();
    havePeerFormat_ = false;
  }
  // The sound may have moved to another peer since this call started it, so the current peer is
  // compared before anything is ended.
  if (v.ownSound && v.window && hub_.currentAudioPeer() == v.peerId) {
    v.window->setAudioOpen(false);
    hub_.endSound(*v.window);
  }
}

// Takes the panel down before the view it shows. deleteLater leaves the objects alive until the
// event loop runs again, so one of their signals may still be on the stack. release() empties the
// pointers, and a second call finds nothing to do.
void VideoFlow::dispose(TCallHandShake& c) {
  auto& v = static_cast<TVideoHandShake&>(c);
  if (v.panel) {
    if (v.window) v.window->removeTaskPanel(v.panel);
    hub_.disposePanel(v.panel);
    v.panel = nullptr;
  }
  if (v.view) {
    emit v.view->ended();
    v.view.release()->deleteLater();
  }
  if (v.audioChannel) v.audioChannel.release()->deleteLater();
  if (v.videoChannel) v.videoChannel.release()->deleteLater();
}

// Only stores the format; the decompressor is opened when the codec settings arrive.
void VideoFlow::onFormat(std::span<const std::uint8_t> rec) {
  const auto r = decode<TVideoFormatInfo>(rec);
  if (r.TargetID != hub_.ownId() || sessions().empty()) return;
  peerFormat_ = r.Format;
  havePeerFormat_ = true;
}

void VideoFlow::onCodec(std::span<const std::uint8_t> rec) {
  const auto r = decode<TVideoCodecInfo>(rec);
  if (r.TargetID != hub_.ownId() || sessions().empty()) return;
  // Without the peer's format the decompressor assumes the camera format.
  if (!havePeerFormat_) peerFormat_ = bitmapInfo(kFrameWidth, kFrameHeight, 24, fourcc('D', 'I', 'V', '3'), 0);
  // open() closes the previous decompressor first, so a repeated settings message starts decoding
  // afresh.
  if (!decompressor_.open(r.Settings, peerFormat_))
    hub_.inform(QStringLiteral("提示"), QStringLiteral("您的机器未安装系统所需的MPEG4解码器!"));
}

void VideoFlow::onData(std::span<const std::uint8_t> rec) {
  if (rec.size() < TVideoData::kSize) return;
  const auto c = decode<TVideoData>(rec);
  TVideoHandShake* v = findByPeer(c.SenderID);
  if (!v) return;
  // Noted before the chunk is checked or assembled. The watchdog therefore measures whether video
  // data arrives, not whether pictures come out of it.
  v->lastFrame = hub_.now();
  if (!v->window || !v->active) return;
  // Restarts on every chunk of frame 0, so the first interval runs from the last of them.
  if (c.FrameNumber == 0) v->stats.restart(hub_.now());
  auto whole = v->frame.add(c);
  if (!whole) return;
  const QImage picture = decompressor_.decompress(*whole);
  if (picture.isNull()) return;
  v->view->remoteFrame = picture;
  ++v->view->framesShown;
  emit v->view->remoteFrameChanged();
  if (auto label = v->stats.frameShown(hub_.now())) {
    v->view->label = *label;
    emit v->view->labelChanged(*label);
  }
}

// The peer hears or sees nothing and asks this side to send through the server. Without the audio
// channel's flag the request means the video channel.
void VideoFlow::onMediaRelay(const TMediaRelayRequest& r) {
  if (r.AudioSession) return;
  for (auto& c : sessions()) {
    auto* v = static_cast<TVideoHandShake*>(c.get());
    if (v->peerId != r.SenderID || !v->active) continue;
    if (!r.VideoAudioChannel) {
      v->videoChannel->forceServerPath();
    } else {
      const AudioControls* c = v->window ? hub_.findControls(v->window) : nullptr;
      // With the microphone switched off, silence is expected and the channel stays as it is. If
      // no sound controls are found, the request is followed.
      if (!c || c->micOn()) v->audioChannel->forceServerPath();
    }
  }
}

void VideoFlow::checkWatchdog() {
  for (auto& v : sessions()) {
    if (!v->active) continue;
    const TEmployeeInfo* peer = hub_.directory().FindAccount(v->peerId);
    TMediaRelayRequest r;
    r.TargetID = v->peerId;
    r.SenderID = hub_.ownId();
    // Silence counts only if the directory says the peer has the device. The request is sent again
    // on each check for as long as nothing arrives.
    if (peer && peer->HasAudioDevice && hub_.now() - v->lastSound > hub_.silenceMs()) {
      r.VideoAudioChannel = true;
      hub_.send(cmdMediaRelay, r);
      // The record is reused for the video request, and onMediaRelay would take a flag left set as
      // meaning the audio channel. If both are silent, two separate requests go out.
      r.VideoAudioChannel = false;
    }
    if (peer && peer->HasVideoDevice && hub_.now() - v->lastFrame > hub_.silenceMs()) {
      r.VideoVideoChannel = true;
      hub_.send(cmdMediaRelay, r);
    }
  }
}

}  // namespace mirelo::client
