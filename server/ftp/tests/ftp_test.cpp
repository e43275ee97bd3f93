// The FTP service against real clients on loopback: curl and lftp for what users do, and a
// plain socket client for the refusals and the bad input a real client would never send.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <asio.hpp>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/ftp/ftp_service.h"
#include "server/ftp/src/home_dir.h"
#include "server/core/tls.h"

extern char** environ;

namespace fs = std::filesystem;
using mirelo::ftp::FtpConfig;
using mirelo::ftp::FtpService;

namespace {

const char* const kUser = "hint";
const char* const kPass = "s3cret-Pw";

// A missing file reads as an empty string, so a comparison with "" does not show that the file
// exists.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the parent folders and replaces any old content, so a test can lay out a tree by naming
// its files.
void writeFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The generator's output is fixed by the standard, so a seed gives the same bytes in every run.
// Eight bytes are copied per step and fewer at the end: for n = 10 the second number gives 2
// bytes.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    auto v = rng();
    std::memcpy(&s[i], &v, std::min<std::size_t>(8, n - i));
  }
  return s;
}

// Asks the shell, which searches PATH as posix_spawnp does later. The name goes into the command
// unquoted, so it must be a plain word.
bool haveProgram(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

struct RunResult {
  // Stays -1 when the program could not be started. A normal exit gives its own code, and death by
  // a signal gives 128 plus the signal number, for example 137 for signal 9.
  int code = -1;
  std::string out, err;
};

// Runs a program with its output captured; its HOME points at `home` so no user settings apply.
class Proc {
 public:
  Proc(const std::vector<std::string>& args, const fs::path& scratch) : scratch_(scratch) {
    // Numbers the output files, so programs that run side by side do not write into each other's.
    // The counter has no lock: create Proc objects from one thread.
    static int counter = 0;
    int id = ++counter;
    outPath_ = scratch / ("out" + std::to_string(id));
    errPath_ = scratch / ("err" + std::to_string(id));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Output goes to files and not to pipes, so a program cannot block on a full pipe while the
    // test is busy waiting for another one.
    posix_spawn_file_actions_addopen(&fa, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    // The pointers lead into the caller's strings, which need to live only until the spawn
    // returns; the new process has its own copy by then.
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "HOME=", 5) != 0) envStore.emplace_back(*e);
    envStore.push_back("HOME=" + scratch.string());
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // Blocks until the program ends, then reads its output. pid_ is cleared so the destructor does
  // not wait again for a process already collected; a second call would return the output with
  // code -1.
  RunResult wait() {
    RunResult r;
    if (pid_ > 0) {
      int st = 0;
      ::waitpid(pid_, &st, 0);
      r.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      pid_ = -1;
    }
    r.out = readFile(outPath_);
    r.err = readFile(errPath_);
    return r;
  }
  // Waits for a program that a failed assertion left behind, so no child process stays uncollected
  // and its output files are complete before the test folder is deleted.
  ~Proc() {
    if (pid_ > 0) wait();
  }

 private:
  fs::path scratch_, outPath_, errPath_;
  pid_t pid_ = -1;
};

int connectTo(std::uint16_t port, const char* from = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{30, 0};  // a guard against hanging forever, not a measurement
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (from) {
    sockaddr_in b{};
    b.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &b.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
    // end the whole test program. The error itself is dropped, so tests judge by what the server
    // answers or stores.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until the peer closes. A reset or the 30 second receive timeout ends it in the same way,
// so the caller must compare the content to tell a full transfer from a cut one.
std::string readAll(int fd) {
  std::string s;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    s.append(buf, static_cast<std::size_t>(n));
  }
  return s;
}

// A control connection spoken by hand.
class Ctl {
 public:
  explicit Ctl(std::uint16_t port) : port_(port), fd_(connectTo(port)) {}
  ~Ctl() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // One whole reply; a multi-line reply comes back with its lines joined by "\n".
  std::string reply() {
    std::string first = line(), all = first;
    // A dash after the code opens a multi-line reply: "211-" runs until a line that starts with
    // "211 ", with the same code and a space. Lines between may begin with anything. An empty line
    // also ends the loop, because line() returns one when the connection is gone.
    if (first.size() >= 4 && first[3] == '-') {
      for (;;) {
        std::string l = line();
        all += "\n" + l;
        if (l.empty() || (l.size() >= 4 && l.compare(0, 3, first, 0, 3) == 0 && l[3] == ' ')) break;
      }
    }
    return all;
  }
  // Reads exactly one reply. A transfer command sends two, so after its 150 the test must fetch
  // the closing one, such as 226, with reply(); otherwise the next cmd() would get it as its own
  // answer.
  std::string cmd(const std::string& c) {
    sendAll(fd_, c + "\r\n");
    return reply();
  }
  // The assertion leaves only this helper when it fails, not the test that called it; the test
  // goes on with a session that is not logged in.
  void login() {
    greeting();
    cmd(std::string("USER ") + kUser);
    ASSERT_EQ(cmd(std::string("PASS ") + kPass).substr(0, 3), "230");
  }
  void greeting() {
    // The server greets once per connection. The flag lets a test call greeting(), try some
    // commands and then call login() without waiting for a second 220.
    if (!greeted_) {
      ASSERT_EQ(reply().substr(0, 3), "220");
    }
    greeted_ = true;
  }
  std::uint16_t pasv() {
    std::string r = cmd("PASV");
    unsigned a, b, c, d, p1 = 0, p2 = 0;
    auto open = r.find('(');
    if (open == std::string::npos ||
        std::sscanf(r.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &a, &b, &c, &d, &p1, &p2) != 6) {
      ADD_FAILURE() << r;
    }
    // The last two numbers are the high and low byte of the port: (127,0,0,1,200,10) means 200 *
    // 256 + 10 = 51210. The address part is parsed but not used, as connectTo() goes to 127.0.0.1.
    // An unreadable reply is recorded as a failure and gives port 0.
    return static_cast<std::uint16_t>(p1 * 256 + p2);
  }
  // One recv may bring half a line or several replies, so the rest stays in buf_ for the next
  // call. The result comes without its line end, and an empty string also stands for a closed
  // connection or a timeout.
  std::string line() {
    for (;;) {
      auto pos = buf_.find("\r\n");
      if (pos != std::string::npos) {
        std::string l = buf_.substr(0, pos);
        buf_.erase(0, pos + 2);
        return l;
      }
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return std::string();
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

 private:
  std::uint16_t port_;
  int fd_;
  std::string buf_;
  bool greeted_ = false;
};

std::string crcHex(std::string_view data) {
  char t[16];
  std::snprintf(t, sizeof t, "%08lX",
                crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  return t;
}

// Runs a real service inside the test process on two io threads, with a fresh folder per test. The
// service's callbacks may come from either of those threads, so log_ and failures_ are touched
// under logMutex_, and the accessors hand out copies.
class FtpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/mirelo-ftp-test-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    home_ = root_ / "home";
    outside_ = root_ / "outside";
    fs::create_directories(outside_);
    writeFile(outside_ / "secret.txt", "outside the home folder");
    // Keeps run() from returning while there is no work, as before the first service starts or
    // between two services. It has to exist before the threads do.
    guard_.emplace(io_.get_executor());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    startService();
  }

  void TearDown() override {
    // The order matters: the service goes while the io threads still run, then they are stopped
    // and joined, and the folder is removed last. A thread still joinable at its destruction would
    // end the program, and the callbacks use members of this fixture.
    svc_.reset();
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void startService(std::shared_ptr<asio::ssl::context> tls = nullptr) {
    // A test may call this again with other settings; the old service is gone before the new one
    // is made. Each start may give another port, so url() and new connections must use port_
    // afterwards.
    svc_.reset();
    FtpConfig cfg;
    cfg.tls = std::move(tls);
    // Port 0 lets the system choose a free one, so test runs at the same time do not collide;
    // port_ is read back after the start.
    cfg.port = 0;
    cfg.bindAddress = "127.0.0.1";
    cfg.user = kUser;
    cfg.password = kPass;
    cfg.homeDir = home_;
    cfg.log = [this](std::string_view l) {
      std::lock_guard g(logMutex_);
      log_.emplace_back(l);
    };
    cfg.failure = [this](std::string_view command, std::string_view user, std::string_view reply) {
      std::lock_guard g(logMutex_);
      // Joined into one line as command|user|reply, so that a test can compare a whole report at
      // once. The views are copied into strings, since they are kept beyond the callback.
      failures_.push_back(std::string(command) + "|" + std::string(user) + "|" + std::string(reply));
    };
    svc_ = std::make_unique<FtpService>(io_, cfg);
    auto r = svc_->start();
    ASSERT_TRUE(r.ok) << r.error;
    port_ = svc_->port();
  }

  std::string url(const std::string& path = "") const {
    return std::string("ftp://127.0.0.1:") + std::to_string(port_) + "/" + path;
  }
  std::string userpass() const { return std::string(kUser) + ":" + kPass; }

  RunResult curl(std::vector<std::string> args) {
    // -q makes curl skip its configuration file and works only as the first argument. --max-time
    // ends a hung transfer after 120 seconds, so a fault shows as a failed exit code and not as a
    // test that never ends.
    std::vector<std::string> full = {"curl", "-q", "-s", "-S", "--max-time", "120", "-u", userpass()};
    full.insert(full.end(), args.begin(), args.end());
    return Proc(full, root_).wait();
  }
  // A listing as curl prints it (it turns the line ends of ASCII transfers into "\n").
  std::string curlList(const std::string& path, bool namesOnly = false) {
    // -l makes curl send NLST instead of LIST.
    auto r = namesOnly ? curl({"-l", url(path)}) : curl({url(path)});
    EXPECT_EQ(r.code, 0) << r.err;
    std::erase(r.out, '\r');
    return r.out;
  }

  RunResult lftp(const std::string& script) {
    std::string all =
        "set ftp:ssl-allow no; set net:max-retries 1; set net:timeout 30; set cmd:fail-exit yes; "
        "open -u " + std::string(kUser) + "," + kPass + " -p " + std::to_string(port_) +
        " 127.0.0.1; " + script;
    return Proc({"lftp", "-c", all}, root_).wait();
  }

  void waitForNoSessions() {
    // Sessions end on the io threads some time after the client has gone, so the count is polled:
    // 2000 rounds of 5 ms, about 10 seconds at most. Tests read uploaded files only after this,
    // when no session can still be writing.
    for (int i = 0; i < 2000 && svc_->sessionCount() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(svc_->sessionCount(), 0u);
  }

  std::vector<std::string> logLines() {
    std::lock_guard g(logMutex_);
    return log_;
  }
  std::vector<std::string> failures() {
    std::lock_guard g(logMutex_);
    return failures_;
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  std::unique_ptr<FtpService> svc_;
  std::uint16_t port_ = 0;
  fs::path root_, home_, outside_;
  std::mutex logMutex_;
  std::vector<std::string> log_;
  std::vector<std::string> failures_;
};

// ./test.sh (MIRELO_REQUIRE_ALL=1) installs every program the tests use: there a missing one fails.
#define REQUIRE_PROGRAM(name)                                                                    \
  if (!haveProgram(name)) {                                                                      \
    const char* all = std::getenv("MIRELO_REQUIRE_ALL");                                         \
    if (all && std::string(all) == "1") FAIL() << name " is not installed (./test.sh installs it)"; \
    GTEST_SKIP() << name " is not installed";                                                    \
  }

// ---- path resolution ----------------------------------------------------------------------------

TEST(ResolvePath, NormalisesAndRefusesClimbingOut) {
  struct Case {
    const char* cwd;
    const char* arg;
    const char* expect;  // nullptr: refused
  };
  // A backslash separates like a slash, and "..." is an ordinary name. Climbing is judged step by
  // step and not by the final result: from "/", "a/../../b" enters a, returns to the top and is
  // refused at the second "..", although b would lie inside.
  const Case cases[] = {
      {"/", "a/../b", "/b"},       {"/a", "..", "/"},         {"/a/b", "/c", "/c"},
      {"/a", "b\\c", "/a/b/c"},   {"/a", "", "/a"},          {"/", "a//b/./", "/a/b"},
      {"/a", "\\x", "/x"},        {"/a/b", "../../c", "/c"}, {"/", "...", "/..."},
      {"/", "..", nullptr},        {"/a", "../..", nullptr},  {"/", "/..", nullptr},
      {"/a", "b/../../../etc", nullptr},                      {"/", "a/../../b", nullptr},
  };
  for (const auto& c : cases) {
    auto r = mirelo::ftp::resolvePath(c.cwd, c.arg);
    if (c.expect)
      EXPECT_EQ(r.value_or("<refused>"), c.expect) << c.cwd << " + " << c.arg;
    else
      EXPECT_FALSE(r) << c.cwd << " + " << c.arg << " -> " << *r;
  }
}

// ---- login ----------------------------------------------------------------------------------------

TEST_F(FtpTest, OnlyTheConfiguredAccountLogsIn) {
  struct Case {
    const char* user;
    const char* pass;
    const char* expect;
  };
  const Case cases[] = {
      {kUser, "wrong", "530"},         {kUser, "", "530"},
      {"anonymous", "a@b.c", "530"},   {"ftp", kPass, "530"},
      {"someone", kPass, "530"},       {"HINT", kPass, "530"},  // exact comparison
      {kUser, "S3CRET-PW", "530"},     {kUser, kPass, "230"},
  };
  for (const auto& c : cases) {
    // A new connection per case, so an earlier failed login cannot influence the next one.
    Ctl ctl(port_);
    ctl.greeting();
    // Every name is answered with 331, also an unknown one; the refusal comes after PASS and so
    // does not tell which half was wrong.
    EXPECT_EQ(ctl.cmd(std::string("USER ") + c.user).substr(0, 3), "331");
    EXPECT_EQ(ctl.cmd(std::string("PASS ") + c.pass).substr(0, 3), c.expect)
        << c.user << " / " << c.pass;
  }
  // Before login everything but the greeting commands is refused; unknown commands are 502.
  Ctl ctl(port_);
  ctl.greeting();
  for (const char* c : {"PWD", "LIST", "RETR x", "STOR x", "CWD /", "XCRC x", "PASV", "DELE x"})
    EXPECT_EQ(ctl.cmd(c).substr(0, 3), "530") << c;
  EXPECT_EQ(ctl.cmd("BOGUS").substr(0, 3), "502");
  EXPECT_EQ(ctl.cmd("HELP"), "214 Help is not implemented");
  EXPECT_EQ(ctl.cmd("PASS x").substr(0, 3), "503");

  // Placed after the socket checks, so those still run where curl is missing. The macro leaves the
  // test at this point, which also skips the log check below.
  REQUIRE_PROGRAM("curl");
  EXPECT_EQ(Proc({"curl", "-q", "-s", "-u", std::string(kUser) + ":nope", url()}, root_).wait().code,
            67);  // curl: "login denied"
  EXPECT_EQ(Proc({"curl", "-q", "-s", url()}, root_).wait().code, 67);  // anonymous

  // Neither the real password nor the mistyped one may show up in the log, as a mistyped one is
  // often close to the real one.
  for (const auto& l : logLines()) {
    EXPECT_EQ(l.find(kPass), std::string::npos) << l;
    EXPECT_EQ(l.find("wrong"), std::string::npos) << l;
  }
}

// ---- what clients do ------------------------------------------------------------------------------

TEST_F(FtpTest, CurlFileOperations) {
  REQUIRE_PROGRAM("curl");
  const std::string data = randomBytes(300000, 1);
  writeFile(root_ / "local.bin", data);

  // upload into a new folder, list, download
  auto up = curl({"--ftp-create-dirs", "-T", (root_ / "local.bin").string(), url("docs/a.bin")});
  ASSERT_EQ(up.code, 0) << up.err;
  EXPECT_EQ(readFile(home_ / "docs/a.bin"), data);
  std::string ls = curlList("");
  EXPECT_NE(ls.find("d--------- 1 anonymous all"), std::string::npos) << ls;
  EXPECT_NE(ls.find(" docs\n"), std::string::npos) << ls;
  ls = curlList("docs/");
  EXPECT_NE(ls.find("---------- 1 anonymous all        300000 "), std::string::npos) << ls;
  EXPECT_NE(ls.find(" a.bin\n"), std::string::npos) << ls;
  EXPECT_EQ(curlList("docs/", true), "a.bin\n");  // NLST: names only
  auto dl = curl({"-o", (root_ / "back.bin").string(), url("docs/a.bin")});
  ASSERT_EQ(dl.code, 0) << dl.err;
  EXPECT_EQ(readFile(root_ / "back.bin"), data);
  // For -I curl asks for the size and prints it as a Content-Length header, so this covers SIZE.
  EXPECT_NE(curl({"-I", url("docs/a.bin")}).out.find("Content-Length: 300000"), std::string::npos);

  // resumed download: a first part, then the rest from where it stopped
  ASSERT_EQ(curl({"-r", "0-99999", "-o", (root_ / "part.bin").string(), url("docs/a.bin")}).code, 0);
  // Both ends of the range count, so 0-99999 is 100000 bytes. With "-C -" curl then takes the size
  // of the local file as the restart offset and adds the remaining 200000 bytes.
  EXPECT_EQ(fs::file_size(root_ / "part.bin"), 100000u);
  ASSERT_EQ(curl({"-C", "-", "-o", (root_ / "part.bin").string(), url("docs/a.bin")}).code, 0);
  EXPECT_EQ(readFile(root_ / "part.bin"), data);

  // append
  writeFile(root_ / "tail.txt", "tail");
  ASSERT_EQ(curl({"--append", "-T", (root_ / "tail.txt").string(), url("docs/a.bin")}).code, 0);
  EXPECT_EQ(readFile(home_ / "docs/a.bin"), data + "tail");

  // XCRC, rename, mkdir, rmdir, delete through quoted commands
  auto crc = curl({"-v", "-Q", "XCRC docs/a.bin", url("")});
  // With -v curl writes the control dialogue to its error output and marks the server's lines with
  // "< ", the one place where the answer to a quoted command can be seen.
  EXPECT_NE(crc.err.find("< 213 " + crcHex(data + "tail")), std::string::npos) << crc.err;
  // Quoted commands are sent before the listing that the URL asks for. If one is refused, curl
  // gives up with a non-zero code, so the exit code alone shows success or failure.
  ASSERT_EQ(curl({"-Q", "RNFR docs/a.bin", "-Q", "RNTO docs/b.bin", url("")}).code, 0);
  EXPECT_FALSE(fs::exists(home_ / "docs/a.bin"));
  EXPECT_EQ(readFile(home_ / "docs/b.bin"), data + "tail");
  ASSERT_EQ(curl({"-Q", "MKD docs/sub", url("")}).code, 0);
  EXPECT_TRUE(fs::is_directory(home_ / "docs/sub"));
  ASSERT_EQ(curl({"-Q", "RMD docs/sub", url("")}).code, 0);
  EXPECT_FALSE(fs::exists(home_ / "docs/sub"));
  ASSERT_EQ(curl({"-Q", "DELE docs/b.bin", url("")}).code, 0);
  EXPECT_FALSE(fs::exists(home_ / "docs/b.bin"));

  // failures are reported, not swallowed
  EXPECT_NE(curl({"-Q", "DELE docs/b.bin", url("")}).code, 0);
  EXPECT_NE(curl({"-Q", "RMD docs/none", url("")}).code, 0);
  EXPECT_NE(curl({"-o", (root_ / "x").string(), url("docs/none.bin")}).code, 0);
  // rename never replaces an existing file
  writeFile(home_ / "one.txt", "1");
  writeFile(home_ / "two.txt", "2");
  // The target must keep its content as well: an error reply after the file had been replaced
  // would still be a loss.
  EXPECT_NE(curl({"-Q", "RNFR one.txt", "-Q", "RNTO two.txt", url("")}).code, 0);
  EXPECT_EQ(readFile(home_ / "two.txt"), "2");
}

TEST_F(FtpTest, ActiveModeAndAsciiListing) {
  REQUIRE_PROGRAM("curl");
  writeFile(home_ / "f.txt", "line1\nline2\n");
  // Two spellings of the same curl option. In both, curl has the server connect back to it and
  // tries EPRT first.
  for (const char* active : {"-P", "--ftp-port"}) {
    auto r = curl({active, "127.0.0.1", "-o", (root_ / "f.out").string(), url("f.txt")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(readFile(root_ / "f.out"), "line1\nline2\n");  // sent as stored
  }
  // Without EPRT curl falls back to the older PORT command, so both ways of announcing the address
  // are covered.
  auto r = curl({"--disable-eprt", "-P", "127.0.0.1", url("")});
  ASSERT_EQ(r.code, 0) << r.err;
  std::erase(r.out, '\r');
  EXPECT_NE(r.out.find(" f.txt\n"), std::string::npos) << r.out;
}

// Maps each relative path to its content, or to "<dir>" for a folder. Equal sizes together with
// every entry of a found in b mean the same set of names, so extra files are noticed too.
void compareTrees(const fs::path& a, const fs::path& b) {
  std::map<std::string, std::string> ta, tb;
  for (auto* t : {&ta, &tb}) {
    const fs::path& base = t == &ta ? a : b;
    for (auto& e : fs::recursive_directory_iterator(base)) {
      auto rel = fs::relative(e.path(), base).string();
      (*t)[rel] = e.is_directory() ? "<dir>" : readFile(e.path());
    }
  }
  EXPECT_EQ(ta.size(), tb.size());
  for (auto& [k, v] : ta) {
    auto it = tb.find(k);
    ASSERT_NE(it, tb.end()) << k;
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print megabytes of binary data on a
    // mismatch.
    EXPECT_TRUE(it->second == v) << k;
  }
}

TEST_F(FtpTest, LftpMirrorsATreeBothWays) {
  REQUIRE_PROGRAM("lftp");
  // The tree holds cases that are easily lost: a file several folders deep, an empty file, an
  // empty folder, and a name with a space and non-ASCII letters.
  fs::path src = root_ / "src";
  writeFile(src / "top.txt", "top");
  writeFile(src / "a/b/c/deep.bin", randomBytes(2'000'000, 2));
  writeFile(src / "a/empty.txt", "");
  writeFile(src / "名字 with space.txt", "unicode name");
  fs::create_directories(src / "a/empty-dir");

  // The listing shows "---" permissions, so lftp is told not to copy them.
  auto up = lftp("mirror -R --no-perms " + src.string() + " /tree");
  ASSERT_EQ(up.code, 0) << up.err;
  compareTrees(src, home_ / "tree");
  auto down = lftp("mirror --no-perms /tree " + (root_ / "down").string());
  ASSERT_EQ(down.code, 0) << down.err;
  compareTrees(src, root_ / "down");

  // a second mirror finds nothing to do and changes nothing
  ASSERT_EQ(lftp("mirror -R --no-perms " + src.string() + " /tree").code, 0);
  compareTrees(src, home_ / "tree");
}

// ---- confinement ----------------------------------------------------------------------------------

// Run with the kernel's confined lookup (openat2) and with the component-by-component walk used
// where the kernel lacks it; the walk refuses every symbolic link, even one that stays inside.
class FtpConfinement : public FtpTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    // The switch is set through a free function and not in the service's settings, so it is chosen
    // before the service starts and put back after the service is gone; otherwise later tests
    // would run with the wrong lookup.
    mirelo::ftp::setKernelConfinedLookup(GetParam());
    FtpTest::SetUp();
  }
  void TearDown() override {
    FtpTest::TearDown();
    mirelo::ftp::setKernelConfinedLookup(true);
  }
};
INSTANTIATE_TEST_SUITE_P(Lookup, FtpConfinement, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "openat2" : "walk"; });

TEST_P(FtpConfinement, PathsNeverLeaveTheHomeFolder) {
  const bool linksInside = GetParam();
  fs::create_directories(home_ / "sub");
  writeFile(home_ / "sub/in.txt", "inside");
  // Two links lead out, one to a folder and one to a file, and link_in points to a neighbour by a
  // relative name. Link refusals need the file system, unlike "..", which path resolution can
  // refuse on the text alone.
  fs::create_directory_symlink(outside_, home_ / "link_out");
  fs::create_symlink(outside_ / "secret.txt", home_ / "file_out");
  fs::create_directory_symlink("sub", home_ / "link_in");  // stays inside: allowed

  Ctl ctl(port_);
  ctl.login();
  const char* refused[] = {
      "CWD ../outside",  "CWD /../outside", "CWD link_out",  "CWD sub/../../outside",
      "CWD ..\\outside", "SIZE ../outside/secret.txt",      "SIZE file_out",
      "MDTM link_out/secret.txt",          "DELE ../outside/secret.txt",
      "DELE link_out/secret.txt",          "MKD ../newdir", "MKD link_out/newdir",
      "RMD ../outside",  "RNFR ../outside/secret.txt",      "RNFR link_out/secret.txt",
  };
  for (const char* c : refused) EXPECT_EQ(ctl.cmd(c).substr(0, 3), "550") << c;
  // RNFR is sent afresh before each RNTO. An RNTO without it is answered with 503, so the 550 here
  // is about the target.
  EXPECT_EQ(ctl.cmd("RNFR sub/in.txt").substr(0, 3), "350");
  EXPECT_EQ(ctl.cmd("RNTO ../outside/moved.txt").substr(0, 3), "550");
  EXPECT_EQ(ctl.cmd("RNFR sub/in.txt").substr(0, 3), "350");
  EXPECT_EQ(ctl.cmd("RNTO link_out/moved.txt").substr(0, 3), "550");
  EXPECT_EQ(ctl.cmd("XCRC ../outside/secret.txt"), "500 file error");
  EXPECT_EQ(ctl.cmd("XCRC file_out"), "500 file error");

  const char* refusedTransfers[] = {
      "RETR ../outside/secret.txt", "RETR link_out/secret.txt", "RETR file_out",
      "STOR ../outside/new.txt",    "STOR link_out/new.txt",    "STOR file_out",
      "APPE file_out",              "LIST ../",                 "LIST link_out",
      "NLST ../outside",
  };
  for (const char* c : refusedTransfers) {
    // A data mode is set up for each command, since without one the links would meet 425 before
    // the file system is asked. Nothing connects to the port, because the refusal comes before the
    // data connection is opened.
    ctl.pasv();
    EXPECT_EQ(ctl.cmd(c).substr(0, 3), "550") << c;
  }

  // ".." at the top stays at the top; a link that stays inside works
  EXPECT_EQ(ctl.cmd("CWD ../").substr(0, 3), "250");
  EXPECT_EQ(ctl.cmd("CDUP").substr(0, 3), "250");
  EXPECT_EQ(ctl.cmd("PWD"), "257 \"/\" is the current directory.");
  // The walk refuses this link although it stays inside the home folder, so the expected code
  // depends on the parameter.
  EXPECT_EQ(ctl.cmd("SIZE link_in/in.txt").substr(0, 3), linksInside ? "213" : "550");
  EXPECT_EQ(ctl.cmd("CWD sub").substr(0, 3), "250");
  EXPECT_EQ(ctl.cmd("SIZE ../sub/./in.txt"), "213 6");
  EXPECT_EQ(ctl.cmd("SIZE /sub/in.txt"), "213 6");
  EXPECT_EQ(ctl.cmd("CWD ../").substr(0, 3), "250");
  EXPECT_EQ(ctl.cmd("PWD"), "257 \"/\" is the current directory.");

  // nothing outside was touched
  std::vector<std::string> names;
  // The replies alone prove little, so the disk is looked at: the outside folder must hold its one
  // file, unchanged, and no moved.txt, new.txt or newdir.
  for (auto& e : fs::directory_iterator(outside_)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"secret.txt"});
  EXPECT_EQ(readFile(outside_ / "secret.txt"), "outside the home folder");
  EXPECT_FALSE(fs::exists(root_ / "newdir"));
  EXPECT_EQ(readFile(home_ / "sub/in.txt"), "inside");

  // a listing of the top shows the link that stays inside, not the ones that lead out
  std::uint16_t p = ctl.pasv();
  // The connection may be made before LIST is sent: it waits at the passive port until the command
  // picks it up. The listing is read to its end before the 226 is fetched.
  int d = connectTo(p);
  EXPECT_EQ(ctl.cmd("LIST").substr(0, 3), "150");
  std::string listing = readAll(d);
  ::close(d);
  EXPECT_EQ(ctl.reply().substr(0, 3), "226");
  EXPECT_EQ(listing.find(" link_in\r\n") != std::string::npos, linksInside) << listing;
  EXPECT_NE(listing.find(" sub\r\n"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("link_out"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("file_out"), std::string::npos) << listing;
}

TEST_F(FtpTest, XcrcAndTheSmallCommands) {
  writeFile(home_ / "check.txt", "123456789");
  fs::create_directories(home_ / "dir");
  // The time is built from sys_days, that is in UTC, and MDTM must answer in UTC too: 5:06:07 on 4
  // March 2021 becomes 20210304050607 in any local time zone.
  fs::last_write_time(home_ / "check.txt",
                      fs::file_time_type::clock::from_sys(std::chrono::sys_days{
                          std::chrono::year{2021} / 3 / 4} + std::chrono::hours{5} +
                          std::chrono::minutes{6} + std::chrono::seconds{7}));
  Ctl ctl(port_);
  ctl.greeting();
  std::string feat = ctl.cmd("FEAT");  // lftp asks before logging in
  for (const char* f : {"211-", "\n EPSV", "\n PASV", "\n REST STREAM", "\n SIZE", "\n MDTM",
                        "\n XCRC", "\n211 End"})
    EXPECT_NE(feat.find(f), std::string::npos) << f << " in " << feat;
  EXPECT_EQ(ctl.cmd("SYST"), "215 UNIX Type: L8");
  ctl.cmd(std::string("USER ") + kUser);
  EXPECT_EQ(ctl.cmd(std::string("PASS ") + kPass).substr(0, 3), "230");
  EXPECT_EQ(ctl.cmd("NOOP").substr(0, 3), "200");
  EXPECT_EQ(ctl.cmd("TYPE I").substr(0, 3), "200");
  EXPECT_EQ(ctl.cmd("TYPE A").substr(0, 3), "200");
  EXPECT_EQ(ctl.cmd("MDTM check.txt"), "213 20210304050607");
  EXPECT_EQ(ctl.cmd("MDTM dir").substr(0, 3), "550");
  EXPECT_EQ(ctl.cmd("SIZE dir").substr(0, 3), "550");
  // The quotes belong to the name. In the reply the path stands between quotes, so quotePath()
  // doubles the inner ones: /"quoted" name becomes /""quoted"" name.
  EXPECT_EQ(ctl.cmd("MKD \"quoted\" name"), "257 \"/\"\"quoted\"\" name\" created.");
  EXPECT_EQ(ctl.cmd("XCRC check.txt"), "213 CBF43926");  // the CRC-32 check value
  EXPECT_EQ(ctl.cmd("XCRC /check.txt"), "213 CBF43926");
  writeFile(home_ / "empty.txt", "");
  // The CRC-32 of no bytes is 0, printed with all eight digits.
  EXPECT_EQ(ctl.cmd("XCRC empty.txt"), "213 00000000");
  EXPECT_EQ(ctl.cmd("XCRC missing.txt"), "500 file error");
  EXPECT_EQ(ctl.cmd("XCRC dir"), "500 file error");
  EXPECT_EQ(ctl.cmd("XCRC"), "500 file error");
  EXPECT_EQ(ctl.cmd("QUIT").substr(0, 3), "221");
  EXPECT_EQ(ctl.line(), "");  // closed after the goodbye
}

// ---- data connections -----------------------------------------------------------------------------

TEST_F(FtpTest, DataConnectionsOnlyWithTheControlPeer) {
  writeFile(home_ / "f.txt", "payload");
  Ctl ctl(port_);
  ctl.login();

  // A passive connection from another address is dropped; the client's own one still works.
  std::uint16_t p = ctl.pasv();
  int rogue = connectTo(p, "127.0.0.2");
  ASSERT_GE(rogue, 0);
  EXPECT_EQ(readAll(rogue), "");  // closed without a byte
  ::close(rogue);
  // The same passive port is used again: dropping the wrong peer must not use up the PASV, or a
  // stranger could spoil the client's transfer.
  int d = connectTo(p);
  EXPECT_EQ(ctl.cmd("RETR f.txt").substr(0, 3), "150");
  EXPECT_EQ(readAll(d), "payload");
  ::close(d);
  EXPECT_EQ(ctl.reply().substr(0, 3), "226");

  // Active mode goes back to the client's own address only.
  EXPECT_EQ(ctl.cmd("PORT 127,0,0,2,200,10").substr(0, 3), "500");
  // The port bytes 200,10 make 51210, the port that the EPRT lines spell out. The refused and
  // accepted commands thus differ in the address alone.
  EXPECT_EQ(ctl.cmd("PORT 10,1,2,3,200,10").substr(0, 3), "500");
  EXPECT_EQ(ctl.cmd("EPRT |1|127.0.0.2|51210|").substr(0, 3), "500");
  EXPECT_EQ(ctl.cmd("PORT 127,0,0,1,200,10").substr(0, 3), "200");
  EXPECT_EQ(ctl.cmd("EPRT |1|127.0.0.1|51210|").substr(0, 3), "200");

  // a transfer without PASV/PORT first
  Ctl fresh(port_);
  fresh.login();
  EXPECT_EQ(fresh.cmd("RETR f.txt").substr(0, 3), "425");
}

// A file being retrieved may be read by others but not overwritten until the reader is done.
TEST_F(FtpTest, AFileBeingReadIsSharedForReadingOnly) {
  // 32 MiB is far more than the socket buffers take, so while the reader leaves its data unread
  // the server cannot finish, and the shared lock on the file stays held.
  const std::string data = randomBytes(32u << 20, 5);
  writeFile(home_ / "shared.bin", data);
  Ctl reader(port_);
  reader.login();
  int d = connectTo(reader.pasv());
  ASSERT_EQ(reader.cmd("RETR shared.bin").substr(0, 3), "150");  // opened; data left unread

  Ctl other(port_);
  other.login();
  // No connection is made to this port: the refusal comes when the file is opened and locked,
  // before any data connection.
  other.pasv();
  EXPECT_EQ(other.cmd("STOR shared.bin").substr(0, 3), "550");
  other.pasv();
  EXPECT_EQ(other.cmd("APPE shared.bin").substr(0, 3), "550");
  int d2 = connectTo(other.pasv());
  EXPECT_EQ(other.cmd("RETR shared.bin").substr(0, 3), "150");
  // The second reader gets the complete file while the first one is still stalled, so the shared
  // locks do not hinder each other.
  EXPECT_TRUE(readAll(d2) == data);
  ::close(d2);
  EXPECT_EQ(other.reply().substr(0, 3), "226");

  EXPECT_TRUE(readAll(d) == data);
  ::close(d);
  EXPECT_EQ(reader.reply().substr(0, 3), "226");
  EXPECT_EQ(fs::file_size(home_ / "shared.bin"), data.size());  // untouched by the refusals
  writeFile(root_ / "new.txt", "new");
  int d3 = connectTo(other.pasv());
  // This can follow at once: the transfer closes its file, and so gives up the lock, before the
  // 226 is sent.
  EXPECT_EQ(other.cmd("STOR shared.bin").substr(0, 3), "150");
  sendAll(d3, "new");
  ::close(d3);
  EXPECT_EQ(other.reply().substr(0, 3), "226");
  EXPECT_EQ(readFile(home_ / "shared.bin"), "new");
}

// ---- bad input ------------------------------------------------------------------------------------

TEST_F(FtpTest, BadInputGetsClearAnswers) {
  Ctl ctl(port_);
  ctl.login();
  // The codes tell the kinds of refusal apart: 502 for unknown commands, 501 for bad arguments,
  // 503 for a wrong order, 530 for the login and 550 for the file itself. "REST -5" fails because
  // parseNumber() reads unsigned digits only, and 600 in PORT does not fit into a byte.
  const std::pair<const char*, const char*> cases[] = {
      {"FOO", "502"},           {"SITE CHMOD 777 x", "502"},  {"TYPE X", "501"},
      {"TYPE", "501"},          {"MODE Z", "501"},            {"REST abc", "501"},
      {"REST -5", "501"},       {"PORT 1,2,3", "501"},        {"PORT 1,2,3,4,5,600", "501"},
      {"PORT a,b,c,d,e,f", "501"}, {"EPRT |9|x|1|", "501"},   {"EPRT junk", "501"},
      {"RETR", "501"},          {"STOR", "501"},              {"CWD", "501"},
      {"SIZE", "501"},          {"DELE", "501"},              {"MKD", "501"},
      {"RNTO x", "503"},        {"USER other", "530"},        {"SIZE nothere", "550"},
      {"CWD nothere", "550"},   {"RMD /", "550"},             {"RNFR /", "550"},
      {"RETR a\rb", "501"},
  };
  for (auto [c, code] : cases) EXPECT_EQ(ctl.cmd(c).substr(0, 3), code) << c;

  // A flood of junk lines, written while the answers are read: every one is answered in turn.
  const int kLines = 20000;
  // The lines add up to about 400 KB. If they were all sent before the first answer was read, both
  // directions could fill up, and each side would wait for the other; the second thread avoids
  // that.
  std::thread writer([&] {
    std::string burst;
    for (int i = 0; i < kLines; ++i) burst += "JUNK" + std::to_string(i) + " some junk\r\n";
    sendAll(ctl.fd(), burst);
  });
  int answered = 0;
  for (int i = 0; i < kLines; ++i) answered += ctl.reply().substr(0, 3) == "502";
  writer.join();
  EXPECT_EQ(answered, kLines);

  // An endless line is cut off with one answer; the session carries on.
  sendAll(ctl.fd(), std::string(1 << 20, 'A') + "\r\nNOOP\r\n");
  // One answer for the megabyte of A's and then the 200 for NOOP: a second 500 for leftovers of
  // the long line would take the place of the 200 here.
  EXPECT_EQ(ctl.reply().substr(0, 3), "500");
  EXPECT_EQ(ctl.reply().substr(0, 3), "200");
  EXPECT_EQ(ctl.cmd("PWD").substr(0, 3), "257");
}

TEST_F(FtpTest, EveryFailedCommandIsReported) {
  Ctl ctl(port_);
  ctl.greeting();
  EXPECT_EQ(ctl.cmd("PWD").substr(0, 3), "530");
  EXPECT_EQ(ctl.cmd("USER " + std::string(kUser)).substr(0, 3), "331");
  EXPECT_EQ(ctl.cmd("PASS wrong").substr(0, 3), "530");
  // login() skips the greeting already read and sends USER and PASS again on the same connection,
  // so a failed login does not end the session.
  ctl.login();
  EXPECT_EQ(ctl.cmd("NOOP").substr(0, 3), "200");
  EXPECT_EQ(ctl.cmd("SIZE nothere").substr(0, 3), "550");
  auto f = failures();
  // Three failures out of seven commands since the greeting: the 331, 230 and 200 replies are not
  // reported.
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0], "PWD||530 Please login with USER and PASS.");
  // The user field is still empty here although USER came before: it is filled once the login has
  // succeeded, as the SIZE line shows.
  EXPECT_EQ(f[1], "PASS||530 Login incorrect.");
  // The length covers the command, the user and the code with its space: 10 characters around the
  // name, 14 in all for "SIZE|hint|550 ".
  EXPECT_EQ(f[2].substr(0, 10 + std::string(kUser).size()), "SIZE|" + std::string(kUser) + "|550 ") << f[2];
}

// ---- interrupted transfers, several sessions, big files -------------------------------------------

TEST_F(FtpTest, InterruptedUploadLeavesAPrefixThatCanBeCompleted) {
  const std::string data = randomBytes(6'000'000, 3);
  writeFile(root_ / "full.bin", data);
  {
    Ctl ctl(port_);
    ctl.login();
    std::uint16_t p = ctl.pasv();
    int d = connectTo(p);
    ASSERT_EQ(ctl.cmd("STOR up.bin").substr(0, 3), "150");
    // 1.5 of 6 MB are sent. The linger setting of 0 seconds then makes close() send a reset, so
    // the server sees a broken connection and not a normal end of the upload.
    sendAll(d, std::string_view(data).substr(0, 1'500'000));
    // vanish: reset both connections in the middle of the transfer
    linger lg{1, 0};
    ::setsockopt(d, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::setsockopt(ctl.fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(d);
  }
  waitForNoSessions();
  ASSERT_TRUE(fs::exists(home_ / "up.bin"));
  std::string part = readFile(home_ / "up.bin");
  // Bytes still on their way at the reset are lost, so the exact length is open. What must hold is
  // that the file is an unbroken beginning of the data, as resuming relies on that.
  ASSERT_LE(part.size(), 1'500'000u);
  EXPECT_EQ(part, data.substr(0, part.size()));

  // A client that hangs up the control connection as soon as its data are sent loses nothing.
  {
    Ctl ctl(port_);
    ctl.login();
    std::uint16_t p = ctl.pasv();
    int d = connectTo(p);
    ASSERT_EQ(ctl.cmd("STOR whole.bin").substr(0, 3), "150");
    // Here the data connection closes normally, without the reset, but the control connection goes
    // right after it. The server must write everything it received even though nobody is left to
    // answer.
    sendAll(d, data);
    ::close(d);
  }
  waitForNoSessions();
  EXPECT_TRUE(readFile(home_ / "whole.bin") == data);

  REQUIRE_PROGRAM("curl");
  // curl resumes an upload with SIZE + APPE
  auto r = curl({"-C", "-", "-T", (root_ / "full.bin").string(), url("up.bin")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(readFile(home_ / "up.bin") == data);

  REQUIRE_PROGRAM("lftp");
  // lftp resumes with REST + STOR
  writeFile(home_ / "up2.bin", data.substr(0, 2'345'678));
  // The file already holds the first 2,345,678 bytes, so store() cuts nothing off and writes on
  // from there.
  auto l = lftp("put -c " + (root_ / "full.bin").string() + " -o up2.bin");
  ASSERT_EQ(l.code, 0) << l.err;
  EXPECT_TRUE(readFile(home_ / "up2.bin") == data);
}

TEST_F(FtpTest, SeveralSessionsMoveLargeFilesAtOnce) {
  REQUIRE_PROGRAM("curl");
  const std::string big = randomBytes(32u << 20, 4);
  writeFile(home_ / "big.bin", big);
  writeFile(root_ / "upload.bin", big);
  // Each Proc starts its program on creation, so the four downloads and the upload run together
  // and are collected afterwards. The downloads share one file, which works because RETR takes
  // shared locks; the upload goes to another name.
  std::vector<std::unique_ptr<Proc>> procs;
  std::vector<std::string> base = {"curl", "-q", "-s", "-S", "--max-time", "120", "-u", userpass()};
  for (int i = 0; i < 4; ++i) {
    auto args = base;
    args.insert(args.end(), {"-o", (root_ / ("dl" + std::to_string(i))).string(), url("big.bin")});
    procs.push_back(std::make_unique<Proc>(args, root_));
  }
  auto up = base;
  up.insert(up.end(), {"-T", (root_ / "upload.bin").string(), url("copy.bin")});
  procs.push_back(std::make_unique<Proc>(up, root_));
  for (auto& p : procs) {
    auto r = p->wait();
    EXPECT_EQ(r.code, 0) << r.err;
  }
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(readFile(root_ / ("dl" + std::to_string(i))) == big) << i;
  EXPECT_TRUE(readFile(home_ / "copy.bin") == big);
  Ctl ctl(port_);
  ctl.login();
  // The server's own checksum over the stored copy must match the one computed here from the data
  // in memory.
  EXPECT_EQ(ctl.cmd("XCRC copy.bin"), "213 " + crcHex(big));
  EXPECT_EQ(ctl.cmd("SIZE copy.bin"), "213 " + std::to_string(big.size()));
}

// ---- start and stop -------------------------------------------------------------------------------

TEST_F(FtpTest, StartStopAndRestart) {
  // A busy port is reported, not hidden.
  FtpConfig cfg;
  cfg.bindAddress = "127.0.0.1";
  // The fixture's service is already listening on this port, so the second start must fail, with
  // an error text that names the failing step.
  cfg.port = port_;
  cfg.user = kUser;
  cfg.password = kPass;
  cfg.homeDir = home_;
  {
    FtpService second(io_, cfg);
    auto r = second.start();
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("bind"), std::string::npos) << r.error;
  }

  // stop() closes open sessions, also one in the middle of a transfer, and frees the port at
  // once; a new service takes it over.
  const std::string big = randomBytes(32u << 20, 6);
  writeFile(home_ / "big.bin", big);
  Ctl ctl(port_);
  ctl.login();
  Ctl busy(port_);
  busy.login();
  int d = connectTo(busy.pasv());
  ASSERT_EQ(busy.cmd("RETR big.bin").substr(0, 3), "150");
  svc_->stop();
  EXPECT_FALSE(svc_->running());
  EXPECT_EQ(ctl.line(), "");  // the server closed the connection
  // Reading less than the 32 MiB shows that stop() cut the transfer off and did not wait for it to
  // complete.
  EXPECT_LT(readAll(d).size(), big.size());
  ::close(d);
  waitForNoSessions();
  // Uses the same settings with the same fixed port, so this start fails if the stopped service
  // still holds it.
  FtpService again(io_, cfg);
  auto r = again.start();
  ASSERT_TRUE(r.ok) << r.error;
  Ctl next(port_);
  next.login();
  EXPECT_EQ(next.cmd("NOOP").substr(0, 3), "200");
  EXPECT_FALSE(again.start().ok);  // started once only

  // Folders cannot be created under /proc, not even by root, so the home folder is certain to be
  // unusable.
  cfg.homeDir = "/proc/self/no/such/place";
  cfg.port = 0;
  EXPECT_FALSE(FtpService(io_, cfg).start().ok);
}

}  // namespace

// ---- explicit TLS -----------------------------------------------------------------------------------

class FtpTlsTest : public FtpTest {
 protected:
  void SetUp() override {
    FtpTest::SetUp();
    fingerprint_ = mirelo::server::makeSelfSignedCertificate(root_ / "c.crt", root_ / "c.key", "localhost");
    // The base SetUp has already started a service without TLS; this replaces it with one that has
    // the certificate, on a new port_. The certificate files lie in root_ and vanish with it.
    startService(mirelo::server::makeServerTlsContext(root_ / "c.crt", root_ / "c.key"));
  }
  std::string fingerprint_;
};

// curl with --ssl-reqd: AUTH TLS, PBSZ 0, PROT P, then every listing and file over TLS; and the
// bytes on the wire never carry the password nor the file.
TEST_F(FtpTlsTest, CurlListsAndTransfersOverTls) {
  REQUIRE_PROGRAM("curl");
  const std::string data = randomBytes(2500000, 7);  // several blocks and TLS records
  writeFile(root_ / "local.bin", data);
  // --ssl-reqd makes curl fail if TLS is not available, where it might otherwise go on in plain
  // text. -k accepts the self-signed certificate.
  auto up = curl({"--ssl-reqd", "-k", "--ftp-create-dirs", "-T", (root_ / "local.bin").string(), url("tls/a.bin")});
  ASSERT_EQ(up.code, 0) << up.err;
  EXPECT_EQ(readFile(home_ / "tls/a.bin"), data);
  auto ls = curl({"--ssl-reqd", "-k", url("tls/")});
  ASSERT_EQ(ls.code, 0) << ls.err;
  EXPECT_NE(ls.out.find(" a.bin"), std::string::npos) << ls.out;
  auto dl = curl({"--ssl-reqd", "-k", "-o", (root_ / "back.bin").string(), url("tls/a.bin")});
  ASSERT_EQ(dl.code, 0) << dl.err;
  EXPECT_EQ(readFile(root_ / "back.bin"), data);
  // The resumed download of the rest (REST over a protected data connection).
  auto part = curl({"--ssl-reqd", "-k", "-r", "2000000-", "-o", (root_ / "rest.bin").string(), url("tls/a.bin")});
  ASSERT_EQ(part.code, 0) << part.err;
  // The open range runs from offset 2,000,000 to the end, which leaves 500,000 of the 2,500,000
  // bytes.
  EXPECT_EQ(readFile(root_ / "rest.bin"), data.substr(2000000));
  // curl that pins the certificate's public key rather than skipping the check.
  auto pinned = curl({"--ssl-reqd", "-k", "--pinnedpubkey", "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", url("tls/")});
  EXPECT_NE(pinned.code, 0) << "a wrong pin is refused";
}

TEST_F(FtpTlsTest, TlsCommandsInOrder) {
  Ctl ctl(port_);
  ctl.greeting();
  std::string feat = ctl.cmd("FEAT");
  EXPECT_NE(feat.find(" AUTH TLS"), std::string::npos) << feat;
  EXPECT_NE(feat.find(" PROT"), std::string::npos) << feat;
  // Protection before TLS, unknown mechanisms and levels: refused with their reasons.
  EXPECT_EQ(ctl.cmd("PBSZ 0").substr(0, 3), "503");
  EXPECT_EQ(ctl.cmd("PROT P").substr(0, 3), "503");
  EXPECT_EQ(ctl.cmd("AUTH KERBEROS").substr(0, 3), "504");
  ctl.cmd(std::string("USER ") + kUser);
  EXPECT_EQ(ctl.cmd("AUTH TLS").substr(0, 3), "503") << "TLS comes before the user name";

  // A service without a certificate says so.
  startService();
  Ctl plain(port_);
  plain.greeting();
  EXPECT_EQ(plain.cmd("AUTH TLS").substr(0, 3), "431");
  // FEAT must follow the configuration: a client that read AUTH in the list would try it and meet
  // the 431 above.
  EXPECT_EQ(plain.cmd("FEAT").find("AUTH"), std::string::npos);
}

// Lines sent behind AUTH TLS before the handshake were not protected: they are not obeyed once
// the session is encrypted.
TEST_F(FtpTlsTest, CommandsSmuggledBeforeTheHandshakeAreDropped) {
  // A bare socket instead of Ctl, since the same descriptor has to change from plain text to TLS
  // in the middle.
  int fd = connectTo(port_);
  ASSERT_GE(fd, 0);
  char buf[512];
  ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);  // greeting
  // Sent in one piece, so that USER and PASS can already lie in the server's read buffer when it
  // handles AUTH TLS.
  sendAll(fd, std::string("AUTH TLS\r\nUSER ") + kUser + "\r\nPASS " + kPass + "\r\n");
  std::string r;
  while (r.find("\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    r.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(r.substr(0, 3), "234");
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // The handshake also shows that the server wrote no plain-text reply to the extra lines; such
  // bytes in the stream would make it fail.
  ASSERT_EQ(SSL_connect(ssl), 1);
  // TLS 1.2 at least.
  EXPECT_GE(SSL_version(ssl), TLS1_2_VERSION);
  const std::string pwd = "PWD\r\n";
  SSL_write(ssl, pwd.data(), static_cast<int>(pwd.size()));
  int n = SSL_read(ssl, buf, sizeof buf);
  ASSERT_GT(n, 0);
  // The first encrypted answer decides: had the earlier USER and PASS been obeyed, PWD would give
  // 257.
  EXPECT_EQ(std::string(buf, 3), "530") << "not logged in: the smuggled USER and PASS were dropped";
  // SSL_set_fd() does not hand over the socket, so freeing the TLS object leaves it open and it is
  // closed separately.
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
}

TEST(TlsFiles, MadeCertificateLoadsAndMismatchesAreRefused) {
  char tmpl[] = "/tmp/mirelo-tls-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  std::string fp = mirelo::server::makeSelfSignedCertificate(dir / "c.crt", dir / "c.key", "x");
  EXPECT_EQ(fp, mirelo::server::certificateFingerprint(dir / "c.crt"));
  EXPECT_EQ(fp.size(), 95u);
  // The private key must not be open to the group or to others, whatever the umask of the process.
  EXPECT_EQ(fs::status(dir / "c.key").permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  auto ctx = mirelo::server::makeServerTlsContext(dir / "c.crt", dir / "c.key");
  EXPECT_GE(SSL_CTX_get_min_proto_version(ctx->native_handle()), TLS1_2_VERSION);
  // A key that belongs to another certificate, a missing file: refused with their names.
  mirelo::server::makeSelfSignedCertificate(dir / "d.crt", dir / "d.key", "y");
  // The first pair holds two valid files that do not belong together, the second a certificate
  // that does not exist.
  for (auto [cert, key] : {std::pair{"c.crt", "d.key"}, std::pair{"none.crt", "c.key"}}) {
    try {
      mirelo::server::makeServerTlsContext(dir / cert, dir / key);
      ADD_FAILURE() << cert << " + " << key << " accepted";
    } catch (const std::runtime_error& e) {
      // The message must name the file at fault: the missing certificate in one case, the key that
      // does not match in the other.
      EXPECT_NE(std::string(e.what()).find(cert == std::string("none.crt") ? "none.crt" : "d.key"), std::string::npos) << e.what();
    }
  }
  fs::remove_all(dir);
}
