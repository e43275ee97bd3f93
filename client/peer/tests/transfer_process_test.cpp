// A relayed transfer between two client processes (mirelo-peerclient --send / --receive) through
// the real server, whose receiver stops for a while (SIGSTOP, as a process starved of CPU or
// stuck on its disk would): the server keeps what the receiver has not read and cuts off a
// connection whose queue passes 8 MB, so the sender must not keep sending at its last rate
// while no acknowledgement comes back. The transfer completes, the file identical, and neither
// side is logged out.
#include <gtest/gtest.h>

#include <QProcess>
#include <QThread>
#include <csignal>

#include "client/peer/tests/peer_client_process.h"
#include "client/peer/tests/transfer_fixture.h"

using namespace mirelo;

namespace {

using test::peerClientBinary;
using ClientProcess = test::PeerClientProcess;

TEST(TransferProcesses, RelayedTransferSurvivesAReceiverThatStops) {
  if (!QFile::exists(peerClientBinary())) FAIL() << "no " << peerClientBinary().toStdString();
  test::RealServer server;
  QString why;
  ASSERT_TRUE(server.launch(client::testing::ServerOptions::withUsers(4), why)) << why.toStdString();
  QTemporaryDir work;
  const QString src = work.filePath("big.bin");
  const QByteArray digest = test::writeRandomFile(src, 120LL << 20).toHex();
  QDir().mkpath(work.filePath("in"));
  const QStringList common{"--host", "127.0.0.1", "--port", QString::number(server.port()), "--no-udp", "1"};
  ClientProcess receiver(common + QStringList{"--user", "user2", "--receive", work.filePath("in")});
  ASSERT_TRUE(test::waitFor([&] { return receiver.has("LOGGED_IN"); }, 15000)) << receiver.all().toStdString();
  ClientProcess sender(common + QStringList{"--user", "user1", "--to", "user2", "--send", src});
  // Stopped once the transfer is under way at full pace (the sender's window has grown).
  const auto done = [&] {
    const QString last = receiver.lines.filter("PROGRESS").value(receiver.lines.filter("PROGRESS").size() - 1);
    return QRegularExpression("done=(\\d+)").match(last).captured(1).toLongLong();
  };
  ASSERT_TRUE(test::waitFor([&] { return done() >= (24LL << 20) || receiver.has("COMPLETED"); }, 60000))
      << receiver.all().toStdString();
  ASSERT_FALSE(receiver.has("COMPLETED")) << "the file went through before the receiver could be stopped";
  ::kill(static_cast<pid_t>(receiver.proc.processId()), SIGSTOP);
  // Four seconds: well inside the watchdog's 15 s, long enough for 8 MB at any rate that matters.
  QThread::sleep(4);
  ::kill(static_cast<pid_t>(receiver.proc.processId()), SIGCONT);
  ASSERT_TRUE(test::waitFor(
      [&] { return (receiver.has("COMPLETED") || receiver.has("ENDED")) && (sender.has("COMPLETED") || sender.has("ENDED")); },
      60000))
      << receiver.all().toStdString() << "\n"
      << sender.all().toStdString();
  EXPECT_FALSE(receiver.has("LOGGED_OUT")) << receiver.all().toStdString();
  EXPECT_FALSE(sender.has("LOGGED_OUT")) << sender.all().toStdString();
  ASSERT_TRUE(sender.has("COMPLETED")) << sender.all().toStdString();
  ASSERT_TRUE(receiver.has("COMPLETED")) << receiver.all().toStdString();
  EXPECT_TRUE(receiver.lines.filter("COMPLETED").value(0).contains("md5=" + digest)) << receiver.all().toStdString();
}

}  // namespace
