// Start and stop sequences with their state texts and log lines, on a real database.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "server/core/instance_lock.h"
#include "server/core/schema.h"
#include "server/core/service.h"
#include "server/org/loader.h"
#include "server/org/seed.h"
#include "server/testing/test_database.h"

using namespace mirelo::server;
using mirelo::server::test::TestDatabase;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Finds a port free for both protocols, since the server listens on TCP and UDP under one number.
// The system picks a TCP port; if UDP cannot have the same one, the loop asks for another. Both
// sockets close on return, which leaves the port for the server to bind.
unsigned short freePort() {
  asio::io_context io;
  for (;;) {
    asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
    unsigned short port = a.local_endpoint().port();
    asio::error_code ec;
    asio::ip::udp::socket u(io);
    u.open(asio::ip::udp::v4());
    u.bind({asio::ip::address_v4::any(), port}, ec);
    if (!ec) return port;
  }
}

class Home {
 public:
  Home() : path_(fs::temp_directory_path() / mirelo::server::test::uniqueName("mirelo_home_")) {
    fs::create_directories(path_);
  }
  ~Home() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  // Joins the files in whatever order the directory gives them, so the result is good for
  // searching and counting, not for checking order across days. While there is no Logs folder yet,
  // the result is empty.
  std::string log() const {
    std::string all;
    if (!fs::exists(path_ / "Logs")) return all;
    for (const auto& f : fs::directory_iterator(path_ / "Logs")) {
      std::ifstream in(f.path(), std::ios::binary);
      std::ostringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    return all;
  }

 private:
  fs::path path_;
};

std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

template <class F>
bool waitFor(F cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // Checks once more, so that a condition that came true during the last sleep still counts.
  return cond();
}

// Order matters: log writes under home, so home is declared first and deleted last. The services
// that make() returns are given log and org from here; being locals of the test body, they are
// destroyed before either.
struct ServiceFixture : ::testing::Test {
  Home home;
  DailyLog log{home.path()};
  Organisation org;

  // The default of 60 seconds is meant to outlast a test, so the database check stays out of the
  // way unless a test asks for a shorter interval.
  std::unique_ptr<ServerService> make(const DbTarget& target, int port,
                                      std::chrono::milliseconds check = 60s,
                                      bool serverFtp = false) {
    ServiceOptions o;
    o.home = home.path();
    o.config.ServerPort = port;
    o.config.UserInfo.ServerFtp = serverFtp;
    o.target = target;
    o.checkInterval = check;
    o.bindAddress = "127.0.0.1";
    auto svc = std::make_unique<ServerService>(o, log);
    svc->setDirectorySource(std::make_shared<OrgDirectory>(org));
    return svc;
  }

  // Three departments and ten accounts, the figures the status checks below compare with.
  static void seeded(const TestDatabase& db) {
    auto s = openSession(db.target());
    createTables(*s, db.target().kind);
    seedDemo(*s, DemoOptions{3, 10, "pass"});
  }
};

// The counters are references to the test's own variables, since the service owns the object and
// may have destroyed it by the time they are read.
class FakeFtp : public FtpService {
 public:
  FakeFtp(std::string failure, int& starts, int& stops)
      : failure_(std::move(failure)), starts_(starts), stops_(stops) {}
  void start() override {
    // Counted before the throw, so an attempt that fails counts as a start too.
    ++starts_;
    if (!failure_.empty()) throw std::runtime_error(failure_);
  }
  void stop() noexcept override { ++stops_; }

 private:
  std::string failure_;
  int& starts_;
  int& stops_;
};

TEST_F(ServiceFixture, ListensOnTheServerPortAndStops) {
  auto db = TestDatabase::make("sqlite");
  seeded(*db);
  unsigned short port = freePort();
  auto svc = make(db->target(), port, 60s, true);
  int starts = 0, stops = 0;
  svc->setFtpFactory([&](const TServerConfig&, const fs::path&, DailyLog&) {
    return std::make_unique<FakeFtp>("", starts, stops);
  });
  svc->launch();

  ServerStatus st = svc->status();
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.stateText, "正在监听...");
  EXPECT_EQ(st.caption, "Mirelo 服务器(正在监听)");
  EXPECT_EQ(st.portLabel, std::to_string(port));
  EXPECT_EQ(st.deptCount, 3u);
  EXPECT_EQ(st.accountCount, 10u);
  EXPECT_EQ(starts, 1);
  EXPECT_NE(home.log().find("] 启动监听成功（开始监听UDP/TCP端口：" + std::to_string(port) + "）\r\n"),
            std::string::npos);

