#include "server/ftp/ftp_service.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "home_dir.h"
#include "server/core/tls.h"

namespace mirelo::ftp {

using asio::ip::tcp;
using mirelo::server::TcpOrTls;

namespace {

constexpr std::size_t kMaxLine = 4096;           // longest command line we keep
constexpr std::size_t kBlock = 1024 * 1024;      // one file block of a transfer
constexpr std::size_t kBlocksPerTransfer = 2;    // one on the disk side, one on the socket side
constexpr std::uint64_t kCrcSlice = 16u << 20;   // CRC bytes per worker job, so jobs interleave
constexpr auto kDataConnectTimeout = std::chrono::seconds(30);
constexpr auto kDataIdle = std::chrono::minutes(5);  // a data connection that stopped moving

std::string upper(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

asio::ip::address plain(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

bool sameHost(const asio::ip::address& a, const asio::ip::address& b) {
  return plain(a) == plain(b);
}

std::optional<std::uint64_t> parseNumber(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string quotePath(std::string_view p) {
  std::string r;
  for (char c : p) {
    r += c;
    if (c == '"') r += '"';
  }
  return r;
}

std::string errText(int e) { return std::strerror(e); }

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

}  // namespace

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

  void start() {
    std::error_code ec;
    peer_ = control_.socket().remote_endpoint(ec);
    if (!ec) local_ = control_.socket().local_endpoint(ec);
    if (ec) return close();
    control_.socket().set_option(asio::socket_base::out_of_band_inline(true), ec);  // Telnet "sync" of ABOR
    who_ = plain(peer_.address()).to_string();
    reply("220 Mirelo FTP service ready.");
    maybeRead();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    std::error_code ec;
    control_.socket().close(ec);
    tlsTimer_.cancel();
    if (xfer_) endTransfer(xfer_);
    resetData();
  }

  const asio::any_io_executor& executor() const { return ex_; }

 private:
  using Handler = void (Session::*)(const std::string&);
  struct Command {
    const char* name;
    bool needsLogin;
    Handler fn;
  };

  // ---- control connection -------------------------------------------------------------------

  void reply(std::string text) {
    if (closed_) return;
    if (!text.empty() && (text[0] == '4' || text[0] == '5'))
      sh_->failed(command_.empty() ? std::string_view("(none)") : std::string_view(command_),
                  loggedIn_ ? std::string_view(sh_->config.user) : std::string_view(), text);
    text += "\r\n";
    outbox_.push_back(std::move(text));
    if (!writing_) doWrite();
  }

  void doWrite() {
    writing_ = true;
    asio::async_write(control_, asio::buffer(outbox_.front()),
                      [self = shared_from_this()](std::error_code ec, std::size_t) {
                        self->outbox_.pop_front();
                        if (ec) {
                          self->writing_ = false;
                          return self->close();
                        }
                        if (!self->outbox_.empty()) return self->doWrite();
                        self->writing_ = false;
                        if (self->quitting_) return self->close();
                        if (self->startTls_) return self->handshakeControl();
                        self->maybeRead();
                      });
  }

  enum class Take { None, Line, TooLong };

  Take takeLine(std::string& line) {
    for (;;) {
      auto pos = inbuf_.find('\n');
      if (pos == std::string::npos) {
        if (inbuf_.size() > kMaxLine) {
          inbuf_.clear();
          if (!discarding_) {
            discarding_ = true;
            return Take::TooLong;
          }
        }
        return Take::None;
      }
      if (discarding_) {  // the tail of a line already refused
        inbuf_.erase(0, pos + 1);
        discarding_ = false;
        continue;
      }
      if (pos > kMaxLine) {
        inbuf_.erase(0, pos + 1);
        return Take::TooLong;
      }
      line.clear();
      // Drop Telnet commands (IAC x); IAC IAC stands for one 0xFF byte.
      for (std::size_t i = 0; i < pos; ++i) {
        unsigned char c = static_cast<unsigned char>(inbuf_[i]);
        if (c == 0xFF) {
          if (i + 1 < pos && static_cast<unsigned char>(inbuf_[i + 1]) == 0xFF) line += '\xFF';
          ++i;
          continue;
        }
        line += static_cast<char>(c);
      }
      inbuf_.erase(0, pos + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return Take::Line;
    }
  }

  // Commands are handled one at a time: the next line is taken only when the previous command
  // has finished and its reply has been written. A client that floods us therefore waits on its
  // own unread replies and memory stays bounded.
  void maybeRead() {
    while (!closed_ && !quitting_ && !reading_ && !busy_ && !writing_ && !deferred_) {
      std::string line;
      switch (takeLine(line)) {
        case Take::Line:
          dispatch(line);
          continue;
        case Take::TooLong:
          reply("500 Command line too long.");
          continue;
        case Take::None:
          break;
      }
      startRead();
      return;
    }
  }

  void startRead() {
    reading_ = true;
    control_.async_read_some(asio::buffer(readBuf_),
                             [self = shared_from_this()](std::error_code ec, std::size_t n) {
                               self->reading_ = false;
                               if (ec) {
                                 // A client may hang up right after sending a file: the upload
                                 // still runs to the end of its data connection.
                                 if (self->xfer_ && !self->xfer_->send) return;
                                 return self->close();
                               }
                               self->inbuf_.append(self->readBuf_.data(), n);
                               self->maybeRead();
                             });
  }

  void dispatch(const std::string& line) {
    auto sp = line.find(' ');
    std::string cmd = upper(line.substr(0, sp));
    std::string arg = sp == std::string::npos ? std::string() : line.substr(sp + 1);

    if (xfer_) {  // during a transfer only ABOR is acted on; anything else waits for its end
      if (cmd == "ABOR") return abortCommand();
      deferred_ = line;
      return;
    }
    command_ = cmd.substr(0, 16);
    if (line.empty()) return reply("500 Empty command.");
    // Names with NUL or CR cannot be file names here, and would garble our replies and the log.
    if (line.find_first_of(std::string_view("\0\r", 2)) != std::string::npos)
      return reply("501 Syntax error in parameters or arguments.");
    if (cmd != "RNTO" && cmd != "RNFR") renameFrom_.reset();

    static const Command kCommands[] = {
        {"USER", false, &Session::cmdUser}, {"PASS", false, &Session::cmdPass},
        {"QUIT", false, &Session::cmdQuit}, {"NOOP", false, &Session::cmdNoop},
        {"SYST", false, &Session::cmdSyst}, {"FEAT", false, &Session::cmdFeat},
        {"HELP", false, &Session::cmdHelp}, {"OPTS", false, &Session::cmdOpts},
        {"TYPE", true, &Session::cmdType},  {"MODE", true, &Session::cmdMode},
        {"STRU", true, &Session::cmdStru},  {"ALLO", true, &Session::cmdAllo},
        {"PWD", true, &Session::cmdPwd},    {"XPWD", true, &Session::cmdPwd},
        {"CWD", true, &Session::cmdCwd},    {"XCWD", true, &Session::cmdCwd},
        {"CDUP", true, &Session::cmdCdup},  {"XCUP", true, &Session::cmdCdup},
        {"PASV", true, &Session::cmdPasv},  {"EPSV", true, &Session::cmdEpsv},
        {"PORT", true, &Session::cmdPort},  {"EPRT", true, &Session::cmdEprt},
        {"LIST", true, &Session::cmdList},  {"NLST", true, &Session::cmdNlst},
        {"RETR", true, &Session::cmdRetr},  {"STOR", true, &Session::cmdStor},
        {"APPE", true, &Session::cmdAppe},  {"REST", true, &Session::cmdRest},
        {"SIZE", true, &Session::cmdSize},  {"MDTM", true, &Session::cmdMdtm},
        {"DELE", true, &Session::cmdDele},  {"RMD", true, &Session::cmdRmd},
        {"XRMD", true, &Session::cmdRmd},   {"MKD", true, &Session::cmdMkd},
        {"XMKD", true, &Session::cmdMkd},   {"RNFR", true, &Session::cmdRnfr},
        {"RNTO", true, &Session::cmdRnto},  {"XCRC", true, &Session::cmdXcrc},
        {"ABOR", true, &Session::cmdAbor},  {"AUTH", false, &Session::cmdAuth},
        {"PBSZ", false, &Session::cmdPbsz}, {"PROT", false, &Session::cmdProt},
    };
    for (const auto& c : kCommands) {
      if (cmd != c.name) continue;
      if (c.needsLogin && !loggedIn_) return reply("530 Please login with USER and PASS.");
      return (this->*c.fn)(arg);
    }
    reply("502 Command not implemented.");
  }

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

  // Resolves a path argument; answers 550 and returns nothing when it leaves the home folder.
  std::optional<std::string> resolve(const std::string& arg) {
    auto p = resolvePath(cwd_, arg);
    if (!p) reply("550 Permission denied: outside the home folder.");
    return p;
  }

  // Names in the log come from the client: control characters must not forge lines.
  void log(std::string text) {
    for (char& c : text)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    sh_->log("ftp " + who_ + ": " + text);
  }

  // ---- login and simple commands ---------------------------------------------------------------

  void cmdUser(const std::string& arg) {
    if (loggedIn_) return reply("530 Can't change to another user.");
    if (arg.empty()) return reply("501 User name expected.");
    user_ = arg;
    reply("331 Password required.");
  }

  void cmdPass(const std::string& arg) {
    if (loggedIn_) return reply("230 Already logged in.");
    if (!user_) return reply("503 Login with USER first.");
    std::string user = std::move(*user_);
    user_.reset();
    const std::string lower = [&] {
      std::string l = user;
      for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return l;
    }();
    bool anonymous = lower == "anonymous" || lower == "ftp";
    bool ok = !anonymous && !sh_->config.user.empty() && user == sh_->config.user &&
              constantTimeEqual(arg, sh_->config.password);
    if (!ok) {
      log("login refused for user \"" + user + "\"");
      return reply("530 Login incorrect.");
    }
    loggedIn_ = true;
    cwd_ = "/";
    log("logged in as \"" + user + "\"" + (control_.tls() ? " over TLS" : ""));
    reply("230 User logged in.");
  }

  void cmdQuit(const std::string&) {
    reply("221 Goodbye.");
    quitting_ = true;
  }
  void cmdNoop(const std::string&) { reply("200 NOOP ok."); }
  void cmdSyst(const std::string&) { reply("215 UNIX Type: L8"); }
  void cmdHelp(const std::string&) { reply("214 Help is not implemented"); }
  void cmdFeat(const std::string&) {
    reply(std::string("211-Features:\r\n") + (sh_->config.tls ? " AUTH TLS\r\n PBSZ\r\n PROT\r\n" : "") +
          " EPRT\r\n EPSV\r\n MDTM\r\n PASV\r\n REST STREAM\r\n SIZE\r\n UTF8\r\n XCRC\r\n211 End");
  }

  // ---- explicit TLS ------------------------------------------------------------------------------

  void cmdAuth(const std::string& arg) {
    std::string a = upper(arg);
    if (a != "TLS" && a != "TLS-C" && a != "SSL") return reply("504 AUTH " + arg + " not supported.");
    if (!sh_->config.tls) return reply("431 TLS is not configured on this server.");
    if (control_.tls()) return reply("503 TLS is already on.");
    if (loggedIn_ || user_) return reply("503 AUTH must come before USER.");
    reply("234 AUTH TLS successful.");
    startTls_ = true;  // once the reply is out
  }

  // The reply to AUTH has gone out in clear; everything after it is TLS. Bytes the client sent
  // behind the AUTH line, before the handshake, are dropped: they were not protected.
  void handshakeControl() {
    startTls_ = false;
    busy_ = true;
    inbuf_.clear();
    discarding_ = false;
    control_.useTls(*sh_->config.tls);
    control_.async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](std::error_code ec) {
      if (self->closed_) return;
      self->busy_ = false;
      if (ec) {
        self->log("TLS handshake failed: " + ec.message());
        return self->close();
      }
      self->maybeRead();
    });
  }

  void cmdPbsz(const std::string& arg) {
    if (!control_.tls()) return reply("503 PBSZ needs AUTH TLS first.");
    if (arg.empty()) return reply("501 PBSZ needs a size.");
    reply("200 PBSZ=0");
  }

  void cmdProt(const std::string& arg) {
    std::string a = upper(arg);
    if (!control_.tls()) return reply("503 PROT needs AUTH TLS first.");
    if (a == "P") {
      protectData_ = true;
      return reply("200 Protection level set to Private.");
    }
    if (a == "C") {
      protectData_ = false;
      return reply("200 Protection level set to Clear.");
    }
    if (a == "S" || a == "E") return reply("536 Only levels C and P are supported.");
    reply("504 Unrecognised PROT level.");
  }
  void cmdOpts(const std::string& arg) {
    std::string a = upper(arg);
    if (a == "UTF8 ON" || a == "UTF8") return reply("200 Always in UTF8 mode.");
    reply("501 Option not understood.");
  }

  // Data are always sent as stored: ASCII mode is accepted but does not rewrite line ends.
  void cmdType(const std::string& arg) {
    std::string a = upper(arg);
    if (a == "I" || a == "L 8" || a == "L8") return reply("200 Switching to Binary mode.");
    if (a == "A" || a == "A N") return reply("200 Switching to ASCII mode.");
    if (a == "E" || a == "A T" || a == "A C" || a == "E N") return reply("504 Type not supported.");
    reply("501 Unrecognised TYPE.");
  }
  void cmdMode(const std::string& arg) {
    std::string a = upper(arg);
    if (a == "S") return reply("200 Mode set to S.");
    if (a == "B" || a == "C") return reply("504 Only stream mode is supported.");
    reply("501 Unrecognised MODE.");
  }
  void cmdStru(const std::string& arg) {
    std::string a = upper(arg);
    if (a == "F") return reply("200 Structure set to F.");
    if (a == "R" || a == "P") return reply("504 Only file structure is supported.");
    reply("501 Unrecognised STRU.");
  }
  void cmdAllo(const std::string&) { reply("202 ALLO not needed."); }

  void cmdPwd(const std::string&) {
    reply("257 \"" + quotePath(cwd_) + "\" is the current directory.");
  }

  void changeDir(const std::string& arg) {
    auto p = resolve(arg);
    if (!p) return;
    fsCommand(
        [home = home(), path = *p] {
          struct stat st {};
          int e = home.stat(path, st);
          if (!e && !S_ISDIR(st.st_mode)) e = ENOTDIR;
          return e;
        },
        [this, path = *p](int e) {
          if (e) return reply("550 " + path + ": " + errText(e) + ".");
          cwd_ = path;
          reply("250 Directory changed to " + path + ".");
        });
  }

  static bool isParentRef(const std::string& a) { return a == ".." || a == "../" || a == "..\\"; }

  void cmdCwd(const std::string& arg) {
    if (arg.empty()) return reply("501 Directory name expected.");
    // "../" at the top stays at the top; any other path that climbs out is refused.
    if (isParentRef(arg) && cwd_ == "/") return reply("250 Directory changed to /.");
    changeDir(arg);
  }
  void cmdCdup(const std::string&) { cmdCwd(".."); }

  // ---- data connections -------------------------------------------------------------------------

  enum class DataMode { None, Passive, Active };

  void resetData() {
    ++dataGen_;
    std::error_code ec;
    if (pasv_) pasv_->close(ec);
    pasv_.reset();
    pasvConn_.reset();
    waiter_ = nullptr;
    timer_.cancel();
    mode_ = DataMode::None;
  }

  bool listenPassive(tcp::endpoint& bound) {
    resetData();
    std::error_code ec;
    auto acc = std::make_unique<tcp::acceptor>(ex_);
    tcp::endpoint ep(local_.address(), 0);
    acc->open(ep.protocol(), ec);
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(4, ec);
    if (!ec) bound = acc->local_endpoint(ec);
    if (ec) {
      reply("425 Can't open passive connection: " + ec.message() + ".");
      return false;
    }
    pasv_ = std::move(acc);
    mode_ = DataMode::Passive;
    acceptData();
    return true;
  }

  // Accepts the passive data connection; only the control connection's peer may make it.
  void acceptData() {
    pasv_->async_accept([self = shared_from_this(), gen = dataGen_](std::error_code ec,
                                                                    tcp::socket s) {
      if (gen != self->dataGen_ || self->closed_) return;
      if (ec) {
        if (ec != asio::error::operation_aborted) self->deliverData(ec, std::nullopt);
        return;
      }
      std::error_code ec2;
      auto from = s.remote_endpoint(ec2);
      if (ec2 || !sameHost(from.address(), self->peer_.address())) {
        if (!ec2) self->log("refused a data connection from " + plain(from.address()).to_string());
        s.close(ec2);
        return self->acceptData();
      }
      self->pasv_->close(ec2);
      self->deliverData({}, std::move(s));
    });
  }

  void deliverData(std::error_code ec, std::optional<tcp::socket> s) {
    timer_.cancel();
    if (waiter_) {
      auto w = std::move(waiter_);
      waiter_ = nullptr;
      w(ec, std::move(s));
    } else if (!ec) {
      pasvConn_ = std::move(s);
    }
  }

  using DataWaiter = std::function<void(std::error_code, std::optional<tcp::socket>)>;

  void openData(DataWaiter w) {
    if (mode_ == DataMode::Passive) {
      if (pasvConn_) {
        auto s = std::move(pasvConn_);
        pasvConn_.reset();
        return w({}, std::move(s));
      }
      waiter_ = std::move(w);
    } else {
      waiter_ = std::move(w);
      auto sock = std::make_shared<tcp::socket>(ex_);
      std::error_code ec;
      sock->open(portTarget_.protocol(), ec);
      // Leave from the address the client talks to, so the data comes from the host it expects.
      if (!ec) sock->bind(tcp::endpoint(local_.address(), 0), ec);
      if (ec) return deliverData(ec, std::nullopt);
      sock->async_connect(portTarget_,
                          [self = shared_from_this(), sock, gen = dataGen_](std::error_code ec) {
                            if (gen != self->dataGen_ || self->closed_) return;
                            if (ec) return self->deliverData(ec, std::nullopt);
                            self->deliverData({}, std::move(*sock));
                          });
    }
    timer_.expires_after(kDataConnectTimeout);
    timer_.async_wait([self = shared_from_this(), gen = dataGen_](std::error_code ec) {
      if (ec || gen != self->dataGen_ || self->closed_ || !self->waiter_) return;
      self->deliverData(asio::error::timed_out, std::nullopt);
    });
  }

  void cmdPasv(const std::string&) {
    if (!plain(local_.address()).is_v4()) return reply("425 Use EPSV on IPv6 connections.");
    tcp::endpoint ep;
    if (!listenPassive(ep)) return;
    auto b = plain(local_.address()).to_v4().to_bytes();
    char text[96];
    std::snprintf(text, sizeof text, "227 Entering Passive Mode (%u,%u,%u,%u,%u,%u).", b[0], b[1],
                  b[2], b[3], ep.port() >> 8, ep.port() & 0xFF);
    reply(text);
  }

  void cmdEpsv(const std::string& arg) {
    std::string a = upper(arg);
    if (a == "ALL") return reply("200 EPSV ALL ok.");
    if (!a.empty()) {
      bool v4 = plain(local_.address()).is_v4();
      if ((a == "1" && !v4) || (a == "2" && v4) || (a != "1" && a != "2"))
        return reply(v4 ? "522 Network protocol not supported, use (1)."
                        : "522 Network protocol not supported, use (2).");
    }
    tcp::endpoint ep;
    if (!listenPassive(ep)) return;
    reply("229 Entering Extended Passive Mode (|||" + std::to_string(ep.port()) + "|).");
  }

  // Active mode connects only back to the client's own address (no third-party "bounce").
  void useActive(const tcp::endpoint& target, const char* cmd) {
    if (!sameHost(target.address(), peer_.address()) || target.port() == 0)
      return reply(std::string("500 Illegal ") + cmd + " command.");
    resetData();
    // An IPv4 target from a dual-stack control connection is reached through the mapped form.
    auto addr = target.address();
    if (addr.is_v4() && local_.address().is_v6())
      addr = asio::ip::make_address_v6(asio::ip::v4_mapped, addr.to_v4());
    portTarget_ = tcp::endpoint(addr, target.port());
    mode_ = DataMode::Active;
    reply(std::string("200 ") + cmd + " command successful.");
  }

  void cmdPort(const std::string& arg) {
    // h1,h2,h3,h4,p1,p2
    unsigned v[6];
    std::size_t n = 0, i = 0;
    for (;;) {
      std::size_t j = arg.find(',', i);
      auto num = parseNumber(std::string_view(arg).substr(i, j == std::string::npos ? j : j - i));
      if (!num || *num > 255 || n == 6) return reply("501 Syntax error in PORT arguments.");
      v[n++] = static_cast<unsigned>(*num);
      if (j == std::string::npos) break;
      i = j + 1;
    }
    if (n != 6) return reply("501 Syntax error in PORT arguments.");
    asio::ip::address_v4 a({static_cast<unsigned char>(v[0]), static_cast<unsigned char>(v[1]),
                            static_cast<unsigned char>(v[2]), static_cast<unsigned char>(v[3])});
    useActive(tcp::endpoint(a, static_cast<unsigned short>(v[4] * 256 + v[5])), "PORT");
  }

  void cmdEprt(const std::string& arg) {
    // |proto|address|port|, with any printable delimiter
    if (arg.size() < 7) return reply("501 Syntax error in EPRT arguments.");
    char d = arg[0];
    if (d < 33 || d > 126 || arg.back() != d) return reply("501 Syntax error in EPRT arguments.");
    std::vector<std::string> f;
    std::size_t i = 1;
    while (i < arg.size() && f.size() < 4) {
      std::size_t j = arg.find(d, i);  // always found: the argument ends with the delimiter
      f.push_back(arg.substr(i, j - i));
      i = j + 1;
    }
    if (f.size() != 3) return reply("501 Syntax error in EPRT arguments.");
    std::error_code ec;
    auto addr = asio::ip::make_address(f[1], ec);
    auto port = parseNumber(f[2]);
    if (ec || !port || *port > 65535 || (f[0] != "1" && f[0] != "2"))
      return reply("501 Syntax error in EPRT arguments.");
    if ((f[0] == "1") != addr.is_v4()) return reply("522 Network protocol not supported.");
    useActive(tcp::endpoint(addr, static_cast<unsigned short>(*port)), "EPRT");
  }

  bool haveDataMode() {
    if (mode_ != DataMode::None) return true;
    reply("425 Use PORT or PASV first.");
    return false;
  }

  // ---- transfers --------------------------------------------------------------------------------

  std::shared_ptr<Transfer> newTransfer(bool send) {
    auto x = std::make_shared<Transfer>();
    x->send = send;
    return x;
  }

  void startTransfer(std::shared_ptr<Transfer> x, std::string opening) {
    xfer_ = x;
    reply(std::move(opening));
    openData([this, x](std::error_code ec, std::optional<tcp::socket> s) {
      if (x != xfer_) return;
      if (ec || !s) return finish(x, "425 Can't open data connection.");
      x->data = std::make_unique<TcpOrTls>(std::move(*s));
      x->lastActivity = std::chrono::steady_clock::now();
      watchTransfer(x);
      if (protectData_) {
        x->data->useTls(*sh_->config.tls, /*sessionTickets=*/false);
        x->data->async_handshake(asio::ssl::stream_base::server, [this, self = shared_from_this(), x](std::error_code ec) {
          if (x != xfer_) return;
          if (ec) return finish(x, "425 TLS negotiation on the data connection failed.");
          startBlocks(x);
        });
        return;
      }
      startBlocks(x);
    });
  }

  void startBlocks(const std::shared_ptr<Transfer>& x) {
    if (x->file)  // a listing is sent from memory and needs no blocks
      for (std::size_t i = 0; i < kBlocksPerTransfer; ++i)
        x->free.push_back(Chunk{std::vector<char>(kBlock), 0});
    pump(x);
  }

  // Everything is sent: the TLS close alert tells the client that the data ended here and were
  // not cut off. Its answer is waited for a short while only.
  void closeTls(const std::shared_ptr<Transfer>& x) {
    if (x->netBusy) return;
    x->netBusy = true;
    auto self = shared_from_this();
    tlsTimer_.expires_after(std::chrono::seconds(5));
    tlsTimer_.async_wait([this, self, x](std::error_code ec) {
      if (ec || x != xfer_) return;
      std::error_code ignore;
      x->data->socket().close(ignore);
    });
    x->data->async_shutdown([this, self, x](std::error_code) {
      tlsTimer_.cancel();
      if (x != xfer_) return;
      finish(x, "226 Transfer complete.");
    });
  }

  // A data connection on which nothing moves for kDataIdle is given up.
  void watchTransfer(std::shared_ptr<Transfer> x) {
    xferTimer_.expires_after(std::chrono::seconds(15));
    xferTimer_.async_wait([self = shared_from_this(), x](std::error_code ec) {
      if (ec || x != self->xfer_ || self->closed_) return;
      if (std::chrono::steady_clock::now() - x->lastActivity > kDataIdle)
        return self->finish(x, "426 Data connection timed out; transfer aborted.");
      self->watchTransfer(x);
    });
  }

  void pump(const std::shared_ptr<Transfer>& x) {
    if (x != xfer_ || x->done) return;
    auto self = shared_from_this();
    if (x->send) {
      if (!x->diskBusy && !x->eof && !x->free.empty() && x->file) {
        Chunk c = std::move(x->free.back());
        x->free.pop_back();
        x->diskBusy = true;
        char* p = c.buf.data();
        std::size_t n = c.buf.size();
        runFs(
            [fd = x->file.get(), p, n, off = x->offset, x, c = std::move(c)]() mutable {
              ssize_t r;
              do r = ::pread(fd, p, n, static_cast<off_t>(off));
              while (r < 0 && errno == EINTR);
              int e = r < 0 ? errno : 0;
              c.len = r > 0 ? static_cast<std::size_t>(r) : 0;
              return std::make_pair(e, std::move(c));
            },
            [this, x](std::pair<int, Chunk> r) {
              x->diskBusy = false;
              if (x != xfer_) return;
              if (r.first) return finish(x, "451 Read error: " + errText(r.first) + ".");
              if (r.second.len == 0) {
                x->eof = true;
                x->free.push_back(std::move(r.second));
              } else {
                x->offset += r.second.len;
                x->ready.push_back(std::move(r.second));
              }
              pump(x);
            });
      }
      if (!x->netBusy && !x->ready.empty()) {
        x->netBusy = true;
        auto buf = asio::buffer(x->ready.front().buf.data(), x->ready.front().len);
        asio::async_write(*x->data, buf, [this, self, x](std::error_code ec, std::size_t n) {
          x->netBusy = false;
          if (x != xfer_) return;
          if (ec) return finish(x, "426 Connection closed; transfer aborted.");
          x->lastActivity = std::chrono::steady_clock::now();
          x->bytes += n;
          Chunk c = std::move(x->ready.front());
          x->ready.pop_front();
          if (x->file) {
            c.len = 0;
            x->free.push_back(std::move(c));
          }
          pump(x);
        });
      }
      if ((x->eof || !x->file) && !x->diskBusy && !x->netBusy && x->ready.empty()) {
        if (x->data->tls()) return closeTls(x);
        finish(x, "226 Transfer complete.");
      }
    } else {
      if (!x->netBusy && !x->eof && !x->free.empty()) {
        Chunk c = std::move(x->free.back());
        x->free.pop_back();
        x->netBusy = true;
        auto buf = asio::buffer(c.buf);
        asio::async_read(*x->data, buf,
                         [this, self, x, c = std::move(c)](std::error_code ec,
                                                           std::size_t n) mutable {
                           x->netBusy = false;
                           if (x != xfer_) return;
                           x->lastActivity = std::chrono::steady_clock::now();
                           c.len = n;
                           if (n > 0)
                             x->ready.push_back(std::move(c));
                           else
                             x->free.push_back(std::move(c));
                           if (mirelo::server::endOfStream(ec)) {
                             x->eof = true;
                           } else if (ec) {
                             x->eof = true;
                             x->broken = true;
                           }
                           pump(x);
                         });
      }
      if (!x->diskBusy && !x->ready.empty()) {
        Chunk c = std::move(x->ready.front());
        x->ready.pop_front();
        x->diskBusy = true;
        const char* p = c.buf.data();
        std::size_t n = c.len;
        runFs(
            [fd = x->file.get(), p, n, off = x->offset, x, c = std::move(c)]() mutable {
              std::size_t done = 0;
              int e = 0;
              while (done < n) {
                ssize_t r = ::pwrite(fd, p + done, n - done, static_cast<off_t>(off + done));
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) {
                  e = r < 0 ? errno : EIO;
                  break;
                }
                done += static_cast<std::size_t>(r);
              }
              c.len = 0;
              return std::make_pair(e, std::move(c));
            },
            [this, x, n](std::pair<int, Chunk> r) {
              x->diskBusy = false;
              if (x != xfer_) return;
              if (r.first) return finish(x, "452 Write error: " + errText(r.first) + ".");
              x->offset += n;
              x->bytes += n;
              x->free.push_back(std::move(r.second));
              pump(x);
            });
      }
      if (x->eof && !x->diskBusy && !x->netBusy && x->ready.empty())
        finish(x, x->broken ? "426 Connection closed; transfer aborted." : "226 Transfer complete.");
    }
  }

