// File transfer between two clients: the offer, the answer, the data in 1280-byte blocks each
// checked with MD5 and acknowledged, the resume map of an interrupted transfer, the early endings
// and the watchdog that moves a silent transfer to the server path and fails it after 15 s.
// Control records always go through the server; blocks and acknowledgements take the transfer's
// own peer session (by UDP once a path is confirmed).
//
// FileTransfers owns every live TTransmitFile of both directions (FileTransfers in the house
// vocabulary) and claims the dispatcher codes cmdFileOffer .. cmdFileResume. It has no windows:
// the conversation flow shows its fragments and progress from the signals, answers the links by
// calling the operations here, and asks the user (save path, resume) before AcceptFile.
//
// What the events of a working day do to the transfers:
//   logout, connection open (controller, before closing): interruptAll(): partners told, all end
//   logout after a lost connection: the same by itself at loggedOut, nobody told (they learn the
//     "断开" and call interruptWith)
//   a contact goes "断开": interruptWith(him): his transfers end as interrupted by him
//   a window closes: StopFile for its transfers
//
// Threading: main thread. Each sending transfer runs one TSendFile thread that reads the file and
// hands whole packets to the session (written on the main thread, in order); a receiving transfer
// copies its finished temporary file in a TMoveFile thread. Block maps are shared with the sender
// thread as atomic bytes: it may see an entry turn "1" late and send that block once more. The
// threads are in transfer_threads.h, the texts of the progress line in transfer_texts.h.
#pragma once

#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QString>
#include <QTimer>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "protocol/records.h"

namespace mirelo::client {

class ClientSession;
class Directory;
class PeerSessions;
class TMySocket;
class TSendFile;
class TMoveFile;

// The ticks of the performance counter (steady clock, nanoseconds).
std::int64_t perfCounter();
inline constexpr double PerfTicksPerMs = 1e6;

// One block map shared with the sender thread: '0' missing, '1' held.
class BlockMapBytes {
 public:
  explicit BlockMapBytes(std::int64_t n) : n_(n), b_(std::make_unique<std::atomic<std::uint8_t>[]>(static_cast<std::size_t>(n > 0 ? n : 1))) {
    for (std::int64_t i = 0; i < n_; ++i) b_[i].store('0', std::memory_order_relaxed);
  }
  std::int64_t size() const { return n_; }
  std::uint8_t get(std::int64_t i) const { return b_[i].load(std::memory_order_relaxed); }
  void set(std::int64_t i, std::uint8_t v) { b_[i].store(v, std::memory_order_relaxed); }
  std::int64_t count(std::uint8_t v) const {
    std::int64_t c = 0;
    for (std::int64_t i = 0; i < n_; ++i) c += get(i) == v;
    return c;
  }

 private:
  std::int64_t n_;
  std::unique_ptr<std::atomic<std::uint8_t>[]> b_;
};

// One transfer, on one side.
class TTransmitFile {
 public:
  QString FileName;        // sender: the full path; receiver: the name from the offer (made safe)
  QString SavePath;        // receiver: where the file goes
  std::int64_t FileSize = 0;
  QString FileKey;
  std::unique_ptr<QFile> Stream;  // sender: the file; receiver: the temporary file
  std::int32_t SenderID = 0;
  QString SenderName;
  std::int32_t ReceiverID = 0;
  QString ReceiverName;
  int Direction = 0;       // 0 sending, 1 receiving
  bool Started = false;
  bool Finished = false;
  std::int64_t Position = 0;
  QElapsedTimer StartTick;
  qint64 ShownElapsed = 0;
  qint64 Elapsed = 0;
  QString TransferID;
  TRecipientSet Room;
  bool IsImage = false;
  std::shared_ptr<BlockMapBytes> BlockMap;
  double Speed = 0;
  std::int64_t ShownBytes = 0;
  bool Moving = false;
  std::unique_ptr<TMySocket> Session;
  std::shared_ptr<std::atomic<double>> Pacing;  // minimum gap between two blocks, counter ticks
  std::shared_ptr<std::atomic<std::int64_t>> Rtt;  // the last round trip, counter ticks (0: none yet)
  std::shared_ptr<std::atomic<bool>> ServerPath = std::make_shared<std::atomic<bool>>(true);  // blocks go by the server
  std::shared_ptr<std::atomic<std::int64_t>> Acks = std::make_shared<std::atomic<std::int64_t>>(0);  // sender: acknowledgements taken
  QElapsedTimer LastActivity;
  bool Offered = false;    // sender: the offer went out
  QString OriginalName;    // receiver: the name exactly as offered (it makes the key)
  std::int64_t Held = 0;   // map entries that are "1"
  // Receiver: map entries marked since the map prefix was last written (written together, after
  // their blocks, so the prefix never claims a block the file does not hold).
  std::int64_t MarkFirst = -1, MarkLast = -1;
  // Pacing: the gap is the last round trip divided by Window blocks. Window starts at 10 (a
  // tenth of the round trip per block) and grows while the round trip stays within
  // kQueueTargetMs of the shortest one seen; it halves (not below 10) once per round trip when
  // the round trip grows past that, so a relayed transfer never builds a long queue at the
  // server in front of other users' messages.
  double Window = 10;
  std::int64_t MinRtt = 0;
  std::int64_t LastDecrease = 0;