  // TCP: accepted, then closed (sessions are not plugged in here).
  asio::io_context io;
  asio::ip::tcp::socket c(io);
  c.connect({asio::ip::address_v4::loopback(), port});
  char byte;
  asio::error_code ec;
  c.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  // UDP: the port is taken by the server.
  asio::ip::udp::socket u(io);
  u.open(asio::ip::udp::v4());
  // Loopback is the address the service was told to bind to, so this bind fails while the server
  // holds the UDP port.
  u.bind({asio::ip::address_v4::loopback(), port}, ec);
  EXPECT_TRUE(ec);

  svc->stop(true);
  st = svc->status();
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.stateText, "已停止监听");
  EXPECT_EQ(st.caption, "Mirelo 服务器(已停止监听)");
  EXPECT_EQ(st.accountCount, 0u);
  EXPECT_FALSE(st.checkTimerOn) << "the Stop button ends the database check";
  EXPECT_EQ(stops, 1);
  EXPECT_NE(home.log().find("] 已停止监听\r\n"), std::string::npos);
  asio::ip::tcp::socket c2(io);
  c2.connect({asio::ip::address_v4::loopback(), port}, ec);
  EXPECT_TRUE(ec) << "nothing listens after stop";

  svc->start();
  EXPECT_TRUE(svc->running()) << "Start again";
  // The counter runs across both starts, so 2 means that the restart started FTP once more.
  EXPECT_EQ(starts, 2);
  svc->shutdown();
}

TEST_F(ServiceFixture, NewCheckIntervalIsSavedAndUsed) {
  auto db = TestDatabase::make("sqlite");
  seeded(*db);
  std::ofstream(home.path() / "Server.ini", std::ios::binary)
      << "[AutoConnect]\r\nInterval=1\r\n[ServerInfo]\r\nServerPort=0\r\n";
  auto svc = make(db->target(), 0);
  svc->launch();
  svc->setCheckInterval(7);
  EXPECT_EQ(loadServerConfig(home.path() / "Server.ini").ConnectInterval, 7);
  EXPECT_EQ(loadServerConfig(home.path() / "Server.ini").ServerPort, 0);
  EXPECT_TRUE(svc->status().checkTimerOn);
  EXPECT_THROW(svc->setCheckInterval(0), std::invalid_argument);
}

TEST_F(ServiceFixture, PortZeroLoadsTheDirectoryAndListensNowhere) {
  auto db = TestDatabase::make("sqlite");
  seeded(*db);
  auto svc = make(db->target(), 0, 300ms);
  svc->launch();
  // At 300 ms between checks, 700 ms leaves room for two. A check that took "not listening" for
  // "stopped" would try to start here and leave its lines in the log.
  std::this_thread::sleep_for(700ms);  // a few database checks: no restarts
  ServerStatus st = svc->status();
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.portLabel, "未设定");
  EXPECT_EQ(st.accountCount, 10u);
  EXPECT_EQ(home.log().find("启动监听"), std::string::npos);
  EXPECT_EQ(home.log().find("已停止监听"), std::string::npos);
}

TEST_F(ServiceFixture, FtpFailureIsReportedAndListeningGoesOn) {
  auto db = TestDatabase::make("sqlite");
  seeded(*db);
  unsigned short port = freePort();
  {
    auto svc = make(db->target(), port, 60s, true);
    int starts = 0, stops = 0;
    svc->setFtpFactory([&](const TServerConfig&, const fs::path&, DailyLog&) {
      return std::make_unique<FakeFtp>("Address already in use", starts, stops);
    });
    svc->launch();
    EXPECT_TRUE(svc->running());
    EXPECT_EQ(svc->status().stateText, "未能打开ftp端口：223");
    EXPECT_NE(home.log().find("] 启动ftp失败（ -- Address already in use）"), std::string::npos);
    svc->shutdown();
    EXPECT_EQ(stops, 0) << "a service that did not start is not stopped";
  }
  {
    auto svc = make(db->target(), port, 60s, false);  // ServerFtp other than 开
    int starts = 0, stops = 0;
    svc->setFtpFactory([&](const TServerConfig&, const fs::path&, DailyLog&) {
      return std::make_unique<FakeFtp>("", starts, stops);
    });
    svc->launch();
    EXPECT_EQ(starts, 0);
    svc->shutdown();
  }
}

