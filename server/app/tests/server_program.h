// A mirelo-server for tests: a temporary home folder with its Server.ini on a fresh database
// (SQLite always; PostgreSQL when the test scripts started it), the demo organisation seeded,
// the program started as a child process and stopped again.
#pragma once

#include <gtest/gtest.h>

#include <asio.hpp>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "protocol/text.h"
#include "../../core/tests/test_db.h"

namespace mirelo::server::test {

inline unsigned short freePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::any(), 0});
  return a.local_endpoint().port();
}

inline std::string readLogs(const std::filesystem::path& home) {
  std::string all;
  if (!std::filesystem::exists(home / "Logs")) return all;
  for (const auto& f : std::filesystem::directory_iterator(home / "Logs")) {
    std::ifstream in(f.path(), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  return all;
}


struct ProgramOptions {
  std::string serverInfo;     // more lines of [ServerInfo], each "Key=Value\r\n"
  std::string moreSections;   // whole sections after [ServerInfo]
  int departments = 3;
  int users = 12;
};

class ServerProgram {
 public:
  // Nothing when the database kind cannot run here (the caller skips).
  static std::unique_ptr<ServerProgram> create(const std::string& dbKind, const ProgramOptions& opt,
                                               const char* prefix = "mirelo_prog_") {
    auto db = TestDatabase::make(dbKind);
    if (!db) return nullptr;
    std::unique_ptr<ServerProgram> p(new ServerProgram);
    p->db_ = std::move(db);
    p->home_ = std::filesystem::temp_directory_path() / uniqueName(prefix);
    std::filesystem::create_directories(p->home_);
    p->port_ = freePort();
    std::string ini = "[DATABASE SERVER]\r\n";
    if (dbKind == "sqlite") {
      ini += "DBType=4\r\n[SQLite]\r\nFileName=" + (p->db_->dir() / "test.db").string() + "\r\n";
    } else {
      auto k = keywords(std::getenv("MIRELO_TEST_PG"));
      ini += "DBType=5\r\n[PostgreSQL]\r\nServerName=" + k["host"] + "\r\nPort=" + k["port"] +
             "\r\nDataBase=" + p->db_->name() + "\r\nUserName=" + k["user"] + "\r\n";
    }
    ini += "[ServerInfo]\r\nServerPort=" + std::to_string(p->port_) + "\r\n" + opt.serverInfo;
    ini += opt.moreSections;
    if (opt.moreSections.find("[UserInfo]") == std::string::npos) ini += "[UserInfo]\r\nServerFtp=关\r\n";
    // GBK, as existing installations write it.
    std::ofstream(p->home_ / "Server.ini", std::ios::binary) << utf8ToGbk(ini);
    p->run("init-db");
    p->run("seed-demo --departments " + std::to_string(opt.departments) + " --users " + std::to_string(opt.users));
    return p;
  }

  ~ServerProgram() {
    stop();
    if (!home_.empty()) std::filesystem::remove_all(home_);
  }

  void run(const std::string& args) {
    std::string cmd = std::string(MIRELO_SERVER_BIN) + " --dir " + home_.string() + " " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  // Starts the server and waits for its listening line in the log.
  void start() {
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execl(MIRELO_SERVER_BIN, MIRELO_SERVER_BIN, "--dir", home_.c_str(), nullptr);
      _exit(127);
    }
    const std::string listening = "启动监听成功（开始监听UDP/TCP端口：" + std::to_string(port_) + "）";
    for (int i = 0; i < 200; ++i) {
      if (readLogs(home_).find(listening) != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "server did not start: " << readLogs(home_);
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  void signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }

  unsigned short port() const { return port_; }
  const std::filesystem::path& home() const { return home_; }
  TestDatabase& db() { return *db_; }

 private:
  ServerProgram() = default;
  std::unique_ptr<TestDatabase> db_;
  std::filesystem::path home_;
  unsigned short port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace mirelo::server::test
