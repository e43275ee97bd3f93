// File transfer between two clients logged in to the real mirelo-server on loopback, each with the
// conversation flow and a small window of its own: every size class over the peer path and over
// the server relay, an interrupted transfer resumed from its map, a corrupted block, the refusals
// (duplicate offer, fourth acceptance), declining and cancelling, the watchdog moving a transfer
// to the server when UDP goes away and failing it when everything does, and screen pictures.
// The watchdog runs every 500 ms here instead of 5 s.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QTemporaryDir>

#include "client/core/settings_store.h"

#include "client/peer/tests/transfer_fixture.h"
#include "protocol/codes.h"

using namespace mirelo;
using namespace mirelo::client;
using test::TransferClient;

namespace {

class Transfer : public test::PeerServerSuite<Transfer> {
 public:
  static client::testing::ServerOptions serverOptions() { return client::testing::ServerOptions::withUsers(24); }

 protected:
  // Two logged-in clients that are each other's partner.
  static std::pair<std::unique_ptr<TransferClient>, std::unique_ptr<TransferClient>> pair(const char* a, const char* b) {
    auto x = std::make_unique<TransferClient>(server_->port(), a);
    auto y = std::make_unique<TransferClient>(server_->port(), b);
    EXPECT_TRUE(x->start(b));
    EXPECT_TRUE(y->start(a));
    return {std::move(x), std::move(y)};
  }
  // a offers `path`; returns the ID once b has the offer (its fragment with the links shown).
  static QString offer(TransferClient& a, TransferClient& b, const QString& path, bool relay = false) {
    const std::size_t before = b.offers.size();
    a.flow->offerFile(*a.host, b.id(), path);
    if (relay) a.dropUdp();
    if (!test::waitFor([&] { return b.offers.size() > before; }, 10000)) return {};
    if (relay) b.dropUdp();
    return b.offers.back().id;
  }
  static bool completedOn(const TransferClient& c, const QString& id) {
    for (const auto& v : c.completed)
      if (v.id == id) return true;
    return false;
  }
  static bool endedOn(const TransferClient& c, const QString& id) {
    for (const auto& v : c.ended)
      if (v.id == id) return true;
    return false;
  }
  static bool bothDone(const TransferClient& a, const TransferClient& b, const QString& id, int ms = 120000) {
    return test::waitFor([&] { return completedOn(a, id) && completedOn(b, id); }, ms);
  }
};

void sizesOverOnePath(Transfer* self, TransferClient& a, TransferClient& b, bool relay,
                      QString (*offerFn)(TransferClient&, TransferClient&, const QString&, bool),
                      bool (*done)(const TransferClient&, const TransferClient&, const QString&, int)) {
  (void)self;
  const std::vector<qint64> sizes = {0, 1, 1280, 1281, 50LL * 1024 * 1024};
  for (qint64 size : sizes) {
    SCOPED_TRACE(size);
    const QString src = a.appDir() + QStringLiteral("send-%1.bin").arg(size);
    const QByteArray digest = test::writeRandomFile(src, size);
    b.saveTo = b.appDir() + QStringLiteral("got-%1.bin").arg(size);
    const auto peerBefore = b.transfers->blocksViaPeer;
    const QString id = offerFn(a, b, src, relay);
    ASSERT_FALSE(id.isEmpty());
    ASSERT_TRUE(b.host->all().contains("TFAccept_" + id));
    ASSERT_TRUE(b.flow->handleLink(*b.host, "TFAccept_" + id));
    ASSERT_TRUE(done(a, b, id, 180000));
    EXPECT_EQ(QFileInfo(b.saveTo).size(), size);
    EXPECT_EQ(test::md5OfFile(b.saveTo), digest);
    EXPECT_FALSE(QFile::exists(b.appDir() + "Cache/" + QString::fromStdString(fileKeyOf(("send-" + std::to_string(size) + ".bin"), size))));
    EXPECT_TRUE(b.host->all().contains(QStringLiteral("您成功的从")));
    EXPECT_TRUE(a.host->all().contains(QStringLiteral(" 发送完毕</div>")));
    EXPECT_TRUE(b.flow->isReceivedPath(*b.host, b.saveTo));
    EXPECT_TRUE(a.host->panels.empty());
    EXPECT_TRUE(b.host->panels.empty());
    if (size > 10 * 1024 * 1024) {
      if (relay) EXPECT_EQ(b.transfers->blocksViaPeer, peerBefore);
      else EXPECT_GT(b.transfers->blocksViaPeer, peerBefore);  // the bulk took the direct path
    }
    EXPECT_TRUE(a.transfers->transfers().empty());
    EXPECT_TRUE(b.transfers->transfers().empty());
  }
}

TEST_F(Transfer, EverySizeOverThePeerPath) {
  auto [a, b] = pair("user1", "user2");
  sizesOverOnePath(this, *a, *b, false, &Transfer::offer, &Transfer::bothDone);
}

TEST_F(Transfer, EverySizeOverTheServerRelay) {
  auto [a, b] = pair("user3", "user4");
  sizesOverOnePath(this, *a, *b, true, &Transfer::offer, &Transfer::bothDone);
}

// Interrupted by the receiver at a quarter, offered again: the receiver is asked, resumes from
// the map kept in its temporary file, and only the missing blocks travel again.
TEST_F(Transfer, InterruptedTransferResumesFromTheMap) {
  auto [a, b] = pair("user5", "user6");
  const qint64 size = 8 * 1024 * 1024 + 77;
  const QString src = a->appDir() + "resume.bin";
  const QByteArray digest = test::writeRandomFile(src, size);
  b->saveTo = b->appDir() + "resumed.bin";
  const QString first = offer(*a, *b, src, true);  // the relay is slow enough to stop in the middle
  ASSERT_FALSE(first.isEmpty());
  ASSERT_TRUE(b->flow->handleLink(*b->host, "TFAccept_" + first));
  TTransmitFile* t = b->transfers->find(first);
  ASSERT_TRUE(t);
  const std::int64_t blocks = t->blocks();
  ASSERT_TRUE(test::waitFor([&] { return t->Held > blocks / 4; }, 60000));
  ASSERT_TRUE(b->flow->handleLink(*b->host, "TFStop_" + first));
  ASSERT_TRUE(test::waitFor([&] { return endedOn(*a, first); }, 10000));
  EXPECT_TRUE(a->host->all().contains(QStringLiteral("中断了传输文件：")));
  EXPECT_TRUE(b->host->all().contains(QStringLiteral("您中断了此文件的传输")));
  const QString temp = b->appDir() + "Cache/" + QString::fromStdString(fileKeyOf("resume.bin", size));
  ASSERT_TRUE(QFile::exists(temp));  // kept for a later resume

  const auto received = b->transfers->blocksViaPeer + b->transfers->blocksViaServer;
  const QString second = offer(*a, *b, src, true);
  ASSERT_FALSE(second.isEmpty());
  ASSERT_NE(first, second);
  ASSERT_TRUE(b->flow->handleLink(*b->host, "TFAccept_" + second));
  EXPECT_EQ(b->resumeAsked, 1);
  ASSERT_TRUE(bothDone(*a, *b, second));
  EXPECT_EQ(test::md5OfFile(b->saveTo), digest);
  const auto again = b->transfers->blocksViaPeer + b->transfers->blocksViaServer - received;
  EXPECT_LT(again, static_cast<std::uint64_t>(blocks * 4 / 5)) << "blocks held before travelled again";
  EXPECT_FALSE(QFile::exists(temp));
}

// Answering No to the resume question starts over from an empty map.
TEST_F(Transfer, DecliningToResumeStartsOver) {
  auto [a, b] = pair("user7", "user8");
  const qint64 size = 300 * 1280;
  const QString src = a->appDir() + "again.bin";
  const QByteArray digest = test::writeRandomFile(src, size);
  // A temporary file of an earlier attempt that claims every block but holds garbage.
  const QString temp = b->appDir() + "Cache/" + QString::fromStdString(fileKeyOf("again.bin", size));
  QDir().mkpath(b->appDir() + "Cache");
  ASSERT_TRUE(test::writeFile(temp, QByteArray(300, '1') + QByteArray(size, 'x')));
  b->saveTo = b->appDir() + "again.bin";
  b->resumeAnswer = false;
  const QString id = offer(*a, *b, src);
  ASSERT_TRUE(b->flow->handleLink(*b->host, "TFAccept_" + id));
  EXPECT_EQ(b->resumeAsked, 1);
  ASSERT_TRUE(bothDone(*a, *b, id));
  EXPECT_EQ(test::md5OfFile(b->saveTo), digest);
}

// A block whose digest does not match is dropped unmarked; the sender's next round sends it again.
TEST_F(Transfer, CorruptedBlockIsDroppedAndSentAgain) {
  auto [a, b] = pair("user9", "user10");
  const qint64 size = 200 * 1280 + 5;
  const QString src = a->appDir() + "corrupt.bin";
  const QByteArray digest = test::writeRandomFile(src, size);
  b->saveTo = b->appDir() + "corrupt.bin";
  const QString id = offer(*a, *b, src);
  TTransmitFile* t = b->transfers->find(id);
  ASSERT_TRUE(t);
  // The receiver's direct path goes through a hand that damages the first copy of block 0 on the
  // way (one bit of its data) and passes everything else as it came.
  auto copiesOfFirst = std::make_shared<int>(0);  // shared: a late packet may outlive this test's frame
  QObject::disconnect(t->Session.get(), &TMySocket::packetReceived, b->transfers.get(), nullptr);
  QObject::connect(t->Session.get(), &TMySocket::packetReceived, b->transfers.get(),
                   [copiesOfFirst, fs = b->transfers.get()](std::uint8_t code, const QByteArray& rec) {
                     QByteArray r = rec;
                     auto bytes = [&r] {
                       return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(r.constData()),
                                                            static_cast<std::size_t>(r.size()));
                     };
                     if (code == cmdFileAck) return fs->onAck(bytes());
                     if (code != cmdFileData) return;
                     if (static_cast<std::size_t>(r.size()) >= TFileData::kSize && decode<TFileData>(bytes()).Offset == 0 &&
                         ++*copiesOfFirst == 1)
                       r[100 + 7] = static_cast<char>(r[100 + 7] ^ 1);  // a bit of the data, behind the record's header
                     fs->onData(bytes());
                   });
  ASSERT_TRUE(b->flow->handleLink(*b->host, "TFAccept_" + id));
  ASSERT_TRUE(bothDone(*a, *b, id));
  // The damaged copy was dropped, the sender sent the block again, and the file is whole.
  EXPECT_EQ(b->transfers->badBlocks, 1u);
  EXPECT_GE(*copiesOfFirst, 2);
  EXPECT_EQ(test::md5OfFile(b->saveTo), digest);
}