TEST_F(ServiceFixture, StartFailuresShowAndLogTheirTexts) {
  // The database cannot be opened.
  {
    // SQLite creates a missing file but not a missing folder, so the open fails.
    DbTarget nowhere{DbKind::SQLite, "sqlite3", "db=/nonexistent-folder/x.db", "missing"};
    auto svc = make(nowhere, freePort());
    svc->launch();
    ServerStatus st = svc->status();
    EXPECT_FALSE(st.running);
    // rfind(text, 0) matches at position 0 or not at all: a starts-with test, because the rest is
    // the driver's own wording.
    EXPECT_EQ(st.stateText.rfind("连接数据库服务器失败（ -- ", 0), 0u) << st.stateText;
    // The check timer has to survive a failed launch, as it is what tries again later.
    EXPECT_TRUE(st.checkTimerOn);
    EXPECT_NE(home.log().find("] 连接数据库服务器失败（ -- "), std::string::npos);
  }
  // The database opens but has no tables: the directory load fails.
  {
    auto db = TestDatabase::make("sqlite");
    auto svc = make(db->target(), freePort());
    svc->launch();
    EXPECT_EQ(svc->status().stateText.rfind("连接数据库服务器失败 可能死锁（ -- ", 0), 0u);
    EXPECT_NE(home.log().find("] 连接数据库服务器失败 可能死锁（ -- "), std::string::npos);
  }
  // The port does not exist.
  {
    auto db = TestDatabase::make("sqlite");
    seeded(*db);
    // Above 65535, the highest port number, so it must be refused before it is cut down to 16
    // bits, where 70000 would turn into 4464.
    auto svc = make(db->target(), 70000);
    svc->launch();
    EXPECT_FALSE(svc->running());
    EXPECT_EQ(svc->status().stateText, "未能打开UDP/TCP端口：70000");
    EXPECT_NE(home.log().find("] 启动监听失败（ -- port 70000 is out of range）"), std::string::npos);
  }
  // The port is taken.
  {
    auto db = TestDatabase::make("sqlite");
    seeded(*db);
    asio::io_context io;
    // The test takes just the TCP side, on the address the service binds to; one of the two
    // protocols failing must be enough to leave the server stopped.
    asio::ip::tcp::acceptor taken(io, {asio::ip::address_v4::loopback(), 0});
    unsigned short port = taken.local_endpoint().port();
    auto svc = make(db->target(), port);
    svc->launch();
    ServerStatus st = svc->status();
    EXPECT_FALSE(st.running);
    EXPECT_EQ(st.stateText, "未能打开UDP/TCP端口：" + std::to_string(port));
    EXPECT_EQ(st.caption, "Mirelo 服务器(已停止监听)");
    EXPECT_NE(home.log().find("] 启动监听失败（ -- "), std::string::npos);
  }
}

TEST_F(ServiceFixture, MissingDatabaseAtStartIsRetriedUntilItAppears) {
  auto db = TestDatabase::make("sqlite");
  auto svc = make(db->target(), freePort(), 200ms);
  // Returns normally though the tables are missing; the check timer left running is what makes the
  // start below happen without another call.
  svc->launch();
  EXPECT_FALSE(svc->running());
  // The installer creates the tables later: the next check starts the server.
  seeded(*db);
  EXPECT_TRUE(waitFor([&] { return svc->running(); }, 5s));
}

