/*
 * Runs file transfers between two users from both ends: the sender's offer, pacing and completion,
 * and the receiver's checks, temporary file, resume and final move. A transfer sits in list_ from
 * OfferFile or onOffer until take() removes it, and Started, Finished and Moving decide which
 * calls and records still apply. Control records go through the server, while data blocks and
 * acknowledgements may also arrive on the transfer's own peer session. The block map ('0' or '1'
 * per block) with its count Held is the shared state: onData and onAck fill it, and resume,
 * progress and completion read it. Timers and queued calls carry the transfer ID and look it up
 * again, because the object may be gone by then.
 */
#include "client/peer/file_transfers.h"

#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <algorithm>
#include <chrono>

#include "client/contacts/directory.h"
#include "client/core/client_session.h"
#include "client/peer/my_socket.h"
#include "client/peer/peer_sessions.h"
#include "client/peer/transfer_texts.h"
#include "client/peer/transfer_threads.h"
#include "protocol/codes.h"
#include "protocol/framing.h"

namespace mirelo::client {

// Monotonic nanoseconds. The receiver echoes the value in its acknowledgement and the sender
// subtracts it from its own clock, so the two machines' clocks need not agree.
std::int64_t perfCounter() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

namespace {

// Milliseconds cut to 32 bits, which wrap after about 49.7 days. That is enough for a suffix of
// the transfer ID, which find() checks for repeats anyway.
std::uint32_t tickCount() {
  using namespace std::chrono;
  return static_cast<std::uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

QString qs(const std::string& s) { return QString::fromStdString(s); }
std::string ss(const QString& s) { return s.toStdString(); }

}  // namespace

// Counts held blocks as full ones, then takes back what the last block lacks. A file of 3000 bytes
// has 3 blocks; with all held that is 3840, the remainder is 440, so 840 is subtracted and 3000
// returned. Walks the whole map on each call.
std::int64_t TTransmitFile::doneBytes() const {
  if (!BlockMap || FileSize <= 0) return 0;
  const std::int64_t n = BlockMap->size();
  std::int64_t done = 0;
  for (std::int64_t i = 0; i < n; ++i)
    if (BlockMap->get(i) == '1') done += static_cast<std::int64_t>(kFileBlock);
  const std::int64_t rest = FileSize % static_cast<std::int64_t>(kFileBlock);
  if (rest && BlockMap->get(n - 1) == '1') done -= static_cast<std::int64_t>(kFileBlock) - rest;
  return done;
}

// ---- FileTransfers ----

FileTransfers::FileTransfers(ClientSession& session, Directory& directory, PeerSessions& peers, Options options,
                             QObject* parent)
    : QObject(parent), session_(session), directory_(directory), peers_(peers), options_(std::move(options)) {
  // Records relayed by the server enter here; those on the peer path enter through connectSession.
  // Only data is told its path, since onData counts blocks per path and hands the path on to the
  // acknowledgement.
  auto& d = session_.dispatcher();
  d.on(cmdFileOffer, [this](auto p) { onOffer(p); });
  d.on(cmdFileReply, [this](auto p) { onReply(p); });
  d.on(cmdFileData, [this](auto p) { onData(p, true); });
  d.on(cmdFileAck, [this](auto p) { onAck(p); });
  d.on(cmdFileCancel, [this](auto p) { onCancel(p); });
  d.on(cmdFileAbort, [this](auto p) { onAbort(p); });
  d.on(cmdFileDone, [this](auto p) { onDone(p); });
  d.on(cmdFileResume, [this](auto p) { onResume(p); });
  watchdog_.setInterval(options_.watchdogMs);
  connect(&watchdog_, &QTimer::timeout, this, &FileTransfers::TimeCheckTransmitFileError);
  // Remembered because the directory's ID is gone at logout, when interruptAll still has to
  // recognise and announce this user's transfers.
  connect(&session_, &ClientSession::loginCompleted, this, [this] { loginId_ = peers_.ownId(); });
  if (session_.loggedIn()) loginId_ = peers_.ownId();
  // Whatever the controller did before (an ordinary logout ends them while the connection is
  // open), nothing of this login's transfers outlives it: after a lost connection they end here.
  connect(&session_, &ClientSession::loggedOut, this, &FileTransfers::interruptAll);
}

// take() stops the sender, waits for the mover and writes the map for each transfer; no ended
// signal is emitted here.
FileTransfers::~FileTransfers() {
  while (!list_.empty()) take(list_.back().get());
}

// Running transfers see new limits where options_ is read on use, such as the window bounds and
// progress interval. Buffer sizes and the initial pacing were applied at creation and stay as they
// were.
void FileTransfers::setOptions(const Options& o) {
  options_ = o;
  watchdog_.setInterval(o.watchdogMs);
}

std::int32_t FileTransfers::ownId() const {
  // At logout the directory is gone before the transfers end: they end as this login's user.
  const std::int32_t id = peers_.ownId();
  return id != 0 ? id : loginId_;
}

// The pointer is valid until take() removes the transfer, so keep the ID, not the pointer, across
// timers and queued calls.
TTransmitFile* FileTransfers::find(const QString& id) const {
  const QString key = id.trimmed();
  for (const auto& t : list_)
    if (t->TransferID == key) return t.get();
  return nullptr;
}

// A snapshot that outlives the transfer: the ending methods build it before take() and emit it
// afterwards.
TransferView FileTransfers::view(const TTransmitFile& t) const {
  TransferView v;
  v.id = t.TransferID;
  v.direction = t.Direction;
  v.isImage = t.IsImage;
  // A sender's FileName is the full local path, a receiver's is a bare name with the destination
  // in SavePath.
  v.fileName = t.Direction == 0 ? QFileInfo(t.FileName).fileName() : t.FileName;
  v.path = t.Direction == 0 ? t.FileName : t.SavePath;
  v.size = t.FileSize;
  v.senderId = t.SenderID;
  v.receiverId = t.ReceiverID;
  v.senderName = t.SenderName;
  v.receiverName = t.ReceiverName;
  v.room = t.Room;
  v.done = t.doneBytes();
  v.speed = t.Speed;
  v.started = t.Started;
  return v;
}

void FileTransfers::add(std::unique_ptr<TTransmitFile> t) { list_.push_back(std::move(t)); }

// Removes a transfer and winds it down; the caller's pointer keeps the object alive to the end of
// its scope. The order matters: the sender holds a reference to the transfer and stops first, the
// mover is waited for, and the map is written while the stream is still open.
std::unique_ptr<TTransmitFile> FileTransfers::take(TTransmitFile* t) {
  auto it = std::find_if(list_.begin(), list_.end(), [t](const auto& p) { return p.get() == t; });
  if (it == list_.end()) return nullptr;
  std::unique_ptr<TTransmitFile> out = std::move(*it);
  list_.erase(it);
  if (out->Sender) out->Sender->stop();
  if (out->Mover) out->Mover->wait();
  flushMap(out.get());  // an interrupted transfer keeps its map for a later resume
  if (out->Stream) out->Stream->close();
  if (list_.empty()) watchdog_.stop();
  return out;
}

bool FileTransfers::toServer(std::vector<std::uint8_t> packet) { return peers_.sendToServer(std::move(packet)); }

// Lets just data and acknowledgements in from the peer; other codes arriving there are ignored.
// The span points into rec without copying, so handlers must finish with it before returning.
void FileTransfers::connectSession(TTransmitFile* t) {
  connect(t->Session.get(), &TMySocket::packetReceived, this, [this](std::uint8_t code, const QByteArray& rec) {
    const std::span<const std::uint8_t> r(reinterpret_cast<const std::uint8_t*>(rec.constData()),
                                          static_cast<std::size_t>(rec.size()));
    if (code == cmdFileData) onData(r);
    else if (code == cmdFileAck) onAck(r);
  });
}

// ---- offering ----

FileTransfers::OfferResult FileTransfers::OfferFile(const QString& path, std::int32_t receiverId,
                                                    const TRecipientSet& room, bool isImage, QString* id,
                                                    QString* error) {
  if (!session_.loggedIn()) return OfferResult::NotLoggedIn;
  const std::int32_t me = ownId();
  // The same path to the same person may be listed once, compared without regard to case. Another
  // receiver, or the same file after its transfer has ended, is accepted.
  for (const auto& t : list_)
    if (t->Direction == 0 && t->SenderID == me && t->ReceiverID == receiverId &&
        t->FileName.compare(path, Qt::CaseInsensitive) == 0)
      return OfferResult::Duplicate;
  const TEmployeeInfo* contact = directory_.FindAccount(receiverId);
  const TEmployeeInfo* mine = directory_.MyAccount();
  if (!contact || receiverId == me || !mine) return OfferResult::UnknownContact;
  auto t = std::make_unique<TTransmitFile>();
  t->Stream = std::make_unique<QFile>(path);
  // The stream opened here stays open for the whole transfer, so the size read below belongs to
  // the file that is sent.
  if (QFileInfo(path).isDir() || !t->Stream->open(QIODevice::ReadOnly)) {
    if (error) *error = QFileInfo(path).isDir() ? QStringLiteral("不是文件") : t->Stream->errorString();
    return OfferResult::FileError;
  }
  t->FileName = path;
  t->FileSize = t->Stream->size();
  t->FileKey = qs(fileKeyOf(ss(QFileInfo(path).fileName()), t->FileSize));
  t->SenderID = me;
  t->SenderName = qs(mine->UserName);
  t->ReceiverID = receiverId;
  t->ReceiverName = qs(contact->UserName);
  t->Direction = 0;
  t->IsImage = isImage;
  t->Room = room;
  // Sender, receiver, key and tick joined by underscores. At the longest this is 11 + 11 + 32 + 10
  // characters plus 3 underscores, 67 in all, which fits the 80-byte field of the records.
  t->TransferID = QStringLiteral("%1_%2_%3_%4").arg(me).arg(receiverId).arg(t->FileKey).arg(tickCount());
  // Two offers within one millisecond of the same file to the same person would share an ID.
  while (find(t->TransferID)) t->TransferID += QLatin1Char('0');
  t->BlockMap = std::make_shared<BlockMapBytes>(blockCount(t->FileSize));
  // Atomic, because onAck updates these values while the sender is running.
  t->Pacing = std::make_shared<std::atomic<double>>(options_.initialPacingMs * PerfTicksPerMs);
  t->Rtt = std::make_shared<std::atomic<std::int64_t>>(0);
  t->Session = peers_.createSession(receiverId);
  t->Session->Socket().setBufferSizes(options_.udpBufferBytes, options_.udpBufferBytes);
  connectSession(t.get());
  const QString tid = t->TransferID;
  if (id) *id = tid;
  TTransmitFile* raw = t.get();
  add(std::move(t));
  // A handler of this signal may already stop the transfer, so the next step gets the ID and looks
  // it up again instead of using raw.
  emit offered(view(*raw));
  waitThenOffer(tid, 0);
  return OfferResult::Ok;
}

// Polls until the session knows its public address, then sends the offer; when the steps run out
// it goes without one. With 3 steps of 100 ms the offer leaves after 300 ms at the latest. A
// transfer cancelled meanwhile is no longer found, which ends the chain.
void FileTransfers::waitThenOffer(const QString& id, int step) {
  TTransmitFile* t = find(id);
  if (!t || t->Offered) return;
  const bool known = !t->Session->PublicIP.isEmpty() && t->Session->PublicPort != 0;
  if (known || step >= options_.addressWaitSteps) {
    sendOffer(t);
    return;
  }
  QTimer::singleShot(options_.addressStepMs, this, [this, id, step] { waitThenOffer(id, step + 1); });
}

void FileTransfers::sendOffer(TTransmitFile* t) {
  // From here on the receiver may know of the transfer, so CancelFile must send a record. It also
  // keeps waitThenOffer from offering twice.
  t->Offered = true;
  TFileOffer o;
  o.ReceiverID = t->ReceiverID;
  o.SenderID = t->SenderID;
  o.FileKey = ss(t->FileKey);
  o.TransferID = ss(t->TransferID);
  // The folder stays on this machine. The receiver recomputes the key from this bare name and the
  // size, so both must match what OfferFile hashed.
  o.FileName = ss(QFileInfo(t->FileName).fileName());
  o.FileSize = t->FileSize;
  o.IsImage = t->IsImage;
  o.Room = t->Room;
  o.LocalIP = ss(t->Session->LocalIP);
  o.LocalPort = t->Session->LocalPort;
  o.PublicIP = ss(t->Session->PublicIP);
  o.PublicPort = t->Session->PublicPort;
  toServer(buildMessage(cmdFileOffer, o));
}

// Turns an offer into a waiting transfer of direction 1; no block is taken until AcceptFile starts
// it.
void FileTransfers::onOffer(std::span<const std::uint8_t> r) {
  const auto o = decode<TFileOffer>(r);
  const std::int32_t me = ownId();
  // A size of 0 is valid and gives an empty block map; a negative one would give a meaningless
  // block count.
  if (o.ReceiverID != me || o.SenderID == me || o.FileSize < 0) return;
  const TEmployeeInfo* contact = directory_.FindAccount(o.SenderID);
  const TEmployeeInfo* mine = directory_.MyAccount();
  if (!contact || !mine) return;
  const QString tid = qs(o.TransferID).trimmed();
  if (tid.isEmpty() || find(tid)) return;  // the same offer twice
  // Computed from the name as received, before safeFileName may change it; otherwise the keys
  // would differ for names it alters.
  const QString key = qs(fileKeyOf(o.FileName, o.FileSize));
  if (key.compare(qs(o.FileKey), Qt::CaseInsensitive) != 0) return;
  auto t = std::make_unique<TTransmitFile>();
  t->OriginalName = qs(o.FileName);
  t->FileName = safeFileName(t->OriginalName);
  t->FileSize = o.FileSize;
  t->FileKey = key;  // our own upper-case hex: it names the temporary file
  t->SenderID = o.SenderID;
  t->SenderName = qs(contact->UserName);
  t->ReceiverID = me;
  t->ReceiverName = qs(mine->UserName);
  t->Direction = 1;
  t->IsImage = o.IsImage;
  t->Room = o.Room;
  t->TransferID = tid;
  t->BlockMap = std::make_shared<BlockMapBytes>(blockCount(o.FileSize));
  t->Pacing = std::make_shared<std::atomic<double>>(options_.initialPacingMs * PerfTicksPerMs);
  t->Rtt = std::make_shared<std::atomic<std::int64_t>>(0);
  t->Session = peers_.createSession(o.SenderID);
  t->Session->Socket().setBufferSizes(options_.udpBufferBytes, options_.udpBufferBytes);
  // The sender's addresses must be in place before Connect() below. The receiver starts connecting
  // at the offer, the sender once the reply brings this side's addresses.
  t->Session->PeerLocalIP = qs(o.LocalIP);
  t->Session->PeerLocalPort = o.LocalPort;
  t->Session->PeerPublicIP = qs(o.PublicIP);
  t->Session->PeerPublicPort = o.PublicPort;
  connectSession(t.get());
  t->Session->Connect();
  TTransmitFile* raw = t.get();
  add(std::move(t));
  emit offerArrived(view(*raw));
}

// ---- accepting ----

FileTransfers::AcceptCheck FileTransfers::canAccept(const QString& id) const {
  // AcceptFile relies on this lookup: any result other than Ok makes it return before it touches
  // its own pointer, which may be null.
  const TTransmitFile* t = find(id);
  if (!t) return AcceptCheck::Unknown;
  if (t->Direction != 1) return AcceptCheck::NotReceiver;
  if (t->Started) return AcceptCheck::AlreadyStarted;
  // Counts started transfers from this sender to this receiver, including those still being moved.
  // With a limit of 1 a second offer gets TooMany until the first leaves the list.
  int running = 0;
  for (const auto& o : list_)
    if (o->Started && o->SenderID == t->SenderID && o->ReceiverID == t->ReceiverID) ++running;
  return running >= options_.maxRunningPerPair ? AcceptCheck::TooMany : AcceptCheck::Ok;
}

// The temporary file is named by the key, which depends on name and size alone, so a repeated
// offer finds the earlier remains although its transfer ID is new. cacheDir is joined without a
// separator and must end with one.
bool FileTransfers::hasPartial(const QString& id) const {
  const TTransmitFile* t = find(id);
  return t && QFile::exists(options_.cacheDir + t->FileKey);
}

QString FileTransfers::picturePath(const QString& id) const {
  const TTransmitFile* t = find(id);
  if (!t) return {};
  return options_.appDir + QStringLiteral("Screens/%1/R").arg(t->SenderID) + t->FileName;
}

// Both clocks start together, so the watchdog measures silence from here and not from the offer.
// The watchdog starts with the first running transfer and take() stops it when the list is empty.
void FileTransfers::markStarted(TTransmitFile* t) {
  t->Started = true;
  t->StartTick.start();
  t->LastActivity.start();
  t->Elapsed = 0;
  t->ShownElapsed = 0;
  if (!watchdog_.isActive()) watchdog_.start();
}

// A refusal leaves the address fields empty; the sender reads them only from an acceptance.
void FileTransfers::sendReply(TTransmitFile* t, bool accepted) {
  TFileReply r;
  r.SenderID = t->SenderID;
  r.Accepted = accepted;
  r.TransferID = ss(t->TransferID);
  if (accepted) {
    r.LocalIP = ss(t->Session->LocalIP);
    r.LocalPort = t->Session->LocalPort;
    r.PublicIP = ss(t->Session->PublicIP);
    r.PublicPort = t->Session->PublicPort;
  }
  toServer(buildMessage(cmdFileReply, r));
}

// Prepares destination and temporary file, then starts the transfer. Each failure returns before
// Started is set and before the map changes, so the offer stays open and can be accepted again
// with another path.
bool FileTransfers::AcceptFile(const QString& id, const QString& savePath, bool resume, QString* error) {
  TTransmitFile* t = find(id);
  const AcceptCheck check = canAccept(id);
  if (check != AcceptCheck::Ok) {
    if (error)
      *error = check == AcceptCheck::TooMany
                   ? QStringLiteral("在其它文件或图片发送完毕之前，您不能接受新的文件传输邀请！")
                   : QStringLiteral("此文件传输任务已不存在");
    return false;
  }
  QString dest = savePath;
  if (t->IsImage) {
    // Pictures only ever land in the sender's own folder under Screens.
    dest = picturePath(id);
    if (!QDir().mkpath(QFileInfo(dest).absolutePath())) {
      if (error) *error = QStringLiteral("无法创建文件夹 ") + QFileInfo(dest).absolutePath();
      return false;
    }
  } else {
    if (dest.isEmpty()) {
      if (error) *error = QStringLiteral("没有指定保存位置");
      return false;
    }
    if (QFileInfo(dest).isDir()) {
      if (error) *error = dest + QStringLiteral(" 是一个文件夹");
      return false;
    }
    // An existing target is removed now, so one that cannot be replaced is reported before any
    // block is sent.
    if (QFile::exists(dest) && !QFile::remove(dest)) {
      QFile probe(dest);
      if (error) *error = QStringLiteral("无法替换 ") + dest + QStringLiteral("：") + probe.errorString();
      return false;
    }
  }
  QDir().mkpath(options_.cacheDir);
  // Layout of the temporary file: the block map, one character per block, fills the first prefix()
  // bytes and the data follows. With a map of 3 bytes, the block at offset 1280 is written at
  // 1283.
  const QString temp = options_.cacheDir + t->FileKey;
  auto f = std::make_unique<QFile>(temp);
  const std::int64_t prefix = t->prefix();
  bool resumed = false;
  // A file shorter than its map cannot tell what it holds, so it is started over.
  if (resume && !t->IsImage && QFile::exists(temp) && QFileInfo(temp).size() >= prefix) {
    if (!f->open(QIODevice::ReadWrite)) {
      if (error) *error = f->errorString();
      return false;
    }
    const QByteArray map = f->read(prefix);
    if (map.size() != prefix) {
      if (error) *error = f->errorString();
      return false;
    }
    t->Held = 0;
    for (std::int64_t i = 0; i < prefix; ++i) {
      const bool held = map.at(static_cast<qsizetype>(i)) == '1';
      // Any character but '1' counts as missing, so a damaged map byte leads to the block being
      // received again.
      t->BlockMap->set(i, held ? '1' : '0');
      if (held) {
        ++t->Held;
        // Bytes from the earlier run count as already shown; otherwise the first speed figure
        // would include them.
        t->ShownBytes += static_cast<std::int64_t>(kFileBlock);
      }
    }
    resumed = true;
  } else {
    // A picture's old temporary file carries no map: it starts over.
    if (!f->open(QIODevice::ReadWrite | QIODevice::Truncate)) {
      if (error) *error = f->errorString();
      return false;
    }
    // The map is filled with the character '0' in pieces of at most 1 MiB, to bound memory:
    // 2,500,000 blocks take two writes of 1,048,576 and one of 402,848. The stream then stands
    // where block 0 belongs.
    const QByteArray zeros(static_cast<qsizetype>(std::min<std::int64_t>(prefix, 1 << 20)), '0');
    for (std::int64_t left = prefix; left > 0;) {
      const qint64 n = std::min<std::int64_t>(left, zeros.size());
      if (f->write(zeros.constData(), n) != n) {
        if (error) *error = f->errorString();
        return false;
      }
      left -= n;
    }
    for (std::int64_t i = 0; i < t->blocks(); ++i) t->BlockMap->set(i, '0');
    t->Held = 0;
  }
  t->Stream = std::move(f);
  t->SavePath = dest;
  markStarted(t);
  emit started(view(*t));
  // On a resume the acceptance is held back until the map is out, because the sender starts on the
  // reply and must know by then which blocks to skip.
  if (resumed) {
    sendResumePieces(id, 0);
  } else {
    sendReply(t, true);
    if (t->Held == t->blocks()) finishReceiving(t);  // an empty file has nothing to wait for
  }
  return true;
}

// Sends the map in pieces of 400 blocks with a pause between them, then the acceptance. For 1000
// blocks the pieces start at 0, 400 and 800, the last with 200. If the transfer ends during a
// pause, the next step finds nothing and stops.
void FileTransfers::sendResumePieces(const QString& id, std::int64_t from) {
  TTransmitFile* t = find(id);
  if (!t || t->Direction != 1) return;
  if (from < t->blocks()) {
    TFileResume r;
    r.SenderID = t->SenderID;
    r.ReceiverID = t->ReceiverID;
    r.TransferID = ss(t->TransferID);
    r.FirstBlock = static_cast<std::int32_t>(from);
    r.Count = static_cast<std::int32_t>(std::min<std::int64_t>(kResumePiece, t->blocks() - from));
    for (int i = 0; i < r.Count; ++i) r.Map[i] = t->BlockMap->get(from + i);
    toServer(buildMessage(cmdFileResume, r));
    // Sending the map counts as activity; otherwise the watchdog could fail a large file before
    // its first block.
    t->LastActivity.start();
    const std::int64_t next = from + r.Count;
    if (next < t->blocks()) {
      QTimer::singleShot(options_.resumeGapMs, this, [this, id, next] { sendResumePieces(id, next); });
      return;
    }
  }
  // The whole map is out (the server keeps the order): now the answer that starts the sender.
  sendReply(t, true);
  // When the earlier run already had every block, no data will come to trigger completion, so it
  // happens here.
  if (t->Held == t->blocks()) finishReceiving(t);
}

void FileTransfers::onReply(std::span<const std::uint8_t> rec) {
  const auto r = decode<TFileReply>(rec);
  if (r.SenderID != ownId()) return;
  TTransmitFile* t = find(qs(r.TransferID));
  // A second reply finds Started set and is dropped, so a transfer gets one sender.
  if (!t || t->Direction != 0 || t->Started) return;
  if (!r.Accepted) {
    endEarly(t, TransferEnd::Declined, t->ReceiverID);
    return;
  }
  // Addresses before Connect(), and Started before the sender runs: onAck ignores acknowledgements
  // of a transfer that has not started.
  t->Session->PeerLocalIP = qs(r.LocalIP);
  t->Session->PeerLocalPort = r.LocalPort;
  t->Session->PeerPublicIP = qs(r.PublicIP);
  t->Session->PeerPublicPort = r.PublicPort;
  t->Session->Connect();
  markStarted(t);
  emit started(view(*t));
  startSending(t);
}

void FileTransfers::startSending(TTransmitFile* t) {
  t->Sender = std::make_unique<TSendFile>(*this, *t);
  // Queued, because CompleteFile stops and destroys the sender, which must not happen inside the
  // sender's own signal.
  connect(t->Sender.get(), &TSendFile::allSent, this, &FileTransfers::CompleteFile, Qt::QueuedConnection);
  t->Sender->start();
}

// ---- blocks and acknowledgements ----

void FileTransfers::onData(std::span<const std::uint8_t> rec, bool viaServer) {
  // The size is checked first, as the receiver ID is read straight from the bytes, low byte first:
  // 07 01 00 00 is 263. Blocks for another user are dropped without decoding the whole record.
  if (rec.size() < TFileData::kSize) return;
  const std::int32_t receiver = static_cast<std::int32_t>(rec[0] | (rec[1] << 8) | (rec[2] << 16) | (static_cast<std::uint32_t>(rec[3]) << 24));
  if (receiver != ownId()) return;
  const auto d = decode<TFileData>(rec);
  TTransmitFile* t = find(qs(d.TransferID));
  if (!t || t->Direction != 1 || !t->Started || t->Finished || !t->Stream) return;
  // A block must be one of this file's blocks: aligned, of its length, inside the file.
  const std::int64_t B = static_cast<std::int64_t>(kFileBlock);
  // A file of 3000 bytes has blocks at 0, 1280 and 2560, and the last must be 440 long. Anything
  // else would write outside its slot or mark the wrong block.
  if (d.Offset < 0 || d.Offset % B != 0 || d.Offset >= t->FileSize) return;
  const std::int64_t expect = std::min<std::int64_t>(B, t->FileSize - d.Offset);
  if (d.Length != expect) return;
  // The digest covers the used bytes, not the padding of the last block. A bad block gets no
  // acknowledgement, so the sender still counts it as missing.
  if (!Md5Same(Md5OfBuffer(d.Data.data(), static_cast<std::size_t>(d.Length)), d.Digest)) {
    ++badBlocks;
    return;
  }
  t->LastActivity.start();
  ++(viaServer ? blocksViaServer : blocksViaPeer);
  const std::int64_t index = d.Offset / B;
  // A repeated block skips the write but is still acknowledged below, since the earlier
  // acknowledgement may have been lost.
  if (t->BlockMap->get(index) == '0') {
    // A block already held is not written again (a late copy of the same bytes).
    // Blocks mostly come in order: a seek would flush the file's write buffer for nothing.
    const std::int64_t at = t->prefix() + d.Offset;
    if ((t->Stream->pos() != at && !t->Stream->seek(at)) ||
        t->Stream->write(reinterpret_cast<const char*>(d.Data.data()), d.Length) != d.Length)
      return;  // not marked: the sender sends it again
    // Marked after the write succeeded, so the map claims no block whose write was refused.
    t->BlockMap->set(index, '1');
    ++t->Held;
    // Pictures are not resumed, so their map stays in memory. For other files the range of changed
    // blocks is noted and written in one go, by the progress report or once it spans 4096: first
    // 10 and last 4106 trigger it.
    if (!t->IsImage) {
      t->MarkFirst = t->MarkFirst < 0 ? index : std::min(t->MarkFirst, index);
      t->MarkLast = std::max(t->MarkLast, index);
      if (t->MarkLast - t->MarkFirst >= 4096) flushMap(t);
    }
  }
  t->Position = d.Offset + d.Length;
  t->Elapsed = t->StartTick.elapsed();
  if (t->Elapsed - t->ShownElapsed > options_.progressMs) ShowFileProgress(t);
  // The block that completes the file is answered by the done record instead of an
  // acknowledgement.
  if (t->Held == t->blocks()) {
    finishReceiving(t);
    return;
  }
  TFileAck a;
  a.SenderID = t->SenderID;
  a.TransferID = ss(t->TransferID);
  a.EndOffset = t->Position;
  // Returned unchanged: the value has meaning only on the sender's clock.
  a.Counter = d.Counter;
  t->Session->SendBuf(buildMessage(cmdFileAck, a), viaServer);  // a lost acknowledgement only causes a resend
}

// Marks the acknowledged block and steers the sending rate by round-trip time.
void FileTransfers::onAck(std::span<const std::uint8_t> rec) {
  const auto a = decode<TFileAck>(rec);
  if (a.SenderID != ownId()) return;
  TTransmitFile* t = find(qs(a.TransferID));
  if (!t || t->Direction != 0 || !t->Started || t->Finished) return;
  if (a.EndOffset <= 0 || a.EndOffset > t->FileSize) return;
  // A plain tally with no other data published through it, so relaxed order is enough.
  t->Acks->fetch_add(1, std::memory_order_relaxed);
  const std::int64_t now = perfCounter();
  const std::int64_t rtt = now - a.Counter;
  // Zero, negative or minute-long times would spoil the window and are left out of the pacing; the
  // block is still marked below.
  if (rtt > 0 && rtt < 60'000 * static_cast<std::int64_t>(PerfTicksPerMs)) {
    // The smallest time seen stands for the empty path; what exceeds it is taken as queueing.
    if (t->MinRtt == 0 || rtt < t->MinRtt) t->MinRtt = rtt;
    const double target = options_.queueTargetMs * PerfTicksPerMs;
    if (static_cast<double>(rtt - t->MinRtt) > target) {
      // Halved at most once per round trip, since acknowledgements of blocks sent before the cut
      // still report the old queue. With a target of 50 ms, a minimum of 20 and a round trip of
      // 80, the excess of 60 takes a window of 64 to 32.
      if (now - t->LastDecrease > rtt) {
        t->Window = std::max(options_.minWindow, t->Window / 2);
        t->LastDecrease = now;
      }
    } else {
      t->Window = std::min(options_.maxWindow, t->Window + 1);
    }
    // The gap between blocks that spreads one window over a round trip: 80 ms with a window of 32
    // gives 2.5 ms. minWindow must therefore be above zero.
    t->Pacing->store(static_cast<double>(rtt) / t->Window);
    t->Rtt->store(rtt);
    t->ServerPath->store(t->Session->Connecting);
  }
  t->LastActivity.start();
  t->Elapsed = t->StartTick.elapsed();
  t->Position = a.EndOffset;
  // For 3000 bytes, end 2560 gives block 1 and end 3000 gives block 2. An end of 100 gives -1 and
  // marks nothing. Testing for '0' keeps Held exact when an acknowledgement comes twice.
  const std::int64_t index = blockOfEnd(a.EndOffset, t->FileSize);
  if (index >= 0 && index < t->blocks() && t->BlockMap->get(index) == '0') {
    t->BlockMap->set(index, '1');
    ++t->Held;
  }
  if (t->Elapsed - t->ShownElapsed > options_.progressMs) ShowFileProgress(t);
}

// Takes over the receiver's map piece by piece. Started is not required, since the pieces arrive
// ahead of the reply.
void FileTransfers::onResume(std::span<const std::uint8_t> rec) {
  const auto r = decode<TFileResume>(rec);
  if (r.SenderID != ownId()) return;
  TTransmitFile* t = find(qs(r.TransferID));
  if (!t || t->Direction != 0 || r.ReceiverID != t->ReceiverID) return;
  // Added in 64 bits, so a huge FirstBlock cannot overflow and slip under the block count.
  if (r.Count < 1 || r.Count > kResumePiece || r.FirstBlock < 0 || r.FirstBlock + static_cast<std::int64_t>(r.Count) > t->blocks())
    return;
  for (int i = 0; i < r.Count; ++i) {
    const bool held = r.Map[i] == '1';
    const std::int64_t at = r.FirstBlock + i;
    // Held moves by the difference from the old mark, so a piece that arrives again leaves it
    // unchanged.
    if (held && t->BlockMap->get(at) == '0') ++t->Held;
    if (!held && t->BlockMap->get(at) == '1') --t->Held;
    t->BlockMap->set(at, held ? '1' : '0');
    if (held) t->ShownBytes += static_cast<std::int64_t>(kFileBlock);
  }
  t->LastActivity.start();
  emit resumeArrived(view(*t));
}

// Writes the map characters from MarkFirst to MarkLast at the same positions in the temporary
// file: marks 5 to 8 put 4 bytes at position 5. Blocks in between keep their true state, as they
// are read from BlockMap. The stream is left inside the map, which is why onData compares the
// position before writing.
void FileTransfers::flushMap(TTransmitFile* t) {
  if (t->MarkFirst < 0 || !t->Stream || !t->Stream->isOpen() || t->Direction != 1 || t->IsImage) return;
  QByteArray part(static_cast<qsizetype>(t->MarkLast - t->MarkFirst + 1), '0');
  for (std::int64_t i = t->MarkFirst; i <= t->MarkLast; ++i) part[static_cast<qsizetype>(i - t->MarkFirst)] = static_cast<char>(t->BlockMap->get(i));
  if (t->Stream->seek(t->MarkFirst)) t->Stream->write(part);
  t->MarkFirst = t->MarkLast = -1;
}

// Called as blocks or acknowledgements come in, so a silent transfer shows no progress. The map is
// written first, even when there is nothing to show.
void FileTransfers::ShowFileProgress(TTransmitFile* t) {
  flushMap(t);
  if (t->Elapsed <= 0 || t->FileSize <= 0) return;
  const std::int64_t done = t->doneBytes();
  // Speed since the last report, not the average: 128,000 bytes in half a second give 256,000 per
  // second.
  const double seconds = static_cast<double>(t->Elapsed - t->ShownElapsed) / 1000.0;
  if (seconds > 0) t->Speed = static_cast<double>(done - t->ShownBytes) / seconds;
  // After a resume ShownBytes counts a short last block as 1280 bytes while doneBytes counts its
  // real length, so the difference can fall below zero.
  if (t->Speed < 0) t->Speed = 0;
  t->ShownElapsed = t->Elapsed;
  t->ShownBytes = done;
  TransferView v = view(*t);
  v.done = done;
  emit progress(v);
}

// ---- completion ----

void FileTransfers::finishReceiving(TTransmitFile* t) {
  // Once the move has begun, a second call must not send another done record or replace the
  // running mover.
  if (t->Moving) return;
  t->Finished = true;
  TFileDone d;
  d.SenderID = t->SenderID;
  d.ReceiverID = t->ReceiverID;
  d.TransferID = ss(t->TransferID);
  // Sent before the move, so the sender can finish at once; a failed move is reported on this side
  // alone.
  toServer(buildMessage(cmdFileDone, d));
  t->Moving = true;
  // The map must be written and the stream closed before the mover opens the file by name.
  flushMap(t);
  if (t->Stream) t->Stream->close();
  emit moving(view(*t));
  t->Mover = std::make_unique<TMoveFile>(options_.cacheDir + t->FileKey, t->prefix(), t->FileSize, t->SavePath, true);
  // The lambda keeps the ID, because the transfer may have been taken before the queued call runs.
  const QString id = t->TransferID;
  connect(t->Mover.get(), &TMoveFile::done, this, [this, id](bool ok, const QString& err) {
    TTransmitFile* tt = find(id);
    if (!tt) return;
    if (ok) {
      CompleteFile(id);
      return;
    }
    // Queued delivery lets take() wait for the mover and destroy it outside the mover's own
    // signal. The user ID 0 in ended means that nobody caused it.
    const TransferView v = view(*tt);
    emit fileError(v, err);
    auto gone = take(tt);
    emit ended(v, TransferEnd::Failed, 0);
  }, Qt::QueuedConnection);
  t->Mover->start();
}

void FileTransfers::onDone(std::span<const std::uint8_t> rec) {
  const auto d = decode<TFileDone>(rec);
  if (d.SenderID != ownId()) return;
  TTransmitFile* t = find(qs(d.TransferID));
  if (!t || t->Direction != 0 || d.ReceiverID != t->ReceiverID || !t->Started) return;
  // Set at once although completion is queued: a logout in between then completes the transfer
  // instead of interrupting it.
  t->Finished = true;
  const QString id = t->TransferID;
  QMetaObject::invokeMethod(this, [this, id] { CompleteFile(id); }, Qt::QueuedConnection);
}

// Can be asked for twice on the sending side, by allSent and by the done record. The second call
// finds no transfer, so completed is emitted once.
void FileTransfers::CompleteFile(const QString& id) {
  TTransmitFile* t = find(id);
  if (!t) return;
  // The last acknowledgements may be missing when the receiver reports done; filling the map makes
  // the final view show the full size.
  if (t->Direction == 0) {
    // Everything is acknowledged (or the receiver said so).
    for (std::int64_t i = 0; i < t->blocks(); ++i) t->BlockMap->set(i, '1');
  }
  const TransferView v = view(*t);
  auto gone = take(t);
  emit completed(v);
}

// ---- early endings ----

void FileTransfers::endEarly(TTransmitFile* t, TransferEnd how, std::int32_t by) {
  // The view is taken while the transfer still exists. ended follows its removal, so a handler can
  // offer the same file again without getting Duplicate.
  const TransferView v = view(*t);
  auto gone = take(t);  // the temporary file stays for a later resume
  emit ended(v, how, by);
}

void FileTransfers::DeclineFile(const QString& id) {
  TTransmitFile* t = find(id);
  if (!t || t->Direction != 1 || t->Started) return;
  sendReply(t, false);
  endEarly(t, TransferEnd::Declined, ownId());
}

void FileTransfers::CancelFile(const QString& id) {
  TTransmitFile* t = find(id);
  if (!t || t->Direction != 0 || t->Started) return;
  TFileCancel c;
  c.ReceiverID = t->ReceiverID;
  c.TransferID = ss(t->TransferID);
  // Before the offer has gone out the receiver knows nothing, and the pending address timer will
  // not find the transfer any more.
  if (t->Offered) toServer(buildMessage(cmdFileCancel, c));
  endEarly(t, TransferEnd::Cancelled, ownId());
}

// Tells the other side when this user is the one who stops it. Once the file is being moved it is
// complete and can no longer be interrupted.
void FileTransfers::InterruptFile(const QString& id, std::int32_t by) {
  TTransmitFile* t = find(id);
  if (!t || !t->Started || t->Moving) return;
  if (by == ownId()) {
    TFileAbort a;
    a.OtherID = t->peerId();
    a.ByID = ownId();
    a.TransferID = ss(t->TransferID);
    toServer(buildMessage(cmdFileAbort, a));
  }
  endEarly(t, TransferEnd::Interrupted, by);
}

// Picks the ending by state: interrupt a running transfer, decline a waiting offer received,
// cancel a waiting offer made.
void FileTransfers::StopFile(const QString& id) {
  TTransmitFile* t = find(id);
  if (!t) return;
  if (t->Started) InterruptFile(id, ownId());
  else if (t->Direction == 1) DeclineFile(id);
  else CancelFile(id);
}

// Returns true for transfers whose bytes have all arrived, so the callers do not interrupt them. A
// sender with 3 of 3 blocks acknowledged is completed here without waiting for the done record.
bool FileTransfers::completesAnyway(TTransmitFile* t) {
  if (t->Moving) return true;  // every block is here; TMoveFile completes it
  if (t->Direction == 0 && t->Started && (t->Finished || t->Held == t->blocks())) {
    CompleteFile(t->TransferID);
    return true;
  }
  return false;
}

void FileTransfers::interruptAll() {
  // IDs are copied first, because each ending erases from list_ and would break the loop over it.
  // The lookup by ID skips transfers that a signal handler ended meanwhile.
  std::vector<QString> ids;
  for (const auto& t : list_) ids.push_back(t->TransferID);
  for (const QString& id : ids) {
    TTransmitFile* t = find(id);
    if (!t || completesAnyway(t)) continue;
    StopFile(id);
  }
}

// Ends the transfers with one user, naming that user as the cause; no abort record is sent to
// them.
void FileTransfers::interruptWith(std::int32_t userId) {
  std::vector<QString> ids;
  for (const auto& t : list_)
    if (t->peerId() == userId) ids.push_back(t->TransferID);
  for (const QString& id : ids) {
    TTransmitFile* t = find(id);
    if (!t || completesAnyway(t)) continue;
    endEarly(t, TransferEnd::Interrupted, userId);
  }
}

// Valid only before the transfer starts; after that the sender has to use an abort.
void FileTransfers::onCancel(std::span<const std::uint8_t> rec) {
  const auto c = decode<TFileCancel>(rec);
  if (c.ReceiverID != ownId()) return;
  TTransmitFile* t = find(qs(c.TransferID));
  if (!t || t->Direction != 1 || t->Started) return;
  endEarly(t, TransferEnd::Cancelled, t->SenderID);
}

void FileTransfers::onAbort(std::span<const std::uint8_t> rec) {
  const auto a = decode<TFileAbort>(rec);
  if (a.OtherID != ownId()) return;
  TTransmitFile* t = find(qs(a.TransferID));
  // Only the other party of this transfer may interrupt it.
  if (!t || a.ByID != t->peerId() || !t->Started || t->Moving) return;
  endEarly(t, TransferEnd::Interrupted, a.ByID);
}

// Acts in two stages on silence. With an interval of 5 s and failAfterChecks 3, more than 5 s
// moves the transfer to the server path and more than 15 s fails it.
void FileTransfers::TimeCheckTransmitFileError() {
  if (list_.empty()) {
    watchdog_.stop();
    return;
  }
  const qint64 interval = options_.watchdogMs;
  std::vector<QString> failing;
  for (auto it = list_.rbegin(); it != list_.rend(); ++it) {
    TTransmitFile* t = it->get();
    // Offers still waiting for an answer may wait as long as they like, and a file being moved
    // expects no more blocks.
    if (t->Moving || !t->Started) continue;
    const qint64 silence = t->LastActivity.elapsed();
    if (silence > options_.failAfterChecks * interval) failing.push_back(t->TransferID);
    else if (silence > interval) {
      t->Session->forceServerPath();
      // The sender's flag is set here directly, since onAck, which otherwise refreshes it, is not
      // running while no acknowledgements come.
      t->ServerPath->store(true);
    }
  }
  // Ended after the loop, because take() erases from the list being walked.
  for (const QString& id : failing)
    if (TTransmitFile* t = find(id)) endEarly(t, TransferEnd::Failed, 0);
}

}  // namespace mirelo::client
