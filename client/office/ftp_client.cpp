/*
 * Runs FTP logins and transfers through libcurl on one worker thread, while state and signals stay
 * on the object's own thread. A public call copies the settings, builds the URL and posts a job;
 * the worker runs it on its single handle and returns the outcome by queued calls. The connection,
 * busy and retry fields are therefore used without a lock. Only the job queue with its stop flag
 * needs the mutex, and the atomic cancel flag is read in the middle of a transfer. Settings must
 * be configured before a connect or transfer, because a posted job keeps its copy.
 */
#include "client/office/ftp_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <QFile>
#include <QUrl>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "protocol/text.h"

namespace mirelo::client {
namespace {

// libcurl wants one global initialisation before the first handle.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// Large buffers: the 8 KiB / 4 KiB of the old component would cap a loopback transfer far below
// what the disk and the network give.
constexpr long kReceiveBuffer = 512 * 1024;
constexpr long kSendBuffer = 2 * 1024 * 1024;
constexpr auto kProgressEvery = std::chrono::milliseconds(40);

// Lives on the job's stack, which is enough because libcurl uses it only inside curl_easy_perform.
struct ProgressContext {
  FtpClient* self = nullptr;
  std::atomic<bool>* cancel = nullptr;
  bool upload = false;
  curl_off_t base = 0;  // bytes already there when a download resumes
  std::chrono::steady_clock::time_point last{};
  std::function<void(qint64, qint64)> report;
};

// A return other than 0 makes libcurl stop with CURLE_ABORTED_BY_CALLBACK. The cancel flag is
// tested before the 40 ms throttle, so a cancel is not held back by it.
int onProgress(void* p, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow) {
  auto* c = static_cast<ProgressContext*>(p);
  if (c->cancel->load()) return 1;
  const auto now = std::chrono::steady_clock::now();
  if (now - c->last < kProgressEvery) return 0;
  c->last = now;
  // libcurl counts only this run, so a resumed download adds what was there: base 300, now 200 of
  // 700 is reported as 500 of 1000. An unknown total is reported as 0.
  if (c->upload)
    c->report(ulNow, ulTotal);
  else
    c->report(c->base + dlNow, dlTotal > 0 ? c->base + dlTotal : 0);
  return 0;
}

// libcurl passes a size of 1, so the item count is the byte count. A short write returns less, and
// libcurl then ends the transfer with a write error.
size_t writeToFile(char* data, size_t size, size_t n, void* file) {
  return std::fwrite(data, size, n, static_cast<std::FILE*>(file));
}

// Path segments as the service sees them: GBK bytes, percent-encoded for the URL.
std::string encodeSegments(const QString& path) {
  std::string out;
  // Splitting first keeps the slashes as separators and drops empty parts: "/a//b/" becomes "a/b".
  for (const QString& seg : path.split('/', Qt::SkipEmptyParts)) {
    if (!out.empty()) out += '/';
    // 中 is D6 D0 in GBK and becomes "%D6%D0".
    out += QUrl::toPercentEncoding(QByteArray::fromStdString(utf8ToGbk(seg.toStdString()))).toStdString();
  }
  return out;
}

// Claiming all bytes as handled keeps libcurl going; a smaller number would abort the transfer.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// The fingerprint the running transfer accepts (each FtpClient has its own worker thread).
thread_local std::string pinnedFingerprint;

// The server's own certificate, by the fingerprint the server connection accepted; any other
// certificate is checked against the system's authorities as usual.
int verifyPinned(X509_STORE_CTX* ctx, void* arg) {
  const std::string& pin = *static_cast<const std::string*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Without a pin, a certificate or a digest, control falls through to the normal check at the
  // end.
  if (leaf && !pin.empty() && X509_digest(leaf, EVP_sha256(), md, &n)) {
    static const char* hex = "0123456789ABCDEF";
    std::string fp;
    for (unsigned i = 0; i < n; ++i) {
      if (i) fp += ':';
      // Builds upper-case pairs joined by colons, so byte 0x0A gives "0A" and a SHA-256 digest
      // gives 95 characters. The pin must have exactly this form to match.
      fp += hex[md[i] >> 4];
      fp += hex[md[i] & 15];
    }
    if (fp == pin) {
      // This callback replaces OpenSSL's own verification, so the stored result must be set here
      // too; libcurl may read it after the handshake.
      X509_STORE_CTX_set_error(ctx, X509_V_OK);
      return 1;
    }
  }
  return X509_verify_cert(ctx);
}

// libcurl calls this while setting up TLS and passes the CURLOPT_SSL_CTX_DATA pointer, which goes
// on to verifyPinned.
CURLcode pinCertificate(CURL*, void* sslctx, void* data) {
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslctx), verifyPinned, data);
  return CURLE_OK;
}

