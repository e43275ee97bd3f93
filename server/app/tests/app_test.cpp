// mirelo-server as a program: Server.ini for each database kind that runs here, init-db,
// seed-demo, the running server with its log, the single instance, SIGTERM.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "protocol/text.h"
#include "server/core/db.h"
#include "server/core/directory.h"
#include "../../core/tests/test_db.h"

using namespace mirelo::server;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Result {
  int status = -1;
  std::string output;
};

// Runs the server program with `args`, stdout and stderr captured.
Result run(const std::string& args) {
  std::string cmd = std::string(MIRELO_SERVER_BIN) + " " + args + " 2>&1";
  Result r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string readLogs(const fs::path& home) {
  std::string all;
  if (!fs::exists(home / "Logs")) return all;
  for (const auto& f : fs::directory_iterator(home / "Logs")) {
    std::ifstream in(f.path(), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  return all;
}

unsigned short freePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::any(), 0});
  return a.local_endpoint().port();
}

class ServerProgram : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = test::TestDatabase::make(GetParam());
    if (!db_) GTEST_SKIP() << GetParam() << " is not available (see scripts/services.sh)";
    home_ = fs::temp_directory_path() / test::uniqueName("mirelo_app_");
    fs::create_directories(home_);
  }
  void TearDown() override {
    if (!home_.empty()) fs::remove_all(home_);
  }

  // Server.ini as an administrator writes it; GBK, as existing installations have it.
  void writeIni(int port) {
    std::string ini = "[DATABASE SERVER]\r\n";
    if (GetParam() == "sqlite") {
      ini += "DBType=4\r\n[SQLite]\r\nFileName=" + (db_->dir() / "test.db").string() + "\r\n";
    } else if (GetParam() == "postgresql") {
      auto k = test::keywords(std::getenv("MIRELO_TEST_PG"));
      ini += "DBType=5\r\n[PostgreSQL]\r\nServerName=" + k["host"] + "\r\nPort=" + k["port"] +
             "\r\nDataBase=" + db_->name() + "\r\nUserName=" + k["user"] + "\r\n";
    } else {
      auto k = test::keywords(std::getenv("MIRELO_TEST_MYSQL"));
      ini += "DBType=2\r\n[MYSQL]\r\nSERVER=" + k["host"] + "\r\nPORT=" + k["port"] +
             "\r\nDATABASE=" + db_->name() + "\r\nUSER=" + k["user"] + "\r\nPASSWORD=" +
             k["password"] + "\r\n";
    }
    ini += "[ServerInfo]\r\nServerPort=" + std::to_string(port) +
           "\r\n[UserInfo]\r\nServerFtp=关\r\n";
    std::ofstream(home_ / "Server.ini", std::ios::binary) << mirelo::utf8ToGbk(ini);
  }

  std::unique_ptr<test::TestDatabase> db_;
  fs::path home_;
};

TEST_P(ServerProgram, InitSeedRunAndStop) {
  unsigned short port = freePort();
  writeIni(port);
  const std::string dir = "--dir " + home_.string();

  Result init = run(dir + " init-db");
  ASSERT_EQ(init.status, 0) << init.output;
  Result again = run(dir + " init-db");
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.output.find("already has the Mirelo tables"), std::string::npos) << again.output;

  Result seed = run(dir + " seed-demo --departments 4 --users 30 --password 'pa ss'");
  ASSERT_EQ(seed.status, 0) << seed.output;
  EXPECT_EQ(run(dir + " seed-demo").status, 1) << "an organisation is only seeded once";
  EXPECT_EQ(run(dir + " seed-demo --users many").status, 2);

  auto s = openSession(db_->target());
  auto d = loadDirectory(*s, db_->target().kind);
  EXPECT_EQ(d.depts.size(), 4u);
  ASSERT_EQ(d.accounts.size(), 30u);
  EXPECT_EQ(d.accounts[29].DeptID, (30 - 1) % 4 + 1);

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execl(MIRELO_SERVER_BIN, MIRELO_SERVER_BIN, "--dir", home_.c_str(), nullptr);
    _exit(127);
  }
  const std::string listening =
      "] 启动监听成功（开始监听UDP/TCP端口：" + std::to_string(port) + "）\r\n";
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    std::this_thread::sleep_for(50ms);
    up = readLogs(home_).find(listening) != std::string::npos;
  }
  EXPECT_TRUE(up) << readLogs(home_);

  asio::io_context io;
  asio::ip::tcp::socket c(io);
  asio::error_code ec;
  c.connect({asio::ip::address_v4::loopback(), port}, ec);
  EXPECT_FALSE(ec) << ec.message();

  // A second server on the same folder ends at once, silently, with status 0.
  Result second = run(dir);
  EXPECT_EQ(second.status, 0);
  EXPECT_TRUE(second.output.empty()) << second.output;

  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(readLogs(home_).find("] 已停止监听\r\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ServerProgram, ::testing::Values("sqlite", "postgresql", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
