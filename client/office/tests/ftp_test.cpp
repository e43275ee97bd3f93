// The FTP client against the server's own FTP service: attachments up and down byte for byte,
// resuming, cancelling, the connection retries, and the update download with its check.
#include <QSignalSpy>
#include <QTemporaryDir>

#include "client/office/ftp_update.h"
#include "client/office/office_text.h"
#include "office_fixture.h"

using namespace mirelo;
using namespace mirelo::client;
using namespace mirelo::client::test;

TEST_F(OfficeAgainstServer, AttachmentGoesUpAndComesDownByteForByte) {
  auto c = client(2);
  ASSERT_TRUE(c->ftpReady());
  EXPECT_TRUE(c->balloons.contains("ftp连接成功/ftp连接成功"));
  EXPECT_TRUE(c->balloons.contains("ftp登陆完成/ftp登陆完成"));

  // 3145745 bytes: the odd 17 keep the size off any round block boundary, so a lost or padded last
  // block would show in the comparison.
  const QByteArray data = randomBytes(3 * 1024 * 1024 + 17, 7);
  const QString local = c->appDir.filePath("报告 原稿.bin");
  ASSERT_TRUE(writeFile(local, data));
  const QString name = attachmentFtpName("m", QDateTime::currentDateTime());
  // Both spies are attached before the upload starts, because the checks below read the very first
  // signal of each.
  QSignalSpy busy(c->office.get(), &OfficeServices::ftpBusyChanged);
  QSignalSpy gauge(c->office.get(), &OfficeServices::ftpProgress);
  ASSERT_TRUE(c->office->uploadAttachment(local, name));
  EXPECT_TRUE(c->office->ftp().busy());
  EXPECT_EQ(c->office->attachmentRefusal(), "正在上传中，请稍后...");  // one transfer at a time
  ASSERT_TRUE(c->waitTransfer());
  EXPECT_EQ(readFile(server_->ftpHome() + "/" + name), data);
  // Only the ends of the sequence are fixed: the first report says busy, the last says idle. How
  // many come between is left open.
  ASSERT_FALSE(busy.isEmpty());
  EXPECT_TRUE(busy.first().at(0).toBool());
  EXPECT_FALSE(busy.last().at(0).toBool());
  EXPECT_EQ(gauge.first().at(1).toLongLong(), data.size());  // the gauge's maximum
  EXPECT_TRUE(c->balloons.contains("完成/附件处理完成"));
  EXPECT_TRUE(c->opened.isEmpty());  // nothing is opened after an upload

  // A second client does the download, so the file has to come from the service and not from
  // anything the uploader still holds.
  auto other = client(5);
  ASSERT_TRUE(other->ftpReady());
  const QString target = other->appDir.filePath("下载.bin");
  ASSERT_TRUE(other->office->downloadAttachment(name, target, false));
  ASSERT_TRUE(other->waitTransfer());
  EXPECT_EQ(other->office->ftp().expectedSize(), data.size());
  EXPECT_EQ(readFile(target), data);
  // tFile opens the download afterwards.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !other->opened.isEmpty(); }, 5000));
  EXPECT_EQ(other->opened.first(), target);

  // "No" to overwriting: the missing part is appended to what is there.
  ASSERT_TRUE(writeFile(target, data.left(1000000)));
  ASSERT_TRUE(other->office->downloadAttachment(name, target, true));
  ASSERT_TRUE(other->waitTransfer());
  EXPECT_EQ(readFile(target), data);
}