  std::int32_t peerId() const { return Direction == 0 ? ReceiverID : SenderID; }
  std::int64_t blocks() const { return BlockMap ? BlockMap->size() : 0; }
  // Bytes held (receiver) or acknowledged (sender) by the map.
  std::int64_t doneBytes() const;
  // The temporary file's map prefix length: one byte per block, none for a picture.
  std::int64_t prefix() const { return IsImage ? 0 : blocks(); }

  std::unique_ptr<TSendFile> Sender;
  std::unique_ptr<TMoveFile> Mover;
};

// What the windows see of a transfer (a copy; the transfer may be gone when it is read).
struct TransferView {
  QString id;
  int direction = 0;
  bool isImage = false;
  QString fileName;   // bare name
  QString path;       // sender: the file; receiver: the destination
  std::int64_t size = 0;
  std::int32_t senderId = 0, receiverId = 0;
  QString senderName, receiverName;
  TRecipientSet room;
  std::int64_t done = 0;
  double speed = 0;   // bytes per second at the last display
  bool started = false;
  std::int32_t peerId() const { return direction == 0 ? receiverId : senderId; }
};

enum class TransferEnd { Declined, Cancelled, Interrupted, Failed, Refused };

class FileTransfers : public QObject {
  Q_OBJECT
 public:
  struct Options {
    QString cacheDir;                 // temporary files (CacheDir)
    QString appDir;                   // AppDir: Screens/<sender>/ for pictures
    int watchdogMs = 5000;            // TimeCheckTransmitFileError
    int failAfterChecks = 3;          // silence above this many intervals fails the transfer
    int addressWaitSteps = 100;       // waiting for the own public address before the offer
    int addressStepMs = 30;
    int resumeGapMs = 50;             // between pieces of the resume map
    int progressMs = 250;             // progress refreshed at most this often
    int maxRunningPerPair = 3;
    std::int64_t maxAutoPicture = 16LL * 1024 * 1024;  // larger screen pictures are refused
    double initialPacingMs = 100;     // gap per block until the first acknowledgement
    double minWindow = 10;            // blocks per round trip: the rule of one block per tenth
    double maxWindow = 4096;
    double queueTargetMs = 20;        // round trip growth tolerated before the window shrinks
    int udpBufferBytes = 4 << 20;     // socket buffers of a transfer session
    // Blocks on their way by the server without an acknowledgement, at most. The server queues
    // what a receiver has not read yet and closes a connection whose queue passes its limit
    // (MaxQueueKB, 8 MB by default); 2048 blocks are 2.9 MB.
    int serverInFlightBlocks = 2048;
  };
  enum class OfferResult { Ok, Duplicate, UnknownContact, FileError, NotLoggedIn };
  enum class AcceptCheck { Ok, Unknown, TooMany, AlreadyStarted, NotReceiver };

  FileTransfers(ClientSession& session, Directory& directory, PeerSessions& peers, Options options,
                QObject* parent = nullptr);
  ~FileTransfers() override;

  const Options& options() const { return options_; }
  void setOptions(const Options& o);

  // Offers `path` to `receiverId`; the offer leaves once the transfer's session knows its public
  // address (at most addressWaitSteps × addressStepMs). `id` receives the TransferID.
  OfferResult OfferFile(const QString& path, std::int32_t receiverId, const TRecipientSet& room, bool isImage,
                        QString* id = nullptr, QString* error = nullptr);

