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

QString mediaFragment(const QString& imageId, const QString& imageSrc, const QString& actionId, const QString& body);
QString plainText(const QString& html);
void whenAddressesKnown(std::unique_ptr<QTimer>& timer, std::vector<TMySocket*> sockets, int steps, int stepMs,
                        std::function<void()> then);

namespace {
TChannelAddress addressOf(const TMySocket& s) {
  TChannelAddress a;
  a.LocalIP = s.LocalIP.toStdString();
  a.LocalPort = s.LocalPort;
  a.PublicIP = s.PublicIP.toStdString();
  a.PublicPort = s.PublicPort;
  return a;
}
void storePeerAddress(TMySocket& s, const TChannelAddress& a) {
  s.PeerLocalIP = QString::fromStdString(a.LocalIP);
  s.PeerLocalPort = a.LocalPort;
  s.PeerPublicIP = QString::fromStdString(a.PublicIP);
  s.PeerPublicPort = a.PublicPort;
}
}  // namespace

// The sender: takes frames from FrameQueue (once two are queued), compresses them as a sequence
// and sends each compressed frame in chunks over the video channel, a pause after each chunk.
class TSendVideo {
 public:
  TSendVideo(VideoFlow& flow, TMySocket* channel, std::int32_t peer, std::int32_t own)
      : flow_(flow), channel_(channel), peer_(peer), own_(own), thread_([this] { run(); }) {}
  ~TSendVideo() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    std::int32_t frameNumber = 0;
    while (!stop_) {
      QImage frame;
      {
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
      const auto bytes = flow_.compressor_.compress(frame, key);
      // Frames the receiver cannot hold are skipped.
      const auto chunks = chunkFrame(bytes, peer_, own_, frameNumber, key);
      if (chunks.empty()) continue;
      for (const auto& c : chunks) {
        if (stop_) return;
        try {
          channel_->SendBuf(buildMessage(cmdVideoData, c), false);
        } catch (const std::exception& e) {
          qCWarning(lcMedia) << "video chunk not sent:" << e.what();
        }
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

VideoFlow::VideoFlow(MediaHub& hub) : hub_(hub) {
  auto& d = hub_.session().dispatcher();
  d.on(cmdVideoInvite, [this](auto p) { onInvite(p); });
  d.on(cmdVideoReply, [this](auto p) { onReply(p); });
  d.on(cmdVideoCancel, [this](auto p) { onCancel(p); });
  d.on(cmdVideoStop, [this](auto p) { onStop(p); });
  d.on(cmdVideoData, [this](auto p) { onData(p); });
  d.on(cmdVideoFormat, [this](auto p) { onFormat(p); });
  d.on(cmdVideoCodec, [this](auto p) { onCodec(p); });
}

VideoFlow::~VideoFlow() {
  while (!sessions_.empty()) StopVideo(*sessions_.back());
  stopSending();
}

bool VideoFlow::hasLocalDevice() const { return hub_.hasVideoDevice(); }

TVideoHandShake* VideoFlow::findBySession(const QString& id) {
  for (auto& v : sessions_)
    if (v->sessionId == id) return v.get();
  return nullptr;
}
TVideoHandShake* VideoFlow::findByPeer(std::int32_t peerId) {
  for (auto& v : sessions_)
    if (v->peerId == peerId) return v.get();
  return nullptr;
}
TVideoHandShake* VideoFlow::findByWindow(const ChatHost& host) {
  for (auto& v : sessions_)
    if (v->window == &host) return v.get();
  return nullptr;
}

TVideoHandShake* VideoFlow::create(ChatHost& host, std::int32_t peerId, bool invited, const TChannelAddress* audio,
                                   const TChannelAddress* video) {
  if (findByWindow(host)) {
    hub_.inform(QStringLiteral("提示"), QStringLiteral("当前对话窗口已经打开了网络摄像机功能！"));
    return nullptr;
  }
  auto v = std::make_unique<TVideoHandShake>();
  v->invited = invited;
  v->peerId = peerId;
  v->peerName = hub_.peerName(peerId);
  v->window = &host;
  v->sessionId = QStringLiteral("V%1_%2").arg(peerId).arg(hub_.now());
  while (findBySession(v->sessionId)) v->sessionId += QLatin1Char('x');
  v->imageId = QStringLiteral("Image_") + v->sessionId;
  v->actionId = QStringLiteral("Action") + v->sessionId;
  v->audioChannel = hub_.peers().createSession(peerId);
  v->videoChannel = hub_.peers().createSession(peerId);
  if (!v->audioChannel || !v->videoChannel) return nullptr;
  if (audio) storePeerAddress(*v->audioChannel, *audio);
  if (video) storePeerAddress(*v->videoChannel, *video);
  v->view = std::make_unique<VideoView>();
  connect(v->view.get(), &VideoView::closeRequested, this, [this, h = &host] {
    if (auto* a = hub_.audio().findByWindow(*h)) hub_.audio().EndAudio(*a, hub_.ownId());
    if (auto* x = findByWindow(*h); x && x->active) EndVideo(*x, hub_.ownId());
  });
  for (TMySocket* s : {v->audioChannel.get(), v->videoChannel.get()}) {
    connect(s, &TMySocket::packetReceived, this, [this](std::uint8_t code, const QByteArray& rec) {
      const std::span<const std::uint8_t> r(reinterpret_cast<const std::uint8_t*>(rec.constData()),
                                            static_cast<std::size_t>(rec.size()));
      if (code == cmdAudioData) hub_.playSound(r);
      if (code == cmdVideoData) onData(r);
    });
  }
  sessions_.push_back(std::move(v));
  return sessions_.back().get();
}

void VideoFlow::announce(TVideoHandShake& v) {
  const QString name = v.peerName.toHtmlEscaped();
  QString body;
  if (v.invited) {
    body = name + QStringLiteral(" 邀请您开始视频对话，您可以选择 <a href=\"VHAccept_") + v.sessionId +
           QStringLiteral("\" title=\"接受视频对话邀请\">接受</a> 或 <a href=\"VHdecline_") + v.sessionId +
           QStringLiteral("\" title=\"拒绝视频对话邀请\">拒绝</a> 该邀请。");
  } else {
    body = QStringLiteral("您已邀请 ") + name + QStringLiteral(" 开始视频对话，请等待回应或 <a href=\"VHCancel_") +
           v.sessionId + QStringLiteral("\" title=\"取消视频对话邀请\">取消</a> 该邀请。");
  }
  v.actionText = plainText(body);
  v.window->AppendHtml(mediaFragment(v.imageId, hub_.imageSrc("Video.gif"), v.actionId, body));
  v.window->setVideoOpen(true);
  v.announced = true;
}

void VideoFlow::invite(ChatHost& host, std::int32_t personId) {
  TVideoHandShake* v = create(host, personId, false, nullptr, nullptr);
  if (!v) return;
  const QString id = v->sessionId;
  whenAddressesKnown(v->wait, {v->audioChannel.get(), v->videoChannel.get()},
                     hub_.peers().timings().connectWaitSteps, hub_.peers().timings().connectStepMs, [this, id] {
                       TVideoHandShake* v = findBySession(id);
                       if (!v) return;
                       if (!hub_.ensureSetup()) {
                         remove(*v);
                         return;
                       }
                       TVideoInvite r;
                       r.TargetID = v->peerId;
                       r.SenderID = hub_.ownId();
                       const auto ids = v->window->recipients();
                       r.Recipients.Count = static_cast<std::int32_t>(std::min<std::size_t>(ids.size(), 16));
                       for (std::size_t i = 0; i < ids.size() && i < 16; ++i) r.Recipients.IDs[i] = ids[i];
                       r.Audio = addressOf(*v->audioChannel);
                       r.Video = addressOf(*v->videoChannel);
                       hub_.send(cmdVideoInvite, r);
                       announce(*v);
                     });
}

void VideoFlow::onInvite(std::span<const std::uint8_t> rec) {
  const auto r = decode<TVideoInvite>(rec);
  if (r.TargetID != hub_.ownId() || !hub_.directory().FindAccount(r.SenderID) || r.SenderID == hub_.ownId()) return;
  ChatHost* host = hub_.openWindowFor(r.SenderID);
  if (!host) {
    qCWarning(lcMedia) << "video invitation from" << r.SenderID << "has no window";
    return;
  }
  TVideoHandShake* v = create(*host, r.SenderID, true, &r.Audio, &r.Video);
  if (!v) return;
  v->audioChannel->Connect();
  v->videoChannel->Connect();
  announce(*v);
  host->showConversation(true);
}

bool VideoFlow::handleLink(ChatHost& host, const QString& target) {
  static const QString kinds[] = {QStringLiteral("VHAccept_"), QStringLiteral("VHdecline_"),
                                  QStringLiteral("VHCancel_"), QStringLiteral("VHStop_")};
  for (int k = 0; k < 4; ++k) {
    if (!target.startsWith(kinds[k])) continue;
    TVideoHandShake* v = findBySession(target.mid(kinds[k].size()));
    if (!v || v->window != &host) return true;
    switch (k) {
      case 0:
        if (v->invited && !v->active) StartVideo(*v);
        break;
      case 1:
        if (v->invited && !v->active) DeclineVideo(*v);
        break;
      case 2:
        if (!v->invited && !v->active) CancelVideo(*v);
        break;
      case 3:
        if (auto* a = hub_.audio().findByWindow(host)) hub_.audio().EndAudio(*a, hub_.ownId());
        if (auto* x = findBySession(target.mid(kinds[k].size())); x && x->active) EndVideo(*x, hub_.ownId());
        break;
    }
    return true;
  }
  return false;
}

int VideoFlow::runningTasks(const ChatHost& host) const {
  int n = 0;
  for (const auto& v : sessions_)
    if (v->window == &host) ++n;
  return n;
}

void VideoFlow::stopAll(ChatHost& host) {
  while (TVideoHandShake* v = findByWindow(host)) StopVideo(*v);
}

void VideoFlow::hostClosed(ChatHost& host) {
  stopAll(host);
  hub_.hostClosed(host);
}

void VideoFlow::StartVideo(TVideoHandShake& v) {
  v.active = true;
  v.lastSound = v.lastFrame = hub_.now();
  hub_.watchdogOn();
  ChatHost& host = *v.window;
  const QString name = v.peerName.toHtmlEscaped();
  if (v.invited) {
    if (!hub_.ensureSetup()) {
      v.active = false;
      DeclineVideo(v);
      return;
    }
    TVideoReply r;
    r.TargetID = v.peerId;
    r.SenderID = hub_.ownId();
    r.Accepted = true;
    r.Audio = addressOf(*v.audioChannel);
    r.Video = addressOf(*v.videoChannel);
    hub_.send(cmdVideoReply, r);
  } else {
    host.AppendHtml(QStringLiteral("<div style=\"color:#000099\"><img src=\"") + hub_.imageSrc("Video.gif") +
                    QStringLiteral("\" align=\"texttop\"> ") + name + QStringLiteral(" 接受了您的视频对话邀请。</div>"));
  }
  const QString action = QStringLiteral("正在与 ") + name + QStringLiteral(" 进行视频对话... <a href=\"VHStop_") +
                         v.sessionId + QStringLiteral("\" title=\"结束视频对话\">结束</a> 。");
  v.actionText = plainText(action);
  hub_.setElement(host, v.actionId, action);
  const QString keep = v.sessionId;
  for (std::size_t i = 0; i < sessions_.size();) {
    if (sessions_[i]->sessionId == keep) {
      ++i;
      continue;
    }
    StopVideo(*sessions_[i]);
    i = 0;
  }
  TVideoHandShake* me = findBySession(keep);
  if (!me) return;
  const TEmployeeInfo* peer = hub_.directory().FindAccount(me->peerId);
  me->peerHasCamera = peer && peer->HasVideoDevice;
  if (me->peerHasCamera) {
    me->view->showRemote = true;
    me->frame.clear();
    decompressor_.close();
    havePeerFormat_ = false;
  }
  if (hub_.ui().videoPanel && !me->panel) {
    me->panel = hub_.ui().videoPanel(host, *me->view);
    if (me->panel) host.addTaskPanel(me->panel);
  }
  if (hub_.hasVideoDevice()) startSending(*me);
  if (hub_.hasAudioDevice() && !hub_.audio().findByWindow(host)) {
    me->ownSound = true;
    hub_.startSound(host, me->audioChannel.get(), me->peerId);
  }
  emit me->view->changed();
  emit started(me->peerId);
}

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
  if (!compressor_.open()) {
    hub_.inform(QStringLiteral("MPEG4"), QStringLiteral("点击 [确定] 开始安装MPEG4解码器"));
    host.AppendHtml(failed);
    return;
  }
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
  sender_ = std::make_unique<TSendVideo>(*this, sendingChannel_, v.peerId, hub_.ownId());
}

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
    frameQueue_.push_back(frame);
    while (frameQueue_.size() > kMaxQueuedFrames) frameQueue_.pop_front();
  }
  for (auto& v : sessions_) {
    if (v->active && v->ownCamera) {
      v->view->ownFrame = frame;
      emit v->view->ownFrameChanged();
    }
  }
}

void VideoFlow::remove(TVideoHandShake& v) {
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->get() != &v) continue;
    std::unique_ptr<TVideoHandShake> gone = std::move(*it);
    sessions_.erase(it);
    if (gone->panel) {
      if (gone->window) gone->window->removeTaskPanel(gone->panel);
      hub_.disposePanel(gone->panel);
    }
    emit gone->view->ended();
    gone->view.release()->deleteLater();
    if (gone->audioChannel) gone->audioChannel.release()->deleteLater();
    if (gone->videoChannel) gone->videoChannel.release()->deleteLater();
    if (gone->wait) gone->wait.release()->deleteLater();
    return;
  }
}