TEST_F(Transfer, RefusalsDeclineAndCancel) {
  auto [a, b] = pair("user11", "user12");
  const QString src = a->appDir() + "dup.bin";
  test::writeRandomFile(src, 5000);
  // The same path to the same person while the first offer runs: the message, no second offer.
  const QString id = offer(*a, *b, src);
  ASSERT_FALSE(id.isEmpty());
  a->flow->offerFile(*a->host, b->id(), QString(src).replace("dup.bin", "DUP.BIN"));  // names compare without case
  ASSERT_EQ(a->messages.size(), 1u);
  EXPECT_EQ(a->messages[0], QStringLiteral("有一个相同的文件传输任务正在运行！"));
  EXPECT_EQ(a->flow->outgoingTransfers(b->id()), 1);
  EXPECT_EQ(a->flow->runningTasks(*a->host), 1);
  // The receiver declines: the sender hears it.
  ASSERT_TRUE(b->flow->handleLink(*b->host, "TFdecline_" + id));
  ASSERT_TRUE(test::waitFor([&] { return endedOn(*a, id); }, 5000));
  EXPECT_TRUE(a->host->all().contains(QStringLiteral(" 拒绝接受文件：dup.bin")));
  EXPECT_EQ(a->flow->runningTasks(*a->host), 0);
  // The sender cancels the next offer before it is answered: the receiver hears it.
  const QString id2 = offer(*a, *b, src);
  ASSERT_FALSE(id2.isEmpty());
  ASSERT_TRUE(a->flow->handleLink(*a->host, "TFCancel_" + id2));
  ASSERT_TRUE(test::waitFor([&] { return endedOn(*b, id2); }, 5000));
  EXPECT_TRUE(b->host->all().contains(QStringLiteral(" 取消了发送文件：dup.bin")));
  // A link of a transfer that is gone is taken and ignored.
  EXPECT_TRUE(b->flow->handleLink(*b->host, "TFAccept_" + id2));
  EXPECT_FALSE(b->flow->handleLink(*b->host, "AHAccept_1"));
}