  AcceptCheck canAccept(const QString& id) const;
  // A temporary file of an earlier attempt exists (the user may resume from it).
  bool hasPartial(const QString& id) const;
  // Where a picture from this transfer is saved (receiving side).
  QString picturePath(const QString& id) const;
  // Receiving side: prepares the temporary file (resumed or new) and answers the offer. False
  // with the error's text when the file cannot be prepared; the offer then stays open.
  bool AcceptFile(const QString& id, const QString& savePath, bool resume, QString* error = nullptr);
  void DeclineFile(const QString& id);
  void CancelFile(const QString& id);
  void InterruptFile(const QString& id, std::int32_t by);
  // A window closes with this transfer running: interrupt a started one, otherwise decline
  // (receiving) or cancel (sending).
  void StopFile(const QString& id);
  // Logout: every transfer of both directions ends now, as StopFile ends it (a started one is
  // interrupted by us and the partner told through the server while the connection is open;
  // the temporary file and its map stay for a resume). A sending transfer whose blocks are all
  // acknowledged completes; a received file that is being moved into place finishes moving.
  // Runs by itself when the session logs out (a lost connection); calling it before the
  // connection closes is what lets the partners know.
  void interruptAll();
  // The contact went offline: each transfer with him ends at once as interrupted by him (nothing
  // is sent: he is gone), instead of waiting for the watchdog. Completions as in interruptAll.
  void interruptWith(std::int32_t userId);

  TTransmitFile* find(const QString& id) const;
  const std::vector<std::unique_ptr<TTransmitFile>>& transfers() const { return list_; }
  TransferView view(const TTransmitFile& t) const;
  QTimer& watchdog() { return watchdog_; }
  std::int32_t ownId() const;

  // Packet entry points (either path).
  void onOffer(std::span<const std::uint8_t> r);
  void onReply(std::span<const std::uint8_t> r);
  // A block that came through the server is acknowledged through the server as well: its sender
  // has given up the direct path, which may be gone in our direction too.
  void onData(std::span<const std::uint8_t> r, bool viaServer = false);
  void onAck(std::span<const std::uint8_t> r);
  void onCancel(std::span<const std::uint8_t> r);
  void onAbort(std::span<const std::uint8_t> r);
  void onDone(std::span<const std::uint8_t> r);
  void onResume(std::span<const std::uint8_t> r);
  void TimeCheckTransmitFileError();

 signals:
  // Sending side: the offer is out. Receiving side: an offer arrived and waits for an answer (a
  // picture is accepted by the flow at once).
  void offered(const TransferView& v);
  void offerArrived(const TransferView& v);
  void started(const TransferView& v);
  void progress(const TransferView& v);
  void resumeArrived(const TransferView& v);
  void moving(const TransferView& v);
  void completed(const TransferView& v);
  void ended(const TransferView& v, TransferEnd how, std::int32_t by);
  // A file error after the start (moving the finished file): shown with caption "错误".
  void fileError(const TransferView& v, const QString& text);

 private:
  friend class TSendFile;
  friend class TMoveFile;
  void add(std::unique_ptr<TTransmitFile> t);
  std::unique_ptr<TTransmitFile> take(TTransmitFile* t);
  void sendOffer(TTransmitFile* t);
  void waitThenOffer(const QString& id, int step);
  void startSending(TTransmitFile* t);
  void markStarted(TTransmitFile* t);
  void sendResumePieces(const QString& id, std::int64_t from);
  void sendReply(TTransmitFile* t, bool accepted);
  void ShowFileProgress(TTransmitFile* t);
  void finishReceiving(TTransmitFile* t);
  void flushMap(TTransmitFile* t);
  void CompleteFile(const QString& id);
  void endEarly(TTransmitFile* t, TransferEnd how, std::int32_t by);
  // True when the transfer completes by itself (moving, or a sender with every block answered);
  // such a sender is completed here.
  bool completesAnyway(TTransmitFile* t);
  bool toServer(std::vector<std::uint8_t> packet);
  void connectSession(TTransmitFile* t);

  ClientSession& session_;
  Directory& directory_;
  PeerSessions& peers_;
  Options options_;
  std::vector<std::unique_ptr<TTransmitFile>> list_;
  QTimer watchdog_;
  std::int32_t loginId_ = 0;  // the user of the last login, for what ends at its logout
 public:
  // Blocks dropped because their digest did not match (for tests and the benchmark).
  std::uint64_t badBlocks = 0;
  // Blocks accepted by the receiving side, by the path they came.
  std::uint64_t blocksViaPeer = 0, blocksViaServer = 0;
  // Blocks handed to the sessions by the sender threads (resends included).
  std::atomic<std::uint64_t> blocksSent{0};
};

}  // namespace mirelo::client
