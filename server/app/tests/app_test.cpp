// mirelo-server as a program: Server.ini for each database kind that runs here, init-db,
// seed-demo, the running server with its log, the single instance, SIGTERM.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <csignal>
#include <filesystem>
#include <thread>

#include "server/org/loader.h"
#include "server/testing/server_process.h"

using namespace mirelo::server;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::readLogs;

namespace {

// Prepares a database and an empty home folder but no tables: init-db and seed-demo are under test
// here, so the test runs them itself.
class ServerProgram : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = test::TestDatabase::make(GetParam());
    if (!db_) MIRELO_MISSING(GetParam() << " is not available (see scripts/services.sh)");
    home_ = fs::temp_directory_path() / test::uniqueName("mirelo_app_");
    fs::create_directories(home_);
    process_ = std::make_unique<test::ServerProcess>(test::serverBinary(MIRELO_SERVER_BIN), home_);
  }
  void TearDown() override {
    process_.reset();
    // TearDown also runs when SetUp ended early for want of a database; home_ is still empty then
    // and there is nothing to remove. The process object goes first because it works in this
    // folder.
    if (!home_.empty()) fs::remove_all(home_);
  }

  // Server.ini as an administrator writes it; GBK, as existing installations have it.
  void writeIni(int port) {
    test::IniOptions o;
    o.db = db_.get();
    o.port = port;
    test::writeServerIni(home_ / "Server.ini", o);
  }

  test::ServerProcess::Outcome run(const std::vector<std::string>& args) { return process_->capture(args); }

  std::unique_ptr<test::TestDatabase> db_;
  fs::path home_;
  std::unique_ptr<test::ServerProcess> process_;
};

TEST_P(ServerProgram, InitSeedRunAndStop) {
  unsigned short port = test::freePort();
  writeIni(port);

  auto init = run({"init-db"});
  ASSERT_EQ(init.status, 0) << init.output;
  // A second init-db must refuse and not touch the existing tables; the error reaches main's
  // handler, which gives status 1.
  auto again = run({"init-db"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.output.find("already has the Mirelo tables"), std::string::npos) << again.output;

  auto seed = run({"seed-demo", "--departments", "4", "--users", "30", "--password", "pa ss"});
  ASSERT_EQ(seed.status, 0) << seed.output;
  EXPECT_EQ(run({"seed-demo"}).status, 1) << "an organisation is only seeded once";
  // "many" is not a number, so the arguments are rejected with the usage status 2 before the
  // database is opened.
  EXPECT_EQ(run({"seed-demo", "--users", "many"}).status, 2);

  auto s = openSession(db_->target());
  auto d = loadOrganisation(*s, db_->target().kind);
  EXPECT_EQ(d.depts.size(), 4u);
  ASSERT_EQ(d.accounts.size(), 30u);
  // Accounts are dealt to the departments in turn: for account 30 of 4 departments, 29 % 4 + 1 =
  // 2.
  EXPECT_EQ(d.accounts[29].deptId, (30 - 1) % 4 + 1);

  process_->start(port);
  const std::string listening =
      "] 启动监听成功（开始监听UDP/TCP端口：" + std::to_string(port) + "）\r\n";
  // The log line may come a little after start returns, so it is polled for up to 100 times 50 ms,
  // about five seconds.
  for (int i = 0; i < 100 && readLogs(home_).find(listening) == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_NE(readLogs(home_).find(listening), std::string::npos) << readLogs(home_);

  asio::io_context io;
  asio::ip::tcp::socket c(io);
  asio::error_code ec;
  c.connect({asio::ip::address_v4::loopback(), port}, ec);
  EXPECT_FALSE(ec) << ec.message();

  // A second server on the same folder ends at once, silently, with status 0.
  auto second = run({});
  EXPECT_EQ(second.status, 0);
  // The folder's lock is tried before anything is printed, so even the greeting line is missing.
  EXPECT_TRUE(second.output.empty()) << second.output;

  // SIGTERM ends the signal loop and the server shuts down in order; a status of 0 and the log
  // line together show that it was not simply killed.
  EXPECT_EQ(process_->stop(), 0);
  EXPECT_NE(readLogs(home_).find("] 已停止监听\r\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ServerProgram, ::testing::Values("sqlite", "postgresql", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