// Over an encrypted server connection the FTP transfers use explicit TLS with the same
// certificate, accepted by the fingerprint the server connection accepted; another pin fails.
TEST_F(OfficeAgainstServer, EncryptedConnectionTransfersOverTls) {
  // The third argument gives the client the TLS port; the checks after login make sure the session
  // really is encrypted and passes that on to its FTP settings, otherwise the transfers would
  // prove nothing about TLS.
  OfficeClient c(server_->port(), "user3", server_->tlsPort());
  ASSERT_TRUE(c.login());
  ASSERT_TRUE(c.session->link().encrypted());
  EXPECT_TRUE(c.session->ftp().tls);
  ASSERT_TRUE(c.ftpReady());
  const QByteArray data = randomBytes(1500000, 11);
  const QString local = c.appDir.filePath("加密.bin");
  ASSERT_TRUE(writeFile(local, data));
  const QString name = attachmentFtpName("t", QDateTime::currentDateTime());
  ASSERT_TRUE(c.office->uploadAttachment(local, name));
  ASSERT_TRUE(c.waitTransfer());
  EXPECT_EQ(readFile(server_->ftpHome() + "/" + name), data);
  const QString back = c.appDir.filePath("back.bin");
  ASSERT_TRUE(c.office->downloadAttachment(name, back, false));
  ASSERT_TRUE(c.waitTransfer());
  EXPECT_EQ(readFile(back), data);
  // Matching bytes alone would also come from a plain transfer; the service's own log line shows
  // that the login went over TLS.
  EXPECT_TRUE(server_->logs().contains("logged in as \"hint\" over TLS"));

  // A certificate other than the pinned one: the FTP client does not log in.
  FtpClient other;
  FtpSettings wrong = c.session->ftp();
  // Swaps the first two characters for "00", or for "11" when they are already "00", so the pin
  // differs from the accepted one whatever the certificate is, while keeping its length.
  wrong.pinnedFingerprint = QString(wrong.pinnedFingerprint).replace(0, 2, wrong.pinnedFingerprint.startsWith("00") ? "11" : "00");
  other.configure(wrong);
  // This client is configured by hand and connected directly, with all settings but the pin taken
  // from the working session, so the failure can only be put down to the pin.
  QSignalSpy failed(&other, &FtpClient::connectFailed);
  other.ConnectFtp();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !failed.isEmpty(); }, 15000));
  EXPECT_FALSE(other.connected());
}