// Three started transfers from one sender: the fourth acceptance is refused and its offer stays.
TEST_F(Transfer, FourthAcceptanceIsRefused) {
  auto [a, b] = pair("user13", "user14");
  b->transfers->watchdog().setInterval(60000);  // the three must still be running when the fourth is asked
  std::vector<QString> ids;
  for (int i = 0; i < 4; ++i) {
    const QString src = a->appDir() + QStringLiteral("f%1.bin").arg(i);
    test::writeRandomFile(src, 1000);
    ids.push_back(offer(*a, *b, src));
    ASSERT_FALSE(ids.back().isEmpty());
  }
  a->c->session->MDisconnectClick();  // nothing will answer: accepted transfers stay started
  for (int i = 0; i < 3; ++i) {
    b->saveTo = b->appDir() + QStringLiteral("r%1.bin").arg(i);
    ASSERT_TRUE(b->flow->handleLink(*b->host, "TFAccept_" + ids[i]));
    ASSERT_TRUE(b->transfers->find(ids[i])->Started);
  }
  b->saveTo = b->appDir() + "r3.bin";
  ASSERT_TRUE(b->flow->handleLink(*b->host, "TFAccept_" + ids[3]));
  ASSERT_EQ(b->messages.size(), 1u);
  EXPECT_EQ(b->messages[0], QStringLiteral("在其它文件或图片发送完毕之前，您不能接受新的文件传输邀请！"));
  ASSERT_TRUE(b->transfers->find(ids[3]));
  EXPECT_FALSE(b->transfers->find(ids[3])->Started);
  // Closing the window stops everything of it: started ones interrupted, the open offer declined.
  EXPECT_EQ(b->flow->runningTasks(*b->host), 4);
  b->flow->stopAll(*b->host);
  EXPECT_TRUE(b->transfers->transfers().empty());
}