  // Ends the transfer (finished or not) and answers on the control connection.
  void finish(std::shared_ptr<Transfer> x, const std::string& text) {
    if (x != xfer_) return;
    endTransfer(x);
    if (x->logIt)
      log(std::string(x->send ? "sent " : "stored ") + x->path + " (" + std::to_string(x->bytes) +
          " bytes)" + (text.starts_with("226") ? "" : ", incomplete: " + text.substr(4)));
    reply(text);
    if (deferred_) {
      std::string line = std::move(*deferred_);
      deferred_.reset();
      dispatch(line);
    }
    maybeRead();
  }

  void endTransfer(std::shared_ptr<Transfer> x) {
    x->done = true;
    xferTimer_.cancel();
    std::error_code ec;
    if (x->data) {
      x->data->socket().shutdown(tcp::socket::shutdown_send, ec);
      x->data->socket().close(ec);
    }
    // A disk job may still hold the descriptor; it is closed when that job lets go.
    if (!x->diskBusy) x->file.reset();
    xfer_.reset();
    resetData();
  }

  void abortCommand() {
    if (xfer_) {
      finish(xfer_, "426 Transfer aborted.");
      return reply("226 ABOR successful.");
    }
    resetData();
    reply("225 No transfer to abort.");
  }
  void cmdAbor(const std::string&) { abortCommand(); }