// Has to run again after each curl_easy_reset, which clears the options. Options special to one
// job come after it, as the download's write function replaces discard.
void commonOptions(CURL* h, const FtpSettings& s, int connectTimeoutMs) {
  // What a size or folder check returns is not wanted anywhere.
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, discard);
  // libcurl copies string options, so the temporary strings may die at the end of the statement.
  curl_easy_setopt(h, CURLOPT_USERNAME, s.user.toStdString().c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, s.password.toStdString().c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeoutMs));
  // Timeouts must not use signals, because the transfers run outside the main thread.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FTP_USE_EPSV, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kSendBuffer);
  // A stalled data connection is given up after a minute without a byte.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  if (s.tls) {
    // CURLUSESSL_ALL fails when the server declines TLS; CURLUSESSL_TRY goes on without it.
    curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(s.tlsRequired ? CURLUSESSL_ALL : CURLUSESSL_TRY));
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // Kept in the thread's variable because libcurl stores only the pointer and follows it during
    // the transfer, after this function has returned. Upper case matches what verifyPinned builds.
    pinnedFingerprint = s.pinnedFingerprint.toUpper().toStdString();
    if (!pinnedFingerprint.empty()) {
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, pinCertificate);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &pinnedFingerprint);
      // The pin names the server; its certificate need not name the host the client dialled.
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }
  }
}

// Separates failures that end the session from those that concern one file. A missing remote file
// or a cancel is not listed and leaves connected_ as it was.
bool connectionLost(CURLcode rc) {
  return rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_OPERATION_TIMEDOUT ||
         rc == CURLE_LOGIN_DENIED || rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR ||
         rc == CURLE_FTP_WEIRD_SERVER_REPLY || rc == CURLE_GOT_NOTHING;
}

}  // namespace

FtpClient::FtpClient(QObject* parent) : QObject(parent) {
  // The static is built once, before the worker below makes the first handle.
  static CurlGlobal global;
  tFtp_.setSingleShot(true);
  connect(&tFtp_, &QTimer::timeout, this, &FtpClient::tickRetry);
  worker_ = std::thread([this] { workerLoop(); });
}

FtpClient::~FtpClient() {
  // The flag makes onProgress abort a running transfer. Setting stopping_ under the mutex keeps
  // the worker from missing the wake-up between its test and its wait, and clearing the queue
  // drops jobs not yet begun.
  cancel_ = true;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  wake_.notify_all();
  worker_.join();
}

void FtpClient::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void FtpClient::workerLoop() {
  // The handle is made, used and freed on this one thread, as a libcurl handle must not be used by
  // two threads at once.
  curl_ = curl_easy_init();
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // Tested before a job is taken, so nothing new starts once the destructor has run this far.
      if (stopping_) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs with the mutex released, so post() does not wait for a transfer to finish.
    job();
  }
  curl_easy_cleanup(static_cast<CURL*>(curl_));
  curl_ = nullptr;
}

// Affects jobs posted from now on; a job already posted keeps its own copy. Clearing the count
// gives the new login its full number of tries.
void FtpClient::configure(const FtpSettings& s) {
  settings_ = s;
  attempts_ = 0;
}

QString FtpClient::folder() const {
  const QString p = settings_.path.trimmed();
  return p.isEmpty() ? QStringLiteral("/") : "/" + p;
}

// An empty name gives a URL ending in a slash, which libcurl takes as a folder. Folder "docs" and
// name "a b.txt" end in "/docs/a%20b.txt". Colons and brackets of the host stay unencoded for IPv6
// literals.
std::string FtpClient::urlFor(const QString& remoteName) const {
  // The service's login folder is its root: a path relative to it is the same as "/" + path.
  std::string url = "ftp://" + QUrl::toPercentEncoding(settings_.host, ":[]").toStdString() + ":" +
                    std::to_string(settings_.port) + "/";
  const std::string dir = encodeSegments(settings_.path);
  if (!dir.empty()) url += dir + "/";
  if (!remoteName.isEmpty()) url += encodeSegments(remoteName);
  return url;
}

