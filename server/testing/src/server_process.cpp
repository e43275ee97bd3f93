/*
 * Runs the server binary through fork and execv and follows the child with waitpid. ServerProcess
 * holds one long-running child in pid_, which is positive exactly while there is a child to signal
 * or reap; run() and capture() use children of their own and leave pid_ alone. ServerProgram
 * builds on it: it picks a port, writes Server.ini into a new home folder, and has the database
 * initialised and seeded before a test calls start(). Readiness is found by connecting to the
 * port, failure by the child's end or by its logs.
 */
#include "server/testing/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio.hpp>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace mirelo::server::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path serverBinary(const char* built) {
  // A variable that is set but empty counts as unset.
  if (const char* other = std::getenv("MIRELO_TEST_SERVER_BIN"); other && *other) return other;
  return built;
}

namespace {

// Takes `port` for this process: false when this process or another test process holds it. The
// lock's descriptor stays open on purpose; it is released when the process ends, however it ends.
bool reservePort(unsigned short port) {
  static std::mutex m;
  static std::set<unsigned short> mine;
  std::lock_guard l(m);
  // flock alone would do between processes; the set spares this one a second open of a file it has
  // locked.
  if (mine.count(port)) return false;
  const fs::path dir = fs::temp_directory_path() / "mirelo-test-ports";
  std::error_code ec;
  // True only for the process that made the folder, so the others don't try to change the mode of
  // a folder they may not own. The mode is set separately because the umask cuts the one given at
  // creation.
  if (fs::create_directory(dir, ec))
    fs::permissions(dir, fs::perms::all | fs::perms::sticky_bit, ec);  // shared by every user's tests
  const fs::path file = dir / std::to_string(port);
  // O_CLOEXEC matters: a flock lock belongs to the open file description, which a forked child
  // shares. Without the flag a server that outlives the test would keep the port reserved.
  int fd = ::open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) {
    mine.insert(port);  // no shared reservation here; at least this process never picks it twice
    return true;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  mine.insert(port);
  return true;
}

}  // namespace

unsigned short freePort() {
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 500; ++attempt) {
    // 20000 to 31999: a remainder of 11999 gives the highest port.
    auto p = static_cast<unsigned short>(20000 + rng() % 12000);
    // Reserved before it is probed, so no other test process can probe the same port meanwhile. A
    // port that then fails to bind stays reserved and is not tried again.
    if (!reservePort(p)) continue;
    asio::io_context io;
    std::error_code e1, e2;
    asio::ip::tcp::acceptor a(io);
    a.open(asio::ip::tcp::v4(), e1);
    if (!e1) a.bind({asio::ip::address_v4::any(), p}, e1);
    asio::ip::udp::socket u(io);
    u.open(asio::ip::udp::v4(), e2);
    if (!e2) u.bind({asio::ip::address_v4::any(), p}, e2);
    // Both sockets close on return, which leaves the port free for the server to bind; the
    // reservation stays.
    if (!e1 && !e2) return p;
  }
  throw std::runtime_error("no free port found");
}