  void cmdRest(const std::string& arg) {
    auto v = parseNumber(arg);
    if (!v || *v > static_cast<std::uint64_t>(INT64_MAX)) return reply("501 Bad restart offset.");
    rest_ = *v;
    reply("350 Restarting at " + std::to_string(*v) + ". Send STOR or RETR.");
  }

  // Retrieve: others may read the file at the same time, nobody may write it.
  void cmdRetr(const std::string& arg) {
    if (arg.empty()) return reply("501 File name expected.");
    auto p = resolve(arg);
    if (!p || !haveDataMode()) return;
    std::uint64_t rest = std::exchange(rest_, 0);
    fsCommand(
        [home = home(), path = *p] {
          OpenResult r;
          r.err = home.openFile(path, O_RDONLY | O_NONBLOCK, 0, r.fd);
          struct stat st {};
          if (!r.err && ::fstat(r.fd.get(), &st) != 0) r.err = errno;
          if (!r.err && !S_ISREG(st.st_mode)) r.err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
          if (!r.err && ::flock(r.fd.get(), LOCK_SH | LOCK_NB) != 0)
            r.err = errno == EWOULDBLOCK ? ETXTBSY : errno;
          r.size = static_cast<std::uint64_t>(st.st_size);
          return r;
        },
        [this, path = *p, rest](OpenResult r) {
          if (r.err) return reply("550 " + path + ": " + fsError(r.err) + ".");
          auto x = newTransfer(true);
          x->file = std::move(r.fd);
          x->path = path;
          x->offset = rest;
          startTransfer(x, "150 Opening BINARY mode data connection for " + path + " (" +
                               std::to_string(r.size) + " bytes).");
        });
  }