void VideoFlow::notice(std::uint8_t code, std::int32_t peer) {
  TPeerNotice n;
  n.TargetID = peer;
  n.SenderID = hub_.ownId();
  hub_.send(code, n);
}

void VideoFlow::EndVideo(TVideoHandShake& v, std::int32_t by) {
  const std::int32_t peer = v.peerId;
  ChatHost* host = v.window;
  const bool ownCamera = v.ownCamera, peerCamera = v.peerHasCamera, ownSound = v.ownSound;
  const QString actionId = v.actionId, text = v.actionText, name = v.peerName.toHtmlEscaped();
  if (by == hub_.ownId()) {
    notice(cmdVideoStop, peer);
  } else if (host) {
    host->AppendHtml(hub_.endedLine(QStringLiteral("VideoClose.gif"), name + QStringLiteral(" 结束了视频对话。")));
  }
  if (host) hub_.setStatus(*host, actionId, text, QStringLiteral("（已结束）"));
  if (ownCamera) stopSending();  // the sender thread ends before its channel goes
  remove(v);
  if (host) host->setVideoOpen(false);
  if (peerCamera) {
    decompressor_.close();
    havePeerFormat_ = false;
  }
  if (ownSound && host && hub_.currentAudioPeer() == peer) {
    host->setAudioOpen(false);
    hub_.endSound(*host);
  }
  emit finished(peer, QStringLiteral("ended"));
}

