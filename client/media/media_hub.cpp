#include <QLoggingCategory>
#include <QUrl>

#include "client/contacts/directory.h"
#include "client/core/client_session.h"
#include "client/core/server_link.h"
#include "client/core/settings_store.h"
#include "client/media/av_settings.h"
#include "client/media/frame_source.h"
#include "client/media/media_flows.h"
#include "client/media/sound_io.h"
#include "client/peer/my_socket.h"
#include "client/peer/peer_sessions.h"
#include "protocol/framing.h"

Q_LOGGING_CATEGORY(lcMedia, "mirelo.media")

namespace mirelo::client {

// ---- the window's sound controls ----

void AudioControls::setMicOn(bool on) {
  if (micOn_ == on) return;
  micOn_ = on;
  emit micToggled(on);
  emit changed();
}
void AudioControls::setSpeakerOn(bool on) {
  if (speakerOn_ == on) return;
  speakerOn_ = on;
  emit speakerToggled(on);
  emit changed();
}
void AudioControls::setInVolume(int v) {
  in_ = std::clamp(v, 0, 100);
  emit inVolumeChanged(in_);
}
void AudioControls::setOutVolume(int v) {
  out_ = std::clamp(v, 0, 100);
  emit outVolumeChanged(out_);
}
void AudioControls::show() {
  shown_ = true;
  micOn_ = speakerOn_ = true;
  emit changed();
}
void AudioControls::hide() {
  shown_ = false;
  emit changed();
}

// ---- the hub ----

MediaHub::MediaHub(ClientSession& session, Directory& directory, PeerSessions& peers, SettingsStore& store,
                   const QString& appDir, QObject* parent)
    : QObject(parent),
      session_(session),
      directory_(directory),
      peers_(peers),
      store_(store),
      appDir_(appDir),
      in_(std::make_unique<SoundInput>()),
      out_(std::make_unique<SoundOutput>()) {
  clock_.start();
  watchdog_.setInterval(5000);
  connect(&watchdog_, &QTimer::timeout, this, &MediaHub::checkAVError);
  connect(in_.get(), &SoundInput::packetReady, this, &MediaHub::onSoundCaptured);
  connect(&directory_, &Directory::accountChanged, this, &MediaHub::onAccountChanged);
  audio_ = std::make_unique<AudioFlow>(*this);
  video_ = std::make_unique<VideoFlow>(*this);
  connect(&peers_, &PeerSessions::mediaRelayRequested, this, [this](const TMediaRelayRequest& r) {
    audio_->onMediaRelay(r);
    video_->onMediaRelay(r);
  });
  session_.dispatcher().on(cmdAudioData, [this](auto p) { playSound(p); });
}

MediaHub::~MediaHub() {
  // The flows end what still runs before the devices go.
  video_.reset();
  audio_.reset();
  for (auto& [host, panel] : audioPanels_) disposePanel(panel);
}

std::unique_ptr<FrameSource> MediaHub::makeCamera() const {
  if (cameraFactory_) return cameraFactory_();
  return std::make_unique<CameraSource>();
}

bool MediaHub::hasAudioDevice() const { return session_.settings().HasAudioDevice; }
bool MediaHub::hasVideoDevice() const { return session_.settings().HasVideoDevice; }

std::int32_t MediaHub::ownId() const { return peers_.ownId(); }

QString MediaHub::peerName(std::int32_t id) const {
  const TEmployeeInfo* e = directory_.FindAccount(id);
  return e ? QString::fromStdString(e->UserName) : QString::number(id);
}

QString MediaHub::imageSrc(const QString& file) const {
  return QUrl::fromLocalFile(appDir_ + QStringLiteral("/Images/") + file).toString();
}

void MediaHub::logSendFailure(std::uint8_t code, std::int32_t target) const {
  qCWarning(lcMedia) << "record" << code << "for" << target << "not sent: the server connection is down";
}

void MediaHub::inform(const QString& caption, const QString& text) {
  qCInfo(lcMedia) << caption << text;
  if (ui_.inform) ui_.inform(caption, text);
}

bool MediaHub::ensureSetup() {
  if (avSettingsExist(store_)) return true;
  if (ui_.runWizard) ui_.runWizard();
  return avSettingsExist(store_);
}

void MediaHub::setStatus(ChatHost& host, const QString& id, const QString& actionText, const QString& state) {
  setElement(host, id, actionText.toHtmlEscaped() + QStringLiteral("<font color=\"#990000\">") + state + QStringLiteral("</font>"));
}

QString MediaHub::endedLine(const QString& image, const QString& html) const {
  return QStringLiteral("<div style=\"color:#990000\"><img src=\"") + imageSrc(image) +
         QStringLiteral("\" align=\"texttop\"> ") + html + QStringLiteral("</div>");
}

void MediaHub::setElement(ChatHost& host, const QString& id, const QString& html) {
  if (ChatElementHost* e = host.elements(); e && e->setElementHtml(id, html)) return;
  // A window that cannot change what it shows gets the new state as a line of its own.
  host.AppendHtml(QStringLiteral("<div id=\"%1\" style=\"color:#545454\">%2</div>").arg(id, html));
}

void MediaHub::setImage(ChatHost& host, const QString& id, const QString& src) {
  if (ChatElementHost* e = host.elements()) e->setImageSource(id, src);
}

void MediaHub::disposePanel(QWidget* panel) {
  if (panel && ui_.disposePanel) ui_.disposePanel(panel);
}

void MediaHub::watchdogOn() {
  if (!watchdog_.isActive()) watchdog_.start();
}

void MediaHub::checkAVError() {
  if (audio_->sessions().empty() && video_->sessions().empty()) {
    watchdog_.stop();
    return;
  }
  audio_->checkWatchdog();
  video_->checkWatchdog();
}

void MediaHub::onAccountChanged(std::int32_t userId) {
  const TEmployeeInfo* e = directory_.FindAccount(userId);
  if (!e || e->StateText != "断开") return;
  endWith(userId);
}

void MediaHub::endWith(std::int32_t userId) {
  audio_->peerOffline(userId);
  video_->peerOffline(userId);
}

void MediaHub::endAll() {
  const bool open = session_.link().isOpen();
  audio_->endAll(open);
  video_->endAll(open);
  // The logout closes the connection right after this, and a close drops what is still
  // buffered: the partners would never hear of it.
  if (open) session_.link().flush();
  // Whatever still holds a device or shows a panel goes too, call or not.
  video_->releaseDevices();
  for (auto& [host, panel] : audioPanels_) {
    if (!panel) continue;
    host->removeTaskPanel(panel);
    disposePanel(panel);
  }
  audioPanels_.clear();
  for (auto& [host, c] : controls_) c->hide();
  audioPeer_ = 0;
  soundSession_ = nullptr;
  soundHost_ = nullptr;
  in_->close();
  out_->close();
  watchdog_.stop();
}

void MediaHub::quitCalls(ChatHost& host) {
  if (auto* a = audio_->findByWindow(host)) audio_->EndAudio(*a, ownId());
  if (auto* v = video_->findByWindow(host); v && v->active) video_->EndVideo(*v, ownId());
}

AudioControls& MediaHub::controls(ChatHost& host) {
  auto& c = controls_[&host];
  if (!c) {
    c = std::make_unique<AudioControls>();
    AudioControls* ctl = c.get();
    // ImgMic / ImgSpk: the devices close while switched off and reopen on the saved device.
    connect(ctl, &AudioControls::micToggled, this, [this, ctl](bool on) {
      if (!soundHost_ || findControls(soundHost_) != ctl) return;
      if (!on) {
        in_->close();
      } else if (!in_->open(readAVSettings(store_).mic)) {
        qCWarning(lcMedia) << "microphone could not be opened again";
      }
    });
    connect(ctl, &AudioControls::speakerToggled, this, [this, ctl](bool on) {
      if (!soundHost_ || findControls(soundHost_) != ctl) return;
      if (!on) {
        out_->close();
      } else if (!out_->open(readAVSettings(store_).speaker)) {
        qCWarning(lcMedia) << "speaker could not be opened again";
      }
    });
    connect(ctl, &AudioControls::inVolumeChanged, this, [this](int v) { in_->setVolume(v / 100.0); });
    connect(ctl, &AudioControls::outVolumeChanged, this, [this](int v) { out_->setVolume(v / 100.0); });
    // LblQuitAudio: the window's audio conversation, then its video conversation.
    connect(ctl, &AudioControls::quitRequested, this, [this, h = &host] { quitCalls(*h); });
  }
  return *c;
}

AudioControls* MediaHub::findControls(const ChatHost* host) const {
  auto it = controls_.find(host);
  return it == controls_.end() ? nullptr : it->second.get();
}

void MediaHub::startSound(ChatHost& host, TMySocket* session, std::int32_t peer) {
  soundSession_ = session;
  audioPeer_ = peer;
  soundHost_ = &host;
  lastReset_ = now();
  const AVDevices dev = readAVSettings(store_);
  AudioControls& c = controls(host);
  c.show();
  if (ui_.audioPanel && !audioPanels_[&host]) {
    QWidget* panel = ui_.audioPanel(host, c);
    audioPanels_[&host] = panel;
    if (panel) host.addTaskPanel(panel);
  }
  in_->setVolume(c.inVolume() / 100.0);
  out_->setVolume(c.outVolume() / 100.0);
  if (!in_->open(dev.mic)) host.AppendHtml(endedLine(QStringLiteral("AudioClose.gif"), QStringLiteral("打开音频输入设备时出错。")));
  if (!out_->open(dev.speaker))
    host.AppendHtml(endedLine(QStringLiteral("AudioClose.gif"), QStringLiteral("打开音频输出设备时出错。")));
}

void MediaHub::endSound(ChatHost& host) {
  if (AudioControls* c = findControls(&host)) c->hide();
  auto it = audioPanels_.find(&host);
  if (it != audioPanels_.end()) {
    if (it->second) {
      host.removeTaskPanel(it->second);
      disposePanel(it->second);
    }
    audioPanels_.erase(it);
  }
  audioPeer_ = 0;
  soundSession_ = nullptr;
  soundHost_ = nullptr;
  in_->close();
  out_->close();
}

void MediaHub::hostClosed(ChatHost& host) {
  auto it = audioPanels_.find(&host);
  if (it != audioPanels_.end()) {
    disposePanel(it->second);
    audioPanels_.erase(it);
  }
  controls_.erase(&host);
  if (soundHost_ == &host) soundHost_ = nullptr;
}

void MediaHub::onSoundCaptured(const QByteArray& sound) {
  if (audioPeer_ == 0 || !soundSession_) return;
  TAudioData d;
  d.TargetID = audioPeer_;
  d.SenderID = ownId();
  const auto n = std::min<std::size_t>(static_cast<std::size_t>(sound.size()), kMaxSoundBytes);
  std::memcpy(d.Data.data(), sound.constData(), n);
  d.DataLen = static_cast<std::int32_t>(n);
  const auto packet = buildMessage(cmdAudioData, d);
  if (!soundSession_->SendBuf(packet, false)) qCDebug(lcMedia) << "sound packet not sent";
}

void MediaHub::playSound(std::span<const std::uint8_t> record) {
  if (!hasAudioDevice() || record.size() < TAudioData::kSize) return;
  const auto d = decode<TAudioData>(record);
  ChatHost* host = nullptr;
  bool active = false;
  if (auto* a = audio_->findByPeer(d.SenderID)) {
    a->lastSound = now();
    host = a->window;
    active = a->active;
  } else if (auto* v = video_->findByPeer(d.SenderID)) {
    v->lastSound = now();
    host = v->window;
    active = v->active;
  } else {
    return;
  }
  // Only the running stream plays: sound of an invitation nobody accepted stays silent.
  if (!host || !active || d.SenderID != audioPeer_) return;
  const AudioControls* c = findControls(host);
  if (c && !c->speakerOn()) return;
  if (now() - lastReset_ > playbackResetMs) {
    out_->reset();
    ++resets_;
    lastReset_ = now();
  }
  // The count comes from the peer: never more than the record holds.
  const auto n = static_cast<std::size_t>(std::clamp<std::int32_t>(d.DataLen, 0, TAudioData::kCapacity));
  out_->play(std::span<const std::uint8_t>(d.Data.data(), n));
}

}  // namespace mirelo::client
