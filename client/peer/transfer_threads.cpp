#include "client/peer/transfer_threads.h"

#include <QFile>
#include <algorithm>
#include <vector>

#include "client/peer/my_socket.h"
#include "protocol/codes.h"
#include "protocol/framing.h"

namespace mirelo::client {

// ---- TSendFile ----

TSendFile::TSendFile(FileTransfers& owner, TTransmitFile& t)
    : path_(t.FileName),
      id_(t.TransferID),
      receiver_(t.ReceiverID),
      size_(t.FileSize),
      map_(t.BlockMap),
      pacing_(t.Pacing),
      rtt_(t.Rtt),
      serverPath_(t.ServerPath),
      acks_(t.Acks),
      inFlightLimit_(std::max(1, owner.options().serverInFlightBlocks)),
      session_(t.Session.get()),
      owner_(owner) {}

TSendFile::~TSendFile() { stop(); }

void TSendFile::stop() {
  requestInterruption();
  wait();
}

void TSendFile::run() {
  QFile f(path_);
  if (!f.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) return;  // the watchdog ends the transfer
  TMySocket* session = session_.data();
  if (!session) return;
  TFileData d;
  d.ReceiverID = receiver_;
  d.TransferID = id_.toStdString();
  const std::int64_t B = static_cast<std::int64_t>(kFileBlock);
  const std::int64_t n = map_->size();
  const std::int64_t ms = static_cast<std::int64_t>(PerfTicksPerMs);
  // When each block last went out: a block still on its way (acknowledgement not back yet) is not
  // sent again in the next round, only once it has been missing for a few round trips.
  std::vector<std::int64_t> sentAt(static_cast<std::size_t>(n), 0);
  // The file is read ahead a run of blocks at a time (one read for many blocks in order).
  constexpr std::int64_t kReadAhead = 64;
  QByteArray chunk(static_cast<qsizetype>(kReadAhead * B), Qt::Uninitialized);
  std::int64_t chunkFirst = -1, chunkBlocks = 0;
  // Blocks built since the last hand-over to the session, given to it together.
  constexpr std::size_t kBatch = 64;
  constexpr int kMaxQueued = 512;
  std::vector<std::vector<std::uint8_t>> batch;
  const auto flush = [&] {
    if (batch.empty()) return;
    session->SendBatch(std::move(batch), false);
    batch.clear();
  };
  // The pace: block k may go at due_k = due_(k-1) + gap. A thread that fell behind (the gap is
  // below what one wake-up costs) sends the blocks that are due at once, but never more than
  // kBurst worth of them, so a long stall is not followed by a flood.
  const std::int64_t kBurst = 2 * ms;
  std::int64_t due = perfCounter();
  // By the server every block is answered (the server loses nothing while the connection
  // lives), so the blocks on their way are those sent by the server path less the answers since
  // it began. The pacing alone cannot bound them: between two answers it keeps the last rate,
  // and a receiver that stalls would let the server's queue for it grow until the server cuts it
  // off. A count that stays put for `again` (a block lost with a connection) is forgiven.
  bool byServer = false;
  std::int64_t serverSent = 0, acksBase = 0;
  const auto inFlight = [&] { return serverSent - (acks_->load(std::memory_order_relaxed) - acksBase); };
  while (!isInterruptionRequested()) {
    bool missing = false, sent = false;
    const std::int64_t rtt = rtt_->load();
    // The server path loses nothing: a block is only missing there when its acknowledgement is
    // slow, so it waits longer before going again.
    const std::int64_t floor = (serverPath_->load() ? 2000 : 50) * ms;
    const std::int64_t again = rtt > 0 ? std::max<std::int64_t>(4 * rtt, floor) : 1000 * ms;
    for (std::int64_t i = 0; i < n && !isInterruptionRequested(); ++i) {
      if (map_->get(i) != '0') continue;
      missing = true;
      if (sentAt[i] != 0 && perfCounter() - sentAt[i] < again) continue;
      if (serverPath_->load() != byServer) {
        byServer = !byServer;
        serverSent = 0;
        acksBase = acks_->load(std::memory_order_relaxed);
      }
      std::int64_t now = perfCounter();
      const auto full = [&] { return byServer && inFlight() >= inFlightLimit_; };
      if (due > now || session->queuedPackets() > kMaxQueued || full()) {
        flush();
        // Sleeps until the block is due, the session has caught up with what it was given and
        // the server path has room.
        std::int64_t stuckSince = now, lastAcks = acks_->load(std::memory_order_relaxed);
        while (!isInterruptionRequested() && (due > now || session->queuedPackets() > kMaxQueued || full())) {
          const std::int64_t wait = due > now ? std::min<std::int64_t>(due - now, ms) : ms / 4;
          QThread::usleep(static_cast<unsigned long>(std::max<std::int64_t>(wait / 1000, 20)));
          now = perfCounter();
          if (acks_->load(std::memory_order_relaxed) != lastAcks) {
            lastAcks = acks_->load(std::memory_order_relaxed);
            stuckSince = now;
          } else if (full() && now - stuckSince > again) {
            serverSent = lastAcks - acksBase;
          }
          if (serverPath_->load() != byServer) break;  // the path changed: count afresh
        }
        if (isInterruptionRequested()) break;
      }
      if (due < now - kBurst) due = now - kBurst;
      if (i < chunkFirst || i >= chunkFirst + chunkBlocks) {
        const std::int64_t want = std::min<std::int64_t>(kReadAhead, n - i);
        const std::int64_t bytes = std::min<std::int64_t>(want * B, size_ - i * B);
        if (!f.seek(i * B) || f.read(chunk.data(), bytes) != bytes) {
          chunkFirst = -1;
          chunkBlocks = 0;
          continue;  // sent again next round
        }
        chunkFirst = i;
        chunkBlocks = want;
      }
      d.Offset = i * B;
      d.Length = static_cast<std::int32_t>(std::min<std::int64_t>(B, size_ - d.Offset));
      const char* data = chunk.constData() + (i - chunkFirst) * B;
      std::copy_n(reinterpret_cast<const std::uint8_t*>(data), d.Length, d.Data.begin());
      std::fill(d.Data.begin() + d.Length, d.Data.end(), 0);
      d.Digest = Md5OfBuffer(d.Data.data(), static_cast<std::size_t>(d.Length));
      d.Counter = perfCounter();
      batch.push_back(buildMessage(cmdFileData, d));
      if (byServer) ++serverSent;
      sentAt[i] = d.Counter;
      sent = true;
      owner_.blocksSent.fetch_add(1, std::memory_order_relaxed);
      if (batch.size() >= kBatch) flush();
      due += static_cast<std::int64_t>(std::max(0.0, pacing_->load()));
    }
    flush();
    if (!missing) {
      if (!isInterruptionRequested()) emit allSent(id_);
      return;
    }
    if (!sent) QThread::msleep(1);  // everything missing is still on its way
  }
}

// ---- TMoveFile ----

TMoveFile::TMoveFile(const QString& temp, std::int64_t skip, std::int64_t size, const QString& dest, bool copy)
    : temp_(temp), dest_(dest), skip_(skip), size_(size), copy_(copy) {}

TMoveFile::~TMoveFile() { wait(); }

void TMoveFile::run() {
  if (!copy_) {
    emit done(true, {});
    return;
  }
  QFile in(temp_);
  if (!in.open(QIODevice::ReadOnly) || !in.seek(skip_)) {
    emit done(false, in.errorString());
    return;
  }
  QFile out(dest_);
  if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    emit done(false, out.errorString());
    return;
  }
  QByteArray buf(1 << 20, Qt::Uninitialized);
  for (std::int64_t left = size_; left > 0;) {
    const qint64 want = std::min<std::int64_t>(left, buf.size());
    const qint64 got = in.read(buf.data(), want);
    if (got != want || out.write(buf.constData(), got) != got) {
      emit done(false, got != want ? in.errorString() : out.errorString());
      return;
    }
    left -= got;
  }
  out.close();
  in.close();
  if (out.error() != QFileDevice::NoError) {
    emit done(false, out.errorString());
    return;
  }
  QFile::remove(temp_);
  emit done(true, {});
}

}  // namespace mirelo::client