void VideoFlow::DeclineVideo(TVideoHandShake& v) {
  const std::int32_t peer = v.peerId;
  ChatHost* host = v.window;
  const bool invited = v.invited;
  const QString actionId = v.actionId, imageId = v.imageId, text = v.actionText, name = v.peerName.toHtmlEscaped();
  remove(v);
  if (invited) {
    TVideoReply r;
    r.TargetID = peer;
    r.SenderID = hub_.ownId();
    r.Accepted = false;
    hub_.send(cmdVideoReply, r);
  }
  if (host) {
    hub_.setImage(*host, imageId, hub_.imageSrc("VideoClose.gif"));
    hub_.setStatus(*host, actionId, text, invited ? QStringLiteral("（已拒绝）") : QStringLiteral("（已被拒绝）"));
    if (!invited)
      host->AppendHtml(hub_.endedLine(QStringLiteral("VideoClose.gif"), name + QStringLiteral(" 拒绝了您的视频对话邀请。")));
    host->setVideoOpen(false);
  }
  emit finished(peer, QStringLiteral("declined"));
}

void VideoFlow::CancelVideo(TVideoHandShake& v) {
  const std::int32_t peer = v.peerId;
  ChatHost* host = v.window;
  const bool invited = v.invited, announced = v.announced;
  const QString actionId = v.actionId, imageId = v.imageId, text = v.actionText;
  remove(v);
  if (host && announced) {
    hub_.setImage(*host, imageId, hub_.imageSrc("VideoClose.gif"));
    hub_.setStatus(*host, actionId, text, QStringLiteral("（已取消）"));
  }
  if (!invited && announced) notice(cmdVideoCancel, peer);
  if (host) host->setVideoOpen(false);
  emit finished(peer, QStringLiteral("cancelled"));
}