// A window that changes shown fragments: the offer's own fragment shows each state (its links
// replaced), and only the side the state concerns gets a line below it. The save dialog starts
// in the received-files folder, then in the folder chosen last.
TEST_F(Transfer, OfferFragmentShowsItsStatesInPlace) {
  auto [a, b] = pair("user21", "user22");
  a->host->inPlace = b->host->inPlace = true;
  const QString src = a->appDir() + "report.txt";
  test::writeRandomFile(src, 3000);
  const QString fileClose = transfer_html::imageSrc(b->appDir(), "FileClose.gif");

  // Declined: both fragments show it; only the sender gets the line.
  const QString id = offer(*a, *b, src);
  ASSERT_FALSE(id.isEmpty());
  const std::size_t aLines = a->host->html.size(), bLines = b->host->html.size();
  ASSERT_TRUE(b->flow->handleLink(*b->host, "TFdecline_" + id));
  ASSERT_TRUE(test::waitFor([&] { return endedOn(*a, id); }, 5000));
  EXPECT_EQ(b->host->changed["Action" + id], QStringLiteral("<font color=\"#990000\">已拒绝</font>"));
  EXPECT_EQ(b->host->changed["Percent_" + id], QStringLiteral("您已拒绝接受此文件"));
  EXPECT_EQ(b->host->images["Image_" + id], fileClose);
  EXPECT_EQ(b->host->html.size(), bLines) << "the receiver's own fragment says it; no line";
  EXPECT_EQ(a->host->changed["Action" + id], QStringLiteral("<font color=\"#990000\">已被拒绝</font>"));
  EXPECT_EQ(a->host->changed["Percent_" + id], QStringLiteral("对方拒绝接受此文件"));
  ASSERT_EQ(a->host->html.size(), aLines + 1);
  EXPECT_TRUE(a->host->html.back().contains(QStringLiteral(" 拒绝接受文件：report.txt</div>")));
  EXPECT_FALSE(a->host->html.back().contains(QStringLiteral("已被拒绝"))) << "the state is in the fragment, not twice";

  // Accepted: the offer's links give way to the interrupt link; completed: the end state.
  const QString id2 = offer(*a, *b, src);
  ASSERT_FALSE(id2.isEmpty());
  const QString elsewhere = b->appDir() + "chosen/";
  QDir().mkpath(elsewhere);
  b->saveTo = elsewhere + "report.txt";
  ASSERT_TRUE(b->flow->handleLink(*b->host, "TFAccept_" + id2));
  ASSERT_EQ(b->proposedPaths.size(), 1u);
  EXPECT_EQ(b->proposedPaths[0], b->appDir() + QStringLiteral("ReceivedFiles/%1/report.txt").arg(b->id()))
      << "not the process's current folder";
  EXPECT_TRUE(QFileInfo(b->appDir() + QStringLiteral("ReceivedFiles/%1").arg(b->id())).isDir());
  EXPECT_TRUE(b->host->changed["Action" + id2].contains("TFStop_" + id2));
  EXPECT_FALSE(b->host->changed["Action" + id2].contains("TFAccept_"));
  ASSERT_TRUE(bothDone(*a, *b, id2, 30000));
  EXPECT_EQ(b->host->widths["Completed_" + id2], 100) << "the fragment's bar ends full";
  EXPECT_EQ(b->host->changed["Percent_" + id2], QStringLiteral("已完成"));
  EXPECT_TRUE(b->host->changed["Action" + id2].contains(QStringLiteral("文件接受完毕")));
  EXPECT_TRUE(b->host->changed["Action" + id2].contains(QStringLiteral("打开所在文件夹")));
  EXPECT_TRUE(b->host->html.back().contains(QStringLiteral("您成功的从")));
  EXPECT_EQ(a->host->changed["Action" + id2], QStringLiteral("<font color=\"#545454\">文件发送完毕</font>"));
  EXPECT_TRUE(a->host->html.back().contains(QStringLiteral(" 发送完毕</div>")));

  // The next offer's dialog starts where the user saved the last one.
  const QString id3 = offer(*a, *b, src);
  ASSERT_FALSE(id3.isEmpty());
  b->saveTo.clear();  // cancelled: the offer stays open
  ASSERT_TRUE(b->flow->handleLink(*b->host, "TFAccept_" + id3));
  ASSERT_EQ(b->proposedPaths.size(), 2u);
  EXPECT_EQ(b->proposedPaths[1], elsewhere + "report.txt");
  EXPECT_TRUE(b->host->changed["Action" + id3].isEmpty()) << "still the offer's links";
  ASSERT_TRUE(a->flow->handleLink(*a->host, "TFCancel_" + id3));
  ASSERT_TRUE(test::waitFor([&] { return endedOn(*b, id3); }, 5000));
  EXPECT_EQ(b->host->changed["Action" + id3], QStringLiteral("<font color=\"#990000\">已取消</font>"));
  EXPECT_TRUE(b->host->html.back().contains(QStringLiteral(" 取消了发送文件：report.txt</div>")));
}