void FtpClient::startAfterLogin() {
  attempts_ = 0;
  if (!settings_.enabled) return;  // FtpEnabled 0: no attempt and no balloon
  tFtp_.start(timings_.retryMs);
}

void FtpClient::tickRetry() {
  if (!settings_.enabled) return;
  ConnectFtp();
}

void FtpClient::ConnectFtp() {
  // One attempt at a time: connecting_ stays set until onConnectResult clears it.
  if (connected_ || connecting_) return;
  connecting_ = true;
  const std::string url = urlFor({});
  const FtpSettings s = settings_;
  const int timeout = timings_.connectTimeoutMs;
  post([this, url, s, timeout] {
    CURL* h = static_cast<CURL*>(curl_);
    curl_easy_reset(h);
    commonOptions(h, s, timeout);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);  // log in and change to the folder, nothing more
    const CURLcode rc = curl_easy_perform(h);
    const QString err = rc == CURLE_OK ? QString() : QString::fromUtf8(curl_easy_strerror(rc));
    // The queued call moves the result to the object's thread, where the fields and the timer may
    // be touched.
    QMetaObject::invokeMethod(this, [this, rc, err] { onConnectResult(rc == CURLE_OK, err); }, Qt::QueuedConnection);
  });
}

void FtpClient::onConnectResult(bool ok, const QString& error) {
  connecting_ = false;
  if (ok) {
    connected_ = true;
    attempts_ = 0;
    tFtp_.stop();
    emit connectedToServer();
    emit loggedIn();
    return;
  }
  ++attempts_;
  emit connectFailed(error, attempts_);
  // With tries at 4, failures 1 to 3 start the timer again and the fourth leaves it stopped.
  if (attempts_ < timings_.tries && settings_.enabled) tFtp_.start(timings_.retryMs);
}

void FtpClient::disconnectFtp() {
  tFtp_.stop();
  attempts_ = 0;
  cancel();
  // Goes through the queue because only the worker may touch the handle; it runs after the jobs
  // already waiting.
  post([this] {
    // A fresh handle drops the cached control connection.
    curl_easy_cleanup(static_cast<CURL*>(curl_));
    curl_ = curl_easy_init();
  });
  if (connected_) {
    connected_ = false;
    setBusy(false);
    emit disconnected();
  }
}

void FtpClient::setBusy(bool b) {
  if (busy_ == b) return;
  busy_ = b;
  emit busyChanged(b);
}

void FtpClient::cancel() {
  // Only a request: the worker sees it at the next progress call, and transferEnded reports the
  // end. When idle nothing is set.
  if (busy_) cancel_ = true;
}

// True means only that the job was queued; success or failure comes with transferEnded. No login
// is needed before, since libcurl logs in itself when it has no open connection.
bool FtpClient::upload(const QString& localPath, const QString& remoteName) {
  if (busy_) return false;
  startTransfer(Direction::Upload, localPath, remoteName, false);
  return true;
}

bool FtpClient::download(const QString& remoteName, const QString& localPath, bool resume) {
  if (busy_) return false;
  startTransfer(Direction::Download, localPath, remoteName, resume);
  return true;
}