TEST_F(OfficeAgainstServer, CancelledDownloadLeavesTheExistingFileAlone) {
  // A large sparse file on the service: long enough to cancel on the first progress report.
  const QString name = "p20240101000000000";
  {
    // resize() sets the length to 2 GiB without writing any data, so the test needs no such buffer
    // in memory.
    QFile f(server_->ftpHome() + "/" + name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_TRUE(f.resize(qint64(2) * 1024 * 1024 * 1024));
  }
  auto c = client(3);
  ASSERT_TRUE(c->ftpReady());
  const QString target = c->appDir.filePath("keep.txt");
  ASSERT_TRUE(writeFile(target, "old contents"));
  // The cancel comes from inside the progress signal, while the transfer is running. Reports with
  // nothing received yet are skipped, so some data has arrived by then.
  QObject::connect(&c->office->ftp(), &FtpClient::progress, [&](qint64 done, qint64) {
    if (done > 0) c->office->ftp().cancel();
  });
  ASSERT_TRUE(c->office->downloadAttachment(name, target, false));
  EXPECT_FALSE(c->waitTransfer());
  EXPECT_FALSE(c->office->ftp().busy());
  // The target keeps its old text and no ".part" file stays beside it: a cancelled download must
  // neither touch the existing file nor leave its partial data behind.
  EXPECT_EQ(readFile(target), "old contents");
  EXPECT_FALSE(QFile::exists(target + ".part"));
  EXPECT_TRUE(c->balloons.contains("完成/附件处理完成"));  // an ended transfer, even a failed one
  ASSERT_TRUE(timersDueWithin(100));  // past the moment a finished download would be opened
  EXPECT_TRUE(c->opened.isEmpty());
  QFile::remove(server_->ftpHome() + "/" + name);
}

TEST_F(OfficeAgainstServer, RefusesWithoutTheService) {
  auto c = client(4);
  // Starts from the session's working settings and changes only `enabled`, so the refusal below
  // comes from that switch and not from a missing host or login.
  FtpSettings off = c->session->ftp();
  off.enabled = false;
  c->office->ftp().configure(off);
  EXPECT_EQ(c->office->attachmentRefusal(), "ftp没有打开，请跟管理员联系!");
  EXPECT_FALSE(c->office->uploadAttachment(c->appDir.filePath("x"), "m1"));
}

TEST(FtpClientRetries, FourAttemptsThenNone) {
  FtpClient ftp;
  FtpClient::Timings t;
  // Short timings keep the test quick: 20 ms between attempts, and at most 500 ms for one that
  // gets no answer.
  t.retryMs = 20;
  t.connectTimeoutMs = 500;
  ftp.setTimings(t);
  FtpSettings s;
  s.enabled = true;
  s.host = "127.0.0.1";
  s.port = freePort();  // nobody listens
  s.user = "hint";
  ftp.configure(s);
  QSignalSpy failed(&ftp, &FtpClient::connectFailed);
  QSignalSpy connected(&ftp, &FtpClient::connectedToServer);
  ftp.startAfterLogin();
  ASSERT_TRUE(QTest::qWaitFor([&] { return failed.size() == 4; }, 20000));
  // Waiting for the fourth failure does not show that it was the last. Another 300 ms, fifteen
  // retry pauses of 20 ms, gives a fifth attempt time to appear.
  QTest::qWait(300);
  EXPECT_EQ(failed.size(), 4);
  EXPECT_TRUE(connected.isEmpty());

  s.enabled = false;  // FtpEnabled 0: no attempt at all
  ftp.configure(s);
  ftp.startAfterLogin();
  QTest::qWait(200);
  // The spy still holds the four failures from the first part, so an unchanged 4 means the
  // disabled client reported no further attempt.
  EXPECT_EQ(failed.size(), 4);
}

namespace {
// Builds the 64 bytes of a 64-bit ELF header with only the identifying fields set: class at byte
// 4, byte order at 5, type at 16 and machine at 18. The two 16-bit fields are copied in the host's
// byte order, whatever `data` says.
QByteArray elfHeader(unsigned char cls, unsigned char data, quint16 type, quint16 machine) {
  QByteArray h(64, '\0');
  h[0] = 0x7f;
  h[1] = 'E';
  h[2] = 'L';
  h[3] = 'F';
  h[4] = static_cast<char>(cls);
  h[5] = static_cast<char>(data);
  h[6] = 1;
  memcpy(h.data() + 16, &type, 2);
  memcpy(h.data() + 18, &machine, 2);
  return h;
}
}  // namespace

TEST(UpdateCheck, OnlyAnExecutableOfThisMachineWithTheAnnouncedSize) {
  QTemporaryDir dir;
  const QByteArray self = readFile("/proc/self/exe");
  ASSERT_FALSE(self.isEmpty());
  // The machine number is read from the running test program's own header, at the offset elfHeader
  // writes it to, so the cases below suit whichever processor runs them.
  const quint16 machine = *reinterpret_cast<const quint16*>(self.constData() + 18);
  const struct {
    const char* label;
    QByteArray bytes;
    qint64 announced;  // -1: the file's own size
    bool runs;
  } cases[] = {
      {"this program", self, -1, true},
      {"one byte short of the announced size", self.left(self.size() - 1), self.size(), false},
      {"no size announced", self, 0, false},
      {"a script", "#!/bin/sh\nrm -rf ~\n", -1, false},
      {"other processor", elfHeader(2, 1, 2, machine == 62 ? 183 : 62), -1, false},
      {"32-bit", elfHeader(1, 1, 2, machine), -1, false},
      {"big endian", elfHeader(2, 2, 2, machine), -1, false},
      {"object file, not a program", elfHeader(2, 1, 1, machine), -1, false},
  };
  for (const auto& c : cases) {
    const QString path = dir.filePath("update.exe");
    ASSERT_TRUE(writeFile(path, c.bytes));
    // Only a negative value stands for the file's own size; the 0 of "no size announced" is passed
    // on as it is and must be refused. An empty answer means the file may run.
    const QString why = checkUpdateFile(path, c.announced < 0 ? c.bytes.size() : c.announced);
    EXPECT_EQ(why.isEmpty(), c.runs) << c.label << ": " << why.toStdString();
  }
  EXPECT_FALSE(checkUpdateFile(dir.filePath("missing"), 10).isEmpty());
}

TEST_F(OfficeAgainstServer, UpdateIsDownloadedCheckedAndStarted) {
  const QByteArray program = readFile("/bin/true");
  ASSERT_TRUE(writeFile(server_->ftpHome() + "/client-v31.bin", program));
  ASSERT_TRUE(writeFile(server_->ftpHome() + "/client-bad.bin", "MZ not for this machine"));
  const struct {
    const char* file;
    bool started;
  } cases[] = {{"client-v31.bin", true}, {"client-bad.bin", false}};
  for (const auto& k : cases) {
    OfficeClient c(server_->port(), "user6");
    QStringList started;
    // Replaces the real program start with a recorder that reports success, so the downloaded file
    // is not run and its path can be compared.
    c.office->startProgram = [&](const QString& p) {
      started << p;
      return true;
    };
    QSignalSpy quit(c.office.get(), &OfficeServices::quitRequested);
    // No login() is called here: the FTP access and the update's file name come to startUpdate in
    // this result alone.
    TLoginResult refusal;
    refusal.FtpEnabled = true;
    refusal.FtpOnServerHost = true;
    refusal.FtpPort = server_->ftpPort();
    refusal.FtpUser = "hint";
    refusal.FtpPassword = "pekrad";
    refusal.UrlName = k.file;
    c.office->startUpdate(refusal);
    EXPECT_TRUE(c.balloons.contains("升级/正在登陆ftp下载升级文件,请稍后..."));
    // The transfer succeeds for the bad file too, since its bytes arrive intact; it is turned down
    // only afterwards, when the finished download is checked.
    ASSERT_TRUE(c.waitTransfer()) << k.file;
    EXPECT_TRUE(c.balloons.contains("升级/正在下载升级文件,请稍后..."));
    ASSERT_TRUE(timersDueWithin(100));  // past the open and the update start delays
    EXPECT_TRUE(c.opened.isEmpty());  // the attachment opener is not for the update
    if (k.started) {
      ASSERT_EQ(started.size(), 1);
      EXPECT_EQ(started.first(), c.office->updatePath());
      EXPECT_EQ(readFile(c.office->updatePath()), program);
      EXPECT_EQ(quit.size(), 1);
      EXPECT_TRUE(c.balloons.contains("完成/下载升级文件,请正在升级请稍后..."));
    } else {
      // A file that fails the check is not started, is gone from the update path, and does not
      // make the client quit, so the user keeps a running program.
      EXPECT_TRUE(started.isEmpty()) << k.file;
      EXPECT_FALSE(QFile::exists(c.office->updatePath()));
      EXPECT_TRUE(quit.isEmpty());
    }
  }
  // An empty update name: connected, nothing fetched.
  OfficeClient c(server_->port(), "user6");
  // UrlName is left unset, the one difference from the cases above.
  TLoginResult refusal;
  refusal.FtpEnabled = true;
  refusal.FtpOnServerHost = true;
  refusal.FtpPort = server_->ftpPort();
  refusal.FtpUser = "hint";
  refusal.FtpPassword = "pekrad";
  c.office->startUpdate(refusal);
  // Waiting for the connection first matters: without it, the idle client below could just mean
  // that the login had not finished yet.
  ASSERT_TRUE(c.ftpReady());
  ASSERT_TRUE(timersDueWithin(100));  // past the update start delay
  EXPECT_FALSE(c.office->ftp().busy());
  EXPECT_FALSE(QFile::exists(c.office->updatePath()));
}