// The folder chosen last is kept per login name in the settings; a folder that is gone falls back
// to the received-files folder, and an offered name never brings a folder of its own.
TEST(TransferSaveFolder, KeptPerLoginAndFallsBack) {
  QTemporaryDir dir;
  const QString appDir = dir.path() + "/";
  auto store = client::SettingsStore::open(dir.filePath("client.ini"));
  test::PeerClient c("127.0.0.1", 1, "user1");  // not logged in: the own ID is 0
  client::FileTransfers::Options o;
  o.appDir = appDir;
  o.cacheDir = appDir + "Cache/";
  client::FileTransfers transfers(*c.session, c.directory, *c.peers, o);
  QString login = "user1";
  const auto flowWith = [&] {
    auto f = std::make_unique<client::TransferFlow>(transfers, [](std::int32_t) { return nullptr; }, appDir);
    f->setSaveFolderStore(store.get(), [&] { return login; });
    return f;
  };
  const QString received = appDir + "ReceivedFiles/0/";
  EXPECT_EQ(flowWith()->proposedSavePath("a.txt"), received + "a.txt");
  EXPECT_EQ(flowWith()->proposedSavePath("../../etc/x.txt"), received + "x.txt");

  const QString chosen = appDir + "mine";
  QDir().mkpath(chosen);
  store->write("user1/FileStore", "LastSaveDir", chosen);
  EXPECT_EQ(flowWith()->proposedSavePath("a.txt"), chosen + "/a.txt");
  login = "user2";
  EXPECT_EQ(flowWith()->proposedSavePath("a.txt"), received + "a.txt") << "another login keeps its own";
  login = "user1";
  QDir(chosen).removeRecursively();
  EXPECT_EQ(flowWith()->proposedSavePath("a.txt"), received + "a.txt");
}