  // Store: a new file replaces the old one; APPE continues an existing file at its end, and
  // REST n + STOR continues at n. The writer holds the file exclusively while it writes.
  void store(const std::string& arg, bool append) {
    if (arg.empty()) return reply("501 File name expected.");
    auto p = resolve(arg);
    if (!p || !haveDataMode()) return;
    std::uint64_t rest = std::exchange(rest_, 0);
    fsCommand(
        [home = home(), path = *p, append, rest] {
          OpenResult r;
          r.err = home.openFile(path, O_WRONLY | O_CREAT | O_NONBLOCK, 0666, r.fd);
          struct stat st {};
          if (!r.err && ::fstat(r.fd.get(), &st) != 0) r.err = errno;
          if (!r.err && !S_ISREG(st.st_mode)) r.err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
          if (!r.err && ::flock(r.fd.get(), LOCK_EX | LOCK_NB) != 0)
            r.err = errno == EWOULDBLOCK ? ETXTBSY : errno;
          if (r.err) return r;
          auto size = static_cast<std::uint64_t>(st.st_size);
          if (append) {
            r.size = size;
          } else if (rest > size) {
            r.err = ERANGE;
          } else {
            if (::ftruncate(r.fd.get(), static_cast<off_t>(rest)) != 0) r.err = errno;
            r.size = rest;
          }
          return r;
        },
        [this, path = *p, append](OpenResult r) {
          if (r.err == ERANGE) return reply("554 Restart offset beyond the end of the file.");
          if (r.err) return reply("550 " + path + ": " + fsError(r.err) + ".");
          auto x = newTransfer(false);
          x->file = std::move(r.fd);
          x->path = path;
          x->offset = r.size;
          x->logIt = true;
          startTransfer(x, std::string("150 Ok to send data") +
                               (append || r.size ? " (continuing at " + std::to_string(r.size) + ")"
                                                 : "") +
                               ".");
        });
  }
  void cmdStor(const std::string& arg) { store(arg, false); }
  void cmdAppe(const std::string& arg) { store(arg, true); }