// Both directions share one job. An upload opens the local file and sends it; a download asks for
// the size, then opens its target and fetches. They meet again at the common transfer step, and
// the closing block on the main thread runs for every outcome, so a job that has run reports its
// end even if a file could not be opened.
void FtpClient::startTransfer(Direction dir, const QString& local, const QString& remote, bool resume) {
  setBusy(true);
  // Cleared before posting, so a cancel meant for an earlier transfer does not stop this one.
  cancel_ = false;
  lastLocal_ = local;
  const std::string url = urlFor(remote);
  const FtpSettings s = settings_;
  const int timeout = timings_.connectTimeoutMs;
  const std::string path = QFile::encodeName(local).toStdString();
  post([this, dir, url, s, timeout, path, resume, local] {
    CURL* h = static_cast<CURL*>(curl_);
    // Queued calls to one object run in the order they were posted, so begin, progress and end
    // arrive in that order.
    auto toMain = [this](auto f) { QMetaObject::invokeMethod(this, std::move(f), Qt::QueuedConnection); };
    ProgressContext pc;
    pc.self = this;
    pc.cancel = &cancel_;
    pc.upload = dir == Direction::Upload;
    pc.report = [this, toMain](qint64 done, qint64 total) {
      toMain([this, done, total] { emit progress(done, total); });
    };
    CURLcode rc = CURLE_OK;
    QString error;
    qint64 moved = 0;
    std::FILE* f = nullptr;
    std::string target = path;

    // Clears the options of the previous job but keeps open connections, so a further transfer can
    // reuse the login.
    curl_easy_reset(h);
    commonOptions(h, s, timeout);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    if (dir == Direction::Upload) {
      f = std::fopen(path.c_str(), "rb");
      if (!f) {
        error = QStringLiteral("无法打开文件 ") + local;
      } else {
        std::error_code ec;
        const auto size = static_cast<qint64>(std::filesystem::file_size(path, ec));
        toMain([this, size] { emit transferBegin(size); });
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_READDATA, f);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
      }
    } else {
      // The remote size first: the gauge's maximum and the update's check rely on it.
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
      rc = curl_easy_perform(h);
      // Stays -1 when the request fails; libcurl also gives -1 for a size it does not know.
      curl_off_t remoteSize = -1;
      if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &remoteSize);
      toMain([this, remoteSize] { expectedSize_ = remoteSize; });
      if (rc == CURLE_OK) {
        curl_off_t base = 0;
        if (resume) {
          std::error_code ec;
          base = static_cast<curl_off_t>(std::filesystem::file_size(path, ec));
          // No file yet means nothing to resume: the append mode below creates it and the whole
          // file is fetched.
          if (ec) base = 0;
          f = std::fopen(path.c_str(), "ab");
        } else {
          // Into a side file first: a failed download leaves an existing file as it was.
          target = path + ".part";
          f = std::fopen(target.c_str(), "wb");
        }
        if (!f) {
          error = QStringLiteral("无法写入文件 ") + local;
        } else {
          pc.base = base;
          toMain([this, remoteSize] { emit transferBegin(remoteSize); });
          // Needed to drop CURLOPT_NOBODY from the size request, which would otherwise fetch no
          // data again.
          curl_easy_reset(h);
          commonOptions(h, s, timeout);
          curl_easy_setopt(h, CURLOPT_URL, url.c_str());
          curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeToFile);
          curl_easy_setopt(h, CURLOPT_WRITEDATA, f);
          if (base > 0) curl_easy_setopt(h, CURLOPT_RESUME_FROM_LARGE, base);
        }
      }
    }
    if (f && rc == CURLE_OK && error.isEmpty()) {
      // libcurl calls the progress function only when this option is 0, so without it neither
      // progress nor cancel would work.
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &pc);
      rc = curl_easy_perform(h);
      curl_off_t n = 0;
      curl_easy_getinfo(h, dir == Direction::Upload ? CURLINFO_SIZE_UPLOAD_T : CURLINFO_SIZE_DOWNLOAD_T, &n);
      // Counts this run alone: resuming at 300 of 1000 bytes gives 700.
      moved = n;
    }
    bool ok = rc == CURLE_OK && error.isEmpty();
    // Buffered data may reach the disk only at the close, so a full disk can show up here. The
    // close comes before the test of ok so that it happens after a failure too.
    if (f && std::fclose(f) != 0 && ok) {
      ok = false;
      error = QStringLiteral("写入文件出错 ") + local;
    }
    // True only for a download that does not resume. The rename puts the finished file in place in
    // one step; a resumed file is kept after a failure, so it can be continued.
    if (dir == Direction::Download && target != path) {
      if (ok && std::rename(target.c_str(), path.c_str()) != 0) {
        ok = false;
        error = QStringLiteral("写入文件出错 ") + local;
      }
      if (!ok) std::remove(target.c_str());
    }
    // A local file error keeps its own text; libcurl's is used only when there is none.
    if (error.isEmpty() && rc != CURLE_OK)
      error = rc == CURLE_ABORTED_BY_CALLBACK ? QStringLiteral("已取消") : QString::fromUtf8(curl_easy_strerror(rc));
    const bool lost = connectionLost(rc);
    toMain([this, dir, ok, error, local, moved, lost] {
      // The throttle may have swallowed the last report, so this one brings the gauge to its end.
      if (ok) emit progress(moved, moved);
      if (ok) connected_ = true;
      // Busy is cleared before transferEnded, so a slot of that signal can start the next transfer
      // at once.
      setBusy(false);
      emit transferEnded(dir, ok, error, local, moved);
      if (lost && connected_) {
        connected_ = false;
        emit disconnected();
      }
    });
  });
}

}  // namespace mirelo::client