// UDP goes away in the middle of a transfer on the direct path: the watchdog moves it to the
// server and it completes there. Then the server path goes too: both sides fail it.
TEST_F(Transfer, WatchdogSwitchesToTheServerThenFails) {
  auto [a, b] = pair("user15", "user16");
  const qint64 size = 30 * 1024 * 1024;
  const QString src = a->appDir() + "dog.bin";
  const QByteArray digest = test::writeRandomFile(src, size);
  b->saveTo = b->appDir() + "dog.bin";
  const QString id = offer(*a, *b, src);
  ASSERT_TRUE(b->flow->handleLink(*b->host, "TFAccept_" + id));
  ASSERT_TRUE(test::waitFor([&] { return b->transfers->blocksViaPeer > 2000; }, 60000));
  a->dropUdp();
  b->dropUdp();
  const auto viaServer = b->transfers->blocksViaServer;
  ASSERT_TRUE(bothDone(*a, *b, id));
  EXPECT_GT(b->transfers->blocksViaServer, viaServer);
  EXPECT_EQ(test::md5OfFile(b->saveTo), digest);
  EXPECT_TRUE(a->ended.empty());

  const QString src2 = a->appDir() + "dog2.bin";
  test::writeRandomFile(src2, size);
  b->saveTo = b->appDir() + "dog2.bin";
  const QString id2 = offer(*a, *b, src2, true);
  ASSERT_TRUE(b->flow->handleLink(*b->host, "TFAccept_" + id2));
  const auto before = b->transfers->blocksViaServer;
  ASSERT_TRUE(test::waitFor([&] { return b->transfers->blocksViaServer > before + 2000; }, 60000));
  ASSERT_TRUE(a->transfers->find(id2) && a->transfers->find(id2)->Started);
  // The connection alone goes: a logout would end the transfer at once instead.
  a->c->session->link().close();
  ASSERT_TRUE(test::waitFor([&] { return endedOn(*a, id2) && endedOn(*b, id2); }, 30000));
  EXPECT_TRUE(b->host->all().contains(QStringLiteral(" 传输失败！")));
  EXPECT_TRUE(a->host->all().contains(QStringLiteral(" 传输失败！")));
}

TEST_F(Transfer, ScreenPictureIsAcceptedAndShownInline) {
  auto [a, b] = pair("user17", "user18");
  // Four quadrants of their own colours: a picture that arrives blank, cut or mixed up shows.
  QImage shot(320, 200, QImage::Format_RGB32);
  const QColor quadrant[4] = {QColor(30, 120, 200), QColor(220, 40, 40), QColor(40, 200, 60), QColor(240, 240, 30)};
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x) shot.setPixelColor(x, y, quadrant[(y >= 100) * 2 + (x >= 160)]);
  a->flow->sendScreenPicture(*a->host, b->id(), shot);
  EXPECT_TRUE(a->flow->screenPictureInTransfer(b->id()));
  EXPECT_TRUE(a->host->all().contains("<img src=\"file://"));  // the sender sees it at once
  ASSERT_TRUE(test::waitFor([&] { return b->completed.size() == 1 && a->completed.size() == 1; }, 20000));
  const QString saved = b->completed[0].path;
  EXPECT_TRUE(saved.startsWith(b->appDir() + QStringLiteral("Screens/%1/R").arg(a->id())));
  QImage got(saved);
  ASSERT_FALSE(got.isNull());
  ASSERT_EQ(got.size(), shot.size());
  // JPEG on the way: the same pixels within its rounding, away from the quadrants' edges.
  for (int y = 10; y < shot.height(); y += 20)
    for (int x = 10; x < shot.width(); x += 20) {
      if (std::abs(x - 160) < 24 || std::abs(y - 100) < 24) continue;
      const QColor want = shot.pixelColor(x, y), have = got.pixelColor(x, y);
      ASSERT_TRUE(std::abs(want.red() - have.red()) <= 12 && std::abs(want.green() - have.green()) <= 12 &&
                  std::abs(want.blue() - have.blue()) <= 12)
          << x << "," << y << ": " << have.name().toStdString() << " for " << want.name().toStdString();
    }
  EXPECT_TRUE(b->host->all().contains(QUrl::fromLocalFile(saved).toString().toHtmlEscaped()));
  EXPECT_FALSE(a->flow->screenPictureInTransfer(b->id()));
  EXPECT_TRUE(b->messages.empty());

  // Above the limit a picture is refused without asking.
  auto o = b->transfers->options();
  o.maxAutoPicture = 100;
  b->transfers->setOptions(o);
  a->flow->sendScreenPicture(*a->host, b->id(), shot);
  ASSERT_TRUE(test::waitFor([&] { return a->ended.size() == 1; }, 10000));
  EXPECT_TRUE(b->host->all().contains(QStringLiteral("图片过大")));
  EXPECT_EQ(b->completed.size(), 1u);
}

}  // namespace

