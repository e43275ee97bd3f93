// The one launcher of mirelo-server for tests and benchmarks: the program run on a home folder,
// either to the end (init-db, seed-demo) or as a child process that is started, waited for and
// stopped again (SIGTERM, SIGKILL after 15 s). Errors throw std::runtime_error. Part of the
// mirelo_server_testing library.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "server/testing/server_ini.h"
#include "server/testing/test_database.h"

namespace mirelo::server::test {

// The program under test: `built` (the one this tree built), unless MIRELO_TEST_SERVER_BIN names
// another (an older build, to see a test fail before its change).
std::filesystem::path serverBinary(const char* built);

// A free TCP port on all interfaces that is also free for UDP, below Linux's ephemeral range so
// that thousands of client sockets never collide with it. A port handed out stays reserved for the
// life of this process (a lock on a file per port that other test processes see), so tests running
// side by side never both pick it in the time between the pick and their server's bind.
unsigned short freePort();

// Every daily log of `home`, concatenated.
std::string readLogs(const std::filesystem::path& home);

class ServerProcess {
 public:
  ServerProcess(std::filesystem::path binary, std::filesystem::path home)
      : binary_(std::move(binary)), home_(std::move(home)) {}
  ~ServerProcess() { stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Runs `mirelo-server --dir HOME args...` to its end; throws unless it exits with 0. Its
  // output goes to the standard error of this process when `quiet` is false.
  void run(const std::vector<std::string>& args, bool quiet = true) const;

  // Runs it to its end with standard output and error captured (no --dir when `withDir` is off).
  struct Outcome {
    int status = -1;  // the exit status, -1 when it did not exit normally
    std::string output;
  };
  Outcome capture(const std::vector<std::string>& args, bool withDir = true) const;

  // Starts the server and returns once it accepts TCP connections on `port` (the directory is
  // loaded before the port opens); throws when it ends first or takes longer than `limit`.
  // Its standard output and error go to `output` (none: /dev/null).
  void start(unsigned short port, const std::filesystem::path& output = {},
             std::chrono::seconds limit = std::chrono::seconds(60));
  // Ends it (SIGTERM, SIGKILL after 15 s); returns its exit status (-1: killed, or not running).
  int stop();
  void signal(int sig) const;

  pid_t pid() const { return pid_; }
  const std::filesystem::path& home() const { return home_; }

 private:
  std::filesystem::path binary_, home_;
  pid_t pid_ = -1;
};

struct ProgramOptions {
  std::string serverInfo;    // more lines of [ServerInfo], each "Key=Value\r\n"
  std::string moreSections;  // whole sections after [ServerInfo]
  int departments = 3;
  int users = 12;
};

// A mirelo-server for a test: a temporary home folder with its Server.ini on a fresh database,
// the demo organisation seeded; start() runs the program as a child process.
class ServerProgram {
 public:
  // Nothing when the database kind cannot run here (the caller skips).
  static std::unique_ptr<ServerProgram> create(const std::filesystem::path& binary, const std::string& dbKind,
                                               const ProgramOptions& opt, const char* prefix = "mirelo_prog_");
  ~ServerProgram();

  void start() { process_->start(port_); }
  void stop() { process_->stop(); }
  void signal(int sig) { process_->signal(sig); }
  void run(const std::vector<std::string>& args) { process_->run(args); }

  // Another server on the database of `first` (already initialised and seeded): a node of the
  // same cluster. Its db() is not to be used; the first program owns the database.
  static std::unique_ptr<ServerProgram> createSharing(const std::filesystem::path& binary, ServerProgram& first,
                                                      const ProgramOptions& opt, const char* prefix = "mirelo_prog_");

  unsigned short port() const { return port_; }
  const std::filesystem::path& home() const { return home_; }
  TestDatabase& db() { return *db_; }
  ServerProcess& process() { return *process_; }

 private:
  ServerProgram() = default;
  std::unique_ptr<TestDatabase> db_;
  std::filesystem::path home_;
  unsigned short port_ = 0;
  std::unique_ptr<ServerProcess> process_;
};

}  // namespace mirelo::server::test
