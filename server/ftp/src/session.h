// The FTP service's private parts: the state the sessions share with the service, one data
// transfer, and the session class, whose members are defined by concern:
//   control_connection.cpp  the control connection: replies, the line parser, the command table,
//                           login, the settings commands and the TLS upgrade (AUTH TLS, PBSZ, PROT)
//   data_channel.cpp        passive and active data connections (PASV, EPSV, PORT, EPRT)
//   transfer_pump.cpp       a transfer's blocks between the disk workers and the data connection
//   transfer_commands.cpp   the commands that move data: RETR, STOR, APPE, REST, LIST, NLST, ABOR
//   fs_commands.cpp         folders and files: PWD, CWD, SIZE, MDTM, DELE, MKD, RMD, RNFR/RNTO, XCRC
// and ftp_service.cpp accepts the connections and starts and stops the service.
//
// Threading: a session runs on its own strand; every member below is called on it, except the
// jobs handed to runFs(), which run on a file-system worker and touch only what they captured.
// FtpService::Shared is shared by all of them and guards each of its parts with its own mutex.
#pragma once

#include <asio.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "server/core/tls.h"
#include "server/ftp/ftp_service.h"
#include "server/ftp/src/home_dir.h"

namespace mirelo::ftp {

using asio::ip::tcp;
using mirelo::server::TcpOrTls;

constexpr std::size_t kMaxLine = 4096;           // longest command line we keep
constexpr std::size_t kBlock = 1024 * 1024;      // one file block of a transfer
constexpr std::size_t kBlocksPerTransfer = 2;    // one on the disk side, one on the socket side
constexpr std::uint64_t kCrcSlice = 16u << 20;   // CRC bytes per worker job, so jobs interleave
constexpr auto kDataConnectTimeout = std::chrono::seconds(30);
constexpr auto kDataIdle = std::chrono::minutes(5);  // a data connection that stopped moving

// Small text and address helpers (session_util.cpp).
std::string upper(std::string_view s);
bool constantTimeEqual(std::string_view a, std::string_view b);
asio::ip::address plain(const asio::ip::address& a);  // an IPv4-mapped IPv6 address as IPv4
bool sameHost(const asio::ip::address& a, const asio::ip::address& b);
std::optional<std::uint64_t> parseNumber(std::string_view s);
std::string quotePath(std::string_view p);  // doubles the quotes of a path for a 257 reply
std::string errText(int e);

struct Chunk {
  std::vector<char> buf;
  std::size_t len = 0;
};

// One data transfer. Blocks circulate between `free` and `ready`: the disk side fills a block
// while the socket side drains the other, so at most two blocks exist per transfer.
struct Transfer {
  bool send = true;  // to the client (RETR, LIST) or from it (STOR, APPE)
  UniqueFd file;
  std::string path;
  std::uint64_t offset = 0;  // file position of the next disk operation
  std::uint64_t bytes = 0;
  std::unique_ptr<TcpOrTls> data;
  std::vector<Chunk> free;
  std::deque<Chunk> ready;
  bool diskBusy = false, netBusy = false, eof = false, broken = false, done = false;
  bool logIt = false;
  std::chrono::steady_clock::time_point lastActivity;
};

struct OpenResult {
  int err = 0;
  UniqueFd fd;
  std::uint64_t size = 0;
};

class Session;

struct FtpService::Shared {
  FtpConfig config;
  std::optional<HomeDir> home;  // set once by start(), read-only afterwards

  std::mutex logMutex;
  void log(std::string_view text) {
    if (!config.log) return;
    std::lock_guard l(logMutex);
    try {
      config.log(text);
    } catch (...) {
    }
  }
  void failed(std::string_view command, std::string_view user, std::string_view reply) {
    if (!config.failure) return;
    std::lock_guard l(logMutex);
    try {
      config.failure(command, user, reply);
    } catch (...) {
    }
  }

  std::mutex poolMutex;
  std::unique_ptr<asio::thread_pool> pool;
  template <class F>
  bool post(F&& f) {
    std::lock_guard l(poolMutex);
    if (!pool) return false;
    asio::post(*pool, std::forward<F>(f));
    return true;
  }

  std::mutex acceptorMutex;
  std::unique_ptr<tcp::acceptor> acceptor;
  bool started = false, stopped = false;
  std::uint16_t port = 0;

  mutable std::mutex sessionsMutex;
  std::vector<std::weak_ptr<Session>> sessions;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<FtpService::Shared> sh, tcp::socket s)
      : sh_(std::move(sh)), control_(std::move(s)), ex_(control_.get_executor()), timer_(ex_), xferTimer_(ex_),
        tlsTimer_(ex_) {}

  void start();
  void close();

  const asio::any_io_executor& executor() const { return ex_; }

 private:
  using Handler = void (Session::*)(const std::string&);
  struct Command {
    const char* name;
    bool needsLogin;
    Handler fn;
  };

  // ---- control connection, login and TLS upgrade (control_connection.cpp) --------------------

  enum class Take { None, Line, TooLong };

  void reply(std::string text);
  void doWrite();
  Take takeLine(std::string& line);
  void maybeRead();
  void startRead();
  void dispatch(const std::string& line);
  std::optional<std::string> resolve(const std::string& arg);
  void log(std::string text);
  void cmdUser(const std::string& arg);
  void cmdPass(const std::string& arg);
  void cmdQuit(const std::string&);
  void cmdNoop(const std::string&);
  void cmdSyst(const std::string&);
  void cmdHelp(const std::string&);
  void cmdFeat(const std::string&);
  void cmdAuth(const std::string& arg);
  void handshakeControl();
  void cmdPbsz(const std::string& arg);
  void cmdProt(const std::string& arg);
  void cmdOpts(const std::string& arg);
  void cmdType(const std::string& arg);
  void cmdMode(const std::string& arg);
  void cmdStru(const std::string& arg);
  void cmdAllo(const std::string&);