std::string readLogs(const fs::path& home) {
  std::string all;
  std::error_code ec;
  if (!fs::exists(home / "Logs", ec)) return all;
  // The iterator's order is unspecified, so the logs need not follow each other by date.
  for (const auto& f : fs::directory_iterator(home / "Logs", ec)) {
    std::ifstream in(f.path(), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  return all;
}

namespace {

// Runs in the forked child and replaces it. argv points into the strings of `all`, so `all` must
// be complete before the first pointer is taken.
[[noreturn]] void exec(const fs::path& binary, const fs::path& home, const std::vector<std::string>& args) {
  std::vector<std::string> all{binary.string(), "--dir", home.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(binary.c_str(), argv.data());
  // Reached only when execv failed. _Exit skips the exit handlers and stream buffers copied from
  // the parent, which would otherwise run or be written twice; the parent sees status 127.
  std::_Exit(127);
}

void redirect(const fs::path& output) {
  int fd = output.empty() ? ::open("/dev/null", O_WRONLY) : ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

}  // namespace

void ServerProcess::run(const std::vector<std::string>& args, bool quiet) const {
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (quiet)
      redirect({});
    else
      ::dup2(STDERR_FILENO, STDOUT_FILENO);
    exec(binary_, home_, args);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  // Death by a signal counts as failure too, and so does the 127 of a binary that could not be
  // executed.
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::string cmd = binary_.string() + " --dir " + home_.string();
    for (auto& a : args) cmd += " " + a;
    throw std::runtime_error(cmd + " failed");
  }
}

ServerProcess::Outcome ServerProcess::capture(const std::vector<std::string>& args, bool withDir) const {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    if (withDir) exec(binary_, home_, args);
    std::vector<std::string> all{binary_.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(binary_.c_str(), argv.data());
    std::_Exit(127);
  }
  ::close(fds[1]);
  // The parent's write end had to be closed first, or read() would never report the end of the
  // output. Reading comes before waitpid because a child that fills the pipe blocks until someone
  // empties it.
  Outcome r;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.output.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

void ServerProcess::start(unsigned short port, const fs::path& output, std::chrono::seconds limit) {
  if (pid_ > 0) throw std::logic_error("the server runs already");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    redirect(output);
    exec(binary_, home_, {});
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (int turn = 1; std::chrono::steady_clock::now() < deadline; ++turn) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // The child is reaped, so its number may be given to another process; stop() must not signal
      // it any more.
      pid_ = -1;
      throw std::runtime_error("the server ended at start: " + readLogs(home_));
    }
    // A listener that could not open stays logged; waiting out the limit would tell no more.
    if (turn % 10 == 0) {
      // Ten turns sleep at least half a second together, so the logs are read about twice a second
      // at most.
      if (std::string logs = readLogs(home_); logs.find("启动监听失败") != std::string::npos) {
        stop();
        throw std::runtime_error("the server could not open a port: " + logs);
      }
    }
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    std::error_code ec;
    // The server sees this probe as a client that connects and leaves at once, as the socket
    // closes on return.
    s.connect({asio::ip::address_v4::loopback(), port}, ec);
    if (!ec) return;
    std::this_thread::sleep_for(50ms);
  }
  stop();
  throw std::runtime_error("the server did not open its port in time: " + readLogs(home_));
}

int ServerProcess::stop() {
  // Makes a second call harmless, such as the destructor's after an explicit stop().
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  auto t0 = std::chrono::steady_clock::now();
  int st = 0;
  // 0 means the child still runs. Once it is gone this call has also reaped it, so no zombie is
  // left.
  while (::waitpid(pid_, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() - t0 > 15s) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  pid_ = -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void ServerProcess::signal(int sig) const {
  // The check is essential: kill() with -1 would signal every process this user may signal.
  if (pid_ > 0) ::kill(pid_, sig);
}

std::unique_ptr<ServerProgram> ServerProgram::create(const fs::path& binary, const std::string& dbKind,
                                                     const ProgramOptions& opt, const char* prefix) {
  auto db = TestDatabase::make(dbKind);
  // Checked before a folder or a port is taken, so a skipped kind leaves nothing behind.
  if (!db) return nullptr;
  std::unique_ptr<ServerProgram> p(new ServerProgram);
  p->db_ = std::move(db);
  p->home_ = fs::temp_directory_path() / uniqueName(prefix);
  fs::create_directories(p->home_);
  p->port_ = freePort();
  IniOptions ini;
  ini.db = p->db_.get();
  ini.port = p->port_;
  ini.serverInfo = opt.serverInfo;
  ini.moreSections = opt.moreSections;
  writeServerIni(p->home_ / "Server.ini", ini);
  p->process_ = std::make_unique<ServerProcess>(binary, p->home_);
  // The tables must exist before the demo data goes in. If either run throws, p's destructor
  // removes the folder and the database.
  p->run({"init-db"});
  p->run({"seed-demo", "--departments", std::to_string(opt.departments), "--users", std::to_string(opt.users)});
  return p;
}

std::unique_ptr<ServerProgram> ServerProgram::createSharing(const fs::path& binary, ServerProgram& first,
                                                            const ProgramOptions& opt, const char* prefix) {
  std::unique_ptr<ServerProgram> p(new ServerProgram);
  p->home_ = fs::temp_directory_path() / uniqueName(prefix);
  fs::create_directories(p->home_);
  p->port_ = freePort();
  IniOptions ini;
  // Borrowed for writing the ini only; this program's own db_ stays empty, so its end doesn't drop
  // the database. `first` must outlive it, as its end does.
  ini.db = first.db_.get();
  ini.port = p->port_;
  ini.serverInfo = opt.serverInfo;
  ini.moreSections = opt.moreSections;
  writeServerIni(p->home_ / "Server.ini", ini);
  p->process_ = std::make_unique<ServerProcess>(binary, p->home_);
  return p;
}

// The server stops before its home folder goes. db_ is destroyed after this body, so the database
// is dropped last, when this server no longer uses it.
ServerProgram::~ServerProgram() {
  if (process_) process_->stop();
  std::error_code ec;
  if (!home_.empty()) fs::remove_all(home_, ec);
}

}  // namespace mirelo::server::test