// Pictures for the documentation: a transfer in progress (the receiver's conversation with the
// offer and the progress panel beside it) and a received screen picture shown inline. Written to
// MIRELO_SCREENSHOT_DIR (<source>/docs/screenshots refreshes the published ones) or the build tree.
#include <QHBoxLayout>
#include <QLabel>

#include "client/chat/chat_document.h"
#include <QPainter>
#include <QProgressBar>
#include <QTextBrowser>

namespace {

QString shotDir() {
  QString dir = qEnvironmentVariable("MIRELO_SCREENSHOT_DIR");
  if (dir.isEmpty()) dir = QStringLiteral(MIRELO_SCREENSHOT_DIR);
  QDir().mkpath(dir);
  return dir;
}

// The conversation as a window shows it: the fragments in the window's own document, with the
// elements the flow changed in place at their last content, and the task panels at the side.
std::unique_ptr<QWidget> conversation(const test::FakeHost& host, std::vector<QWidget*> panels) {
  auto w = std::make_unique<QWidget>();
  w->resize(760, 420);
  auto* row = new QHBoxLayout(w.get());
  auto* pane = new QTextBrowser(w.get());
  auto* doc = new client::ChatDocument(w.get());
  for (const auto& f : host.html) doc->appendHtml(f);
  for (const auto& [id, h] : host.changed) doc->setElementHtml(id, h);
  for (const auto& [id, src] : host.images) doc->setImageSource(id, src);
  for (const auto& [id, percent] : host.widths) doc->setCellWidth(id, percent);
  pane->setDocument(doc->document());
  row->addWidget(pane, 3);
  auto* side = new QVBoxLayout;
  for (QWidget* p : panels) {
    p->setParent(w.get());
    p->setMinimumWidth(260);
    side->addWidget(p);
  }
  side->addStretch();
  row->addLayout(side, 2);
  w->show();
  return w;
}

TEST_F(Transfer, Screenshots) {
  auto [a, b] = pair("user19", "user20");
  b->host->inPlace = true;  // as the conversation window does
  const qint64 size = 60 * 1024 * 1024;
  const QString src = a->appDir() + QStringLiteral("季度报告.pdf");
  test::writeRandomFile(src, size);
  b->saveTo = b->appDir() + QStringLiteral("季度报告.pdf");
  const QString id = offer(*a, *b, src, true);
  ASSERT_TRUE(b->flow->handleLink(*b->host, "TFAccept_" + id));
  TransferPanel* panel = b->flow->panelOf(id);
  ASSERT_TRUE(panel);
  ASSERT_TRUE(test::waitFor([&] { return panel->bar()->value() > 350; }, 60000));
  {
    auto w = conversation(*b->host, {panel});
    const QImage shot = w->grab().toImage();
    EXPECT_TRUE(shot.save(shotDir() + "/transfer-in-progress.png"));
    EXPECT_TRUE(panel->statusLabel()->text().contains(QStringLiteral("速度")));
    EXPECT_TRUE(panel->statusLabel()->text().contains(QStringLiteral("剩余时间")));
    panel->setParent(nullptr);  // still the flow's
  }
  b->flow->stopAll(*b->host);

  QImage screen(480, 260, QImage::Format_RGB32);
  {
    QPainter p(&screen);
    QLinearGradient g(0, 0, 480, 260);
    g.setColorAt(0, QColor(40, 90, 160));
    g.setColorAt(1, QColor(120, 190, 230));
    p.fillRect(screen.rect(), g);
    p.setPen(Qt::white);
    QFont f = p.font();
    f.setPointSize(20);
    p.setFont(f);
    p.drawText(screen.rect(), Qt::AlignCenter, QStringLiteral("屏幕截图 1234 × 567"));
  }
  const std::size_t before = b->completed.size();
  a->flow->sendScreenPicture(*a->host, b->id(), screen);
  ASSERT_TRUE(test::waitFor([&] { return b->completed.size() > before; }, 20000));
  auto w = conversation(*b->host, {});
  QApplication::processEvents();
  EXPECT_TRUE(w->grab().toImage().save(shotDir() + "/screen-picture-received.png"));
}

}  // namespace