  static std::string fsError(int e) {
    if (e == EXDEV || e == ELOOP) return "Permission denied";
    if (e == ETXTBSY) return "File is in use";
    return errText(e);
  }

  // Strips "ls"-style options ("-la", "-a dir") that clients put in front of the path.
  static std::string listArgument(std::string arg) {
    while (arg.starts_with("-")) {
      auto sp = arg.find(' ');
      arg = sp == std::string::npos ? std::string() : arg.substr(sp + 1);
    }
    return arg;
  }

  void list(const std::string& rawArg, bool namesOnly) {
    auto p = resolve(listArgument(rawArg));
    if (!p || !haveDataMode()) return;
    fsCommand(
        [home = home(), path = *p, namesOnly] {
          std::pair<int, std::string> r;
          r.first = home.list(path, namesOnly, r.second);
          return r;
        },
        [this, path = *p](std::pair<int, std::string> r) {
          if (r.first) return reply("550 " + path + ": " + fsError(r.first) + ".");
          auto x = newTransfer(true);
          x->path = path;
          x->eof = true;
          if (!r.second.empty()) {
            Chunk c;
            c.len = r.second.size();
            c.buf.assign(r.second.begin(), r.second.end());
            x->ready.push_back(std::move(c));
          }
          startTransfer(x, "150 Here comes the directory listing.");
        });
  }
  void cmdList(const std::string& arg) { list(arg, false); }
  void cmdNlst(const std::string& arg) { list(arg, true); }