void VideoFlow::StopVideo(TVideoHandShake& v) {
  if (v.active)
    EndVideo(v, hub_.ownId());
  else if (v.invited)
    DeclineVideo(v);
  else
    CancelVideo(v);
}

void VideoFlow::onReply(std::span<const std::uint8_t> rec) {
  const auto r = decode<TVideoReply>(rec);
  TVideoHandShake* v = findByPeer(r.SenderID);
  if (!v || !v->window || v->invited || v->active) return;
  if (r.Accepted) {
    storePeerAddress(*v->audioChannel, r.Audio);
    storePeerAddress(*v->videoChannel, r.Video);
    v->audioChannel->Connect();
    v->videoChannel->Connect();
    StartVideo(*v);
  } else {
    DeclineVideo(*v);
  }
}

void VideoFlow::onCancel(std::span<const std::uint8_t> rec) {
  const auto r = decode<TPeerNotice>(rec);
  TVideoHandShake* v = findByPeer(r.SenderID);
  if (!v || !v->window || !v->invited || v->active) return;
  CancelVideo(*v);
}

void VideoFlow::onStop(std::span<const std::uint8_t> rec) {
  const auto r = decode<TPeerNotice>(rec);
  TVideoHandShake* v = findByPeer(r.SenderID);
  if (!v || !v->window) return;
  EndVideo(*v, r.SenderID);
}

