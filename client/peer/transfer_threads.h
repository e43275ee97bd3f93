// The two threads of a file transfer: the sender thread, which reads the file and hands the
// transfer's session its blocks, paced, until every block is acknowledged; and the thread that
// moves a finished temporary file into place. Each is owned by its TTransmitFile (see
// file_transfers.h) and started, stopped and waited for from the main thread; they share with it
// only the block map, the pacing figures and the counters, all atomic.
#pragma once

#include <QPointer>
#include <QString>
#include <QThread>
#include <atomic>
#include <cstdint>
#include <memory>

#include "client/peer/file_transfers.h"

namespace mirelo::client {

// The sender thread of one transfer: rounds over the block map, sending every missing block,
// paced by the shared gap; ends when a round finds nothing missing. It reads the file a run of
// blocks at a time and hands the session its packets in batches, sleeping (never spinning) until
// the next block is due or while the session still has many packets to write.
class TSendFile : public QThread {
  Q_OBJECT
 public:
  TSendFile(FileTransfers& owner, TTransmitFile& t);
  ~TSendFile() override;
  void stop();
 signals:
  void allSent(const QString& id);

 protected:
  void run() override;

 private:
  QString path_, id_;
  std::int32_t receiver_;
  std::int64_t size_;
  std::shared_ptr<BlockMapBytes> map_;
  std::shared_ptr<std::atomic<double>> pacing_;
  std::shared_ptr<std::atomic<std::int64_t>> rtt_;
  std::shared_ptr<std::atomic<bool>> serverPath_;
  std::shared_ptr<std::atomic<std::int64_t>> acks_;
  std::int64_t inFlightLimit_;
  QPointer<TMySocket> session_;
  FileTransfers& owner_;
};

// Copies a finished temporary file to its destination (skipping the map prefix) and deletes it.
class TMoveFile : public QThread {
  Q_OBJECT
 public:
  TMoveFile(const QString& temp, std::int64_t skip, std::int64_t size, const QString& dest, bool copy);
  ~TMoveFile() override;
 signals:
  void done(bool ok, const QString& error);

 protected:
  void run() override;

 private:
  QString temp_, dest_;
  std::int64_t skip_, size_;
  bool copy_;
};

}  // namespace mirelo::client