  // ---- file commands ------------------------------------------------------------------------------

  void statCommand(const std::string& arg, bool mtime) {
    if (arg.empty()) return reply("501 File name expected.");
    auto p = resolve(arg);
    if (!p) return;
    fsCommand(
        [home = home(), path = *p] {
          std::pair<int, struct stat> r{};
          r.first = home.stat(path, r.second);
          if (!r.first && !S_ISREG(r.second.st_mode)) r.first = EISDIR;
          return r;
        },
        [this, path = *p, mtime](std::pair<int, struct stat> r) {
          if (r.first) return reply("550 " + path + ": " + fsError(r.first) + ".");
          if (!mtime) return reply("213 " + std::to_string(r.second.st_size));
          struct tm tm {};
          gmtime_r(&r.second.st_mtime, &tm);
          char text[64];
          std::snprintf(text, sizeof text, "213 %04d%02d%02d%02d%02d%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
          reply(text);
        });
  }
  void cmdSize(const std::string& arg) { statCommand(arg, false); }
  void cmdMdtm(const std::string& arg) { statCommand(arg, true); }

  template <class Op>
  void changeCommand(const std::string& arg, Op op, std::string okText, const char* what) {
    if (arg.empty()) return reply("501 Path expected.");
    auto p = resolve(arg);
    if (!p) return;
    fsCommand([home = home(), path = *p, op] { return op(home, path); },
              [this, path = *p, okText, what](int e) {
                if (e) return reply("550 " + path + ": " + fsError(e) + ".");
                log(std::string(what) + " " + path);
                reply(okText.empty() ? "257 \"" + quotePath(path) + "\" created." : okText);
              });
  }

  void cmdDele(const std::string& arg) {
    changeCommand(
        arg, [](const HomeDir& h, const std::string& p) { return h.removeFile(p); },
        "250 File deleted.", "deleted");
  }
  void cmdRmd(const std::string& arg) {
    changeCommand(
        arg,
        [](const HomeDir& h, const std::string& p) { return p == "/" ? EBUSY : h.removeDir(p); },
        "250 Directory removed.", "removed directory");
  }
  void cmdMkd(const std::string& arg) {
    changeCommand(
        arg, [](const HomeDir& h, const std::string& p) { return h.makeDir(p); }, "",
        "created directory");
  }

  void cmdRnfr(const std::string& arg) {
    renameFrom_.reset();
    if (arg.empty()) return reply("501 Path expected.");
    auto p = resolve(arg);
    if (!p) return;
    if (*p == "/") return reply("550 /: Permission denied.");
    fsCommand([home = home(), path = *p] { return home.exists(path); },
              [this, path = *p](int e) {
                if (e) return reply("550 " + path + ": " + fsError(e) + ".");
                renameFrom_ = path;
                reply("350 Ready for RNTO.");
              });
  }

  void cmdRnto(const std::string& arg) {
    auto from = std::move(renameFrom_);
    renameFrom_.reset();
    if (!from) return reply("503 RNFR required first.");
    if (arg.empty()) return reply("501 Path expected.");
    auto p = resolve(arg);
    if (!p) return;
    if (*p == "/") return reply("550 /: Permission denied.");
    fsCommand([home = home(), from = *from, to = *p] { return home.rename(from, to); },
              [this, from = *from, to = *p](int e) {
                if (e) return reply("550 Rename failed: " + fsError(e) + ".");
                log("renamed " + from + " to " + to);
                reply("250 Rename successful.");
              });
  }

  // XCRC path: CRC-32 of the whole file, as 8 uppercase hex digits. Any failure is "file error".
  struct CrcState {
    UniqueFd fd;
    std::uint64_t offset = 0;
    uLong crc = 0;
    int err = 0;
    bool done = false;
  };

  void cmdXcrc(const std::string& arg) {
    auto p = arg.empty() ? std::nullopt : resolvePath(cwd_, arg);
    if (!p) return reply("500 file error");
    auto st = std::make_shared<CrcState>();
    st->crc = crc32(0L, Z_NULL, 0);
    busy_ = true;
    crcStep(st, *p);
  }

  void crcStep(std::shared_ptr<CrcState> st, std::string path) {
    runFs(
        [home = home(), st, path] {
          if (!st->fd) {
            st->err = home.openFile(path, O_RDONLY | O_NONBLOCK, 0, st->fd);
            struct stat sb {};
            if (!st->err && ::fstat(st->fd.get(), &sb) != 0) st->err = errno;
            if (!st->err && !S_ISREG(sb.st_mode)) st->err = EISDIR;
            if (st->err) return 0;
          }
          std::vector<char> buf(kBlock);
          std::uint64_t end = st->offset + kCrcSlice;
          while (st->offset < end) {
            ssize_t r = ::pread(st->fd.get(), buf.data(), buf.size(), static_cast<off_t>(st->offset));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
              st->err = errno;
              return 0;
            }
            if (r == 0) {
              st->done = true;
              return 0;
            }
            st->crc = crc32_z(st->crc, reinterpret_cast<const Bytef*>(buf.data()),
                              static_cast<std::size_t>(r));
            st->offset += static_cast<std::uint64_t>(r);
          }
          return 0;
        },
        [this, st, path](int) {
          if (!st->err && !st->done) return crcStep(st, path);
          busy_ = false;
          if (st->err) {
            reply("500 file error");
          } else {
            char text[16];
            std::snprintf(text, sizeof text, "213 %08lX", st->crc & 0xFFFFFFFFul);
            reply(text);
          }
          maybeRead();
        });
  }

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

// ---- the service ----------------------------------------------------------------------------------

namespace {

void acceptNext(const std::shared_ptr<FtpService::Shared>& sh, asio::io_context& io);

void onAccepted(const std::shared_ptr<FtpService::Shared>& sh, asio::io_context& io,
                std::error_code ec, tcp::socket s) {
  std::lock_guard l(sh->acceptorMutex);
  if (sh->stopped) return;  // a connection that raced stop() is dropped here
  if (!ec) {
    auto session = std::make_shared<Session>(sh, std::move(s));
    {
      std::lock_guard sl(sh->sessionsMutex);
      std::erase_if(sh->sessions, [](const auto& w) { return w.expired(); });
      sh->sessions.push_back(session);
    }
    asio::post(session->executor(), [session] { session->start(); });
  }
  if (ec == asio::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors or similar: try again shortly instead of spinning.
    auto t = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(200));
    t->async_wait([sh, &io, t](std::error_code) {
      std::lock_guard l(sh->acceptorMutex);
      if (!sh->stopped) acceptNext(sh, io);
    });
    return;
  }
  acceptNext(sh, io);
}

// Called with acceptorMutex held.
void acceptNext(const std::shared_ptr<FtpService::Shared>& sh, asio::io_context& io) {
  sh->acceptor->async_accept(asio::make_strand(io),
                             [sh, &io](std::error_code ec, tcp::socket s) {
                               onAccepted(sh, io, ec, std::move(s));
                             });
}

}  // namespace

FtpService::FtpService(asio::io_context& io, FtpConfig config)
    : io_(io), shared_(std::make_shared<Shared>()) {
  shared_->config = std::move(config);
}

FtpService::~FtpService() {
  stop();
  std::unique_ptr<asio::thread_pool> pool;
  {
    std::lock_guard l(shared_->poolMutex);
    pool = std::move(shared_->pool);
  }
  if (pool) pool->join();
}

StartResult FtpService::start() {
  auto& sh = *shared_;
  std::lock_guard l(sh.acceptorMutex);
  if (sh.started) return {false, "the FTP service was already started"};
  std::string error;
  auto home = HomeDir::open(sh.config.homeDir, error);
  if (!home) return {false, error};

  std::error_code ec;
  auto addr = asio::ip::make_address(sh.config.bindAddress, ec);
  if (ec) return {false, "bad listening address \"" + sh.config.bindAddress + "\""};
  tcp::endpoint ep(addr, sh.config.port);
  auto acceptor = std::make_unique<tcp::acceptor>(io_);
  const std::string where = sh.config.bindAddress + ":" + std::to_string(sh.config.port);
  acceptor->open(ep.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && addr.is_v6() && addr.to_v6().is_unspecified())
    acceptor->set_option(asio::ip::v6_only(false), ec);
  if (ec) return {false, "socket for " + where + ": " + ec.message()};
  acceptor->bind(ep, ec);
  if (ec) return {false, "bind " + where + ": " + ec.message()};
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return {false, "listen " + where + ": " + ec.message()};

  sh.home = std::move(home);
  sh.port = acceptor->local_endpoint(ec).port();
  sh.acceptor = std::move(acceptor);
  {
    std::lock_guard pl(sh.poolMutex);
    sh.pool = std::make_unique<asio::thread_pool>(std::max<std::size_t>(1, sh.config.workerThreads));
  }
  sh.started = true;
  acceptNext(shared_, io_);
  sh.log("FTP service listening on port " + std::to_string(sh.port));
  return {true, {}};
}

void FtpService::stop() {
  auto& sh = *shared_;
  {
    std::lock_guard l(sh.acceptorMutex);
    if (sh.stopped) return;
    sh.stopped = true;
    std::error_code ec;
    if (sh.acceptor) sh.acceptor->close(ec);
    sh.port = 0;
  }
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard l(sh.sessionsMutex);
    for (auto& w : sh.sessions)
      if (auto s = w.lock()) live.push_back(std::move(s));
  }
  for (auto& s : live) asio::post(s->executor(), [s] { s->close(); });
  if (sh.started) sh.log("FTP service stopped");
}

bool FtpService::running() const {
  std::lock_guard l(shared_->acceptorMutex);
  return shared_->started && !shared_->stopped;
}

std::uint16_t FtpService::port() const {
  std::lock_guard l(shared_->acceptorMutex);
  return shared_->port;
}

std::size_t FtpService::sessionCount() const {
  std::lock_guard l(shared_->sessionsMutex);
  return static_cast<std::size_t>(
      std::count_if(shared_->sessions.begin(), shared_->sessions.end(),
                    [](const auto& w) { return !w.expired(); }));
}

}  // namespace mirelo::ftp