void VideoFlow::onFormat(std::span<const std::uint8_t> rec) {
  const auto r = decode<TVideoFormatInfo>(rec);
  if (r.TargetID != hub_.ownId() || sessions_.empty()) return;
  peerFormat_ = r.Format;
  havePeerFormat_ = true;
}

void VideoFlow::onCodec(std::span<const std::uint8_t> rec) {
  const auto r = decode<TVideoCodecInfo>(rec);
  if (r.TargetID != hub_.ownId() || sessions_.empty()) return;
  // Without the peer's format the decompressor assumes the camera format.
  if (!havePeerFormat_) peerFormat_ = bitmapInfo(kFrameWidth, kFrameHeight, 24, fourcc('D', 'I', 'V', '3'), 0);
  if (!decompressor_.open(r.Settings, peerFormat_))
    hub_.inform(QStringLiteral("提示"), QStringLiteral("您的机器未安装系统所需的MPEG4解码器!"));
}

void VideoFlow::onData(std::span<const std::uint8_t> rec) {
  if (rec.size() < TVideoData::kSize) return;
  const auto c = decode<TVideoData>(rec);
  TVideoHandShake* v = findByPeer(c.SenderID);
  if (!v) return;
  v->lastFrame = hub_.now();
  if (!v->window || !v->active) return;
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

void VideoFlow::peerOffline(std::int32_t peerId) {
  while (TVideoHandShake* v = findByPeer(peerId)) {
    if (v->active)
      EndVideo(*v, peerId);
    else
      CancelVideo(*v);
  }
}

void VideoFlow::onMediaRelay(const TMediaRelayRequest& r) {
  if (r.AudioSession) return;
  for (auto& v : sessions_) {
    if (v->peerId != r.SenderID || !v->active) continue;
    if (!r.VideoAudioChannel) {
      v->videoChannel->forceServerPath();
    } else {
      const AudioControls* c = v->window ? hub_.findControls(v->window) : nullptr;
      if (!c || c->micOn()) v->audioChannel->forceServerPath();
    }
  }
}

void VideoFlow::checkWatchdog() {
  for (auto& v : sessions_) {
    if (!v->active) continue;
    const TEmployeeInfo* peer = hub_.directory().FindAccount(v->peerId);
    TMediaRelayRequest r;
    r.TargetID = v->peerId;
    r.SenderID = hub_.ownId();
    if (peer && peer->HasAudioDevice && hub_.now() - v->lastSound > hub_.silenceMs()) {
      r.VideoAudioChannel = true;
      hub_.send(cmdMediaRelay, r);
      r.VideoAudioChannel = false;
    }
    if (peer && peer->HasVideoDevice && hub_.now() - v->lastFrame > hub_.silenceMs()) {
      r.VideoVideoChannel = true;
      hub_.send(cmdMediaRelay, r);
    }
  }
}

}  // namespace mirelo::client