  // ---- worker pool ----------------------------------------------------------------------------

  // Runs `job` on a file-system worker and `done(result)` back on this session's strand.
  template <class Job, class Done>
  void runFs(Job job, Done done) {
    auto self = shared_from_this();
    bool ok = sh_->post([self, job = std::move(job), done = std::move(done)]() mutable {
      auto result = job();
      asio::post(self->ex_, [self, result = std::move(result), done = std::move(done)]() mutable {
        if (!self->closed_) done(std::move(result));
      });
    });
    if (!ok) close();  // the service is going away
  }

  // A command whose work happens on the worker: no further line is read until it has answered.
  template <class Job, class Done>
  void fsCommand(Job job, Done done) {
    busy_ = true;
    runFs(std::move(job), [this, done = std::move(done)](auto result) mutable {
      busy_ = false;
      done(std::move(result));
      maybeRead();
    });
  }

  const HomeDir& home() const { return *sh_->home; }

  // ---- data connections (data_channel.cpp) ----------------------------------------------------

  enum class DataMode { None, Passive, Active };
  using DataWaiter = std::function<void(std::error_code, std::optional<tcp::socket>)>;

  void resetData();
  bool listenPassive(tcp::endpoint& bound);
  void acceptData();
  void deliverData(std::error_code ec, std::optional<tcp::socket> s);
  void openData(DataWaiter w);
  void cmdPasv(const std::string&);
  void cmdEpsv(const std::string& arg);
  void useActive(const tcp::endpoint& target, const char* cmd);
  void cmdPort(const std::string& arg);
  void cmdEprt(const std::string& arg);
  bool haveDataMode();

  // ---- the transfer pump (transfer_pump.cpp) ---------------------------------------------------

  std::shared_ptr<Transfer> newTransfer(bool send);
  void startTransfer(std::shared_ptr<Transfer> x, std::string opening);
  void startBlocks(const std::shared_ptr<Transfer>& x);
  void closeTls(const std::shared_ptr<Transfer>& x);
  void watchTransfer(std::shared_ptr<Transfer> x);
  void pump(const std::shared_ptr<Transfer>& x);
  void finish(std::shared_ptr<Transfer> x, const std::string& text);
  void endTransfer(std::shared_ptr<Transfer> x);

  // ---- commands that move data (transfer_commands.cpp) -----------------------------------------

  void abortCommand();
  void cmdAbor(const std::string&);
  void cmdRest(const std::string& arg);
  void cmdRetr(const std::string& arg);
  void store(const std::string& arg, bool append);
  void cmdStor(const std::string& arg);
  void cmdAppe(const std::string& arg);
  static std::string listArgument(std::string arg);
  void list(const std::string& rawArg, bool namesOnly);
  void cmdList(const std::string& arg);
  void cmdNlst(const std::string& arg);

  // ---- file-system commands and checksums (fs_commands.cpp) ------------------------------------

  // XCRC path: CRC-32 of the whole file, as 8 uppercase hex digits. Any failure is "file error".
  struct CrcState {
    UniqueFd fd;
    std::uint64_t offset = 0;
    unsigned long crc = 0;  // zlib's uLong
    int err = 0;
    bool done = false;
  };

  void cmdPwd(const std::string&);
  void changeDir(const std::string& arg);
  static bool isParentRef(const std::string& a);
  void cmdCwd(const std::string& arg);
  void cmdCdup(const std::string&);
  static std::string fsError(int e);
  void statCommand(const std::string& arg, bool mtime);
  void cmdSize(const std::string& arg);
  void cmdMdtm(const std::string& arg);
  template <class Op>
  void changeCommand(const std::string& arg, Op op, std::string okText, const char* what);
  void cmdDele(const std::string& arg);
  void cmdRmd(const std::string& arg);
  void cmdMkd(const std::string& arg);
  void cmdRnfr(const std::string& arg);
  void cmdRnto(const std::string& arg);
  void cmdXcrc(const std::string& arg);
  void crcStep(std::shared_ptr<CrcState> st, std::string path);

  std::shared_ptr<FtpService::Shared> sh_;
  TcpOrTls control_;
  asio::any_io_executor ex_;
  asio::steady_timer timer_;      // data connection set-up
  asio::steady_timer xferTimer_;  // a running transfer's inactivity
  asio::steady_timer tlsTimer_;   // how long a data connection's TLS close may take
  tcp::endpoint peer_, local_;
  std::string who_;

  std::array<char, 4096> readBuf_{};
  std::string inbuf_;
  bool discarding_ = false, reading_ = false, writing_ = false, busy_ = false;
  bool quitting_ = false, closed_ = false;
  bool startTls_ = false;      // AUTH TLS answered: the handshake follows the reply
  bool protectData_ = false;   // PROT P
  std::deque<std::string> outbox_;
  std::optional<std::string> deferred_;  // a command that arrived during a transfer

  std::optional<std::string> user_;
  bool loggedIn_ = false;
  std::string command_;  // the command being answered, for the failure log
  std::string cwd_ = "/";
  std::uint64_t rest_ = 0;
  std::optional<std::string> renameFrom_;

  DataMode mode_ = DataMode::None;
  unsigned dataGen_ = 0;
  std::unique_ptr<tcp::acceptor> pasv_;
  std::optional<tcp::socket> pasvConn_;
  tcp::endpoint portTarget_;
  DataWaiter waiter_;
  std::shared_ptr<Transfer> xfer_;
};

}  // namespace mirelo::ftp
