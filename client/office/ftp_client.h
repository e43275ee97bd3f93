// The client's one FTP client (IdFTP1 of the old program): attachments of notices, board entries
// and work items go up and down through it, and the update is fetched with it.
//
// Threading: the object lives on the main thread; every network call runs on its own worker
// thread (one libcurl handle, jobs taken one at a time), so a transfer never blocks a window.
// Results, progress and the connection events come back as signals on the main thread. Only one
// transfer runs at a time (FtpBusy); a second one is refused by the caller (the windows say
// "正在上传中，请稍后...").
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "client/core/client_session.h"

namespace mirelo::client {

class FtpClient : public QObject {
  Q_OBJECT
 public:
  enum class Direction { Upload, Download };

  struct Timings {
    int retryMs = 15000;  // tFtp: first try after login, then between tries
    int tries = 4;        // ConnectFtp gives up after this many failures in a row
    int connectTimeoutMs = 10000;
  };

  explicit FtpClient(QObject* parent = nullptr);
  ~FtpClient() override;  // cancels a running transfer and waits for the worker

  void setTimings(const Timings& t) { timings_ = t; }
  // From the login answer (every successful login).
  void configure(const FtpSettings& s);
  const FtpSettings& settings() const { return settings_; }
  bool enabled() const { return settings_.enabled; }   // FtpEnabled
  bool busy() const { return busy_; }                   // FtpBusy
  bool connected() const { return connected_; }
  // The FTP folder: "/" + FtpPath, or "/".
  QString folder() const;

  // tFtp: after a login, ConnectFtp 15 s later, retried up to four times 15 s apart. Without
  // FtpEnabled nothing is tried.
  void startAfterLogin();
  // ConnectFtp: log in and change to the folder unless connected. A failure counts an attempt
  // and, while fewer than four were made, starts tFtp again; it goes no further.
  void ConnectFtp();
  // Logout: stops the retries, cancels a transfer and forgets the connection.
  void disconnectFtp();

  // Starts an upload of `localPath` as `remoteName` in the folder; false when a transfer runs.
  // Connects first when needed.
  bool upload(const QString& localPath, const QString& remoteName);
  // Starts a download of `remoteName` into `localPath` (append to it when `resume`); the size of
  // the remote file is asked first and kept as expectedSize(). False when a transfer runs.
  bool download(const QString& remoteName, const QString& localPath, bool resume);
  // Stops the running transfer; it ends with transferEnded(ok = false).
  void cancel();

  qint64 expectedSize() const { return expectedSize_; }  // FtpExpectedSize
  QString lastLocalPath() const { return lastLocal_; }

 signals:
  // The old component's events: "ftp连接成功", "ftp登陆完成", "ftp没有联机".
  void connectedToServer();
  void loggedIn();
  void disconnected();
  void connectFailed(const QString& error, int attempt);
  void busyChanged(bool busy);
  // Begin: the maximum of the gauge (the reported size, else the expected size).
  void transferBegin(qint64 total);
  void progress(qint64 done, qint64 total);
  // End: also after an error or a cancel. `bytes` is what was transferred by this run.
  void transferEnded(Direction dir, bool ok, const QString& error, const QString& localPath, qint64 bytes);

 private:
  struct Job;
  void post(std::function<void()> job);
  void workerLoop();
  void tickRetry();
  void startTransfer(Direction dir, const QString& local, const QString& remote, bool resume);
  void setBusy(bool b);
  void onConnectResult(bool ok, const QString& error);
  std::string urlFor(const QString& remoteName) const;

  Timings timings_;
  FtpSettings settings_;
  bool busy_ = false;
  bool connected_ = false;
  bool connecting_ = false;
  int attempts_ = 0;
  qint64 expectedSize_ = 0;
  QString lastLocal_;
  QTimer tFtp_;

  // Worker side.
  void* curl_ = nullptr;  // CURL*, touched by the worker only
  std::atomic<bool> cancel_{false};
  std::atomic<std::uint64_t> generation_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace mirelo::client