// Takes the real PostgreSQL server away while the server runs, then brings it back.
TEST_F(ServiceFixture, DatabaseLostWhileRunningStopsAndComesBack) {
  const char* conn = std::getenv("MIRELO_TEST_PG_RESTARTABLE");
  const char* stopCmd = std::getenv("MIRELO_TEST_PG_RESTARTABLE_STOP");
  const char* startCmd = std::getenv("MIRELO_TEST_PG_RESTARTABLE_START");
  if (!conn || !stopCmd || !startCmd) MIRELO_MISSING("no restartable PostgreSQL (scripts/services.sh)");

  DbTarget admin{DbKind::PostgreSQL, "postgresql", std::string(conn) + " dbname=postgres", ""};
  {
    // Connected to the postgres database because a database cannot be dropped from a session that
    // is in it. WITH (FORCE) ends connections left by an earlier run, which would block the drop.
    soci::session s(admin.backend, admin.connect);
    s << "DROP DATABASE IF EXISTS mirelo_restart WITH (FORCE)";
    // template0 accepts an encoding other than its own; the default template may refuse UTF8.
    s << "CREATE DATABASE mirelo_restart ENCODING 'UTF8' TEMPLATE template0";
  }
  DbTarget target{DbKind::PostgreSQL, "postgresql",
                  std::string(conn) + " dbname=mirelo_restart connect_timeout=2", "PG"};
  {
    auto s = openSession(target);
    createTables(*s, DbKind::PostgreSQL);
    seedDemo(*s, DemoOptions{2, 5, "pass"});
  }
  // Waits of interval + 3s, 4.5 seconds in all, cover one full interval plus the time to connect
  // and start.
  const auto interval = 1500ms;
  unsigned short port = freePort();
  auto svc = make(target, port, interval);

  // 0. The database is down when the server starts: it says so, and starts once it is back.
  ASSERT_EQ(std::system(stopCmd), 0);
  svc->launch();
  EXPECT_FALSE(svc->running());
  EXPECT_EQ(svc->status().stateText.rfind("连接数据库服务器失败（ -- ", 0), 0u)
      << svc->status().stateText;
  EXPECT_NE(home.log().find("] 连接数据库服务器失败（ -- "), std::string::npos);
  ASSERT_EQ(std::system(startCmd), 0);
  EXPECT_TRUE(waitFor([&] { return svc->running(); }, interval + 3s));
  ASSERT_TRUE(svc->running());

  // 1. A request cannot get its connection: the server stops at once.
  ASSERT_EQ(std::system(stopCmd), 0);
  // The caller gets the exception at once, while the stop is waited for below, as it need not be
  // finished when get() throws.
  EXPECT_THROW(svc->database().get(), DbUnavailable);
  EXPECT_TRUE(waitFor([&] { return !svc->running(); }, 3s));
  EXPECT_EQ(svc->status().stateText, "已停止监听");
  EXPECT_EQ(count(home.log(), "] 未能连接至数据库服务器\r\n"), 1u);
  ASSERT_EQ(std::system(startCmd), 0);
  auto back = std::chrono::steady_clock::now();
  EXPECT_TRUE(waitFor([&] { return svc->running(); }, interval + 3s));
  std::cout << "back after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - back).count()
            << " ms (check interval " << interval.count() << " ms)\n";
  // The directory was loaded again after the return: seedDemo was asked for five accounts.
  EXPECT_EQ(svc->status().accountCount, 5u);

  // 2. Nobody asks: the database check notices, stops, and restarts later.
  ASSERT_EQ(std::system(stopCmd), 0);
  EXPECT_TRUE(waitFor([&] { return !svc->running(); }, interval + 3s));
  // One line for each loss so far, the earlier one and this one.
  EXPECT_EQ(count(home.log(), "] 未能连接至数据库服务器\r\n"), 2u);
  asio::io_context io;
  asio::ip::tcp::socket c(io);
  asio::error_code ec;
  c.connect({asio::ip::address_v4::loopback(), port}, ec);
  EXPECT_TRUE(ec) << "not listening while the database is away";
  ASSERT_EQ(std::system(startCmd), 0);
  EXPECT_TRUE(waitFor([&] { return svc->running(); }, interval + 3s));
  // Three successes: after the late start, and after each of the two losses.
  EXPECT_EQ(count(home.log(), "启动监听成功"), 3u);
  EXPECT_EQ(count(home.log(), "连接数据库服务器失败"), 1u) << "only the start while it was down";
  svc->shutdown();
}

TEST(InstanceLock, OnePerHomeFolder) {
  Home a, b;
  InstanceLock first(a.path());
  EXPECT_TRUE(first.owns());
  // Both locks live in one process, so ownership must be held per InstanceLock object and not per
  // process.
  InstanceLock second(a.path());
  EXPECT_FALSE(second.owns());
  InstanceLock other(b.path());
  EXPECT_TRUE(other.owns());
}

}  // namespace
